// Internal: shared by the RSA functions and the key-blob dispatchers.
#pragma once
#include <stdint.h>
#include "KyResult.h"

// PKCS#1 v1.5 needs at least eight padding bytes in type 1 and 2 blocks.
#define KY_PKCS1_MIN_PADDING 8u
#define KY_PKCS1_OVERHEAD    (KY_PKCS1_MIN_PADDING + 3u)

// Finds the data behind the type-1 padding of a decoded signature block;
// *data points into block. KYR_BAD_DATA when the padding is malformed or
// shorter than the minimum.
KyResult KyRsaOpenSignatureBlock(const uint8_t* block, uint32_t blockLen, const uint8_t** data,
                                 uint32_t* dataLen);

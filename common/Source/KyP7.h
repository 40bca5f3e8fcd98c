// CMS/PKCS#7 ContentInfo: content types, data octets and password-encrypted content.
#pragma once
#include <stdint.h>
#include "KyResult.h"

struct KyBerNode;

#define KY_P7_DATA             1u
#define KY_P7_SIGNED_DATA      2u
#define KY_P7_ENVELOPED_DATA   3u
#define KY_P7_SIGNED_ENVELOPED 4u
#define KY_P7_DIGESTED_DATA    5u
#define KY_P7_ENCRYPTED_DATA   6u

KyResult KyP7ContentType(const KyBerNode* oid, uint32_t* type);
// The octets of a data ContentInfo in a new buffer (KyBufFree).
KyResult KyP7GetData(const KyBerNode* contentInfo, uint8_t** buf, uint32_t* len);
// The plaintext of an encryptedData ContentInfo (KyBufFree).
KyResult KyP7DecryptEncryptedData(const KyBerNode* contentInfo, const char* password, uint8_t** buf,
                                  uint32_t* len);
// Decrypts the encryptedContent that follows the algorithm node (KyBufFree).
KyResult KyP7DecryptContent(const KyBerNode* algorithm, const char* password, uint8_t** buf, uint32_t* len);

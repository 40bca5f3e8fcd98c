// Symmetric ciphers by numeric id: ECB and CBC over whole buffers, and the
// 4-byte CBC-MAC of secure messaging. No padding is added or removed here.
#pragma once
#include <stdint.h>
#include "KyResult.h"

// KySymmAlgId
#define KY_SYMM_DES           0x0001u
#define KY_SYMM_3DES_2KEY     0x0002u  // K3 = K1
#define KY_SYMM_3DES_3KEY     0x0004u
#define KY_SYMM_AES128        0x0008u
#define KY_SYMM_AES192        0x0010u
#define KY_SYMM_AES256        0x0020u
#define KY_SYMM_RESERVED_256  0x0100u  // sizes only
#define KY_SYMM_RESERVED_512  0x0200u  // sizes only
#define KY_SYMM_SM4           0x0400u
#define KY_SYMM_RC4           0x0800u
#define KY_SYMM_SIZES_ONLY    0x1000u
#define KY_SYMM_RC2_128       0x2000u
#define KY_SYMM_RC2_64        0x4000u
#define KY_SYMM_RC2_40        0x8000u
typedef uint32_t KySymmAlgId;

// Returned by the CBC entry points for RC4 with an IV.
#define KYR_SYMM_RC4_IV       0xFFFFFFFFu

KyResult KySymmGetInfo(uint32_t symmAlgId, uint32_t* blockSize, uint32_t* keyLen);
// ECB. out NULL asks the size (len); a short *outLen gives 0xE0600005.
KyResult KySymmEncrypt(uint32_t symmAlgId, const uint8_t* key, const uint8_t* in, uint32_t len,
                       uint8_t* out, uint32_t* outLen);
KyResult KySymmDecrypt(uint32_t symmAlgId, const uint8_t* key, const uint8_t* in, uint32_t len,
                       uint8_t* out, uint32_t* outLen);
// CBC; a NULL iv is all zero; the caller's iv is not changed.
KyResult KySymmEncryptIv(uint32_t symmAlgId, const uint8_t* key, const uint8_t* iv, const uint8_t* in,
                         uint32_t len, uint8_t* out, uint32_t* outLen);
KyResult KySymmDecryptIv(uint32_t symmAlgId, const uint8_t* key, const uint8_t* iv, const uint8_t* in,
                         uint32_t len, uint8_t* out, uint32_t* outLen);
// CBC-MAC with ISO/IEC 9797-1 padding method 2, cut to 4 bytes; for the
// triple-DES ids the last block alone runs under triple DES (retail MAC).
KyResult KyCalcMac(uint32_t symmAlgId, const uint8_t* key, const uint8_t* iv, const uint8_t* data,
                   uint32_t len, uint8_t* out, uint32_t* outLen);

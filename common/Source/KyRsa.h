// RSA public-key operations on separate arguments, PKCS#1 v1.5 signature
// blocks and software key generation. Numbers are big-endian byte strings;
// modulus lengths are 128, 256, 384 or 512 bytes; the public exponent is
// non-zero and fits in 32 bits (leading zero bytes allowed).
#pragma once
#include <stdint.h>
#include "KyResult.h"

// Raw in^e mod n, no padding; in and out are modulusLen bytes.
KyResult KyRsaPubKeyEncrypt(uint32_t modulusLen, const uint8_t* modulus, const uint8_t* exponent,
                            uint32_t exponentLen, const uint8_t* in, uint8_t* out);
// The same raw operation, under the name used when reading a signature block.
KyResult KyRsaPubKeyDecrypt(uint32_t modulusLen, const uint8_t* modulus, const uint8_t* exponent,
                            uint32_t exponentLen, const uint8_t* in, uint8_t* out);
// Checks a PKCS#1 v1.5 signature: the whole data of the decoded block must be
// expected (DigestInfo || digest), or a DigestInfo prefix followed by expected
// when expected is a bare digest of that prefix's length.
KyResult KyRsaPubKeyVerify(uint32_t modulusLen, const uint8_t* modulus, const uint8_t* exponent,
                           uint32_t exponentLen, const uint8_t* expected, uint32_t expectedLen,
                           const uint8_t* signature, uint32_t signatureLen);
// Builds 00 01 FF..FF 00 || DigestInfo || digest of data at modulusLen bytes.
KyResult KyRsaEncodeSignData(uint32_t modulusLen, uint32_t hashAlgId, const uint8_t* data, uint32_t len,
                             uint8_t* out, uint8_t* hashOut);
// 1024, 2048 or 4096 bits, e = 65537: n and d at bits/8 bytes, e as 00 01 00 01,
// p, q, dp, dq, qinv at bits/16 bytes.
KyResult KyRsaGenKey(uint32_t bits, uint8_t* n, uint8_t* e, uint8_t* d, uint8_t* p, uint8_t* q,
                     uint8_t* dp, uint8_t* dq, uint8_t* qinv);

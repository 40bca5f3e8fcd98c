// PKCS#12 (RFC 7292): importing a private key and its certificate from a PFX,
// the PKCS#12 key derivation and PBE, the MAC check and MacData accessors.
#pragma once
#include <stdint.h>
#include "KyKeyBlob.h"
#include "KyResult.h"

struct KyBerNode;

// KyP12Kdf ids.
#define KY_P12_ID_KEY 1u
#define KY_P12_ID_IV  2u
#define KY_P12_ID_MAC 3u

// The private key goes into key and the certificate DER out with the
// size-query rule. On any failure the caller's key record is zeroed.
KyResult KyP12Import(const uint8_t* pfx, uint32_t len, const char* password, KyKeyBlob* key,
                     uint8_t* certOut, uint32_t* certLen);

// RFC 7292 B.2. A NULL password is no password; otherwise passwordLen bytes,
// each b taken as the BMP character 00 b, then 00 00.
KyResult KyP12Kdf(const char* password, uint32_t passwordLen, const uint8_t* salt, uint32_t saltLen,
                  uint8_t id, uint32_t iterations, uint32_t hashAlgId, uint8_t* out, uint32_t outLen);
// Key and IV of a PKCS#12 or PKCS#5 v1.5 PBE identifier.
KyResult KyP12PbeDeriveKey(const KyBerNode* algId, const char* password, uint32_t* symmAlgId,
                           uint32_t* mode, uint8_t* key, uint32_t* keyLen, uint8_t* iv, uint32_t* ivLen);
// 0 when the MAC of the authSafe matches, else 0xE0600003 or the failing step's code.
KyResult KyP12CheckMac(const KyBerNode* authSafe, const KyBerNode* macData, const char* password,
                       uint32_t passwordLen);

// MacData ::= SEQUENCE { DigestInfo, macSalt OCTET STRING, iterations INTEGER }
const uint8_t* KyP12GetMacSalt(const KyBerNode* macData, uint32_t* len);
const uint8_t* KyP12GetMacDigest(const KyBerNode* macData, uint32_t* len);
// The hash id of the DigestInfo algorithm, or 0xFFFFFFFF.
uint32_t KyP12GetMacHashAlg(const KyBerNode* macData);
// len or -1 for strlen: each byte b becomes 00 b, then 00 00; a new buffer
// freed with free(), NULL when out of memory.
uint8_t* KyP12PasswordToBmp(int32_t len, const char* text, uint8_t** buffer, uint32_t* size);

// Makes *buf at least needed bytes: kept when large enough, else (re)made of
// exactly needed zero bytes.
KyResult KyBufEnsure(uint8_t** buf, uint32_t* capacity, uint32_t needed);

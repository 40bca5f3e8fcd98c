// Message digests by numeric algorithm id: resumable contexts, one-shot
// digests, sizes and the DER DigestInfo prefixes of PKCS#1 v1.5 signatures.
#pragma once
#include <stdint.h>
#include "KyResult.h"

// KyHashAlgId
#define KY_HASH_MD5            0x80000001u
#define KY_HASH_SHA1           0x80000002u
#define KY_HASH_SHA256         0x80000003u
#define KY_HASH_SHA384         0x80000004u
#define KY_HASH_SHA512         0x80000005u
#define KY_HASH_SM3            0x80000006u
#define KY_HASH_MD5_SHA1       0x80000007u  // sizes only: MD5 digest then SHA-1 digest
#define KY_HASH_RIPEMD160      0x80000008u
#define KY_HASH_SHA3_224       0x80000009u
#define KY_HASH_SHA3_256       0x8000000Au
#define KY_HASH_SHA3_384       0x8000000Bu
#define KY_HASH_SHA3_512       0x8000000Cu
#define KY_HASH_KECCAK_224     0x8000000Du
#define KY_HASH_KECCAK_256     0x8000000Eu
#define KY_HASH_KECCAK_384     0x8000000Fu
#define KY_HASH_KECCAK_512     0x80000010u
#define KY_HASH_SM3_ALIAS1     0x80000107u  // SM3 under another id (not in the fidolane build)
#define KY_HASH_SM3_ALIAS2     0x80000108u
#define KY_HASH_INFO_64        0x800000F0u  // a DigestInfo entry only (not in the fidolane build)
#define KY_HASH_NONE           0x800000FFu  // a context that accepts no data
typedef uint32_t KyHashAlgId;

#define KY_HASH_MAX_DIGEST     64u
#define KY_HASH_MAX_BLOCK      144u

typedef struct KyHashCtx KyHashCtx;

// state: NULL for the standard initial value, else the chaining state to resume from.
KyResult KyHashInit(KyHashCtx** ctx, const uint8_t* state, uint32_t hashAlgId);
KyResult KyHashUpdate(KyHashCtx* ctx, const uint8_t* data, uint32_t len);
KyResult KyHashFinal(KyHashCtx* ctx, uint8_t* out);
KyResult KyHashFree(KyHashCtx* ctx);
KyResult KyHashGetInfo(KyHashCtx* ctx, uint32_t* blockSize, uint32_t* stateSize, uint32_t* digestSize);
KyResult KyHashGetAlgInfo(uint32_t hashAlgId, uint32_t* blockSize, uint32_t* stateSize,
                          uint32_t* digestSize);
// Digest length, or 0 when an argument is missing or the id cannot hash.
uint8_t KyHash(uint32_t hashAlgId, const uint8_t* data, uint32_t len, uint8_t* out);
// Prefix length (0 when the id has none); the prefix is copied when out is given.
uint8_t KyHashGetDigestInfo(uint32_t hashAlgId, uint8_t* out);

// CPivToken: the private-key operations of container keys on the card: RSA
// signatures (block given, PKCS#1 v1.5 over a digest, PSS), ECDSA, RSA
// decryption and ECDH. The public key read through the shared cache tells
// the lengths before the card is asked.
#include <stdio.h>
#include <string.h>

#include "KyCommon.h"
#include "KyEcc.h"
#include "KyHash.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "PivCntRules.h"
#include "PivTables.h"
#include "PivToken.h"

namespace ViZevuDorera {

namespace {

// RsaSignBlock tests this flag first, so it wins when both flags are set. With neither flag set,
// the data is taken as a digest and gets its DigestInfo prefix and PKCS#1 v1.5 padding.
const uint32_t kRsaSignEncoded = 0x1;  // the caller's data is the block, or PKCS#1 padding is all it lacks
const uint32_t kRsaSignPss = 0x2;

// In bytes, so 512 covers RSA keys up to 4096 bits. It sizes the stack buffers of RsaSignBlock and
// CntRsaSign; the key length read from the cache has to be checked against it before either is
// filled.
const uint32_t kBlockRoom = 512;

bool KeySpecAccepted(uint32_t keySpec)
{
    return keySpec == KY_KEYSPEC_EXCHANGE || keySpec == KY_KEYSPEC_SIGNATURE;
}

// Only decides the refusal, which the callers hand to TokenOp or TokenOpArgs. The output buffer is
// not looked at, because null there is a size query; the input must be present even for such a
// query. The operation bodies dereference data and outLen without testing them again.
KyResult CheckSignArgs(uint8_t cntIndex, uint32_t keySpec, const uint8_t* data, uint32_t dataLen,
                       const uint32_t* outLen)
{
    if (cntIndex >= PIV_CNT_MAX) return KY_ERR_NO_CONTAINER;
    if (!KeySpecAccepted(keySpec) || !data || dataLen == 0 || !outLen) return KY_ERR_INVALID_ARG;
    return KY_OK;
}

// The size-query rule of the signing and decryption operations: a null
// buffer asks the size, a short one gets it with KY_ERR_MORE_DATA.
// Returns true when the operation ends here with *result.
bool SizeAnswered(const uint8_t* out, uint32_t* outLen, uint32_t needed, KyResult* result)
{
    // For a 2048-bit RSA key needed is 256: a null buffer gives 256 with KY_OK, a 128-byte buffer
    // gives 256 with KY_ERR_MORE_DATA, and a 300-byte one lets the operation go on with *outLen
    // untouched.
    if (out && *outLen >= needed) return false;
    *result = out ? KY_ERR_MORE_DATA : KY_OK;
    *outLen = needed;
    return true;
}

// The k-byte block an RSA signature is made of.
KyResult RsaSignBlock(uint32_t flags, uint32_t saltLen, uint32_t hashAlgId, const uint8_t* data, uint32_t dataLen,
                      uint32_t k, uint8_t* block)
{
    uint32_t len = k;
    if (flags & kRsaSignEncoded) {
        // A full block is used as it stands. Anything shorter is padded: 51 bytes for k = 256
        // become 00 01, 202 bytes of FF, 00 and the data. CntRsaSign has already turned away data
        // longer than k.
        if (dataLen != k) return KyPadData(data, dataLen, KY_PAD_PKCS1_BT1, k, block, &len);
        memcpy(block, data, k);
        return KY_OK;
    }
    if (flags & kRsaSignPss) {
        uint32_t digestLen = 0;
        // The digest must have exactly the length of the named hash; an unknown hash ends here as
        // well.
        if (KyHashGetAlgInfo(hashAlgId, nullptr, nullptr, &digestLen) != KY_OK || digestLen != dataLen)
            return KY_ERR_INVALID_ARG;
        return CMiniUtil::EncodePss(saltLen, dataLen, k, hashAlgId, data, block);
    }
    uint8_t info[kBlockRoom];
    // With a null buffer the call only returns the prefix length, so the room is checked before
    // anything is written to info. For SHA-256 that is 19 bytes, which with the 32-byte digest
    // makes 51.
    uint32_t prefix = KyHashGetDigestInfo(hashAlgId, nullptr);
    if (prefix + dataLen > sizeof info) return KY_ERR_INVALID_ARG;
    KyHashGetDigestInfo(hashAlgId, info);
    memcpy(info + prefix, data, dataLen);
    KyResult r = KyPadData(info, prefix + dataLen, KY_PAD_PKCS1_BT1, k, block, &len);
    KySecureZero(info, sizeof info);
    return r;
}

}  // namespace

// Fetches both halves of what a signature needs: the descriptor from the container map, whose
// keyRef and alg address the key on the card, and the cached public key record, which gives its
// type and length. *record is written only on success, while *key may already be filled when an
// error is returned.
KyResult CPivToken::CntKeyWithRecord_InLock(uint8_t cntIndex, uint32_t keySpec, KeyInfo* key,
                                            PivPubKeyRecord* record)
{
    ContainerRecord cnt;
    KyResult r = GetCntRecord_InLock(cntIndex, &cnt);
    if (r != KY_OK) return KY_FAIL(r);
    *key = PivCntKey(cnt, keySpec);
    if (!PivKeyPresent(*key)) return KY_FAIL(KY_ERR_NO_CONTAINER);
    uint8_t raw[sizeof(PivPubKeyRecord)];
    r = m_cache.ReadPubKey(key->keyRef, cntIndex, keySpec, raw);
    if (r != KY_OK) return KY_FAIL(r);
    memcpy(record, raw, sizeof raw);
    return KY_OK;
}

KyResult CPivToken::CntRsaSign(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4Flags, uint32_t u4SaltLen,
                               uint32_t u4HashAlgId, const uint8_t* data, uint32_t dataLen, uint8_t* signature,
                               uint32_t* pu4SignatureLen)
{
    KyResult refused = CheckSignArgs(u1CntIndex, u4KeySpec, data, dataLen, pu4SignatureLen);
    // The argument lines share the enter line's record (a record a line
    // would cost a write each, every signature).
    char args[160];
    // Runs before the refusal takes effect, so pu4SignatureLen can still be null here. The longest
    // text is 130 characters, which fits args.
    snprintf(args, sizeof args,
             "u1CntIndex: %u\nu4KeySpec: %u\nu4Flags: 0x%08x\nu4HashAlgId: 0x%08x\nu4SaltLen: %u\nu4SignatureLen: %u",
             u1CntIndex, u4KeySpec, u4Flags, u4HashAlgId, u4SaltLen, pu4SignatureLen ? *pu4SignatureLen : 0);
    return TokenOpArgs("ViZevuDorera::CPivToken::CntRsaSign", args, refused, [&]() -> KyResult {
        KyLogHexValue(KY_LOG_TRACE, __FILE__, __LINE__, data, dataLen);
        KeyInfo key;
        PivPubKeyRecord record;
        KyResult r = CntKeyWithRecord_InLock(u1CntIndex, u4KeySpec, &key, &record);
        if (r != KY_OK) return r;
        // The length bound protects block below, which is filled with k bytes.
        if (record.keyType != KY_KEYTYPE_RSA || record.keyLen > kBlockRoom) return KY_FAIL(KY_ERR_INVALID_ARG);
        const uint32_t k = record.keyLen;
        // Comes before padding and the card command, so a size query costs no private-key
        // operation.
        if (SizeAnswered(signature, pu4SignatureLen, k, &r)) return r;
        if (dataLen > k) return KY_FAIL(KY_ERR_INVALID_ARG);
        uint8_t block[kBlockRoom];
        r = RsaSignBlock(u4Flags, u4SaltLen, u4HashAlgId, data, dataLen, k, block);
        if (r == KY_OK) {
            // The card call gets a local length, so the caller's length changes only once the
            // signature has succeeded.
            uint32_t outLen = k;
            r = piv::PrivateKeyOperation(m_cos, key.keyRef, key.alg, block, k, signature, &outLen);
        }
        // Wiped before r is looked at, so the failure path clears the block too.
        KySecureZero(block, sizeof block);
        if (r != KY_OK) return KY_FAIL(r);
        *pu4SignatureLen = k;
        return KY_OK;
    });
}

KyResult CPivToken::CntEccSign(uint8_t u1CntIndex, uint32_t u4KeySpec, const uint8_t* hash, uint32_t hashLen,
                               uint8_t* signature, uint32_t* pu4SignatureLen)
{
    KyResult refused = CheckSignArgs(u1CntIndex, u4KeySpec, hash, hashLen, pu4SignatureLen);
    char args[80];
    snprintf(args, sizeof args, "u1CntIndex: %u, u4KeySpec: %u, u4SignatureLen: %u", u1CntIndex, u4KeySpec,
             pu4SignatureLen ? *pu4SignatureLen : 0);
    return TokenOpArgs("ViZevuDorera::CPivToken::CntEccSign", args, refused, [&]() -> KyResult {
        KyLogHexValue(KY_LOG_TRACE, __FILE__, __LINE__, hash, hashLen);
        KeyInfo key;
        PivPubKeyRecord record;
        KyResult r = CntKeyWithRecord_InLock(u1CntIndex, u4KeySpec, &key, &record);
        if (r != KY_OK) return r;
        const uint32_t c = record.keyLen;
        // The upper bound keeps the c bytes written to value within its array.
        if (!(record.keyType & 0x100) || c == 0 || c > KY_ECC_MAX_COORD) return KY_FAIL(KY_ERR_INVALID_ARG);
        // The signature is r and s, each of the coordinate length c: 64 bytes for P-256, 96 for
        // P-384.
        if (SizeAnswered(signature, pu4SignatureLen, 2 * c, &r)) return r;
        // The leftmost bits of a longer digest, as ECDSA takes them.
        uint8_t value[KY_ECC_MAX_COORD];
        uint32_t len = c;
        // The card gets exactly c bytes. With c = 32, a 48-byte digest is cut to its first 32
        // bytes, and a 20-byte one gets 12 zero bytes in front, which leaves its value as a number
        // unchanged.
        if (hashLen >= c) memcpy(value, hash, c);
        else if ((r = KyPadData(hash, hashLen, KY_PAD_ZERO_LEFT, c, value, &len)) != KY_OK) return KY_FAIL(r);
        uint32_t outLen = 2 * c;
        r = piv::PrivateKeyOperation(m_cos, key.keyRef, key.alg, value, c, signature, &outLen);
        if (r != KY_OK) return KY_FAIL(r);
        *pu4SignatureLen = 2 * c;
        return KY_OK;
    });
}

// Uses the container's exchange key only. Nothing here strips padding: on success the reported
// length is the full modulus length k, and the caller has to take the message out of the block.
KyResult CPivToken::CntRsaDec(uint8_t u1CntIndex, const uint8_t* in, uint32_t inLen, uint8_t* out,
                              uint32_t* pu4DecLen)
{
    KyResult refused = CheckSignArgs(u1CntIndex, KY_KEYSPEC_EXCHANGE, in, inLen, pu4DecLen);
    return TokenOp("ViZevuDorera::CPivToken::CntRsaDec", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4DecLen: %u", u1CntIndex, *pu4DecLen);
        KyLogHexValue(KY_LOG_TRACE, __FILE__, __LINE__, in, inLen);
        ContainerRecord cnt;
        KyResult r = GetCntRecord_InLock(u1CntIndex, &cnt);
        if (r != KY_OK) return KY_FAIL(r);
        const KeyInfo key = cnt.exKey;
        if (!PivKeyPresent(key)) return KY_FAIL(KY_ERR_NO_CONTAINER);
        const PivKeyAlg* alg = PivFindKeyAlg(key.alg);
        if (!alg || !PivIsRsa(alg)) return KY_FAIL(KY_ERR_INVALID_ARG);
        // The length comes from the algorithm table by the descriptor's alg, so the public key
        // cache is not read here.
        const uint32_t k = alg->size;
        // A ciphertext shorter or longer than the modulus gets the same code as a short output
        // buffer, but *pu4DecLen keeps its value.
        if (inLen != k) return KY_FAIL(KY_ERR_MORE_DATA);
        if (SizeAnswered(out, pu4DecLen, k, &r)) return r;
        uint32_t outLen = k;
        r = piv::PrivateKeyOperation(m_cos, key.keyRef, key.alg, in, k, out, &outLen);
        if (r != KY_OK) return KY_FAIL(r);
        *pu4DecLen = k;
        return KY_OK;
    });
}

// Unlike the signing calls, a null secret is refused and is no size query. A caller learns the
// size by passing a buffer that is too short.
KyResult CPivToken::ECDH(uint8_t u1CntIndex, const uint8_t* peerPubKey, uint32_t len, uint8_t* secret,
                         uint32_t* secretLen)
{
    KyResult refused = u1CntIndex >= PIV_CNT_MAX                    ? KY_ERR_NO_CONTAINER
                       : !peerPubKey || !secret || !secretLen ? KY_ERR_INVALID_ARG
                                                                    : KY_OK;
    return TokenOp("ViZevuDorera::CPivToken::ECDH", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u. PubKey:", u1CntIndex);
        KyLogHexValue(KY_LOG_TRACE, __FILE__, __LINE__, peerPubKey, len);
        ContainerRecord cnt;
        KyResult r = GetCntRecord_InLock(u1CntIndex, &cnt);
        if (r != KY_OK) return KY_FAIL(r);
        const KeyInfo key = cnt.exKey;
        // A container that holds only a signature key exists but cannot do this operation, so it
        // gets a different error from one without keys.
        if (!PivKeyPresent(key))
            return KY_FAIL(PivKeyPresent(cnt.sigKey) ? KY_ERR_INVALID_ARG : KY_ERR_NO_CONTAINER);
        const PivKeyAlg* alg = PivFindKeyAlg(key.alg);
        if (!alg || !PivIsEcc(alg)) return KY_FAIL(KY_ERR_INVALID_ARG);
        if (*secretLen < alg->size) {
            *secretLen = alg->size;
            return KY_FAIL(KY_ERR_MORE_DATA);
        }
        r = piv::Ecdh(m_cos, key.keyRef, key.alg, peerPubKey, len, secret, secretLen);
        return r == KY_OK ? KY_OK : KY_FAIL(r);
    });
}

}  // namespace ViZevuDorera

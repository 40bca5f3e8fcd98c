// The keys of the file-system token's containers: generation and import
// (with the map record's key size and the object files they make stale),
// public keys and certificates, and the private-key operations.
#include <string.h>

#include <vector>

#include "KyCommon.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "MiniUtil.h"
#include "XCosApdu.h"
#include "XToken.h"
#include "XTokenCntOps.h"
#include "XTokenObj.h"

namespace ViZevuDorera {

namespace {

// Creates, imports, reads and uses the keys and certificates in a token's containers. The public
// methods turn bad arguments into a refused result and hand it to CxTokenCnt::Op with a lambda
// that does the card work; the Ext forms only forward to the plain ones. Container key generation
// and import meet in CxTokenCnt::PutKey, which replaces the key and then retires what described
// the old one. Signing, decryption and ECDH read the public key through the cache first, because
// its type and length decide whether the operation fits and how much output it needs.
bool IsCurveKey(const KyKeyBlob& key) { return (key.keyType & 0x100) != 0; }

// The argument checks shared by the operations on one key of a container.
KyResult CheckCntKey(uint8_t index, uint32_t spec)
{
    // The index is judged first, so a call wrong in both values reports KY_ERR_NO_CONTAINER.
    if (index >= XCOS_MAX_CONTAINERS) return KY_ERR_NO_CONTAINER;
    return XKeySpecValid(spec) ? KY_OK : KY_ERR_INVALID_ARG;
}

// The size rule of every output buffer: null asks, short is KY_ERR_MORE_DATA.
// Returns true when the caller goes on to fill out.
bool SizeOut(const void* out, uint32_t* outLen, uint32_t need, KyResult* r)
{
    // With need 256, a null out gives *outLen = 256 and KY_OK. outLen is dereferenced on each
    // path, so callers must refuse a null one before coming here.
    if (!out) {
        *outLen = need;
        *r = KY_OK;
        return false;
    }
    // With need 256, an *outLen of 128 becomes 256 and the call fails, while 300 passes. On
    // success neither *outLen nor *r is touched, so storing the real length is left to the caller.
    if (*outLen < need) {
        *outLen = need;
        *r = KY_ERR_MORE_DATA;
        return false;
    }
    return true;
}

}  // namespace

// The container number goes back through cnt so that the caller can run its private-key command on
// the container opened here; CntRsaSign, CntEccSign and CntRsaDec do so.
KyResult CxTokenCnt::PublicKey(CxToken& t, uint16_t app, uint8_t index, uint32_t spec, uint16_t* cnt, KyKeyBlob* key)
{
    KyResult r = xcos::OpenContainerByIndex(t.cos, app, index, false, cnt);
    if (r != KY_OK) return r;
    return t.cache.ReadPublicKey(spec, key, app, *cnt, index);
}

// A non-null key is imported; otherwise a pair is generated from algSpec, whose high half is the
// size in bits (0x0800 is 2048) and whose low half is the key type. With withRecord the container
// must already be in use and named in the map, and its record takes the new size. Keep the order:
// check the record, replace the key, drop the stale files, write the record. A refusal by the map
// check then leaves the old key in place.
KyResult CxTokenCnt::PutKey(CxToken& t, uint16_t app, uint8_t index, uint32_t spec, uint32_t algSpec,
                            const KyKeyBlob* key, KyKeyBlob* pubKey, bool withRecord)
{
    XTokenCntRecord record = {};
    if (withRecord) {
        // The record as the card holds it: the block's copy may be older
        // than another program's change to it.
        KyResult r = t.FreshenCntMap_InLock(app);
        // Works on a local copy, so neither the shared map nor the card shows the new size before
        // the key is in place.
        if (r == KY_OK) r = t.GetCntRecord_InLock(app, index, &record);
        // A failure to read the map is reported as KY_ERR_NO_CONTAINER too; its own code is lost.
        if (r != KY_OK || !(record.flags & XTOKEN_CNT_IN_USE) || !record.name[0]) return KY_ERR_NO_CONTAINER;
        // An imported key brings its own size and algSpec is not looked at, which is why the
        // import methods pass 0.
        KeyBits(record, spec) = uint16_t(key ? CMiniUtil::KeyBits(key) : algSpec >> 16);
    }
    uint16_t cnt = 0;
    KyResult r = xcos::OpenContainerByIndex(t.cos, app, index, true, &cnt);
    if (r != KY_OK) return r;
    // Dropped before the card is asked to replace the key, so a command that fails midway cannot
    // leave the old public key in the cache.
    t.cache.DropPublicKey(index, spec);
    // Generation is given a place for the public key even when the caller wants none. The import
    // branch does not fill pubKey.
    KyKeyBlob unused;
    if (!pubKey) pubKey = &unused;
    if (key)
        r = xcos::ImportKeyPair(t.cos, key, app, cnt, spec);
    else
        r = xcos::GenerateKeyPair(t.cos, app, cnt, spec, algSpec & 0xFFFF, algSpec >> 16, pubKey);
    // A failed import or generation ends here, with the map record and both object files
    // untouched.
    if (r != KY_OK) return r;
    // Both object files describe the key that was replaced, imported or generated.
    t.DeleteObjectFile_InLock(app, XOBJ_PUBLIC_KEY, index, spec);
    t.DeleteObjectFile_InLock(app, XOBJ_PRIVATE_KEY, index, spec);
    if (withRecord) {
        // The last argument says the map was read from the card above, in FreshenCntMap_InLock, so
        // SetCntRecord_InLock does not read it again.
        r = t.SetCntRecord_InLock(app, index, record, true);
        if (r != KY_OK) return r;
        // The map was rewritten and a key changed, so the containers and files counters move and
        // the PIN counter stays.
        t.UpdateCardcf_InLock(app, false, true, true);
    }
    // Set with or without a record, so the MD methods announce the new key too.
    t.SetEvent(KY_EVENT_OBJECTS);
    return KY_OK;
}

KyResult CxToken::CntGenKeyPair(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4AlgSpec, KyKeyBlob* pubKey)
{
    KyResult refused = CheckCntKey(u1CntIndex, u4KeySpec);
    if (refused == KY_OK && !CMiniUtil::IsSupportedAlgSpec(u4AlgSpec)) refused = KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::CntGenKeyPair", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u, u4AlgSpec: 0x%08X", unsigned(u1CntIndex),
               unsigned(u4KeySpec), unsigned(u4AlgSpec));
        // The null key selects generation. pubKey may be null here.
        return CxTokenCnt::PutKey(*this, app, u1CntIndex, u4KeySpec, u4AlgSpec, nullptr, pubKey, true);
    });
}

KyResult CxToken::CntGenKeyPairExt(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4AlgSpec, uint32_t, uint32_t,
                                   KyKeyBlob* pubKey)
{
    return CntGenKeyPair(u1CntIndex, u4KeySpec, u4AlgSpec, pubKey);
}

// Generates like CntGenKeyPair but passes withRecord false: the map is not consulted, the
// container's record keeps the size it had, and cardcf is not moved. A caller that wants those
// changed has to write them itself.
KyResult CxToken::MDCntGenKeyPair(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4AlgSpec, KyKeyBlob* pubKey)
{
    KyResult refused = CheckCntKey(u1CntIndex, u4KeySpec);
    if (refused == KY_OK && !CMiniUtil::IsSupportedAlgSpec(u4AlgSpec)) refused = KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::MDCntGenKeyPair", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u, u4AlgSpec: 0x%08X", unsigned(u1CntIndex),
               unsigned(u4KeySpec), unsigned(u4AlgSpec));
        return CxTokenCnt::PutKey(*this, app, u1CntIndex, u4KeySpec, u4AlgSpec, nullptr, pubKey, false);
    });
}

KyResult CxToken::GenTempKeyPair(uint32_t u4AlgSpec, KyKeyBlob* pubKey)
{
    // The card makes RSA pairs only: a curve spec would come back as a short RSA key.
    bool rsa = CMiniUtil::IsSupportedAlgSpec(u4AlgSpec) && (u4AlgSpec & 0xFFFF) == KY_KEYTYPE_RSA;
    // The public key is the only output of this call, so unlike in CntGenKeyPair a null pubKey is
    // refused.
    KyResult refused = pubKey && rsa ? KY_OK : KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::GenTempKeyPair", refused, [&](uint16_t) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4AlgSpec: 0x%08X", unsigned(u4AlgSpec));
        // No container is involved, so there is no record, cached key or object file to bring up
        // to date and PutKey is not used.
        return xcos::GenerateTempKeyPair(cos, u4AlgSpec >> 16, pubKey);
    });
}

KyResult CxToken::CntImportKeyPair(uint8_t u1CntIndex, uint32_t u4KeySpec, const KyKeyBlob* key, uint8_t)
{
    KyResult refused = CheckCntKey(u1CntIndex, u4KeySpec);
    // The lambda reads key->keyType for its trace line, so a null key must become a refusal before
    // Op is called.
    if (refused == KY_OK && !key) refused = KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::CntImportKeyPair", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u, keyType: %u", unsigned(u1CntIndex), unsigned(u4KeySpec),
               unsigned(key->keyType));
        return CxTokenCnt::PutKey(*this, app, u1CntIndex, u4KeySpec, 0, key, nullptr, true);
    });
}

KyResult CxToken::CntImportKeyPairExt(uint8_t u1CntIndex, uint32_t u4KeySpec, const KyKeyBlob* key, uint32_t,
                                      uint32_t, uint8_t u1KeyId)
{
    return CntImportKeyPair(u1CntIndex, u4KeySpec, key, u1KeyId);
}

// The import twin of MDCntGenKeyPair: map record and cardcf stay as they are, while the stale
// object files still go and the event is still set.
KyResult CxToken::MDCntImportKeyPair(uint8_t u1CntIndex, uint32_t u4KeySpec, const KyKeyBlob* key)
{
    KyResult refused = CheckCntKey(u1CntIndex, u4KeySpec);
    if (refused == KY_OK && !key) refused = KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::MDCntImportKeyPair", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u", unsigned(u1CntIndex), unsigned(u4KeySpec));
        return CxTokenCnt::PutKey(*this, app, u1CntIndex, u4KeySpec, 0, key, nullptr, false);
    });
}

KyResult CxToken::CntReadPubKey(uint8_t u1CntIndex, uint32_t u4KeySpec, KyKeyBlob* pubKey)
{
    // A bad key spec gives KY_ERR_NO_CONTAINER here, where CheckCntKey would give
    // KY_ERR_INVALID_ARG.
    KyResult refused = u1CntIndex < XCOS_MAX_CONTAINERS && XKeySpecValid(u4KeySpec) ? KY_OK : KY_ERR_NO_CONTAINER;
    if (refused == KY_OK && !pubKey) refused = KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::CntReadPubKey", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u", unsigned(u1CntIndex), unsigned(u4KeySpec));
        uint16_t cnt = 0;
        return CxTokenCnt::PublicKey(*this, app, u1CntIndex, u4KeySpec, &cnt, pubKey);
    });
}

KyResult CxToken::CntReadPubKey(uint8_t u1CntIndex, uint32_t* pu4Found, KyKeyBlob* pblkSignKey,
                                KyKeyBlob* pblkExchKey)
{
    // Either output may be null to skip that key, but not both; that too is KY_ERR_NO_CONTAINER.
    KyResult refused = u1CntIndex < XCOS_MAX_CONTAINERS && (pblkSignKey || pblkExchKey) ? KY_OK : KY_ERR_NO_CONTAINER;
    if (refused == KY_OK && !pu4Found) refused = KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::CntReadPubKey", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u", unsigned(u1CntIndex));
        *pu4Found = 0;
        uint16_t cnt = 0;
        // Opened once for both keys; the loop below reuses cnt instead of going through PublicKey
        // for each.
        KyResult r = xcos::OpenContainerByIndex(cos, app, u1CntIndex, false, &cnt);
        if (r != KY_OK) return r;
        XCosContainerInfo info = {};
        r = xcos::GetContainerInfoByIndex(cos, app, u1CntIndex, &info);
        if (r != KY_OK) return r;
        const struct {
            uint32_t spec;
            uint8_t bits;
            KyKeyBlob* out;
        } keys[] = {{XKEYSPEC_SIGNATURE, info.signKey, pblkSignKey}, {XKEYSPEC_EXCHANGE, info.exchangeKey, pblkExchKey}};
        for (const auto& k : keys) {
            // A key that was not asked for, or whose info lacks bit 2, is skipped without an
            // error. A container with neither key therefore gives KY_OK and *pu4Found 0.
            if (!k.out || !(k.bits & 2)) continue;
            r = cache.ReadPublicKey(k.spec, k.out, app, cnt, u1CntIndex);
            // If the exchange key fails after the signature key was read, *pu4Found already holds
            // XKEYSPEC_SIGNATURE, so look at the result first.
            if (r != KY_OK) return r;
            *pu4Found |= k.spec;
        }
        return KY_OK;
    });
}

KyResult CxToken::CntReadCert(uint8_t u1CntIndex, uint32_t u4KeySpec, uint8_t* cert, uint32_t* pu4CertLen)
{
    KyResult refused = CheckCntKey(u1CntIndex, u4KeySpec);
    // A null cert is refused, so the size question that SizeOut answers for other outputs cannot
    // be asked this way.
    if (refused == KY_OK && (!cert || !pu4CertLen)) refused = KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::CntReadCert", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u", unsigned(u1CntIndex), unsigned(u4KeySpec));
        BlkCntInfoTag info;
        KyResult r = CxTokenCnt::GetInfo(*this, app, u1CntIndex, &info);
        if (r != KY_OK) return r;
        const BlkCntKeyInfoTag& desc = u4KeySpec == XKEYSPEC_SIGNATURE ? info.m_sigKey : info.m_exKey;
        // The flags of the chosen key decide before the cache is asked: without flag 4 the answer
        // is KY_ERR_FILE_NOT_FOUND.
        if (!(desc.m_u4Flags & 4)) return KY_ERR_FILE_NOT_FOUND;
        return cache.ReadCert(app, u1CntIndex, u4KeySpec, cert, pu4CertLen);
    });
}

KyResult CxToken::CntWriteCert(uint8_t u1CntIndex, uint32_t u4KeySpec, const uint8_t* cert, uint32_t u4CertLen)
{
    KyResult refused = CheckCntKey(u1CntIndex, u4KeySpec);
    if (refused == KY_OK && (!cert || !u4CertLen)) refused = KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::CntWriteCert", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u, u4CertLen: %u", unsigned(u1CntIndex),
               unsigned(u4KeySpec), unsigned(u4CertLen));
        BlkCntInfoTag info;
        KyResult r = CxTokenCnt::GetInfo(*this, app, u1CntIndex, &info);
        if (r != KY_OK) return r;
        const BlkCntKeyInfoTag& desc = u4KeySpec == XKEYSPEC_SIGNATURE ? info.m_sigKey : info.m_exKey;
        // Any flag is enough here, while CntReadCert insists on flag 4, so a key can be given its
        // first certificate.
        if (!desc.m_u4Flags) return KY_ERR_FILE_NOT_FOUND;
        r = cache.WriteCert(app, u1CntIndex, u4KeySpec, cert, u4CertLen);
        if (r != KY_OK) return r;
        // Comes after the write, so a failed write leaves the object file alone.
        DeleteObjectFile_InLock(app, XOBJ_CERT, u1CntIndex, u4KeySpec);
        // The map is not changed by a certificate, so only the files counter moves.
        UpdateCardcf_InLock(app, false, false, true);
        SetEvent(KY_EVENT_OBJECTS);
        return KY_OK;
    });
}

KyResult CxToken::CntRsaSign(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4Flags, uint32_t u4SaltLen,
                             uint32_t u4HashAlg, const uint8_t* data, uint32_t u4DataLen, uint8_t* signature,
                             uint32_t* pu4SignatureLen)
{
    KyResult refused = CheckCntKey(u1CntIndex, u4KeySpec);
    // signature is not checked, since null is the way to ask for the size.
    if (refused == KY_OK && (!data || !u4DataLen || !pu4SignatureLen)) refused = KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::CntRsaSign", refused, [&](uint16_t app) -> KyResult {
        // The input may be the message itself: its length only.
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u, u4Flags: 0x%X, u4SaltLen: %u, u4HashAlg: 0x%08X, "
               "u4DataLen: %u", unsigned(u1CntIndex), unsigned(u4KeySpec), unsigned(u4Flags), unsigned(u4SaltLen),
               unsigned(u4HashAlg), unsigned(u4DataLen));
        uint16_t cnt = 0;
        KyKeyBlob key;
        KyResult r = CxTokenCnt::PublicKey(*this, app, u1CntIndex, u4KeySpec, &cnt, &key);
        if (r != KY_OK) return r;
        // The padding and the sizes below hold for RSA only; a curve key is sent away before its
        // length is used.
        if (key.keyType != KY_KEYTYPE_RSA) return KY_ERR_INVALID_ARG;
        const uint32_t n = key.keyLen;
        // The answer is the modulus length, 256 bytes for a 2048-bit key. It comes before the
        // check of u4DataLen, so a size question succeeds even with data too long to sign.
        if (!SizeOut(signature, pu4SignatureLen, n, &r)) return r;
        if (u4DataLen > n) return KY_ERR_INVALID_ARG;
        std::vector<uint8_t> block(n);
        // Builds the full n-byte block the private key works on, from the flags, salt length and
        // hash algorithm; the card is given this block and not the caller's data.
        r = XRsaSignInput(u4Flags, u4SaltLen, u4HashAlg, data, u4DataLen, n, block.data());
        if (r != KY_OK) return r;
        r = xcos::RsaSign(cos, app, cnt, u4KeySpec, block.data(), n, signature);
        // Wiped before the result is tested, so the block is cleared when the card refuses to sign
        // as well.
        KySecureZero(block.data(), n);
        if (r != KY_OK) return r;
        *pu4SignatureLen = n;
        return KY_OK;
    });
}

KyResult CxToken::CntEccSign(uint8_t u1CntIndex, uint32_t u4KeySpec, const uint8_t* hash, uint32_t hashLen,
                             uint8_t* signature, uint32_t* pu4SignatureLen)
{
    KyResult refused = CheckCntKey(u1CntIndex, u4KeySpec);
    if (refused == KY_OK && (!hash || !hashLen || !pu4SignatureLen)) refused = KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::CntEccSign", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u, hashLen: %u", unsigned(u1CntIndex), unsigned(u4KeySpec),
               unsigned(hashLen));
        uint16_t cnt = 0;
        KyKeyBlob key;
        KyResult r = CxTokenCnt::PublicKey(*this, app, u1CntIndex, u4KeySpec, &cnt, &key);
        if (r != KY_OK) return r;
        if (!IsCurveKey(key)) return KY_ERR_INVALID_ARG;
        // A signature is two numbers of the curve's size, so a keyLen of 32 needs 64 bytes.
        if (!SizeOut(signature, pu4SignatureLen, 2 * key.keyLen, &r)) return r;
        r = xcos::EccSign(cos, app, cnt, u4KeySpec, key.keyLen, hash, hashLen, signature);
        if (r != KY_OK) return r;
        *pu4SignatureLen = 2 * key.keyLen;
        return KY_OK;
    });
}

KyResult CxToken::CntRsaDec(uint8_t u1CntIndex, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pu4OutLen)
{
    KyResult refused = u1CntIndex < XCOS_MAX_CONTAINERS ? KY_OK : KY_ERR_NO_CONTAINER;
    if (refused == KY_OK && (!in || !inLen || !pu4OutLen)) refused = KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::CntRsaDec", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, inLen: %u", unsigned(u1CntIndex), unsigned(inLen));
        uint16_t cnt = 0;
        KyKeyBlob key;
        // There is no key spec to choose by: decryption uses the exchange key.
        KyResult r = CxTokenCnt::PublicKey(*this, app, u1CntIndex, XKEYSPEC_EXCHANGE, &cnt, &key);
        if (r != KY_OK) return r;
        if (key.keyType != KY_KEYTYPE_RSA) return KY_ERR_INVALID_ARG;
        const uint32_t n = key.keyLen;
        // Input of any other length, shorter or longer, gets KY_ERR_MORE_DATA. The test precedes
        // SizeOut, so even a size question needs input of the right length.
        if (inLen != n) return KY_ERR_MORE_DATA;
        // Asks for the whole modulus length, as the plain text can be no longer; RsaDecrypt is
        // handed pu4OutLen along with the buffer.
        if (!SizeOut(out, pu4OutLen, n, &r)) return r;
        return xcos::RsaDecrypt(cos, app, cnt, in, inLen, out, pu4OutLen);
    });
}

KyResult CxToken::ECDH(uint8_t u1CntIndex, const uint8_t* peerPubKey, uint32_t len, uint8_t* secret,
                       uint32_t* pu4SecretLen)
{
    KyResult refused = u1CntIndex < XCOS_MAX_CONTAINERS ? KY_OK : KY_ERR_NO_CONTAINER;
    if (refused == KY_OK && (!peerPubKey || !len || !pu4SecretLen)) refused = KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::ECDH", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, len: %u", unsigned(u1CntIndex), unsigned(len));
        uint16_t cnt = 0;
        KyKeyBlob key;
        // Opened here and not through PublicKey, so that an opening error keeps its own code while
        // a failure to read the key becomes KY_ERR_INVALID_ARG below.
        KyResult r = xcos::OpenContainerByIndex(cos, app, u1CntIndex, false, &cnt);
        if (r != KY_OK) return r;
        r = cache.ReadPublicKey(XKEYSPEC_EXCHANGE, &key, app, cnt, u1CntIndex);
        if (r != KY_OK || !IsCurveKey(key)) return KY_ERR_INVALID_ARG;
        // The secret is one number of the curve's size, so keyLen bytes and not twice that as for
        // a signature.
        if (!SizeOut(secret, pu4SecretLen, key.keyLen, &r)) return r;
        return xcos::Ecdh(cos, app, cnt, peerPubKey, len, secret, pu4SecretLen);
    });
}

}  // namespace ViZevuDorera

// CPivToken: container keys made on the card or imported into it, the
// software key pair of the minidriver's key injection, and reading the
// public keys and certificates of container keys. A new key is written to
// the card first and to the container map afterwards, so a card failure
// leaves the map as it was.
#include <stdio.h>
#include <string.h>

#include <functional>

#include "KyCommon.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "PivCntRules.h"
#include "PivTables.h"
#include "PivToken.h"

namespace ViZevuDorera {

struct CPivToken::NewKeyPlan {
    uint8_t cntIndex = 0;
    uint32_t keySpec = 0;
    uint32_t bits = 0;
    uint8_t alg = 0;
    uint8_t givenKeyRef = 0;  // 0: the slot table chooses
    bool minidriver = false;  // the user PIN must be verified; only the key descriptors are stored
    bool generation = false;  // a new key makes the plain certificate file of the container stale
    bool updateCardcf = true;
    std::function<KyResult(uint8_t keyRef)> cardStep;
};

namespace {

const char kMscp[] = "mscp";

// The card's policy bytes, or none (the operations that set PIN policy 02).
struct KeyPolicies {
    uint8_t pin;
    uint8_t bio;
};

bool KeySpecAccepted(uint32_t keySpec)
{
    return keySpec == KY_KEYSPEC_EXCHANGE || keySpec == KY_KEYSPEC_SIGNATURE;
}

// The bits of a key blob: RSA from its modulus length, curves by type.
uint32_t BlobBits(const KyKeyBlob& key)
{
    if (key.keyType == 1 || key.keyType == 2) return (key.keyLen & 0x1FFF) * 8;
    return CMiniUtil::KeyBits(&key);
}

KyResult CheckGenArgs(uint8_t cntIndex, uint32_t keySpec, uint32_t algSpec, const KyKeyBlob* pubKey, uint8_t* alg)
{
    if (cntIndex >= PIV_CNT_MAX) return KY_ERR_NO_CONTAINER;
    if (!KeySpecAccepted(keySpec) || !CMiniUtil::IsSupportedAlgSpec(algSpec) ||
        !CPivToken::KeyToPivAlg(algSpec & 0xFFFF, algSpec >> 16, alg) || !pubKey)
        return KY_ERR_INVALID_ARG;
    return KY_OK;
}

KyResult CheckImportArgs(uint8_t cntIndex, uint32_t keySpec, const KyKeyBlob* key, uint8_t* alg)
{
    if (cntIndex >= PIV_CNT_MAX) return KY_ERR_NO_CONTAINER;
    if (!key || !KeySpecAccepted(keySpec) || !CPivToken::KeyToPivAlg(key->keyType, BlobBits(*key), alg))
        return KY_ERR_INVALID_ARG;
    return KY_OK;
}

}  // namespace

// ---- The steps every new key shares ----

KyResult CPivToken::StoreNewKey_InLock(const NewKeyPlan& plan)
{
    if (plan.minidriver) {
        bool verified = false;
        KyResult r = piv::GetPinStatus(m_cos, PIV_REF_PIN, &verified);
        if (r != KY_OK) return KY_FAIL(r);
        if (!verified) return KY_FAIL(KY_ERR_SECURITY_STATUS);
    }
    ContainerRecord records[PIV_CNT_MAX] = {};
    uint32_t count = PIV_CNT_MAX;
    uint8_t keyRef = 0;
    KyResult r = ChooseKeyRef_InLock(plan, records, &count, &keyRef);
    if (r != KY_OK) return r;
    ContainerRecord& record = records[plan.cntIndex];
    if (!plan.minidriver) PivSetCntKeySize(record, plan.keySpec, uint16_t(plan.bits));
    KeyInfo& key = PivCntKey(record, plan.keySpec);
    key.flags |= KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY;
    key.keyRef = keyRef;
    key.alg = plan.alg;
    // The container is bound to its key's slot, as a load of the stored map
    // binds it: the copy in the shared block reads as the card would.
    record.keyRef = keyRef;
    m_cache.RemovePubKey(plan.cntIndex, plan.keySpec);
    // The map names the slot before the card puts the key there: a write cut
    // in between is settled by the slot (PivTokenSettle.cpp).
    r = OpenCardWrite_InLock(plan.cntIndex, record, plan.keySpec, KEYINFO_WRITING_NEW_KEY, !plan.minidriver);
    if (r != KY_OK) return KY_FAIL(r);
    r = plan.cardStep(keyRef);
    if (r != KY_OK) {
        // What the slot holds now goes back into the map.
        AbandonCardWrite_InLock();
        return KY_FAIL(r);
    }
    DeleteKeyObject(PIV_OBJECT_KIND_PUBKEY, &key);
    DeleteKeyObject(PIV_OBJECT_KIND_PRIVKEY, &key);
    if (plan.generation) {
        char name[16];
        CMiniUtil::CertFileName(plan.cntIndex, plan.keySpec, name, sizeof name);
        m_cos.VFDeleteFile(kMscp, name);  // often absent
    }
    CloseCardWrite(record, plan.keySpec);
    r = plan.minidriver ? SetCntKeyInfo_InLock(plan.cntIndex, &record.sigKey, &record.exKey)
                        : SetCntRecord_InLock(plan.cntIndex, &record);
    if (r != KY_OK) {
        AbandonCardWrite_InLock();
        return KY_FAIL(r);
    }
    if (plan.updateCardcf) UpdateCardcf_InLock(false, true, true);
    SetEvent(KY_EVENT_OBJECTS);
    return KY_OK;
}

// The map and the slot of a new key. The map in the shared block may be
// older than the card (another program's keys move none of our counters), so
// a slot chosen from it is asked on the card in this transaction: one that
// holds a key is kept out, the map is loaded again and the choice made again.
// The container's own slot, and a slot the caller names, are replaced on
// purpose and not asked.
KyResult CPivToken::ChooseKeyRef_InLock(const NewKeyPlan& plan, ContainerRecord* records, uint32_t* count,
                                        uint8_t* keyRef)
{
    bool taken[256] = {};
    for (;;) {
        *count = PIV_CNT_MAX;
        KyResult r = CopyCntMap_InLock(count, records);
        if (r != KY_OK) return KY_FAIL(r);
        ContainerRecord& record = records[plan.cntIndex];
        if (!plan.minidriver && (plan.cntIndex >= *count || !PivCntInUse(record) || !PivCntNamed(record)))
            return KY_FAIL(KY_ERR_NO_CONTAINER);
        const KeyInfo& key = PivCntKey(record, plan.keySpec);
        *keyRef = plan.givenKeyRef;
        if (*keyRef) return KY_OK;
        if (!GetFreePivKeyId(plan.keySpec, keyRef, plan.cntIndex, records, *count, taken)) {
            // A container full of keys still takes a new key in its own slot.
            if (!PivKeyPresent(key)) return KY_FAIL(KY_ERR_NO_KEY_SLOT);
            *keyRef = key.keyRef;
            return KY_OK;
        }
        if ((plan.cntIndex < *count && record.keyRef == *keyRef) || (PivKeyPresent(key) && key.keyRef == *keyRef))
            return KY_OK;
        PivKeyMetadata meta;
        r = piv::GetKeyMetadata(m_cos, *keyRef, &meta);
        if (r == KY_ERR_FILE_NOT_FOUND) {
            bool certificate = false;
            r = SlotHoldsCertificate_InLock(*keyRef, &certificate);
            if (r != KY_OK) return KY_FAIL(r);
            if (!certificate) return KY_OK;
            KY_LOG(KY_LOG_TRACE, "key slot %02X holds another program's certificate: kept out", *keyRef);
            taken[*keyRef] = true;
            continue;
        }
        if (r != KY_OK) return KY_FAIL(r);
        KY_LOG(KY_LOG_TRACE, "key slot %02X holds a key the map did not know: map loaded again", *keyRef);
        taken[*keyRef] = true;
        AdoptSlotKey_InLock(*keyRef, plan.cntIndex, records, *count);
        ClearCntMap();
    }
}

// A retired slot holding a key that no container names (a generation ended
// before its map write, or another program's key) gets a container of its
// own, as a key slot's key does at every map load: it is listed and can be
// deleted, and the slot is not lost. Failures leave the slot kept out only.
void CPivToken::AdoptSlotKey_InLock(uint8_t keyRef, uint8_t planIndex, const ContainerRecord* records,
                                    uint32_t count)
{
    for (uint8_t main : {0x9A, 0x9C, 0x9D, 0x9E})
        if (keyRef == main) return;  // a map load lists these by itself
    uint32_t free = 0;
    while (free < PIV_CNT_MAX && (free == planIndex || (free < count && PivCntInUse(records[free])))) ++free;
    if (free >= PIV_CNT_MAX) return;
    ContainerRecord record{};
    KyResult r = m_cos.BuildSlotContainer(keyRef, &record);
    if (r != KY_OK || !PivCntInUse(record)) return;
    record.keyRef = keyRef;
    r = SetCntRecord_InLock(uint8_t(free), &record);
    KY_LOG(KY_LOG_TRACE, "key of slot %02X given container %u: 0x%08X", keyRef, free, unsigned(r));
}

// Whether the certificate object of a slot holds data on the card: another
// program may keep a certificate in a slot without a key.
KyResult CPivToken::SlotHoldsCertificate_InLock(uint8_t keyRef, bool* holds)
{
    *holds = false;
    const uint32_t object = CPivVFile::CertObjectOfKey(keyRef);
    if (object == 0) return KY_OK;
    uint32_t len = 0;
    KyResult r = piv::GetData(m_cos, object, nullptr, &len);
    if (r == KY_ERR_FILE_NOT_FOUND) return KY_OK;
    if (r != KY_OK) return r;
    *holds = len != 0;
    return KY_OK;
}

// ---- Generation ----

namespace {

// The generation step on the card, with or without policies.
std::function<KyResult(uint8_t)> GenerateStep(CPivCos& cos, uint8_t alg, const KeyPolicies* policies,
                                              KyKeyBlob* pubKey)
{
    KeyPolicies p = policies ? *policies : KeyPolicies{};
    bool withPolicies = policies != nullptr;
    return [&cos, alg, p, withPolicies, pubKey](uint8_t keyRef) -> KyResult {
        PivPubKeyRecord record;
        KyResult r = withPolicies ? piv::GenerateKeyWithPolicy(cos, keyRef, alg, p.pin, p.bio, &record)
                                  : piv::GenerateKey(cos, keyRef, alg, &record);
        if (r == KY_OK) PubKeyRecordToBlob(record, pubKey);
        return r;
    };
}

std::function<KyResult(uint8_t)> ImportStep(CPivCos& cos, uint8_t alg, const KeyPolicies* policies,
                                            const KyKeyBlob* key)
{
    KeyPolicies p = policies ? *policies : KeyPolicies{};
    bool withPolicies = policies != nullptr;
    return [&cos, alg, p, withPolicies, key](uint8_t keyRef) -> KyResult {
        return withPolicies ? piv::ImportKeyWithPolicy(cos, keyRef, alg, key, p.pin, p.bio)
                            : piv::ImportKey(cos, keyRef, alg, key);
    };
}

}  // namespace

KyResult CPivToken::CntGenKeyPair(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4AlgSpec, KyKeyBlob* pubKey)
{
    NewKeyPlan plan;
    KyResult refused = CheckGenArgs(u1CntIndex, u4KeySpec, u4AlgSpec, pubKey, &plan.alg);
    return TokenOp("ViZevuDorera::CPivToken::CntGenKeyPair", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u, u4AlgSpec: 0x%08x", u1CntIndex, u4KeySpec, u4AlgSpec);
        plan.cntIndex = u1CntIndex;
        plan.keySpec = u4KeySpec;
        plan.bits = u4AlgSpec >> 16;
        plan.generation = true;
        plan.cardStep = GenerateStep(m_cos, plan.alg, nullptr, pubKey);
        return StoreNewKey_InLock(plan);
    });
}

KyResult CPivToken::CntGenKeyPairExt(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4AlgSpec, uint32_t nBioPolicy,
                                     uint32_t nPinPolicy, KyKeyBlob* pubKey)
{
    NewKeyPlan plan;
    KyResult refused = CheckGenArgs(u1CntIndex, u4KeySpec, u4AlgSpec, pubKey, &plan.alg);
    return TokenOp("ViZevuDorera::CPivToken::CntGenKeyPairExt", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u, u4AlgSpec: 0x%08x", u1CntIndex, u4KeySpec, u4AlgSpec);
        const KeyPolicies policies{uint8_t(nPinPolicy), uint8_t(nBioPolicy)};
        plan.cntIndex = u1CntIndex;
        plan.keySpec = u4KeySpec;
        plan.bits = u4AlgSpec >> 16;
        plan.generation = true;
        plan.cardStep = GenerateStep(m_cos, plan.alg, &policies, pubKey);
        return StoreNewKey_InLock(plan);
    });
}

KyResult CPivToken::MDCntGenKeyPair(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4AlgSpec, KyKeyBlob* pubKey)
{
    NewKeyPlan plan;
    KyResult refused = CheckGenArgs(u1CntIndex, u4KeySpec, u4AlgSpec, pubKey, &plan.alg);
    return TokenOp("ViZevuDorera::CPivToken::MDCntGenKeyPair", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u, u4AlgSpec: 0x%08x", u1CntIndex, u4KeySpec, u4AlgSpec);
        plan.cntIndex = u1CntIndex;
        plan.keySpec = u4KeySpec;
        plan.minidriver = true;
        plan.generation = true;
        plan.updateCardcf = false;  // the minidriver keeps "cardcf" itself
        plan.cardStep = GenerateStep(m_cos, plan.alg, nullptr, pubKey);
        return StoreNewKey_InLock(plan);
    });
}

KyResult CPivToken::GenTempKeyPair(uint32_t u4AlgSpec, KyKeyBlob* pubKey)
{
    KyResult refused = CMiniUtil::IsSupportedAlgSpec(u4AlgSpec) && pubKey ? KY_OK : KY_ERR_INVALID_ARG;
    return TokenOp("ViZevuDorera::CPivToken::GenTempKeyPair", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4AlgSpec: 0x%08x", u4AlgSpec);
        KySecureZero(&m_tempKeyPair, sizeof m_tempKeyPair);
        m_tempKeyPair.keyType = u4AlgSpec & 0xFFFF;
        m_tempKeyPair.keyLen = ((u4AlgSpec >> 16) + 7) / 8;
        KyResult r = KyGenKeyPair(&m_tempKeyPair);
        if (r != KY_OK) {
            KySecureZero(&m_tempKeyPair, sizeof m_tempKeyPair);
            return KY_FAIL(r);
        }
        // Only the public half leaves the token.
        memset(pubKey, 0, sizeof *pubKey);
        pubKey->keyType = m_tempKeyPair.keyType;
        pubKey->keyLen = m_tempKeyPair.keyLen;
        const uint32_t n = m_tempKeyPair.keyLen;
        if (m_tempKeyPair.keyType == KY_KEYTYPE_RSA) {
            const KyRsaKeyMaterial& k = m_tempKeyPair.u.rsa;
            pubKey->u.rsa.exponentLen = k.exponentLen;
            memcpy(pubKey->u.rsa.e, k.e, sizeof k.e);
            memcpy(pubKey->u.rsa.n, k.n, n);
        } else {
            memcpy(pubKey->u.ecc.X, m_tempKeyPair.u.ecc.X, n);
            memcpy(pubKey->u.ecc.Y, m_tempKeyPair.u.ecc.Y, n);
        }
        return KY_OK;
    });
}

// ---- Import ----

KyResult CPivToken::CntImportKeyPair(uint8_t u1CntIndex, uint32_t u4KeySpec, const KyKeyBlob* key, uint8_t u1KeyId)
{
    NewKeyPlan plan;
    KyResult refused = CheckImportArgs(u1CntIndex, u4KeySpec, key, &plan.alg);
    return TokenOp("ViZevuDorera::CPivToken::CntImportKeyPair", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "CntImportKeyPair enter, u1CntIndex: %u, u4KeySpec: %u, algid: 0x%08x, ModLen: %u",
               u1CntIndex, u4KeySpec, key->keyType, key->keyLen);
        plan.cntIndex = u1CntIndex;
        plan.keySpec = u4KeySpec;
        plan.bits = BlobBits(*key);
        plan.givenKeyRef = u1KeyId;
        plan.cardStep = ImportStep(m_cos, plan.alg, nullptr, key);
        return StoreNewKey_InLock(plan);
    });
}

KyResult CPivToken::CntImportKeyPairExt(uint8_t u1CntIndex, uint32_t u4KeySpec, const KyKeyBlob* key,
                                        uint32_t nBioPolicy, uint32_t nPinPolicy, uint8_t u1KeyId)
{
    NewKeyPlan plan;
    KyResult refused = CheckImportArgs(u1CntIndex, u4KeySpec, key, &plan.alg);
    return TokenOp("ViZevuDorera::CPivToken::CntImportKeyPairExt", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "CntImportKeyPair enter, u1CntIndex: %u, u4KeySpec: %u, algid: 0x%08x, ModLen: %u",
               u1CntIndex, u4KeySpec, key->keyType, key->keyLen);
        const KeyPolicies policies{uint8_t(nPinPolicy), uint8_t(nBioPolicy)};
        plan.cntIndex = u1CntIndex;
        plan.keySpec = u4KeySpec;
        plan.bits = BlobBits(*key);
        plan.givenKeyRef = u1KeyId;
        plan.cardStep = ImportStep(m_cos, plan.alg, &policies, key);
        return StoreNewKey_InLock(plan);
    });
}

KyResult CPivToken::MDCntImportKeyPair(uint8_t u1CntIndex, uint32_t u4KeySpec, const KyKeyBlob* key)
{
    NewKeyPlan plan;
    KyResult refused = CheckImportArgs(u1CntIndex, u4KeySpec, key, &plan.alg);
    return TokenOp("ViZevuDorera::CPivToken::MDCntImportKeyPair", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u, algid: 0x%08x, ModLen: %u", u1CntIndex, u4KeySpec,
               key->keyType, key->keyLen);
        plan.cntIndex = u1CntIndex;
        plan.keySpec = u4KeySpec;
        plan.minidriver = true;
        plan.cardStep = ImportStep(m_cos, plan.alg, nullptr, key);
        return StoreNewKey_InLock(plan);
    });
}

// ---- Public keys and certificates ----

KyResult CPivToken::CntReadPubKey(uint8_t u1CntIndex, uint32_t u4KeySpec, KyKeyBlob* pubKey)
{
    KyResult refused = u1CntIndex >= PIV_CNT_MAX || !KeySpecAccepted(u4KeySpec) ? KY_ERR_NO_CONTAINER
                       : !pubKey                                                ? KY_ERR_INVALID_ARG
                                                                                : KY_OK;
    char args[48];
    snprintf(args, sizeof args, "u1CntIndex: %u, u4KeySpec: %u", u1CntIndex, u4KeySpec);
    return TokenOpArgs("ViZevuDorera::CPivToken::CntReadPubKey", args, refused, [&]() -> KyResult {
        ContainerRecord record;
        KyResult r = GetCntRecord_InLock(u1CntIndex, &record);
        if (r != KY_OK) return KY_FAIL(r);
        const KeyInfo key = PivCntKey(record, u4KeySpec);
        // A private key whose public-key object was destroyed is still the
        // card's key: its public key is what describes it.
        if (!PivKeyPresent(key)) return KY_FAIL(KY_ERR_FILE_NOT_FOUND);
        uint8_t raw[sizeof(PivPubKeyRecord)];
        r = m_cache.ReadPubKey(key.keyRef, u1CntIndex, u4KeySpec, raw);
        if (r != KY_OK) return KY_FAIL(r);
        PubKeyRecordToBlob(pubKey, raw);
        return KY_OK;
    });
}

KyResult CPivToken::CntReadPubKey(uint8_t u1CntIndex, uint32_t* pu4Found, KyKeyBlob* pblkSignKey,
                                  KyKeyBlob* pblkKeyxKey)
{
    KyResult refused = u1CntIndex >= PIV_CNT_MAX || (!pblkSignKey && !pblkKeyxKey) ? KY_ERR_NO_CONTAINER
                       : !pu4Found                                                  ? KY_ERR_INVALID_ARG
                                                                                    : KY_OK;
    return TokenOp("ViZevuDorera::CPivToken::CntReadPubKey", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, pblkSignKey: %p pblkKeyxKey: %p", u1CntIndex,
               static_cast<void*>(pblkSignKey), static_cast<void*>(pblkKeyxKey));
        ContainerRecord record;
        KyResult r = GetCntRecord_InLock(u1CntIndex, &record);
        if (r != KY_OK) return KY_FAIL(r);
        const KeyInfo sig = record.sigKey, ex = record.exKey;
        if (!(sig.flags & KEYINFO_PUBLIC_KEY) && !(ex.flags & KEYINFO_PUBLIC_KEY)) return KY_FAIL(KY_ERR_NO_CONTAINER);
        *pu4Found = 0;
        struct Wanted {
            const KeyInfo& key;
            uint32_t keySpec;
            KyKeyBlob* out;
        };
        const Wanted wanted[] = {{sig, KY_KEYSPEC_SIGNATURE, pblkSignKey}, {ex, KY_KEYSPEC_EXCHANGE, pblkKeyxKey}};
        for (const Wanted& w : wanted) {
            if (!w.out || !(w.key.flags & KEYINFO_PUBLIC_KEY)) continue;
            uint8_t raw[sizeof(PivPubKeyRecord)];
            r = m_cache.ReadPubKey(w.key.keyRef, u1CntIndex, w.keySpec, raw);
            if (r != KY_OK) return KY_FAIL(r);
            PubKeyRecordToBlob(w.out, raw);
            *pu4Found |= w.keySpec;
        }
        return KY_OK;
    });
}

KyResult CPivToken::CntReadCert(uint8_t u1CntIndex, uint32_t u4KeySpec, uint8_t* cert, uint32_t* pu4CertLen)
{
    KyResult refused = !Device() || !SharedBlock() ? KY_ERR_NO_DEVICE : !pu4CertLen ? KY_ERR_INVALID_ARG : KY_OK;
    char args[64] = "";
    if (pu4CertLen)
        snprintf(args, sizeof args, "u1CntIndex: %u, u4KeySpec: %u, u4CertLen: 0x%08x", u1CntIndex, u4KeySpec,
                 *pu4CertLen);
    return TokenOpArgs("ViZevuDorera::CPivToken::CntReadCert", args, refused, [&]() -> KyResult {
        return ReadContainerCert_InLock(u1CntIndex, u4KeySpec, true, cert, pu4CertLen);
    });
}

KyResult CPivToken::CntWriteCert(uint8_t u1CntIndex, uint32_t u4KeySpec, const uint8_t* cert, uint32_t u4CertLen)
{
    KyResult refused = !Device() || !SharedBlock() ? KY_ERR_NO_DEVICE : KY_OK;
    return TokenOp("ViZevuDorera::CPivToken::CntWriteCert", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "CntWriteCert enter, u1CntIndex: %u, u4KeySpec: %u, u4CertLen: 0x%08x", u1CntIndex,
               u4KeySpec, u4CertLen);
        return WriteContainerCert_InLock(u1CntIndex, u4KeySpec, true, cert, u4CertLen);
    });
}

// ---- Session keys (none on a PIV card) ----

KyResult CPivToken::ImportSessionKey(uint8_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint64_t*)
{
    return KY_ERR_NOT_SUPPORTED;
}

KyResult CPivToken::ImportSessionKey2(uint32_t, const uint8_t*, uint32_t, uint64_t*)
{
    return KY_ERR_NOT_SUPPORTED;
}

KyResult CPivToken::DestorySessionKey(uint64_t)
{
    return KY_ERR_NOT_SUPPORTED;
}

KyResult CPivToken::SKeyDecInit(uint64_t, uint32_t, uint32_t, const uint8_t*, uint32_t)
{
    return KY_ERR_NOT_SUPPORTED;
}

KyResult CPivToken::SKeyDecUpdate(uint64_t, const uint8_t*, uint32_t, uint8_t*)
{
    return KY_ERR_NOT_SUPPORTED;
}

KyResult CPivToken::SKeyDecFinal(uint64_t, const uint8_t*, uint32_t, uint8_t*)
{
    return KY_ERR_NOT_SUPPORTED;
}

}  // namespace ViZevuDorera

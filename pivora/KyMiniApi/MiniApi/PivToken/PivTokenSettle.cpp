// CPivToken: card writes of container keys and certificates that a process
// did not finish. Each card command that puts a key into a slot (GENERATE,
// import), takes one away (DELETE KEY) or writes or deletes a key's
// certificate is preceded by a map write that marks the key descriptor
// (KeyInfo::writing) and followed by the map write that clears the mark with
// the result. Every token operation and PKCS#11 call holds the card for its
// whole write, so a mark that another operation finds is a write that died
// between the two: the map is settled by what the card holds, in the
// transaction that read it, before anything is answered from it.
#include <string.h>

#include <vector>

#include "KyLog.h"
#include "MiniResult.h"
#include "PivCntRules.h"
#include "PivTables.h"
#include "PivToken.h"

namespace ViZevuDorera {

namespace {

const uint32_t kSpecs[] = {KY_KEYSPEC_SIGNATURE, KY_KEYSPEC_EXCHANGE};

}  // namespace

KyResult CPivToken::OpenCardWrite_InLock(uint8_t index, ContainerRecord& record, uint32_t keySpec, uint8_t what,
                                         bool wholeRecord)
{
    KeyInfo& key = PivCntKey(record, keySpec);
    key.writing |= what;
    m_cardWriteOpen = true;
    KyResult r = wholeRecord ? SetCntRecord_InLock(index, &record)
                             : SetCntKeyInfo_InLock(index, &record.sigKey, &record.exKey);
    if (r != KY_OK) {
        key.writing = 0;
        m_cardWriteOpen = false;
    }
    return r;
}

// The caller's next map write stores the descriptor without its mark; the
// write is closed when a map without marks is stored (StoreCntMap_InLock).
void CPivToken::CloseCardWrite(ContainerRecord& record, uint32_t keySpec)
{
    PivCntKey(record, keySpec).writing = 0;
}

// A write that ends with a refusal: what the card holds goes into the map.
KyResult CPivToken::AbandonCardWrite_InLock()
{
    m_cardWriteOpen = false;
    return SettleCardWrites_InLock();
}

bool CPivToken::CntMapMarked_InLock()
{
    const ContainerRecord* records = CntRecords();
    for (uint32_t i = 0; i < PivShm()->containerCount; ++i)
        if (records[i].sigKey.writing || records[i].exKey.writing) return true;
    return false;
}

// A key put in (or left in) its slot stays, as the card describes it; a key
// the slot does not hold leaves the descriptor. Attribute objects written
// before a new key came are not its own.
KyResult CPivToken::SettleKey_InLock(uint8_t index, uint32_t keySpec, ContainerRecord& record)
{
    KeyInfo& key = PivCntKey(record, keySpec);
    PivKeyMetadata meta;
    KyResult r = key.keyRef ? piv::GetKeyMetadata(m_cos, key.keyRef, &meta) : KY_ERR_FILE_NOT_FOUND;
    if (r != KY_OK && r != KY_ERR_FILE_NOT_FOUND) return KY_FAIL(r);
    const bool held = r == KY_OK;
    if (!held || (key.writing & KEYINFO_WRITING_NEW_KEY)) {
        DeleteKeyObject(PIV_OBJECT_KIND_PUBKEY, &key);
        DeleteKeyObject(PIV_OBJECT_KIND_PRIVKEY, &key);
    }
    m_cache.RemovePubKey(index, keySpec);
    if (held) {
        key.flags |= KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY;
        key.alg = meta.alg;
        const PivKeyAlg* alg = PivFindKeyAlg(meta.alg);
        if (alg) PivSetCntKeySize(record, keySpec, uint16_t(PivKeyBits(alg)));
    } else {
        key.flags &= uint8_t(~(KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY));
        key.alg = 0;
        if (!(key.flags & KEYINFO_CERT_OBJECT)) key.keyRef = 0;
        PivSetCntKeySize(record, keySpec, 0);
    }
    KY_LOG(KY_LOG_TRACE, "container %u: a cut key write settled, the slot %s its key", index,
           held ? "holds" : "does not hold");
    return KY_OK;
}

// A certificate object that holds anything stays named; an empty one does not.
KyResult CPivToken::SettleCert_InLock(uint8_t index, uint32_t keySpec, ContainerRecord& record)
{
    KeyInfo& key = PivCntKey(record, keySpec);
    const uint32_t object = key.certObject ? key.certObject : CPivVFile::CertObjectOfKey(key.keyRef);
    std::vector<uint8_t> cert(PIV_CERT_OBJECT_MAX);
    uint32_t len = uint32_t(cert.size());
    KyResult r = object ? m_cos.ReadCertObject(object, cert.data(), &len) : KY_OK;
    // Bytes that do not read as a certificate still take the object: it stays
    // named, so it is listed and can be destroyed.
    if (r == KY_ERR_BAD_DATA) r = KY_OK, len = 1;
    if (r != KY_OK && r != KY_ERR_FILE_NOT_FOUND) return KY_FAIL(r);
    if (r != KY_OK || !object) len = 0;
    DeleteKeyObject(PIV_OBJECT_KIND_CERT, &key);
    if (len) {
        key.flags |= KEYINFO_CERT_OBJECT;
        key.certObject = object;
    } else {
        key.flags &= uint8_t(~KEYINFO_CERT_OBJECT);
        key.certObject = 0;
    }
    KY_LOG(KY_LOG_TRACE, "container %u: a cut certificate write settled, %s", index,
           len ? "the certificate stays" : "no certificate");
    return KY_OK;
}

KyResult CPivToken::SettleCardWrites_InLock()
{
    if (m_cardWriteOpen || !SharedBlock()) return KY_OK;
    ContainerRecord* records = CntRecords();
    const uint32_t count = PivShm()->containerCount;
    bool settled = false;
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t spec : kSpecs) {
            KeyInfo& key = PivCntKey(records[i], spec);
            if (!key.writing) continue;
            KyResult r = KY_OK;
            if (key.writing & (KEYINFO_WRITING_NEW_KEY | KEYINFO_WRITING_DROP_KEY))
                r = SettleKey_InLock(uint8_t(i), spec, records[i]);
            if (r == KY_OK && (key.writing & KEYINFO_WRITING_CERT)) r = SettleCert_InLock(uint8_t(i), spec, records[i]);
            if (r != KY_OK) return r;
            key.writing = 0;
            settled = true;
        }
    }
    if (!settled) return KY_OK;
    // Stored when this process may write the map; else the next write stores
    // it, and the block answers as settled meanwhile.
    PivTokenShm* shm = PivShm();
    const uint64_t digest = shm->mapDigest;
    const uint8_t digestSet = shm->mapDigestSet;
    KyResult r = StoreCntMap_InLock();
    if (r != KY_OK) {
        KY_LOG(KY_LOG_FAILED, "the settled container map was not stored: %08X", unsigned(r));
        shm->mapDigest = digest;
        shm->mapDigestSet = digestSet;
    }
    SetEvent(KY_EVENT_OBJECTS);
    return KY_OK;
}

}  // namespace ViZevuDorera

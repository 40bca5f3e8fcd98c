// CPivToken: the container map cache in the shared block, the choice of key
// references, and the certificates of container keys.
#include <string.h>

#include <vector>

#include "KyCommon.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "PivTables.h"
#include "PivToken.h"

namespace ViZevuDorera {

namespace {

// Keeps a copy of the card's container map in the shared block and answers container lookups from
// it, loading it from the card when the block has no complete copy. Single-record changes follow
// one path: compare the block with the stored map, change the record in place, store the whole
// map, and put the old values back if the store fails. The map's digest ties the copy to the card,
// and an unset digest makes the next load read the card again. Certificates are found through the
// record's key descriptor, or in a plain "mscp" file when the container has no key. Methods ending
// in _InLock need the token lock held.
bool Named(const ContainerRecord& r)
{
    return r.name[0] != 0;
}

bool Valid(const ContainerRecord& r)
{
    return (r.flags & CONTAINER_VALID) != 0;
}

// The pointer leads into the record passed in, so a write through it changes the caller's copy.
// Only the two exact values are accepted; both bits combined give nullptr.
KeyInfo* KeyOfSpec(ContainerRecord& r, uint32_t keySpec)
{
    if (keySpec == KY_KEYSPEC_SIGNATURE) return &r.sigKey;
    if (keySpec == KY_KEYSPEC_EXCHANGE) return &r.exKey;
    return nullptr;
}

}  // namespace

// ---- Container map cache ----

void CPivToken::ClearCntMap()
{
    // All PIV_CNT_MAX records are zeroed, not just the counted ones, so an index added later
    // beyond the count leaves empty records in the gap. The old digest value may stay, since it is
    // not looked at while mapDigestSet is 0.
    memset(CntRecords(), 0, PIV_CNT_MAX * sizeof(ContainerRecord));
    PivShm()->containerCount = 0;
    PivShm()->mapDigestSet = 0;
    PivShm()->mapLoaded = 0;
}

// A write changes the map as the card holds it now, never a cached copy:
// the stored map is read in the write's own transaction and, when it is not
// what this block last read or wrote (another program changed it), the
// block's copy is loaded again before the change is applied.
KyResult CPivToken::FreshenCntMap_InLock()
{
    if (!SharedBlock()) return KY_FAIL(KY_ERR_NO_DEVICE);
    std::vector<uint8_t> content(PIV_OBJECT_MAX_LEN);
    uint32_t len = uint32_t(content.size());
    KyResult r = piv::GetWrappedObject(m_cos, PIV_CNT_MAP_OBJECT, content.data(), &len);
    // A card without the object is treated as one with an empty map, so its digest is taken over
    // zero bytes and compared like any other.
    if (r == KY_ERR_FILE_NOT_FOUND) len = 0;
    else if (r != KY_OK) return KY_FAIL(r);
    uint64_t digest = CPivVFile::MapDigest(content.data(), len);
    PivTokenShm* shm = PivShm();
    if (shm->mapDigestSet && shm->mapDigest == digest) return KY_OK;
    KY_LOG(KY_LOG_TRACE, "the stored container map changed: loaded again");
    // Clearing also unsets the digest, which keeps the load below from taking its early return and
    // answering from the old copy.
    ClearCntMap();
    return LoadCntMap_InLock();
}

// The stored map (5FFF04, absent counting as empty) is the one this block
// last read or wrote.
bool CPivToken::CntMapUnchanged_InLock()
{
    // Answers true only on proof: a missing block, an unset digest or a failed read all give
    // false. Nothing in the block is changed, so the caller decides whether to load again.
    const PivTokenShm* shm = PivShm();
    if (!shm || !shm->mapDigestSet) return false;
    std::vector<uint8_t> content(PIV_OBJECT_MAX_LEN);
    uint32_t len = uint32_t(content.size());
    KyResult r = piv::GetWrappedObject(m_cos, PIV_CNT_MAP_OBJECT, content.data(), &len);
    if (r == KY_ERR_FILE_NOT_FOUND) len = 0;
    else if (r != KY_OK) return false;
    return CPivVFile::MapDigest(content.data(), len) == shm->mapDigest;
}

// A block whose map store did not finish (its digest unset) reads the map
// again: the card holds the old map or the new one. A card write cut short
// is settled before the map is answered from.
KyResult CPivToken::LoadCntMap_InLock()
{
    if (!SharedBlock()) return KY_FAIL(KY_ERR_NO_DEVICE);
    // mapLoaded tells a map that was read and found empty from one never read; with the count
    // alone, an empty map would be read from the card on each call.
    if ((PivShm()->containerCount != 0 || PivShm()->mapLoaded) && PivShm()->mapDigestSet)
        return SettleCardWrites_InLock();
    ClearCntMap();
    uint32_t n = PIV_CNT_MAX;
    uint64_t digest = 0;
    std::vector<PivSlotRead> slots;
    KyResult r = m_cos.ReadCntMapFile(CntRecords(), &n, &digest, &slots);
    // A partly filled block is wiped so that the next call starts a new read. A missing map comes
    // back as KY_ERR_NO_CONTAINER, which the record writers accept as an empty start while they
    // stop on other errors.
    if (r != KY_OK) {
        ClearCntMap();
        return KY_FAIL(r == KY_ERR_FILE_NOT_FOUND ? KY_ERR_NO_CONTAINER : r);
    }
    PivShm()->containerCount = n < PIV_CNT_MAX ? n : PIV_CNT_MAX;
    PivShm()->mapDigest = digest;
    PivShm()->mapDigestSet = 1;
    PivShm()->mapLoaded = 1;
    // Has to follow the setting of containerCount, because the slot reads are matched against the
    // counted records.
    KeepSlotReads_InLock(slots);
    return SettleCardWrites_InLock();
}

// The load read every key slot's public key and certificate in this
// transaction: the cache keeps them under the containers that now name them,
// so container questions do not read them a second time.
void CPivToken::KeepSlotReads_InLock(const std::vector<PivSlotRead>& slots)
{
    const ContainerRecord* records = CntRecords();
    for (uint32_t i = 0; i < PivShm()->containerCount; ++i) {
        if (!Valid(records[i])) continue;
        for (uint32_t spec : {KY_KEYSPEC_SIGNATURE, KY_KEYSPEC_EXCHANGE}) {
            const KeyInfo& key = spec == KY_KEYSPEC_SIGNATURE ? records[i].sigKey : records[i].exKey;
            // A descriptor with neither a key nor a certificate object is skipped: its keyRef
            // names nothing and could match a slot by chance.
            if (!(key.flags & (KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY | KEYINFO_CERT_OBJECT))) continue;
            for (const PivSlotRead& read : slots) {
                if (!read.hasKey || read.keyRef != key.keyRef) continue;
                if (key.flags & (KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY))
                    m_cache.KeepPubKey(uint8_t(i), spec, read.publicKey);
                // The certificate is kept only when the descriptor names the very object that was
                // read. The cache name is built as ReadContainerCert_InLock builds it, otherwise
                // the kept copy would not be found.
                if ((key.flags & KEYINFO_CERT_OBJECT) && key.certObject == read.certObject && !read.cert.empty()) {
                    char name[16];
                    CMiniUtil::CertFileName(uint8_t(i), spec, name, sizeof name);
                    m_cache.KeepCntCert(name, read.cert.data(), uint32_t(read.cert.size()));
                }
                break;
            }
        }
    }
}

// Writes the counted records as one object; the caller has already changed them in the block. The
// digest is unset before the write and set again only on success, so after a failed or interrupted
// store the next load reads the card instead of trusting the block. m_cardWriteOpen is lowered
// only after a successful store that leaves no marked record.
KyResult CPivToken::StoreCntMap_InLock()
{
    PivTokenShm* shm = PivShm();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(CntRecords());
    uint32_t len = shm->containerCount * uint32_t(sizeof(ContainerRecord));
    shm->mapDigestSet = 0;
    KyResult r = piv::PutWrappedObject(m_cos, PIV_CNT_MAP_OBJECT, bytes, len);
    if (r == KY_OK) {
        shm->mapDigest = CPivVFile::MapDigest(bytes, len);
        shm->mapDigestSet = 1;
        shm->mapLoaded = 1;
        if (!CntMapMarked_InLock()) m_cardWriteOpen = false;
    }
    return r;
}

KyResult CPivToken::GetCntRecord(uint8_t cntIndex, ContainerRecord* out)
{
    if (cntIndex >= PIV_CNT_MAX || !out) return KY_FAIL(KY_ERR_INVALID_ARG);
    return Locked([&] { return GetCntRecord_InLock(cntIndex, out); });
}

// An index at or past the count gives KY_ERR_NO_CONTAINER, but a deleted record below the count
// comes back as KY_OK with all bytes zero. Callers must therefore look at the flags or the name
// before they use the record.
KyResult CPivToken::GetCntRecord_InLock(uint8_t cntIndex, ContainerRecord* out)
{
    if (cntIndex >= PIV_CNT_MAX || !out) return KY_FAIL(KY_ERR_INVALID_ARG);
    KyResult r = LoadCntMap_InLock();
    if (r != KY_OK) return r;
    if (cntIndex >= PivShm()->containerCount) return KY_ERR_NO_CONTAINER;
    *out = CntRecords()[cntIndex];
    return KY_OK;
}

KyResult CPivToken::FindCntByKeyRef(uint8_t keyRef, ContainerRecord* out, uint8_t* cntIndex)
{
    return Locked([&] { return FindCntByKeyRef_InLock(keyRef, out, cntIndex); });
}

// Compares the record's own keyRef, not those inside its two key descriptors, and stops at the
// first match. Either output may be null when the caller wants only the other.
KyResult CPivToken::FindCntByKeyRef_InLock(uint8_t keyRef, ContainerRecord* out, uint8_t* cntIndex)
{
    KyResult r = LoadCntMap_InLock();
    if (r != KY_OK) return r;
    for (uint32_t i = 0; i < PivShm()->containerCount; ++i) {
        if (CntRecords()[i].keyRef != keyRef) continue;
        if (out) *out = CntRecords()[i];
        if (cntIndex) *cntIndex = uint8_t(i);
        return KY_OK;
    }
    return KY_ERR_NO_CONTAINER;
}

KyResult CPivToken::CopyCntMap(uint32_t* count, ContainerRecord* out)
{
    if (!count) return KY_FAIL(KY_ERR_INVALID_ARG);
    return Locked([&] { return CopyCntMap_InLock(count, out); });
}

KyResult CPivToken::CopyCntMap_InLock(uint32_t* count, ContainerRecord* out)
{
    if (!count) return KY_FAIL(KY_ERR_INVALID_ARG);
    // A map that cannot be loaded is answered as an empty one, so the load error does not reach
    // the caller; only a missing shared block is reported as a failure.
    if (LoadCntMap_InLock() != KY_OK && SharedBlock()) PivShm()->containerCount = 0;
    if (!SharedBlock()) return KY_FAIL(KY_ERR_NO_DEVICE);
    return KyCopyArrayOut(CntRecords(), PivShm()->containerCount, out, count, sizeof(ContainerRecord));
}

KyResult CPivToken::WriteCntMap(uint32_t count, const ContainerRecord* records)
{
    if (count > PIV_CNT_MAX) return KY_FAIL(KY_ERR_CARD_FULL);
    if (count && !records) return KY_FAIL(KY_ERR_INVALID_ARG);
    return Locked([&] { return WriteCntMap_InLock(count, records); });
}

// Replaces the whole map without comparing it with the card first, so a caller that wants to keep
// existing records must read them under the same lock. The input must not point into the block's
// own records, which are cleared before the copy. After a failed store the block is cleared and
// the next load reads the card.
KyResult CPivToken::WriteCntMap_InLock(uint32_t count, const ContainerRecord* records)
{
    if (count > PIV_CNT_MAX) return KY_FAIL(KY_ERR_CARD_FULL);
    if (count && !records) return KY_FAIL(KY_ERR_INVALID_ARG);
    ClearCntMap();
    if (count) memcpy(CntRecords(), records, count * sizeof(ContainerRecord));
    PivShm()->containerCount = count;
    KyResult r = StoreCntMap_InLock();
    if (r != KY_OK) {
        ClearCntMap();
        return KY_FAIL(r);
    }
    return KY_OK;
}

KyResult CPivToken::SetCntRecord(uint8_t cntIndex, const ContainerRecord* record)
{
    if (cntIndex >= PIV_CNT_MAX) return KY_FAIL(KY_ERR_CARD_FULL);
    if (!record) return KY_FAIL(KY_ERR_INVALID_ARG);
    return Locked([&] { return SetCntRecord_InLock(cntIndex, record); });
}

// A record with a name is written, one without a name deletes the container at that index. The
// other containers keep their index in both cases, since certificate file names are built from it.
KyResult CPivToken::SetCntRecord_InLock(uint8_t cntIndex, const ContainerRecord* record)
{
    if (cntIndex >= PIV_CNT_MAX) return KY_FAIL(KY_ERR_CARD_FULL);
    if (!record) return KY_FAIL(KY_ERR_INVALID_ARG);
    // A map that cannot be read is not overwritten; a card without one starts empty.
    KyResult r = FreshenCntMap_InLock();
    if (r == KY_OK) r = LoadCntMap_InLock();
    if (r != KY_OK && r != KY_ERR_NO_CONTAINER) return r;
    ContainerRecord* records = CntRecords();
    // A reference into the shared block: a change to it is at once the length that
    // StoreCntMap_InLock writes, and must be undone if that store fails.
    uint32_t& count = PivShm()->containerCount;
    const ContainerRecord old = records[cntIndex];
    const uint32_t oldCount = count;
    if (Named(*record)) {
        records[cntIndex] = *record;
        // Writing index 5 into a map of 3 makes the count 6 and leaves records 3 and 4 empty.
        if (count < uint32_t(cntIndex) + 1) count = cntIndex + 1;
    } else {
        // Deleting past the end changes nothing, so it counts as done and the card is not written.
        if (cntIndex >= count) {
            KY_LOG(KY_LOG_FAILED, "invalid index to delete: %u, count: %u", cntIndex, count);
            return KY_OK;
        }
        // The record is zeroed in place and only unnamed records at the end are cut off. With 4
        // records of which 2 is already unnamed, deleting 3 lowers the count to 2; deleting 1
        // instead would leave it at 4. The loop stops at 1, so removing the last container still
        // stores one empty record.
        memset(&records[cntIndex], 0, sizeof(ContainerRecord));
        while (count > 1 && !Named(records[count - 1])) --count;
    }
    if (count == 0) count = 1;
    r = StoreCntMap_InLock();
    if (r != KY_OK) {
        records[cntIndex] = old;
        count = oldCount;
        return KY_FAIL(r);
    }
    return KY_OK;
}

KyResult CPivToken::SetCntKeyInfo(uint8_t cntIndex, const KeyInfo* signKey, const KeyInfo* exchKey)
{
    if (cntIndex >= PIV_CNT_MAX) return KY_FAIL(KY_ERR_CARD_FULL);
    return Locked([&] { return SetCntKeyInfo_InLock(cntIndex, signKey, exchKey); });
}

// A null pointer leaves that key's descriptor as it is. Name, flags and the rest of the record are
// not touched, so only the two descriptors and the count have to be restored when the store fails.
KyResult CPivToken::SetCntKeyInfo_InLock(uint8_t cntIndex, const KeyInfo* signKey, const KeyInfo* exchKey)
{
    if (cntIndex >= PIV_CNT_MAX) return KY_FAIL(KY_ERR_CARD_FULL);
    KyResult r = FreshenCntMap_InLock();
    if (r == KY_OK) r = LoadCntMap_InLock();
    if (r != KY_OK && r != KY_ERR_NO_CONTAINER) return r;
    ContainerRecord& record = CntRecords()[cntIndex];
    uint32_t& count = PivShm()->containerCount;
    const KeyInfo oldSig = record.sigKey, oldEx = record.exKey;
    const uint32_t oldCount = count;
    if (signKey) record.sigKey = *signKey;
    if (exchKey) record.exKey = *exchKey;
    if (count < uint32_t(cntIndex) + 1) count = cntIndex + 1;
    r = StoreCntMap_InLock();
    if (r != KY_OK) {
        record.sigKey = oldSig;
        record.exKey = oldEx;
        count = oldCount;
        return KY_FAIL(r);
    }
    return KY_OK;
}

void CPivToken::EnsureDefaultCnt()
{
    Locked([&] {
        EnsureDefaultCnt_InLock();
        return KY_OK;
    });
}

// Gives the default flag to the first valid container when no valid one has it: with valid records
// at 1 and 3 and no default, record 1 gets it. A default flag on a record that is not valid does
// not count. The result of the store is not passed on.
void CPivToken::EnsureDefaultCnt_InLock()
{
    ContainerRecord records[PIV_CNT_MAX];
    uint32_t count = PIV_CNT_MAX;
    KyResult r = CopyCntMap_InLock(&count, records);
    if (r != KY_OK) {
        KY_LOG(KY_LOG_FAILED, "u4Result = %08X", r);
        return;
    }
    int firstValid = -1;
    for (uint32_t i = 0; i < count; ++i) {
        if (!Valid(records[i])) continue;
        if (records[i].flags & CONTAINER_DEFAULT) return;
        if (firstValid < 0) firstValid = int(i);
    }
    if (firstValid < 0) return;
    records[firstValid].flags |= CONTAINER_DEFAULT;
    SetCntRecord_InLock(uint8_t(firstValid), &records[firstValid]);
}

// ---- Keys ----

bool CPivToken::GetFreePivKeyId(uint32_t keySpec, uint8_t* keyRef, uint8_t cntIndex, const ContainerRecord* records,
                                uint32_t count, const bool* taken)
{
    static const char kName[] = "ViZevuDorera::CPivToken::GetFreePivKeyId";
    if (!keyRef) return false;
    // A container that already has a key reference keeps it, whatever keySpec asks for and without
    // a look at the taken table.
    if (records && cntIndex < count && records[cntIndex].keyRef != 0) {
        *keyRef = records[cntIndex].keyRef;
        KY_LOG(KY_LOG_TRACE, "%s: 1 get  key id from container:0x%02X", kName, *keyRef);
        return true;
    }
    // A key reference is used by a key of the map: one with a size, or one
    // whose descriptor holds a key (the minidriver's keys carry no size).
    bool used[256] = {};
    // The caller's table is indexed by key reference and must have 256 entries, as the whole of it
    // is copied.
    if (taken) memcpy(used, taken, sizeof used);
    for (uint32_t i = 0; records && i < count; ++i) {
        const ContainerRecord& r = records[i];
        if (!Valid(r)) continue;
        if (r.sigKeySize != 0 || (r.sigKey.flags & (KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY))) used[r.sigKey.keyRef] = true;
        if (r.exKeySize != 0 || (r.exKey.flags & (KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY))) used[r.exKey.keyRef] = true;
    }
    // Three passes, from the best fit to any free slot. A slot whose keySpec is 3, asked for with
    // 1, fails the exact pass (3 is not 1) but is taken in the second, since 3 & 1 is not zero.
    const PivKeySlot* slots = PivKeySlots();
    for (uint32_t i = 0; i < PIV_KEY_SLOT_COUNT; ++i) {
        if (used[slots[i].keyRef] || slots[i].keySpec != keySpec) continue;
        *keyRef = slots[i].keyRef;
        KY_LOG(KY_LOG_TRACE, "%s: 1 get free key id 0x%02X, exact match keyspec: %u", kName, *keyRef, keySpec);
        return true;
    }
    for (uint32_t i = 0; i < PIV_KEY_SLOT_COUNT; ++i) {
        if (used[slots[i].keyRef] || !(slots[i].keySpec & keySpec)) continue;
        *keyRef = slots[i].keyRef;
        KY_LOG(KY_LOG_TRACE, "%s: 2 get free key id 0x%02X, fuzzy match keyspec: %u", kName, *keyRef, keySpec);
        return true;
    }
    // The last pass ignores the key spec, so the caller may get a slot meant for another use;
    // false, with a reference of 0, is returned only when all slots are used.
    for (uint32_t i = 0; i < PIV_KEY_SLOT_COUNT; ++i) {
        if (used[slots[i].keyRef]) continue;
        *keyRef = slots[i].keyRef;
        KY_LOG(KY_LOG_TRACE, "%s: get free key id 0x%02X, keyspec: %u", kName, *keyRef, slots[i].keySpec);
        return true;
    }
    *keyRef = 0;
    return false;
}

bool CPivToken::KeyToPivAlg(uint32_t keyType, uint32_t bits, uint8_t* alg)
{
    const PivKeyAlg* row = PivFindKeyAlgOf(keyType, bits);
    if (!alg || !row) return false;
    *alg = row->alg;
    return true;
}

void CPivToken::PubKeyRecordToBlob(KyKeyBlob* out, const uint8_t* record)
{
    if (!out || !record) return;
    // Copied into a local record because the bytes may lie at any alignment; the caller must
    // supply at least sizeof(PivPubKeyRecord) of them.
    PivPubKeyRecord r;
    memcpy(&r, record, sizeof r);
    // The qualified name is needed to reach the namespace function, which this method's own name
    // hides.
    ViZevuDorera::PubKeyRecordToBlob(r, out);
}

// A key without a vendor object, or one whose object is already gone, counts as deleted, so the
// call can be repeated.
KyResult CPivToken::DeleteKeyObject(uint8_t kind, const KeyInfo* key)
{
    if (!key) return KY_FAIL(KY_ERR_INVALID_ARG);
    uint32_t object = CPivVFile::VendorObjectOfKey(key->keyRef, kind, key);
    if (object == 0) return KY_OK;
    KyResult r = m_cache.DeleteP11Object(object);
    return r == KY_ERR_FILE_NOT_FOUND ? KY_OK : r;
}

// ---- The certificate of a container key ----

KyResult CPivToken::ReadContainerCert(uint8_t cntIndex, uint32_t keySpec, bool bStrict, uint8_t* cert,
                                      uint32_t* certLen)
{
    // An empty record serves only to check keySpec, so a wrong value is refused before the lock is
    // taken.
    ContainerRecord record{};
    if (!KeyOfSpec(record, keySpec)) return KY_FAIL(KY_ERR_INVALID_ARG);
    return Locked([&] { return ReadContainerCert_InLock(cntIndex, keySpec, bStrict, cert, certLen); });
}

KyResult CPivToken::ReadContainerCert_InLock(uint8_t cntIndex, uint32_t keySpec, bool bStrict, uint8_t* cert,
                                             uint32_t* certLen)
{
    ContainerRecord record{};
    if (!KeyOfSpec(record, keySpec)) return KY_FAIL(KY_ERR_INVALID_ARG);
    KyResult r = GetCntRecord_InLock(cntIndex, &record);
    // A missing container is handled as an empty record: it has no flags and falls through to the
    // plain file below.
    if (r == KY_ERR_NO_CONTAINER) memset(&record, 0, sizeof record);
    else if (r != KY_OK) return r;
    const KeyInfo& key = *KeyOfSpec(record, keySpec);
    char name[16];
    CMiniUtil::CertFileName(cntIndex, keySpec, name, sizeof name);
    if (key.flags & KEYINFO_CERT_OBJECT) {
        if (!Valid(record) || !Named(record)) return KY_FAIL(KY_ERR_NO_CONTAINER);
        // Kept in the file cache under the file name, as a write keeps it.
        return m_cache.ReadCntCert(name, key.certObject, cert, certLen);
    }
    // A key that names no certificate object has no certificate, and a plain file of the same name
    // is not looked at. That file is read only for a container without a key, and only when the
    // caller is not strict.
    if (key.flags & (KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY)) return KY_ERR_FILE_NOT_FOUND;
    if (bStrict) return KY_ERR_NO_CONTAINER;
    return m_cos.VFReadFile("mscp", name, cert, certLen);
}

KyResult CPivToken::WriteContainerCert(uint8_t cntIndex, uint32_t keySpec, bool bStrict, const uint8_t* cert,
                                       uint32_t certLen)
{
    ContainerRecord record{};
    if (!KeyOfSpec(record, keySpec)) return KY_FAIL(KY_ERR_INVALID_ARG);
    return Locked([&] { return WriteContainerCert_InLock(cntIndex, keySpec, bStrict, cert, certLen); });
}

KyResult CPivToken::WriteContainerCert_InLock(uint8_t cntIndex, uint32_t keySpec, bool bStrict,
                                              const uint8_t* cert, uint32_t certLen)
{
    ContainerRecord record{};
    if (!KeyOfSpec(record, keySpec)) return KY_FAIL(KY_ERR_INVALID_ARG);
    KyResult r = GetCntRecord_InLock(cntIndex, &record);
    if (r == KY_ERR_NO_CONTAINER) memset(&record, 0, sizeof record);
    else if (r != KY_OK) return r;
    // Taken before the descriptor is changed. The reference below points into record, so this copy
    // keeps the values needed for the way back.
    const ContainerRecord old = record;
    KeyInfo& key = *KeyOfSpec(record, keySpec);
    char name[16];
    CMiniUtil::CertFileName(cntIndex, keySpec, name, sizeof name);
    if (!(key.flags & KEYINFO_CERT_OBJECT)) {
        // With no key yet, a caller that is not strict has the certificate stored as a plain file,
        // where ReadContainerCert_InLock finds it under the same conditions.
        if (!(key.flags & (KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY)) && !bStrict)
            return m_cos.VFWriteFile("mscp", name, cert, certLen);
        // The object follows from the descriptor's key reference, and from the container's own
        // reference when the first gives none.
        uint32_t object = CPivVFile::CertObjectOfKey(key.keyRef);
        if (object == 0) object = CPivVFile::CertObjectOfKey(record.keyRef);
        key.certObject = object;
        key.flags |= KEYINFO_CERT_OBJECT;
    }
    // So far only the local record has changed, so a refusal here leaves map and card as they
    // were.
    if (!Valid(record) || !Named(record)) return KY_FAIL(KY_ERR_NO_CONTAINER);
    key.p11Object = 0;
    r = OpenCardWrite_InLock(cntIndex, record, keySpec, KEYINFO_WRITING_CERT, true);
    if (r != KY_OK) return KY_FAIL(r);
    KY_LOG(KY_LOG_FAILED, "+++blkKey.u4CertId:%08X", key.certObject);
    r = m_cache.WriteCntCert(key.certObject, name, cert, certLen);
    // Closed before the result is judged, so that success and failure both leave the opened state,
    // and the record stored below is the closed one.
    CloseCardWrite(record, keySpec);
    if (r != KY_OK) {
        // The map must not name a certificate object that was not written.
        SetCntRecord_InLock(cntIndex, &old);
        AbandonCardWrite_InLock();
        return KY_FAIL(r);
    }
    // Done only once the new certificate is written; its result is ignored, so a leftover vendor
    // object does not fail the write.
    DeleteKeyObject(PIV_OBJECT_KIND_CERT, &key);
    r = SetCntRecord_InLock(cntIndex, &record);
    if (r != KY_OK) {
        AbandonCardWrite_InLock();
        return KY_FAIL(r);
    }
    // Only the files counter moves, as neither the PINs nor the set of containers has changed.
    UpdateCardcf_InLock(false, false, true);
    SetEvent(KY_EVENT_OBJECTS);
    return KY_OK;
}

}  // namespace ViZevuDorera

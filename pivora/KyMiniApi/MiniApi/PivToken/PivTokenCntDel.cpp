// Deleting containers, their keys and their certificates on a PIV card. The
// card's keys go first: when the card refuses, the record still says what
// the card holds. Cache entries, PKCS#11 attribute objects and list files
// follow on a best-effort basis. Each operation holds the token lock.
#include <string.h>

#include <vector>

#include "KyLog.h"
#include "MiniResult.h"
#include "MiniUtil.h"
#include "PivCntRules.h"
#include "PivTables.h"
#include "PivToken.h"

namespace ViZevuDorera {

namespace {

const char kMscp[] = "mscp";
// Signature comes before exchange in each loop below. DeleteFromCnt_InLock also tests these values
// as bits of the delete flags.
const uint32_t kSpecs[] = {KY_KEYSPEC_SIGNATURE, KY_KEYSPEC_EXCHANGE};

// The file name comes from the container index and key spec alone, so the file can be removed
// after the record was changed, or when the record names no certificate.
void DeleteListFile(CPivVFile& cos, uint8_t index, uint32_t keySpec)
{
    char file[8];
    CMiniUtil::CertFileName(index, keySpec, file, sizeof file);
    cos.VFDeleteFile(kMscp, file);
}

}  // namespace

// Either PIN is enough here, user or admin. MDCntDeleteKeyPair does not use this check: it asks
// the card for the user PIN itself.
KyResult CPivToken::CheckCntAuth_InLock()
{
    uint32_t state = 0;
    KyResult r = GetAuthState_InLock(&state);
    if (r != KY_OK) return KY_FAIL(r);
    if (!(state & (KY_PIN_ID_USER | KY_PIN_ID_ADMIN))) return KY_FAIL(KY_ERR_SECURITY_STATUS);
    return KY_OK;
}

// The map marks the key going before the card deletes it: a delete cut in
// between is settled by the slot (PivTokenSettle.cpp). A refused delete
// settles at once.
KyResult CPivToken::DeleteCardKey_InLock(uint8_t index, ContainerRecord& record, uint32_t keySpec)
{
    const KeyInfo& key = PivCntKey(record, keySpec);
    // No slot or no key counts as success, so callers may pass both key specs without looking
    // first.
    if (!key.keyRef || !PivKeyPresent(key)) return KY_OK;
    KyResult r = OpenCardWrite_InLock(index, record, keySpec, KEYINFO_WRITING_DROP_KEY, false);
    if (r != KY_OK) return KY_FAIL(r);
    // Success leaves the key's flags and slot in the record as they were. The caller clears them
    // and stores the map, so a call that ends in KY_OK is only half of the deletion.
    r = piv::DeleteKey(m_cos, key.keyRef);
    // The write is closed on success and on refusal alike, before the result is looked at; only a
    // refusal goes on to AbandonCardWrite_InLock.
    CloseCardWrite(record, keySpec);
    if (r == KY_OK) return KY_OK;
    AbandonCardWrite_InLock();
    return KY_FAIL(r);
}

// Works in two passes: the card deletes both keys first, then certificates, attribute objects and
// list files go. A refusal in the first pass returns before the record is cleared or the change
// reported, so the certificates stay as well.
KyResult CPivToken::DeleteWholeCnt_InLock(uint8_t index, ContainerRecord& record, uint32_t* change)
{
    for (uint32_t spec : kSpecs) {
        KyResult r = DeleteCardKey_InLock(index, record, spec);
        if (r != KY_OK) return r;
    }
    for (uint32_t spec : kSpecs) {
        // A reference into the record, not a copy: the certificate object and the attribute
        // objects are found through it, so the record may be zeroed only after this loop.
        KeyInfo& key = PivCntKey(record, spec);
        m_cache.RemovePubKey(index, spec);
        if (key.flags & KEYINFO_CERT_OBJECT) m_cache.DeleteCntCert(key.certObject, index, spec);
        for (uint32_t kind : {PIV_OBJECT_KIND_CERT, PIV_OBJECT_KIND_PUBKEY, PIV_OBJECT_KIND_PRIVKEY})
            DeleteKeyObject(uint8_t(kind), &key);
        DeleteListFile(m_cos, index, spec);
    }
    // The zeroed record is what StoreCntChange_InLock then writes for this index.
    memset(&record, 0, sizeof record);
    *change |= PIV_CNT_RECORD_CHANGED;
    return KY_OK;
}

// A half that goes alone leaves the map first; its attribute object goes
// after the map is stored (dropLater), so a delete cut in between never
// lists a half without its attributes.
KyResult CPivToken::DeleteCntKey_InLock(uint8_t index, uint32_t keySpec, uint32_t flags, ContainerRecord& record,
                                        uint32_t* change, std::vector<uint32_t>* dropLater)
{
    // With neither half flag the whole key goes at once. With both, the two half steps below add
    // up to the same: the public step still sees the private flag and clears only its own, then
    // the private step finds no public half left and has the card delete the key.
    KeyInfo& key = PivCntKey(record, keySpec);
    // Nothing to delete is a success that leaves the change bits alone, so it causes no map write
    // by itself.
    if (!PivKeyPresent(key)) return KY_OK;
    bool publicOnly = (flags & CNT_DEL_PUBLIC_ONLY) != 0;
    bool privateOnly = (flags & CNT_DEL_PRIVATE_ONLY) != 0;
    if (!publicOnly && !privateOnly) {
        KyResult r = DeleteCardKey_InLock(index, record, keySpec);
        if (r != KY_OK) return r;
        m_cache.RemovePubKey(index, keySpec);
        // A whole key needs no dropLater: its attribute objects go right here, ahead of the map
        // write.
        DeleteKeyObject(PIV_OBJECT_KIND_PUBKEY, &key);
        DeleteKeyObject(PIV_OBJECT_KIND_PRIVKEY, &key);
        key.flags &= uint8_t(~(KEYINFO_PUBLIC_KEY | KEYINFO_PRIVATE_KEY));
        PivSetCntKeySize(record, keySpec, 0);
        *change |= PIV_CNT_RECORD_CHANGED;
    }
    // One half goes; the card's key goes with the last half.
    if (publicOnly) {
        // Asked while this half's own flag is still set, because DeleteCardKey_InLock does nothing
        // for a key that no longer counts as present.
        if (!(key.flags & KEYINFO_PRIVATE_KEY)) {
            KyResult r = DeleteCardKey_InLock(index, record, keySpec);
            if (r != KY_OK) return r;
        }
        // The object's number is derived from the slot now, since keyRef may be set to 0 further
        // down.
        dropLater->push_back(CPivVFile::VendorObjectOfKey(key.keyRef, PIV_OBJECT_KIND_PUBKEY, &key));
        key.flags &= uint8_t(~KEYINFO_PUBLIC_KEY);
        m_cache.RemovePubKey(index, keySpec);
        *change |= PIV_CNT_KEYINFO_CHANGED;
    }
    if (privateOnly) {
        // Also true when the public step above has just cleared its flag in this same call.
        if (!(key.flags & KEYINFO_PUBLIC_KEY)) {
            KyResult r = DeleteCardKey_InLock(index, record, keySpec);
            if (r != KY_OK) return r;
        }
        dropLater->push_back(CPivVFile::VendorObjectOfKey(key.keyRef, PIV_OBJECT_KIND_PRIVKEY, &key));
        key.flags &= uint8_t(~KEYINFO_PRIVATE_KEY);
        *change |= PIV_CNT_KEYINFO_CHANGED;
    }
    if (!PivKeyPresent(key)) {
        // A certificate still beside the key is found through the key's slot.
        if (!(key.flags & KEYINFO_CERT_OBJECT)) key.keyRef = 0;
        key.alg = 0;
        // The size is set through the record, not the key descriptor. The record bit therefore
        // joins a key-info bit set by a half step, and StoreCntChange_InLock then writes the whole
        // record.
        PivSetCntKeySize(record, keySpec, 0);
        *change |= PIV_CNT_RECORD_CHANGED;
    }
    return KY_OK;
}

KyResult CPivToken::DeleteCntCert_InLock(uint8_t index, uint32_t keySpec, ContainerRecord& record, uint32_t* change)
{
    KeyInfo& key = PivCntKey(record, keySpec);
    // Comes before the flag test, so a list file left behind is removed even when the record names
    // no certificate object.
    DeleteListFile(m_cos, index, keySpec);
    if (!(key.flags & KEYINFO_CERT_OBJECT)) return KY_OK;
    KyResult r = OpenCardWrite_InLock(index, record, keySpec, KEYINFO_WRITING_CERT, false);
    if (r != KY_OK) return KY_FAIL(r);
    r = m_cache.DeleteCntCert(key.certObject, index, keySpec);
    CloseCardWrite(record, keySpec);
    // A certificate object already missing on the card counts as deleted, so the record is still
    // cleared of it.
    if (r != KY_OK && r != KY_ERR_FILE_NOT_FOUND) {
        AbandonCardWrite_InLock();
        return KY_FAIL(r);
    }
    // Needs the descriptor as it was, so it runs before the flag and certObject are cleared.
    DeleteKeyObject(PIV_OBJECT_KIND_CERT, &key);
    key.flags &= uint8_t(~KEYINFO_CERT_OBJECT);
    key.certObject = 0;
    *change |= PIV_CNT_KEYINFO_CHANGED;
    return KY_OK;
}

KyResult CPivToken::StoreCntChange_InLock(uint8_t index, const ContainerRecord& record, uint32_t change,
                                          bool raiseEvent)
{
    KyResult r = KY_OK;
    // The record bit wins when both bits are set, as the full record includes both key
    // descriptors. With no bit set nothing is written and no event is raised.
    if (change & PIV_CNT_RECORD_CHANGED) {
        r = SetCntRecord_InLock(index, &record);
        // A failed write returns before "cardcf" and the event, so neither announces a change the
        // map does not have.
        if (r != KY_OK) return KY_FAIL(r);
        EnsureDefaultCnt_InLock();
        UpdateCardcf_InLock(false, true, true);
    } else if (change & PIV_CNT_KEYINFO_CHANGED) {
        r = SetCntKeyInfo_InLock(index, &record.sigKey, &record.exKey);
        if (r != KY_OK) return KY_FAIL(r);
        UpdateCardcf_InLock(false, true, false);
    } else {
        return KY_OK;
    }
    if (raiseEvent) SetEvent(KY_EVENT_OBJECTS);
    return KY_OK;
}

KyResult CPivToken::DeleteFromCnt_InLock(uint8_t index, ContainerRecord& record, uint32_t flags, bool raiseEvent)
{
    uint32_t change = 0;
    std::vector<uint32_t> dropLater;
    KyResult r = KY_OK;
    // Compared as a whole value; anything else is read as bits. CNT_DEL_KEY with
    // KY_KEYSPEC_EXCHANGE deletes just the exchange key, and a kind without a key spec bit deletes
    // nothing.
    if (flags == CNT_DEL_ALL) {
        r = DeleteWholeCnt_InLock(index, record, &change);
    } else {
        // Keys go before certificates, and the first refusal skips all that remains through the
        // test of r.
        for (uint32_t spec : kSpecs)
            if (r == KY_OK && (flags & CNT_DEL_KEY) && (flags & spec))
                r = DeleteCntKey_InLock(index, spec, flags, record, &change, &dropLater);
        for (uint32_t spec : kSpecs)
            if (r == KY_OK && (flags & CNT_DEL_CERT) && (flags & spec))
                r = DeleteCntCert_InLock(index, spec, record, &change);
    }
    // What went before a refusal is stored, so the map keeps matching the card.
    KyResult stored = StoreCntChange_InLock(index, record, change, raiseEvent);
    // The card has moved on but the map write failed, so a card write still open is settled here.
    if (stored != KY_OK && m_cardWriteOpen) AbandonCardWrite_InLock();
    for (uint32_t object : dropLater) {
        // If the map was not stored it still lists the half, so its attribute object has to stay.
        // Object number 0 means there is none.
        if (stored != KY_OK || object == 0) continue;
        const KyResult dropped = m_cache.DeleteP11Object(object);
        if (dropped != KY_OK && dropped != KY_ERR_FILE_NOT_FOUND) KY_LOG_RESULT(dropped);
    }
    // The card's refusal is reported ahead of a failed map write.
    return r != KY_OK ? r : stored;
}

KyResult CPivToken::CntDelete(uint8_t u1CntIndex, uint32_t u4DeleteFlag)
{
    return CntDeleteOp(u1CntIndex, u4DeleteFlag, TokenHold::Take);
}

KyResult CPivToken::CntDelete_InLock(uint8_t u1CntIndex, uint32_t u4DeleteFlag)
{
    // For callers that already hold the token lock; CntDelete has TokenOp take it.
    return CntDeleteOp(u1CntIndex, u4DeleteFlag, TokenHold::Held);
}

KyResult CPivToken::CntDeleteOp(uint8_t u1CntIndex, uint32_t u4DeleteFlag, TokenHold hold)
{
    KyResult refused = u1CntIndex >= PIV_CNT_MAX || u4DeleteFlag == 0 ? KY_ERR_NO_CONTAINER : KY_OK;
    return TokenOp("ViZevuDorera::CPivToken::CntDelete", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4DeleteFlag: 0x%08x", u1CntIndex, u4DeleteFlag);
        ContainerRecord record;
        KyResult r = GetCntRecord_InLock(u1CntIndex, &record);
        // Looked up before the PIN check: deleting a container that is not there succeeds, even
        // with no PIN verified.
        if (r != KY_OK) {
            KY_LOG(KY_LOG_FAILED, "no container %u to delete: %08X", u1CntIndex, unsigned(r));
            return KY_OK;
        }
        r = CheckCntAuth_InLock();
        if (r != KY_OK) return r;
        return DeleteFromCnt_InLock(u1CntIndex, record, u4DeleteFlag, true);
    }, hold);
}

// Finds the container by key slot instead of index and works on its exchange key. Unlike
// CntDelete, it raises no object event.
KyResult CPivToken::CntDeleteExt(uint8_t u1Slot, uint32_t u4DeleteFlag)
{
    return TokenOp("ViZevuDorera::CPivToken::CntDeleteExt", KY_OK, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1Slot: %02X, u4DeleteFlag: 0x%08x", u1Slot, u4DeleteFlag);
        ContainerRecord record;
        uint8_t index = 0;
        KyResult r = FindCntByKeyRef_InLock(u1Slot, &record, &index);
        if (r == KY_ERR_NO_CONTAINER) return KY_OK;
        if (r != KY_OK) return KY_FAIL(r);
        r = CheckCntAuth_InLock();
        if (r != KY_OK) return r;
        const KeyInfo& key = record.exKey;
        // What would be left is an empty container: it goes whole.
        bool whole = u4DeleteFlag == CNT_DEL_ALL || (u4DeleteFlag == CNT_DEL_CERT && !PivKeyPresent(key)) ||
                     (u4DeleteFlag == CNT_DEL_KEY && !(key.flags & KEYINFO_CERT_OBJECT));
        // For example, CNT_DEL_KEY on a container without a certificate object ends here, while
        // with one only the key goes and the certificate keeps its container.
        if (whole) return DeleteFromCnt_InLock(index, record, CNT_DEL_ALL, false);
        uint32_t change = 0;
        std::vector<uint32_t> halves;  // a whole key leaves no half behind
        if (u4DeleteFlag & CNT_DEL_KEY)
            r = DeleteCntKey_InLock(index, KY_KEYSPEC_EXCHANGE, 0, record, &change, &halves);
        if (r == KY_OK && (u4DeleteFlag & CNT_DEL_CERT))
            r = DeleteCntCert_InLock(index, KY_KEYSPEC_EXCHANGE, record, &change);
        KyResult stored = StoreCntChange_InLock(index, record, change, false);
        if (stored != KY_OK && m_cardWriteOpen) AbandonCardWrite_InLock();
        return r != KY_OK ? r : stored;
    });
}

KyResult CPivToken::MDCntDeleteKeyPair(uint8_t u1CntIndex)
{
    return TokenOp("ViZevuDorera::CPivToken::MDCntDeleteKeyPair",
                   u1CntIndex >= PIV_CNT_MAX ? KY_ERR_NO_CONTAINER : KY_OK, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u", u1CntIndex);
        bool verified = false;
        // The user PIN must be verified on the card, as StoreNewKey_InLock demands for minidriver
        // keys; an admin login does not do.
        KyResult r = piv::GetPinStatus(m_cos, PIV_REF_PIN, &verified);
        if (r != KY_OK) return KY_FAIL(r);
        if (!verified) return KY_FAIL(KY_ERR_SECURITY_STATUS);
        ContainerRecord record;
        r = GetCntRecord_InLock(u1CntIndex, &record);
        if (r != KY_OK) return KY_FAIL(r);
        bool changed = false;
        for (uint32_t spec : kSpecs) {
            KeyInfo& key = PivCntKey(record, spec);
            if (!PivKeyPresent(key)) continue;
            r = DeleteCardKey_InLock(u1CntIndex, record, spec);
            // Leaves the loop but not the operation: if the signature key went and the exchange
            // key was refused, the cleared signature descriptor is still stored below and the
            // refusal is returned.
            if (r != KY_OK) break;
            m_cache.RemovePubKey(u1CntIndex, spec);
            // Both calls take the descriptor, so they come before its flags, slot and algorithm
            // are cleared.
            DeleteKeyObject(PIV_OBJECT_KIND_PUBKEY, &key);
            DeleteKeyObject(PIV_OBJECT_KIND_PRIVKEY, &key);
            key.flags &= uint8_t(~(KEYINFO_PUBLIC_KEY | KEYINFO_PRIVATE_KEY));
            key.keyRef = 0;
            key.alg = 0;
            changed = true;
        }
        // Only the two key descriptors are written. Key sizes and "cardcf" are not touched, in
        // line with MDCntGenKeyPair, where the minidriver keeps "cardcf" itself.
        KyResult stored = changed ? SetCntKeyInfo_InLock(u1CntIndex, &record.sigKey, &record.exKey) : KY_OK;
        if (stored != KY_OK) KY_LOG_RESULT(stored);
        if (m_cardWriteOpen) AbandonCardWrite_InLock();
        SetEvent(KY_EVENT_OBJECTS);
        return r != KY_OK ? r : stored;
    });
}

}  // namespace ViZevuDorera

// The containers of a PIV card: one container map serves the minidriver's
// "cmapfile", the PKCS#11 containers and the desktop program's key slots.
// Listing, finding, creating, describing and deleting containers; each
// operation holds the token lock from its first card access to its end.
#include <stdio.h>
#include <string.h>

#include "KyCommon.h"
#include "KyLog.h"
#include "KyString.h"
#include "MiniResult.h"
#include "MiniUtil.h"
#include "PivCntRules.h"
#include "PivTables.h"
#include "PivToken.h"

namespace ViZevuDorera {

namespace {

// Both the room allocated for a certificate and the length handed to ReadCntCert, so the two
// cannot disagree.
const uint32_t kCertRoom = 8192;
const char kMscp[] = "mscp";

// The retired-key slots answered from the card, not from the map.
bool IsRetiredSlot(uint8_t slot)
{
    // Both ends belong to the range: 0x82 to 0x95 is 20 slots, the retired key management keys of
    // PIV.
    return slot >= 0x82 && slot <= 0x95;
}

// The name as UTF-16 in a record's 40 units (80 bytes); longer names do
// not convert.
KyResult NameToWide(const char* name, void* out)
{
    // All 40 units start as zero and all 80 bytes are copied out, so the units behind a short name
    // do not carry stack contents to the card.
    char16_t wide[40] = {};
    int32_t len = 40;
    KyResult r = KyMultiByteToWide(name, KY_CP_ANSI, wide, &len);
    if (r != KY_OK) return KY_FAIL(r);
    // The last unit is always the terminator, which leaves at most 39 units for the name itself.
    wide[39] = 0;
    memcpy(out, wide, sizeof wide);
    return KY_OK;
}

// A record's name as ANSI text in 40 bytes (the name on the card may lack its NUL).
KyResult NameToAnsi(const void* name, char out[40])
{
    // One unit more than the record holds: the 41st stays zero and ends a name that fills all 40.
    char16_t wide[41] = {};
    memcpy(wide, name, 40 * sizeof(char16_t));
    char text[40] = {};
    int32_t len = sizeof text;
    KyResult r = KyWideToMultiByte(wide, KY_CP_ANSI, text, &len);
    if (r != KY_OK) return KY_FAIL(r);
    text[sizeof text - 1] = '\0';
    // The caller's buffer is written only here, so a name that fails to convert leaves it as it
    // was.
    memcpy(out, text, sizeof text);
    return KY_OK;
}

// The key part of BlkCntCertInfoTag from the PIV algorithm of the key.
void FillKeyPart(const KeyInfo& key, uint32_t certLen, BlkCntCertInfoTag* info)
{
    // Flags and key reference are copied even when the algorithm is not in the table; only type
    // and size then read 0.
    info->m_u4KeyFlags = key.flags;
    const PivKeyAlg* alg = PivFindKeyAlg(key.alg);
    info->m_u4AlgId = alg ? alg->keyType : 0;
    info->m_u4KeyLen = alg ? alg->size : 0;
    info->m_u4CertLen2 = certLen;
    info->m_u1KeyId2 = key.keyRef;
}

}  // namespace

// The records array must have room for PIV_CNT_MAX entries: whatever count the caller passes in is
// replaced by that maximum before the copy. If loading fails, count is not touched. The callers
// that list, find or create treat KY_ERR_NO_CONTAINER as an empty map, not as a failure.
KyResult CPivToken::ReadCntMap_InLock(ContainerRecord* records, uint32_t* count)
{
    KyResult r = LoadCntMap_InLock();
    if (r != KY_OK) return r;
    *count = PIV_CNT_MAX;
    return CopyCntMap_InLock(count, records);
}

// Takes the token lock itself; code that already holds it calls CntList_InLock, and both run the
// same body in CntListOp.
KyResult CPivToken::CntList(uint8_t* pu1CntIndexList, uint32_t* pu4ListLen)
{
    return CntListOp(pu1CntIndexList, pu4ListLen, TokenHold::Take);
}

KyResult CPivToken::CntList_InLock(uint8_t* pu1CntIndexList, uint32_t* pu4ListLen)
{
    return CntListOp(pu1CntIndexList, pu4ListLen, TokenHold::Held);
}

KyResult CPivToken::CntListOp(uint8_t* pu1CntIndexList, uint32_t* pu4ListLen, TokenHold hold)
{
    return TokenOp("ViZevuDorera::CPivToken::CntList", pu4ListLen ? KY_OK : KY_ERR_INVALID_ARG,
                   [&]() -> KyResult {
        ContainerRecord records[PIV_CNT_MAX];
        uint32_t count = PIV_CNT_MAX;
        KyResult r = ReadCntMap_InLock(records, &count);
        // A card without containers is a valid answer: the loop below is skipped, n stays 0 and an
        // empty list goes out.
        if (r != KY_OK && r != KY_ERR_NO_CONTAINER) return KY_FAIL(r);
        uint8_t used[PIV_CNT_MAX];
        uint32_t n = 0;
        // The list holds map indexes, not a dense numbering: with records 0 and 3 in use and 1 and
        // 2 free, used is {0, 3} and n is 2.
        for (uint32_t i = 0; r == KY_OK && i < count; ++i)
            if (PivCntInUse(records[i])) used[n++] = uint8_t(i);
        return KyCopyArrayOut(used, n, pu1CntIndexList, pu4ListLen, 1);
    }, hold);
}

// A name that is not there is no error: the result is KY_OK with *pbFound false, and *pu1CntIndex
// keeps its old value. Callers must test the flag before using the index.
KyResult CPivToken::CntFind(const char* pszName, bool* pbFound, uint8_t* pu1CntIndex)
{
    KyResult refused = pszName && pbFound && pu1CntIndex ? KY_OK : KY_ERR_INVALID_ARG;
    return TokenOp("ViZevuDorera::CPivToken::CntFind", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "pszName: %s", pszName);
        char16_t wide[40];
        KyResult r = NameToWide(pszName, wide);
        if (r != KY_OK) return r;
        *pbFound = false;
        ContainerRecord records[PIV_CNT_MAX];
        uint32_t count = PIV_CNT_MAX;
        r = ReadCntMap_InLock(records, &count);
        if (r != KY_OK && r != KY_ERR_NO_CONTAINER) return KY_FAIL(r);
        for (uint32_t i = 0; r == KY_OK && i < count; ++i) {
            // Free records are passed over before the names are compared, since a freed record may
            // still carry an old name.
            if (!PivCntInUse(records[i]) || !PivNamesEqual(records[i].name, wide)) continue;
            *pbFound = true;
            *pu1CntIndex = uint8_t(i);
            break;
        }
        return KY_OK;
    });
}

// Answers with an existing container when a nonzero u1KeyId is already in the map, whatever its
// name; otherwise it takes the first free index or appends a record. A name already in use is
// refused.
KyResult CPivToken::CntCreate(const char* pszName, uint8_t* pu1CntIndex, uint8_t u1KeyId)
{
    KyResult refused = pszName && pu1CntIndex ? KY_OK : KY_ERR_INVALID_ARG;
    return TokenOp("ViZevuDorera::CPivToken::CntCreate", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "pszName: %s, u1KeyId: %02X", pszName, u1KeyId);
        ContainerRecord record = {};
        KyResult r = NameToWide(pszName, record.name);
        if (r != KY_OK) return r;
        ContainerRecord records[PIV_CNT_MAX];
        uint32_t count = PIV_CNT_MAX;
        r = FreshenCntMap_InLock();
        if (r == KY_OK || r == KY_ERR_NO_CONTAINER) r = ReadCntMap_InLock(records, &count);
        // With no map yet the count is 0, both scans are skipped and the new container gets index
        // 0.
        if (r == KY_ERR_NO_CONTAINER) count = 0;
        else if (r != KY_OK) return KY_FAIL(r);
        // index equal to count means that no free record has been found. With count 3 and record 1
        // free it becomes 1; with none free it stays 3 and the record is appended.
        uint32_t index = count;
        for (uint32_t i = 0; i < count; ++i) {
            // Key id 0 stands for no key and matches nothing. This scan finishes before the names
            // are looked at, so a known key id wins over a name clash, and nothing is written or
            // signalled.
            if (u1KeyId && records[i].keyRef == u1KeyId) {
                KY_LOG(KY_LOG_FAILED, "Container has already created");
                *pu1CntIndex = uint8_t(i);
                return KY_OK;
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (!PivCntInUse(records[i])) {
                // Only the first free record is kept, but the scan goes on: a later record may
                // hold the same name.
                if (index == count) index = i;
            } else if (PivNamesEqual(records[i].name, record.name)) {
                return KY_FAIL(KY_ERR_ALREADY_EXISTS);
            }
        }
        // Reached with a full map and no free record, when appending would go past the last index.
        if (index >= PIV_CNT_MAX) return KY_FAIL(KY_ERR_NO_KEY_SLOT);
        record.flags = CONTAINER_VALID;
        record.keyRef = u1KeyId;
        // A new container starts without the leftovers of an old one at its index.
        for (uint32_t spec : {KY_KEYSPEC_SIGNATURE, KY_KEYSPEC_EXCHANGE}) {
            // Done for both key specs and before the record is stored, so the index does not
            // become valid while an old key or certificate is still attached to it. The outcome of
            // the file deletion is not consulted.
            m_cache.RemovePubKey(uint8_t(index), spec);
            char file[8];
            CMiniUtil::CertFileName(uint8_t(index), spec, file, sizeof file);
            m_cos.VFDeleteFile(kMscp, file);
        }
        // The record goes out with a name, the valid flag and a key reference; its key entries are
        // still zero from the initialization above.
        r = SetCntRecord_InLock(uint8_t(index), &record);
        if (r != KY_OK) return KY_FAIL(r);
        // The record is stored by now, so these follow-up steps do not change the result of the
        // call.
        EnsureDefaultCnt_InLock();
        UpdateCardcf_InLock(false, true, true);
        *pu1CntIndex = uint8_t(index);
        SetEvent(KY_EVENT_OBJECTS);
        return KY_OK;
    });
}

KyResult CPivToken::CntGetInfo(uint8_t u1CntIndex, BlkCntInfoTag* info)
{
    return CntGetInfoOp(u1CntIndex, info, TokenHold::Take);
}

KyResult CPivToken::CntGetInfo_InLock(uint8_t u1CntIndex, BlkCntInfoTag* info)
{
    return CntGetInfoOp(u1CntIndex, info, TokenHold::Held);
}

KyResult CPivToken::CntGetInfoOp(uint8_t u1CntIndex, BlkCntInfoTag* info, TokenHold hold)
{
    // The index is judged first: one out of range gives KY_ERR_NO_CONTAINER even when info is
    // null.
    KyResult refused = u1CntIndex >= PIV_CNT_MAX ? KY_ERR_NO_CONTAINER : info ? KY_OK : KY_ERR_INVALID_ARG;
    char args[24];
    snprintf(args, sizeof args, "u1CntIndex: %u", u1CntIndex);
    return TokenOpArgs("ViZevuDorera::CPivToken::CntGetInfo", args, refused, [&]() -> KyResult {
        ContainerRecord record;
        KyResult r = GetCntRecord_InLock(u1CntIndex, &record);
        if (r != KY_OK) return KY_FAIL(r);
        // Stricter than CntList, which asks only for a record in use: an index from that list can
        // still be refused here when its record has no name.
        if (!PivCntInUse(record) || !PivCntNamed(record)) return KY_FAIL(KY_ERR_NO_CONTAINER);
        // Must come before the descriptors are filled, because they add their flags with OR and
        // leave fields of absent keys alone.
        memset(info, 0, sizeof *info);
        info->m_u1KeyId = record.keyRef;
        r = NameToAnsi(record.name, info->m_szName);
        if (r != KY_OK) return r;
        r = FillKeyDescriptor_InLock(u1CntIndex, KY_KEYSPEC_SIGNATURE, record.sigKey, record.sigKeySize,
                                     &info->m_sigKey);
        if (r == KY_OK)
            r = FillKeyDescriptor_InLock(u1CntIndex, KY_KEYSPEC_EXCHANGE, record.exKey, record.exKeySize,
                                         &info->m_exKey);
        if (r != KY_OK) return r;
        RefreshDefaultPinIfOld();
        return KY_OK;
    }, hold);
}

KyResult CPivToken::FillKeyDescriptor_InLock(uint8_t cntIndex, uint32_t keySpec, const KeyInfo& key,
                                             uint16_t keySize, BlkCntKeyInfoTag* out)
{
    // Key and certificate are judged separately. Size 0 leaves the key fields zero, yet a
    // certificate is still reported; a size without a present key yields only the key id.
    if (keySize != 0) {
        if (PivKeyPresent(key)) {
            PivPubKeyRecord pub;
            KyResult r = m_cache.ReadPubKey(key.keyRef, cntIndex, keySpec, reinterpret_cast<uint8_t*>(&pub));
            if (r != KY_OK) return KY_FAIL(r);
            if (key.flags & KEYINFO_PUBLIC_KEY) out->m_u4Flags |= CNT_KEY_PUBLIC;
            if (key.flags & KEYINFO_PRIVATE_KEY) out->m_u4Flags |= CNT_KEY_PRIVATE;
            out->m_u4KeyType = pub.keyType;
            out->m_u4KeyLen = pub.keyLen;
            out->m_u1Extra = pub.zero[0];
        }
        out->m_u1KeyId = key.keyRef;
    }
    if (key.flags & KEYINFO_CERT_OBJECT) {
        char file[8];
        CMiniUtil::CertFileName(cntIndex, keySpec, file, sizeof file);
        std::vector<uint8_t> cert(kCertRoom);
        // In: the room in the buffer. Out: the length of the certificate. Only that length is
        // reported, and a length of 0 counts as no certificate.
        uint32_t len = kCertRoom;
        KyResult r = m_cache.ReadCntCert(file, key.certObject, cert.data(), &len);
        if (r != KY_OK) return KY_FAIL(r);
        if (len) {
            out->m_u4Flags |= CNT_KEY_CERT;
            out->m_u4CertLen = len;
        }
    }
    return KY_OK;
}

KyResult CPivToken::CntGetInfoExt(uint8_t u1Slot, BlkCntCertInfoTag* info)
{
    // Decided outside TokenOp, since GetCntInfoBySlot runs a token operation of its own.
    if (IsRetiredSlot(u1Slot)) return GetCntInfoBySlot(u1Slot, info);
    return TokenOp("ViZevuDorera::CPivToken::CntGetInfoExt", info ? KY_OK : KY_ERR_INVALID_ARG,
                   [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1Slot: %02X", u1Slot);
        memset(info, 0, sizeof *info);  // the whole record: no bytes of an earlier answer stay
        ContainerRecord record;
        uint8_t index = 0;
        KyResult r = FindCntByKeyRef_InLock(u1Slot, &record, &index);
        if (r != KY_OK) return KY_FAIL(r);
        if (!PivCntInUse(record) || !PivCntNamed(record)) return KY_FAIL(KY_ERR_NO_CONTAINER);
        char file[8];
        // The map index, not the slot, names the certificate file here, and only the exchange
        // key's file is used, matching the key FillCertInfo_InLock describes.
        CMiniUtil::CertFileName(index, KY_KEYSPEC_EXCHANGE, file, sizeof file);
        return FillCertInfo_InLock(record, file, info);
    });
}

KyResult CPivToken::GetCntInfoBySlot(uint8_t u1Slot, BlkCntCertInfoTag* info)
{
    return TokenOp("ViZevuDorera::CPivToken::GetCntInfoBySlot", info ? KY_OK : KY_ERR_INVALID_ARG,
                   [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1Slot: %02X", u1Slot);
        memset(info, 0, sizeof *info);
        ContainerRecord record;
        KyResult r = m_cos.BuildSlotContainer(u1Slot, &record);
        if (r != KY_OK) return KY_FAIL(r);
        if (!PivCntInUse(record) || !PivCntNamed(record)) return KY_FAIL(KY_ERR_NO_CONTAINER);
        // Set after the build, so the answer carries the slot that was asked for.
        record.keyRef = u1Slot;
        char file[8];
        // A retired slot has no map index; its slot number takes that place in the file name.
        CMiniUtil::CertFileName(u1Slot, KY_KEYSPEC_EXCHANGE, file, sizeof file);
        return FillCertInfo_InLock(record, file, info);
    });
}

// Describes the exchange key only; a signature key in the record is not reported. The callers
// clear info beforehand, which is what makes the certificate length 0 when there is no
// certificate. On a failed read, name and key id are already filled in.
KyResult CPivToken::FillCertInfo_InLock(const ContainerRecord& record, const char* certFile, BlkCntCertInfoTag* info)
{
    info->m_u1KeyId = record.keyRef;
    KyResult r = NameToAnsi(record.name, info->m_szCntName);
    if (r != KY_OK) return r;
    const KeyInfo& key = record.exKey;
    if (key.flags & KEYINFO_CERT_OBJECT) {
        std::vector<uint8_t> cert(kCertRoom);
        uint32_t len = kCertRoom;
        r = m_cache.ReadCntCert(certFile, key.certObject, cert.data(), &len);
        if (r != KY_OK) return KY_FAIL(r);
        // The record holds 4096 bytes; its length says what it holds.
        info->m_u4CertLen = len < sizeof info->m_u1Cert ? len : uint32_t(sizeof info->m_u1Cert);
        memcpy(info->m_u1Cert, cert.data(), info->m_u4CertLen);
    }
    // Runs after the certificate step because it repeats the capped length: a certificate of 5000
    // bytes gives 4096 in both length fields.
    if (PivKeyPresent(key)) FillKeyPart(key, info->m_u4CertLen, info);
    RefreshDefaultPinIfOld();
    return KY_OK;
}

KyResult CPivToken::MDCntCheckKey(uint8_t u1CntIndex, uint32_t u4KeySpecMask)
{
    return TokenOp("ViZevuDorera::CPivToken::MDCntCheckKey",
                   u1CntIndex >= PIV_CNT_MAX ? KY_ERR_NO_CONTAINER : KY_OK, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u", u1CntIndex, u4KeySpecMask);
        ContainerRecord record;
        KyResult r = GetCntRecord_InLock(u1CntIndex, &record);
        if (r != KY_OK) return KY_FAIL(r);
        uint32_t present = (PivKeyPresent(record.sigKey) ? KY_KEYSPEC_SIGNATURE : 0u) |
                           (PivKeyPresent(record.exKey) ? KY_KEYSPEC_EXCHANGE : 0u);
        // Mask 0 asks for any key at all; otherwise every key named in the mask must be present.
        // With only an exchange key, 0 and KY_KEYSPEC_EXCHANGE pass, while a mask of both specs
        // gives KY_ERR_NO_CONTAINER.
        bool ok = u4KeySpecMask == 0 ? present != 0 : (present & u4KeySpecMask) == u4KeySpecMask;
        return ok ? KY_OK : KY_ERR_NO_CONTAINER;
    });
}

}  // namespace ViZevuDorera

// The containers of the file-system token: one record of the container map
// (name, flags, key sizes), one container of the applet ("Container%02u")
// and the certificate and PKCS#11 object files of that index. Listing,
// finding, creating, describing and deleting them keeps the three in step.
#include <string.h>

#include <vector>

#include "KyCommon.h"
#include "KyLog.h"
#include "KyString.h"
#include "MiniResult.h"
#include "XToken.h"
#include "XTokenCntOps.h"
#include "XCosApdu.h"
#include "XTokenObj.h"

namespace ViZevuDorera {

namespace {

const uint32_t kCertRoom = 8192;
const uint32_t kSpecs[] = {XKEYSPEC_SIGNATURE, XKEYSPEC_EXCHANGE};

// The name as UTF-16 in a record's 40 units; longer names do not convert.
KyResult NameToWide(const char* name, char16_t out[40])
{
    char16_t wide[41] = {};
    int32_t len = 41;
    if (KyMultiByteToWide(name, KY_CP_ANSI, wide, &len) != KY_OK || len > 41) return KY_ERR_INVALID_ARG;
    memcpy(out, wide, 40 * sizeof(char16_t));
    return KY_OK;
}

KyResult NameToAnsi(const char16_t name[40], char out[40])
{
    char16_t wide[41] = {};
    memcpy(wide, name, 40 * sizeof(char16_t));
    char text[41] = {};
    int32_t len = sizeof text;
    KyResult r = KyWideToMultiByte(wide, KY_CP_ANSI, text, &len);
    if (r != KY_OK) return r;
    memcpy(out, text, 39);
    out[39] = '\0';
    return KY_OK;
}

bool NamesEqual(const char16_t* a, const char16_t* b)
{
    for (uint32_t i = 0; i < 40; ++i) {
        if (a[i] != b[i]) return false;
        if (!a[i]) return true;
    }
    return true;
}

bool InUse(const XTokenCntRecord& record) { return (record.flags & XTOKEN_CNT_IN_USE) != 0; }
bool HasName(const XTokenCntRecord& record) { return record.name[0] != 0; }

uint8_t CardKeyBits(const XCosContainerInfo& info, uint32_t spec)
{
    return spec == XKEYSPEC_SIGNATURE ? info.signKey : info.exchangeKey;
}

}  // namespace

bool CxToken::ObjectFileName(uint8_t type, uint8_t number, uint32_t keySpec, char out[9])
{
    return XObjFileName(type, number, keySpec, out);
}

bool CxToken::ParseObjectFileName(const char* name, uint32_t* objectId)
{
    return XObjParseFileName(name, objectId);
}

KyResult CxToken::DeleteObjectFile_InLock(uint16_t app, uint8_t type, uint8_t number, uint32_t keySpec)
{
    char name[XOBJ_NAME_SIZE];
    if (!XObjFileName(type, number, keySpec, name)) return KY_ERR_INVALID_ARG;
    KyResult r = cache.DeleteFile(app, XOBJ_DIR, name);
    return r == KY_ERR_FILE_NOT_FOUND || XStatus(r) == 0x6A93 ? KY_OK : r;
}

void CxTokenCnt::DropContainerFiles(CxToken& t, uint16_t app, uint8_t index)
{
    for (uint32_t spec : kSpecs) {
        t.cache.DropPublicKey(index, spec);
        t.cache.DeleteCert(app, index, spec);
        for (uint8_t type : {XOBJ_CERT, XOBJ_PUBLIC_KEY, XOBJ_PRIVATE_KEY}) t.DeleteObjectFile_InLock(app, type, index, spec);
    }
}

KyResult CxToken::CntList(uint8_t* pu1CntIndexList, uint32_t* pu4ListLen)
{
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::CntList", pu4ListLen ? KY_OK : KY_ERR_INVALID_ARG,
                          [&](uint16_t app) -> KyResult {
        KyResult r = LoadCntMap_InLock(app);
        if (r != KY_OK) return r;
        uint8_t used[XCOS_MAX_CONTAINERS];
        uint32_t n = 0;
        for (uint32_t i = 0; i < CntCount_InLock(); ++i)
            if (InUse(CntRecords()[i])) used[n++] = uint8_t(i);
        return KyCopyArrayOut(used, n, pu1CntIndexList, pu4ListLen, 1);
    });
}

KyResult CxToken::CntFind(const char* pszName, bool* pbFound, uint8_t* pu1CntIndex)
{
    KyResult refused = pszName && pbFound && pu1CntIndex ? KY_OK : KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::CntFind", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "pszName: %s", pszName);
        char16_t wide[40];
        KyResult r = NameToWide(pszName, wide);
        if (r != KY_OK) return r;
        *pbFound = false;
        r = LoadCntMap_InLock(app);
        if (r != KY_OK) return r;
        for (uint32_t i = 0; i < CntCount_InLock(); ++i) {
            if (!InUse(CntRecords()[i]) || !NamesEqual(CntRecords()[i].name, wide)) continue;
            *pbFound = true;
            *pu1CntIndex = uint8_t(i);
            break;
        }
        return KY_OK;
    });
}

KyResult CxToken::CntCreate(const char* pszName, uint8_t* pu1CntIndex, uint8_t)
{
    KyResult refused = pszName && pu1CntIndex ? KY_OK : KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::CntCreate", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "pszName: %s", pszName);
        XTokenCntRecord record = {};
        KyResult r = NameToWide(pszName, record.name);
        if (r != KY_OK) return r;
        // The free index and the name check go by the card's map.
        r = FreshenCntMap_InLock(app);
        if (r != KY_OK) return r;
        uint32_t count = CntCount_InLock();
        uint32_t index = count;
        for (uint32_t i = 0; i < count; ++i) {
            const XTokenCntRecord& old = CntRecords()[i];
            if (!InUse(old)) {
                if (index == count) index = i;
            } else if (NamesEqual(old.name, record.name)) {
                return KY_ERR_ALREADY_EXISTS;
            }
        }
        if (index >= XCOS_MAX_CONTAINERS) return KY_ERR_NO_KEY_SLOT;
        record.flags = XTOKEN_CNT_IN_USE;
        // A new container starts without the leftovers of an old one at its index.
        CxTokenCnt::DropContainerFiles(*this, app, uint8_t(index));
        xcos::DeleteContainer(cos, app, XContainerName(index).c_str());
        uint16_t cnt = 0;
        r = xcos::OpenContainerByIndex(cos, app, index, true, &cnt);
        if (r != KY_OK) return r;
        r = SetCntRecord_InLock(app, uint8_t(index), record, true);
        if (r != KY_OK) return r;
        FixDefaultCnt_InLock(app);
        UpdateCardcf_InLock(app, false, true, true);
        *pu1CntIndex = uint8_t(index);
        SetEvent(KY_EVENT_OBJECTS);
        return KY_OK;
    });
}

namespace {

KyResult FillKeyDescriptor(CxTokenCache& cache, uint16_t app, uint16_t cnt, uint8_t index, uint32_t spec,
                           uint8_t cardBits, BlkCntKeyInfoTag* out)
{
    if (cardBits & 2) {
        KyKeyBlob key;
        KyResult r = cache.ReadPublicKey(spec, &key, app, cnt, index);
        if (r != KY_OK) return r;
        out->m_u4Flags |= 1;
        out->m_u4KeyType = key.keyType;
        out->m_u4KeyLen = key.keyLen;
    }
    if (cardBits & 1) out->m_u4Flags |= 2;
    return KY_OK;
}

void FillCertDescriptor(CxTokenCache& cache, uint16_t app, uint8_t index, uint32_t spec, BlkCntKeyInfoTag* out)
{
    std::vector<uint8_t> cert(kCertRoom);
    uint32_t len = kCertRoom;
    KyResult r = cache.ReadCert(app, index, spec, cert.data(), &len);
    if (r != KY_OK) {
        KY_LOG(KY_LOG_FAILED, "Failed to read cert, ignore the error: 0x%08x", unsigned(r));
        return;
    }
    out->m_u4CertLen = len;
    out->m_u4Flags |= 4;
}

}  // namespace

KyResult CxTokenCnt::GetInfo(CxToken& t, uint16_t app, uint8_t index, BlkCntInfoTag* info)
{
    if (index >= XCOS_MAX_CONTAINERS) return KY_ERR_NO_CONTAINER;
    XTokenCntRecord record;
    KyResult r = t.LoadCntMap_InLock(app);
    if (r == KY_OK) r = t.GetCntRecord_InLock(app, index, &record);
    if (r != KY_OK) return r;
    if (!InUse(record) || !HasName(record)) return KY_ERR_NO_CONTAINER;
    memset(info, 0, sizeof *info);
    r = NameToAnsi(record.name, info->m_szName);
    if (r != KY_OK) return r;
    uint16_t cnt = 0;
    XCosContainerInfo cardInfo = {};
    r = xcos::OpenContainerByIndex(t.cos, app, index, false, &cnt);
    if (r == KY_OK) {
        r = xcos::GetContainerInfoByIndex(t.cos, app, index, &cardInfo);
        if (r != KY_OK) return r;
    } else if (XStatus(r) != 0x6A91) {
        return r;
    }
    // The keys are the card's: a generation or import writes the record's
    // key size after the key, so a write ended between the two leaves a key
    // the record does not count yet, and it is listed all the same.
    for (uint32_t spec : kSpecs) {
        BlkCntKeyInfoTag& desc = CxTokenCnt::Descriptor(*info, spec);
        r = FillKeyDescriptor(t.cache, app, cnt, index, spec, CardKeyBits(cardInfo, spec), &desc);
        if (r != KY_OK) return r;
        FillCertDescriptor(t.cache, app, index, spec, &desc);
    }
    return KY_OK;
}

KyResult CxToken::CntGetInfo(uint8_t u1CntIndex, BlkCntInfoTag* info)
{
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::CntGetInfo", info ? KY_OK : KY_ERR_INVALID_ARG,
                          [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u", unsigned(u1CntIndex));
        return CxTokenCnt::GetInfo(*this, app, u1CntIndex, info);
    });
}

KyResult CxToken::MDCntCheckKey(uint8_t u1CntIndex, uint32_t u4KeySpecMask)
{
    KyResult refused = u1CntIndex < XCOS_MAX_CONTAINERS ? KY_OK : KY_ERR_NO_CONTAINER;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::MDCntCheckKey", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpecMask: %u", unsigned(u1CntIndex), unsigned(u4KeySpecMask));
        uint16_t cnt = 0;
        KyResult r = xcos::OpenContainerByIndex(cos, app, u1CntIndex, false, &cnt);
        if (r != KY_OK) return r;
        XCosContainerInfo cardInfo = {};
        r = xcos::GetContainerInfoByIndex(cos, app, u1CntIndex, &cardInfo);
        if (r != KY_OK) return r;
        uint32_t has = XCntKeyMask(cardInfo);
        bool ok = u4KeySpecMask == 0 ? has != 0 : (has & u4KeySpecMask) == u4KeySpecMask;
        return ok ? KY_OK : KY_ERR_NO_CONTAINER;
    });
}

KyResult CxToken::MDCntDeleteKeyPair(uint8_t u1CntIndex)
{
    KyResult refused = u1CntIndex < XCOS_MAX_CONTAINERS ? KY_OK : KY_ERR_NO_CONTAINER;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::MDCntDeleteKeyPair", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u", unsigned(u1CntIndex));
        for (uint32_t spec : kSpecs) {
            cache.DropPublicKey(u1CntIndex, spec);
            DeleteObjectFile_InLock(app, XOBJ_PUBLIC_KEY, u1CntIndex, spec);
            DeleteObjectFile_InLock(app, XOBJ_PRIVATE_KEY, u1CntIndex, spec);
        }
        KyResult r = xcos::DeleteContainer(cos, app, XContainerName(u1CntIndex).c_str());
        if (XStatus(r) == 0x6A91) return KY_OK;
        if (r != KY_OK) return r;
        SetEvent(KY_EVENT_OBJECTS);
        return KY_OK;
    });
}

// ---- CntDelete ----

void CxTokenCnt::DeleteKey(CxToken& t, uint16_t app, uint16_t cnt, uint8_t index, uint32_t spec, uint32_t flags,
                           XCosContainerInfo* cardInfo, XTokenCntRecord* record)
{
    uint8_t& bits = spec == XKEYSPEC_SIGNATURE ? cardInfo->signKey : cardInfo->exchangeKey;
    const bool publicOnly = (flags & XCNT_DEL_PUBLIC_ONLY) != 0;
    const bool privateOnly = !publicOnly && (flags & XCNT_DEL_PRIVATE_ONLY) != 0;
    if (publicOnly) {
        bits &= uint8_t(~2);
    } else if (privateOnly) {
        bits &= uint8_t(~1);
    } else {
        bits = 0;
    }
    // The key before its attribute file: a deletion ended between the two
    // leaves a file that no key lists, never a key listed without its
    // attributes. (The cached public key goes first: nothing answers from it
    // once the card's key may be gone.)
    if (!privateOnly) t.cache.DropPublicKey(index, spec);
    xcos::DeleteKey(t.cos, app, cnt, spec, !privateOnly, !publicOnly);
    if (!privateOnly) t.DeleteObjectFile_InLock(app, XOBJ_PUBLIC_KEY, index, spec);
    if (!publicOnly) t.DeleteObjectFile_InLock(app, XOBJ_PRIVATE_KEY, index, spec);
    if ((bits & 3) == 0) KeyBits(*record, spec) = 0;
}

KyResult CxToken::CntDelete_InLock(uint16_t app, uint8_t index, uint32_t flags)
{
    // The record as the card holds it, read in this transaction: the block's
    // copy may be older than another program's change to it.
    XTokenCntRecord record;
    if (FreshenCntMap_InLock(app) != KY_OK || GetCntRecord_InLock(app, index, &record) != KY_OK) return KY_OK;
    uint32_t state = 0;
    KyResult r = GetAuthState_InLock(app, &state);
    if (r != KY_OK) return r;
    if (!(state & (KY_PIN_ID_USER | KY_PIN_ID_ADMIN))) return KY_ERR_SECURITY_STATUS;

    const XTokenCntRecord before = record;
    KyResult result = KY_OK;
    if ((flags & XCNT_DEL_ALL) == XCNT_DEL_ALL) {
        // The keys first, then their files, the map record last: a deletion
        // ended on the way leaves what is left listed (a certificate whose
        // key is gone) or a record without keys, which nothing lists and the
        // next generation gives back; never keys that no record names.
        for (uint32_t spec : kSpecs) cache.DropPublicKey(index, spec);
        xcos::DeleteContainer(cos, app, XContainerName(index).c_str());
        CxTokenCnt::DropContainerFiles(*this, app, index);
        r = SetCntRecord_InLock(app, index, XTokenCntRecord{}, true);
        if (r != KY_OK) {
            SetEvent(KY_EVENT_OBJECTS);  // the keys are gone all the same
            return r;
        }
        FixDefaultCnt_InLock(app);
        UpdateCardcf_InLock(app, false, true, true);
        SetEvent(KY_EVENT_OBJECTS);
        return KY_OK;
    } else {
        if (flags & XCNT_DEL_KEY) {
            // The deletion goes by the card's container and key flags as they
            // are now, not by this process's kept look-ups.
            cos.DropKept();
            uint16_t cnt = 0;
            result = xcos::OpenContainerByIndex(cos, app, index, false, &cnt);
            if (result == KY_OK) {
                XCosContainerInfo cardInfo = {};
                r = xcos::GetContainerInfoByIndex(cos, app, index, &cardInfo);
                if (r != KY_OK) return r;
                // Without a key spec the key flags name nothing to delete.
                bool touched = false;
                for (uint32_t spec : kSpecs) {
                    if (!(flags & spec)) continue;
                    CxTokenCnt::DeleteKey(*this, app, cnt, index, spec, flags, &cardInfo, &record);
                    touched = true;
                }
                // The container goes when the card holds no key in it any more.
                if (touched && !XCntKeyMask(cardInfo))
                    xcos::DeleteContainer(cos, app, XContainerName(index).c_str());
            }
        }
        if (flags & XCNT_DEL_CERT) {
            for (uint32_t spec : kSpecs) {
                if (!(flags & spec)) continue;
                cache.DeleteCert(app, index, spec);
                DeleteObjectFile_InLock(app, XOBJ_CERT, index, spec);
            }
        }
    }
    bool changed = memcmp(&before, &record, sizeof record) != 0;
    if (changed) {
        r = SetCntRecord_InLock(app, index, record, true);
        if (r != KY_OK) return r;
        FixDefaultCnt_InLock(app);
    }
    UpdateCardcf_InLock(app, false, true, changed);
    SetEvent(KY_EVENT_OBJECTS);
    return result;
}

KyResult CxToken::CntDelete(uint8_t u1CntIndex, uint32_t u4DeleteFlag)
{
    KyResult refused = u1CntIndex < XCOS_MAX_CONTAINERS && u4DeleteFlag != 0 ? KY_OK : KY_ERR_NO_CONTAINER;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::CntDelete", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4DeleteFlag: 0x%X", unsigned(u1CntIndex), unsigned(u4DeleteFlag));
        return CntDelete_InLock(app, u1CntIndex, u4DeleteFlag);
    });
}

}  // namespace ViZevuDorera

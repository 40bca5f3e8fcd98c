// The PKCS#11 provider's object files of the file-system token: listing,
// checking, reading, writing, creating and deleting the files of "pkcs11".
// The token stores the provider's attribute blobs without reading them.
#include <vector>

#include "KyCommon.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "XCosApdu.h"
#include "XToken.h"
#include "XTokenCntOps.h"
#include "XTokenObj.h"

namespace ViZevuDorera {

namespace {

// Lists, checks, reads, writes, creates and deletes the token's object files, with each card
// operation run through CxTokenCnt::Op, which supplies the application handle. Ids become file
// names before the file is touched. Objects of containers are listed from the container records
// and key flags, the others from the directory itself. A new object takes two calls: create
// reserves the file and returns its id, then write fills it, and until that write has ended the
// checks here treat the file as absent. This bound allows six ids a container: public key, private
// key and certificate for each of two key specs.
const uint32_t kMaxCntIds = 6 * XCOS_MAX_CONTAINERS;

// The object file of an id, or false for a type outside 1 to 7.
bool IdFileName(uint32_t id, char name[XOBJ_NAME_SIZE])
{
    // The number and spec bytes are not validated here: a container type with a spec other than
    // signature gets the exchange name. The result is false for a bad type alone, and name is then
    // left unset.
    return XObjFileName(id >> 24, id & 0xFF, (id >> 8) & 0xFF, name);
}

}  // namespace

KyResult CxTokenCnt::EnumObjectFiles(CxToken& t, uint16_t app, std::vector<char>* names)
{
    // The buffer starts zeroed and the card call is offered one byte less, so even a full reply is
    // followed by a NUL.
    names->assign(XOBJ_ENUM_MAX_BYTES, '\0');
    uint32_t size = XOBJ_ENUM_MAX_BYTES - 1;  // the last byte stays a NUL
    KyResult r = xcos::EnumFiles(t.cos, app, XOBJ_DIR, names->data(), &size);
    // The vector is cut to the reported length, since callers pass names.size() on as the limit of
    // the scan. The size test keeps resize from ever growing it.
    if (r == KY_OK && size < XOBJ_ENUM_MAX_BYTES) names->resize(size);
    return r;
}

// Reads the file in two steps, first its size with a null buffer, then the bytes. A missing file
// and one whose head was not written both come back as KY_ERR_FILE_NOT_FOUND, so callers have one
// answer for "no object". On other errors content may still hold the buffer and must not be used
// as data.
KyResult CxTokenCnt::ReadObjectFile(CxToken& t, uint16_t app, const char* name, KyWipedBytes* content)
{
    uint32_t size = 0;
    KyResult r = t.cache.ReadFile(app, XOBJ_DIR, name, nullptr, &size);
    if (r == KY_OK) {
        // An empty file still gets one byte, because a null data pointer would turn the second
        // call into another size query.
        content->assign(size ? size : 1, 0);
        r = t.cache.ReadFile(app, XOBJ_DIR, name, content->data(), &size);
    }
    if (XStatus(r) == 0x6A93) r = KY_ERR_FILE_NOT_FOUND;
    if (r != KY_OK) return r;
    // The second call may report a different length, so the content follows that one, and the
    // one-byte stand-by of an empty file goes too.
    content->resize(size);
    return xcos::HeadWritten(content->data(), size) ? KY_OK : KY_ERR_FILE_NOT_FOUND;
}

// A fresh object file: whatever had the name goes first, on the card itself.
KyResult CxTokenCnt::CreateObjectFile(CxToken& t, uint16_t app, uint32_t id, uint32_t len)
{
    char name[XOBJ_NAME_SIZE];
    IdFileName(id, name);
    // The result is ignored because there is often nothing to delete; if an old file really could
    // not be removed, the create that follows gives the result.
    xcos::DeleteFile(t.cos, app, XOBJ_DIR, name);
    // The access condition comes from the type byte of the id, so private types get
    // XOBJ_AC_PRIVATE and the rest XOBJ_AC_PUBLIC.
    return xcos::CreateFile(t.cos, app, XOBJ_DIR, name, len, XObjAccessCondition(id >> 24));
}

// Builds the ids from the containers' key flags and does not look at the object files, so an id
// can be listed whose attribute file does not exist. Pkcs11CheckCntObject tells the two apart.
KyResult CxToken::Pkcs11ListCntObject(bool bEnumPrivate, uint32_t* pu4ObjectIds, uint32_t* pu4Count)
{
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::Pkcs11ListCntObject", pu4Count ? KY_OK : KY_ERR_INVALID_ARG,
                          [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "bEnumPrivate: %u", unsigned(bEnumPrivate));
        KyResult r = LoadCntMap_InLock(app);
        if (r != KY_OK) return r;
        uint32_t ids[kMaxCntIds];
        uint32_t n = 0;
        for (uint32_t i = 0; i < CntCount_InLock(); ++i) {
            if (!(CntRecords()[i].flags & XTOKEN_CNT_IN_USE)) continue;
            BlkCntInfoTag info;
            // A container that cannot be read is left out rather than failing the whole list.
            if (CxTokenCnt::GetInfo(*this, app, uint8_t(i), &info) != KY_OK) continue;
            for (uint32_t spec : {XKEYSPEC_SIGNATURE, XKEYSPEC_EXCHANGE}) {
                uint32_t flags = (spec == XKEYSPEC_SIGNATURE ? info.m_sigKey : info.m_exKey).m_u4Flags;
                // Bit 1 is the public key, 2 the private key, 4 the certificate. Container 3 with
                // signature flags 5 yields 0x04000203 and 0x03000203.
                if (flags & 1) ids[n++] = XObjId(XOBJ_PUBLIC_KEY, spec, i);
                if ((flags & 2) && bEnumPrivate) ids[n++] = XObjId(XOBJ_PRIVATE_KEY, spec, i);
                if (flags & 4) ids[n++] = XObjId(XOBJ_CERT, spec, i);
            }
        }
        return KyCopyArrayOut(ids, n, pu4ObjectIds, pu4Count, 4);
    });
}

KyResult CxToken::Pkcs11ListNonCntObject(bool bEnumPrivate, uint32_t* pu4ObjectIds, uint32_t* pu4Count)
{
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::Pkcs11ListNonCntObject", pu4Count ? KY_OK : KY_ERR_INVALID_ARG,
                          [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "bEnumPrivate: %u", unsigned(bEnumPrivate));
        std::vector<char> names;
        KyResult r = CxTokenCnt::EnumObjectFiles(*this, app, &names);
        if (r != KY_OK) return r;
        // XObjListUnbound does not know the size of this array; it must match the number of names
        // the scan looks at.
        std::vector<uint32_t> ids(XOBJ_ENUM_MAX_NAMES);
        uint32_t n = XObjListUnbound(names.data(), uint32_t(names.size()), bEnumPrivate, ids.data());
        // A file whose write never ended holds no object: it goes, and
        // nothing listed it before.
        uint32_t kept = 0;
        for (uint32_t i = 0; i < n; ++i) {
            char name[XOBJ_NAME_SIZE];
            IdFileName(ids[i], name);
            KyWipedBytes content;  // an object file may hold a secret key
            // Deletion follows from this one result. Any other read error, such as a file the PIN
            // still protects, keeps the id in the list.
            if (CxTokenCnt::ReadObjectFile(*this, app, name, &content) == KY_ERR_FILE_NOT_FOUND) {
                KY_LOG(KY_LOG_TRACE, "object file %s was never written whole: deleted", name);
                cache.DeleteFile(app, XOBJ_DIR, name);
                continue;
            }
            // The kept ids move forward in the same array; kept never passes i, so no unread id is
            // overwritten.
            ids[kept++] = ids[i];
        }
        return KyCopyArrayOut(ids.data(), kept, pu4ObjectIds, pu4Count, 4);
    });
}

KyResult CxToken::Pkcs11CheckCntObject(uint32_t u4ObjectId, bool* pbKeyPresent, bool* pbObjectPresent)
{
    // Takes the id apart by position and leaves the range checks to the overload below, which
    // refuses a bad index, spec or type.
    return Pkcs11CheckCntObject(uint8_t(u4ObjectId & 0xFF), (u4ObjectId >> 8) & 0xFF, uint8_t(u4ObjectId >> 24),
                                pbKeyPresent, pbObjectPresent);
}

// Answers two separate questions: whether the container holds the key or certificate, by its
// flags, and whether the attribute file for it exists. Either can be true without the other.
KyResult CxToken::Pkcs11CheckCntObject(uint8_t u1CntIndex, uint32_t u4KeySpec, uint8_t u1ObjectType,
                                       bool* pbKeyPresent, bool* pbObjectPresent)
{
    bool ok = u1CntIndex < XCOS_MAX_CONTAINERS && XKeySpecValid(u4KeySpec) && XObjIsBound(u1ObjectType) &&
              pbKeyPresent && pbObjectPresent;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::Pkcs11CheckCntObject", ok ? KY_OK : KY_ERR_INVALID_ARG,
                          [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u, u1ObjectType: %u", unsigned(u1CntIndex),
               unsigned(u4KeySpec), unsigned(u1ObjectType));
        BlkCntInfoTag info;
        KyResult r = CxTokenCnt::GetInfo(*this, app, u1CntIndex, &info);
        if (r != KY_OK) return r;
        uint32_t flags = (u4KeySpec == XKEYSPEC_SIGNATURE ? info.m_sigKey : info.m_exKey).m_u4Flags;
        // Each type follows its own bit: a private key without its public key is still a private key.
        const uint32_t bit = u1ObjectType == XOBJ_CERT ? 4 : u1ObjectType == XOBJ_PUBLIC_KEY ? 1 : 2;
        *pbKeyPresent = (flags & bit) != 0;
        // An attribute file counts once its write has ended; one the PIN
        // keeps from being read counts by its size.
        char name[XOBJ_NAME_SIZE];
        XObjFileName(u1ObjectType, u1CntIndex, u4KeySpec, name);
        KyWipedBytes content;
        r = CxTokenCnt::ReadObjectFile(*this, app, name, &content);
        uint32_t size = uint32_t(content.size());
        // ReadObjectFile needs the content to judge the head, which this status denies, so the
        // size is asked for alone.
        if (XStatus(r) == 0x6982) r = cache.ReadFile(app, XOBJ_DIR, name, nullptr, &size);
        // Both forms are needed: ReadObjectFile has already translated the missing-file status,
        // while the size query above returns it raw. A missing file is an answer here and not an
        // error.
        if (r == KY_ERR_FILE_NOT_FOUND || XStatus(r) == 0x6A93) {
            *pbObjectPresent = false;
            return KY_OK;
        }
        if (r != KY_OK) return r;
        *pbObjectPresent = size != 0;
        return KY_OK;
    });
}

KyResult CxToken::Pkcs11ReadObject(uint32_t u4ObjectId, uint8_t* pu1ObjectAttr, uint32_t* pu4ObjectAttrLen)
{
    char name[XOBJ_NAME_SIZE];
    // The argument check is handed to Op instead of being returned here, so a refusal takes the
    // same way out as other results.
    KyResult refused = IdFileName(u4ObjectId, name) && pu4ObjectAttrLen ? KY_OK : KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::Pkcs11ReadObject", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4ObjectId: 0x%08X", unsigned(u4ObjectId));
        // With a null buffer this is a size query. There are then no bytes to judge, so the head
        // test below is skipped and the size of an unfinished file can be reported.
        KyResult r = cache.ReadFile(app, XOBJ_DIR, name, pu1ObjectAttr, pu4ObjectAttrLen);
        // A write that never ended left no object.
        if (r == KY_OK && pu1ObjectAttr && !xcos::HeadWritten(pu1ObjectAttr, *pu4ObjectAttrLen))
            return KY_ERR_FILE_NOT_FOUND;
        return r;
    });
}

KyResult CxToken::Pkcs11WriteObject(uint32_t u4ObjectId, const uint8_t* pu1ObjectAttr, uint32_t u4ObjectAttrLen)
{
    char name[XOBJ_NAME_SIZE];
    KyResult refused = IdFileName(u4ObjectId, name) && pu1ObjectAttr ? KY_OK : KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::Pkcs11WriteObject", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4ObjectId: 0x%08X, u4ObjectAttrLen: %u", unsigned(u4ObjectId),
               unsigned(u4ObjectAttrLen));
        // The head is the mark by which the readers recognise a finished object, so it has to
        // reach the card last. With a plain write, an interrupted one could pass for a whole
        // object.
        return cache.WriteFileHeadLast(app, XOBJ_DIR, name, pu1ObjectAttr, u4ObjectAttrLen);
    });
}

// Creates an object outside the containers under the lowest free number of its type. With public
// data 0 and 1 present, the next id is 0x01000002 and its file "atdatf02". The caller still has to
// write the attributes; a listing made before that may delete the file as unfinished.
KyResult CxToken::Pkcs11CreateObject(uint8_t u1ObjectType, uint32_t u4ObjectAttrLen, uint32_t* pu4ObjectId)
{
    bool ok = XObjTypeValid(u1ObjectType) && !XObjIsBound(u1ObjectType) && pu4ObjectId;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::Pkcs11CreateObject", ok ? KY_OK : KY_ERR_INVALID_ARG,
                          [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1ObjectType: %u, u4ObjectAttrLen: %u", unsigned(u1ObjectType),
               unsigned(u4ObjectAttrLen));
        std::vector<char> names;
        KyResult r = CxTokenCnt::EnumObjectFiles(*this, app, &names);
        if (r != KY_OK) return r;
        uint32_t number = 0;
        // Numbers have one byte, so a type is full at 256 objects.
        if (!XObjFreeNumber(names.data(), uint32_t(names.size()), u1ObjectType, &number)) return KY_ERR_NO_KEY_SLOT;
        const uint32_t id = XObjId(u1ObjectType, 0, number);
        r = CxTokenCnt::CreateObjectFile(*this, app, id, u4ObjectAttrLen);
        if (r != KY_OK) return r;
        *pu4ObjectId = id;
        return KY_OK;
    });
}

// Creates the attribute file of a container's key or certificate. The number is the container
// index, so no free one is searched for: a second call with the same three values replaces the
// earlier file and returns the same id.
KyResult CxToken::Pkcs11CreateObject(uint8_t u1CntIndex, uint32_t u4KeySpec, uint8_t u1ObjectType,
                                     uint32_t u4ObjectAttrLen, uint32_t* pu4ObjectId)
{
    bool ok = u1CntIndex < XCOS_MAX_CONTAINERS && XKeySpecValid(u4KeySpec) && u4ObjectAttrLen &&
              XObjIsBound(u1ObjectType) && pu4ObjectId;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::Pkcs11CreateObject", ok ? KY_OK : KY_ERR_INVALID_ARG,
                          [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u, u1ObjectType: %u, u4ObjectAttrLen: %u",
               unsigned(u1CntIndex), unsigned(u4KeySpec), unsigned(u1ObjectType), unsigned(u4ObjectAttrLen));
        const uint32_t id = XObjId(u1ObjectType, u4KeySpec, u1CntIndex);
        KyResult r = CxTokenCnt::CreateObjectFile(*this, app, id, u4ObjectAttrLen);
        if (r != KY_OK) return r;
        *pu4ObjectId = id;
        return KY_OK;
    });
}

KyResult CxToken::Pkcs11DeleteObject(uint32_t u4ObjectId)
{
    char name[XOBJ_NAME_SIZE];
    KyResult refused = IdFileName(u4ObjectId, name) ? KY_OK : KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::Pkcs11DeleteObject", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4ObjectId: 0x%08X", unsigned(u4ObjectId));
        // Just the attribute file goes; for a container object the key or certificate in the
        // container is not touched.
        return cache.DeleteFile(app, XOBJ_DIR, name);
    });
}

// Works on the id alone, without Op or the card, which is why it logs its own enter and leave
// lines.
KyResult CxToken::Pkcs11ParseObjectId(uint32_t u4ObjectId, uint8_t* pu1CntIndex, uint32_t* pu4KeySpec,
                                      uint8_t* pu1ObjectType, bool* pbBound)
{
    KY_LOG(KY_LOG_TRACE, "%s enter", "ViZevuDorera::CxToken::Pkcs11ParseObjectId");
    KyResult r = XObjParseId(u4ObjectId, pu1CntIndex, pu4KeySpec, pu1ObjectType, pbBound);
    KY_LOG(r == KY_OK ? KY_LOG_TRACE : KY_LOG_REFUSAL, "%s leave, ret = 0x%08X",
           "ViZevuDorera::CxToken::Pkcs11ParseObjectId", unsigned(r));
    return r;
}

}  // namespace ViZevuDorera

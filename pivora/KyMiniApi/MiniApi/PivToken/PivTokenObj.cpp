// CPivToken: PKCS#11 objects kept in the card's vendor data objects, either
// bound to a container key (its certificate, public-key or private-key
// attributes) or taken from the small pools of free objects; and the
// container index of a key reference. The attribute bytes are the
// provider's; here they are only stored, read and deleted.
#include <stdio.h>
#include <string.h>

#include "KyCommon.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "PivCntRules.h"
#include "PivToken.h"

namespace ViZevuDorera {

namespace {

// A pool of free data objects and the object type its ids carry.
struct FreeRange {
    // The type is the top byte of each id made from this pool, and it is also the key by which
    // FreeRangeOfType finds the pool.
    uint8_t type;
    // The pool is a run of count consecutive tags from here: first 0x5FFF40 with count 8 covers
    // 0x5FFF40 to 0x5FFF47.
    uint32_t first;
    uint8_t count;
    // Pkcs11ListNonCntObject leaves such a pool out unless the caller asks for private objects.
    // Reading, writing and deleting by id do not look at this flag.
    bool isPrivate;
};

// In the order the free-object list reports them.
const FreeRange kFreeRanges[] = {
    {1, 0x5FFF40, 8, false},
    {6, 0x5FFF48, 4, false},
    {2, 0x5FFF68, 8, true},
    {7, 0x5FFF70, 4, true},
};

// Room for the container indexes, which the argument checks below hold to 0 to 31.
const uint32_t kListRoom = 32;

// Null for the container types 3 to 5 and for unknown types. InFreeRange and the free-object
// Pkcs11CreateObject both turn that null into a refusal. The pointer leads into the constant
// table, so it stays valid.
const FreeRange* FreeRangeOfType(uint32_t type)
{
    for (const FreeRange& r : kFreeRanges)
        if (r.type == type) return &r;
    return nullptr;
}

// An object id carries its type in the top byte. In a free object's id the lower 24 bits are the
// card tag: 0x015FFF42 is type 1 and tag 0x5FFF42.
uint32_t TypeOf(uint32_t objectId)
{
    return objectId >> 24;
}

// Type 3 is a key's certificate, 4 its public-key and 5 its private-key attributes. These ids name
// a container and a key instead of a tag, so the tag has to be looked up in the container's
// record.
bool IsContainerType(uint32_t type)
{
    return type >= 3 && type <= 5;
}

bool IsKeySpec(uint32_t keySpec)
{
    return keySpec == KY_KEYSPEC_EXCHANGE || keySpec == KY_KEYSPEC_SIGNATURE;
}

// A free object's tag lies in its type's pool.
bool InFreeRange(uint32_t objectId)
{
    // The pool is chosen by the id's own type, so a tag from another type's pool fails. For type 6
    // the tags 0x5FFF48 to 0x5FFF4B pass and 0x5FFF4C does not.
    const FreeRange* r = FreeRangeOfType(TypeOf(objectId));
    uint32_t tag = objectId & 0xFFFFFF;
    return r && tag >= r->first && tag < r->first + r->count;
}

// Packs type, key and container into one id, with bits 16 to 23 left zero. Type 4, keySpec 2 and
// container 5 give 0x04000205. DataObjectOfId, Pkcs11DeleteObject and Pkcs11ParseObjectId take the
// id apart by the same layout, so a change here must be made there too.
uint32_t ContainerObjectId(uint32_t type, uint32_t keySpec, uint8_t cntIndex)
{
    return type << 24 | keySpec << 8 | cntIndex;
}

// The offsets the card reports for a pool (the objects that exist).
KyResult QueryRange(CPivCos& cos, const FreeRange& range, uint8_t* offsets, uint32_t* n)
{
    *n = 256;
    // The count goes in as the room in offsets, so callers must pass an array of 256 bytes.
    return piv::GetObjectInfo(cos, range.first, range.count, offsets, n);
}

}  // namespace

// The data object of a container object of type 3 to 5 for the record's
// keySpec key.
static KyResult DataObjectOfKey(ContainerRecord& record, uint32_t keySpec, uint32_t type, uint32_t* tag)
{
    // The key is a reference into the caller's record, not a copy.
    KeyInfo& key = PivCntKey(record, keySpec);
    *tag = CPivVFile::VendorObjectOfKey(key.keyRef, type, &key);
    // A tag of 0 means the key has no data object. It becomes an error here, so callers can use
    // the tag after KY_OK without testing it.
    return *tag ? KY_OK : KY_FAIL(KY_ERR_NO_CONTAINER);
}

// The record of cntIndex, which must be valid and named; token lock held.
static KyResult NamedRecord(CPivToken& token, uint8_t cntIndex, ContainerRecord* record)
{
    KyResult r = token.GetCntRecord_InLock(cntIndex, record);
    if (r != KY_OK) return r;
    // A record that could be read may still be an unused or unnamed slot. Both are reported as a
    // missing container.
    if (!PivCntInUse(*record) || !PivCntNamed(*record)) return KY_FAIL(KY_ERR_NO_CONTAINER);
    return KY_OK;
}

// Gives back the record as well as the tag, because creating and deleting go on to change the
// key's p11Object in it and save it.
static KyResult ContainerDataObject(CPivToken& token, uint8_t cntIndex, uint32_t keySpec, uint32_t type,
                                    ContainerRecord* record, uint32_t* tag)
{
    KyResult r = NamedRecord(token, cntIndex, record);
    return r == KY_OK ? DataObjectOfKey(*record, keySpec, type, tag) : r;
}

// The data object of any object id; token lock held.
static KyResult DataObjectOfId(CPivToken& token, uint32_t objectId, uint32_t* tag)
{
    uint32_t type = TypeOf(objectId);
    // The known types are 1 to 7: four pool types and the three container types.
    if (type == 0 || type > 7) return KY_FAIL(KY_ERR_INVALID_ARG);
    if (!IsContainerType(type)) {
        // Only the pools: an id must not reach the card's other objects.
        if (!InFreeRange(objectId)) return KY_FAIL(KY_ERR_INVALID_ARG);
        *tag = objectId & 0xFFFFFF;
        return KY_OK;
    }
    ContainerRecord record;
    // The low byte is the container index and the next byte the keySpec, so 0x04000205 leads to
    // container 5, keySpec 2, type 4.
    return ContainerDataObject(token, uint8_t(objectId), (objectId >> 8) & 0xFF, type, &record, tag);
}

KyResult CPivToken::Pkcs11ListCntObject(bool bEnumPrivate, uint32_t* pu4ObjectIds, uint32_t* pu4Count)
{
    static const char kName[] = "ViZevuDorera::CPivToken::Pkcs11ListCntObject";
    // The null test has to be part of refused, because the body reads *pu4Count in its first line.
    KyResult refused = !Device() || !SharedBlock() ? KY_ERR_NO_DEVICE : pu4Count ? KY_OK : KY_ERR_INVALID_ARG;
    return TokenOp(kName, refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "bEnumPrivate: %u, pu4ObjectIds: %p, u4Count: %u", unsigned(bEnumPrivate),
               static_cast<void*>(pu4ObjectIds), *pu4Count);
        uint8_t indexes[kListRoom];
        uint32_t n = kListRoom;
        KyResult r = CntList_InLock(indexes, &n);
        if (r != KY_OK) return r;
        // Two keys with up to three objects each make six ids per container, so 32 containers need
        // at most 192 entries.
        uint32_t ids[kListRoom * 6];
        uint32_t count = 0;
        for (uint32_t i = 0; i < n; ++i) {
            BlkCntInfoTag info;
            // A container whose information cannot be read is left out, and the list goes on with
            // the others.
            if (CntGetInfo_InLock(indexes[i], &info) != KY_OK) continue;
            // The entries refer into info, which lives for one pass of the loop. The signature
            // key's objects are listed before the exchange key's.
            const struct {
                uint32_t keySpec;
                const BlkCntKeyInfoTag& key;
            } keys[] = {{KY_KEYSPEC_SIGNATURE, info.m_sigKey}, {KY_KEYSPEC_EXCHANGE, info.m_exKey}};
            for (const auto& k : keys) {
                // The ids follow the key's flags in the container information; the data objects
                // themselves are not looked up here. An id in the list therefore does not prove
                // that its object exists, which Pkcs11CheckCntObject can tell.
                if (k.key.m_u4Flags & CNT_KEY_PUBLIC) ids[count++] = ContainerObjectId(4, k.keySpec, indexes[i]);
                if ((k.key.m_u4Flags & CNT_KEY_PRIVATE) && bEnumPrivate)
                    ids[count++] = ContainerObjectId(5, k.keySpec, indexes[i]);
                if (k.key.m_u4Flags & CNT_KEY_CERT) ids[count++] = ContainerObjectId(3, k.keySpec, indexes[i]);
            }
        }
        return KyCopyArrayOut(ids, count, pu4ObjectIds, pu4Count, sizeof ids[0]);
    });
}

KyResult CPivToken::Pkcs11ListNonCntObject(bool bEnumPrivate, uint32_t* pu4ObjectIds, uint32_t* pu4Count)
{
    static const char kName[] = "ViZevuDorera::CPivToken::Pkcs11ListNonCntObject";
    KyResult refused = !Device() || !SharedBlock() ? KY_ERR_NO_DEVICE : pu4Count ? KY_OK : KY_ERR_INVALID_ARG;
    return TokenOp(kName, refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "bEnumPrivate: %u, pu4ObjectIds: %p, u4Count: %u", unsigned(bEnumPrivate),
               static_cast<void*>(pu4ObjectIds), *pu4Count);
        // One id for each tag of the four pools makes 8 + 4 + 8 + 4 = 24 entries.
        uint32_t ids[32];
        uint32_t n = 0;
        for (const FreeRange& range : kFreeRanges) {
            // A private pool is skipped before its offsets are asked for, so nothing about it is
            // read.
            if (range.isPrivate && !bEnumPrivate) continue;
            uint8_t offsets[256];
            uint32_t got = sizeof offsets;
            // The offsets come through the cache here, while Pkcs11CreateObject puts its question
            // to the card interface directly.
            KyResult r = m_cache.ObjectOffsets(range.first, range.count, offsets, &got);
            if (r != KY_OK) return r;
            for (uint32_t i = 0; i < got; ++i) {
                // GetObjectInfo bounds the answer by the range's count.
                if (offsets[i] < range.count) ids[n++] = uint32_t(range.type) << 24 | (range.first + offsets[i]);
            }
        }
        // A null buffer or too little room gets the needed count and no ids. With two objects and
        // room for one, *pu4Count becomes 2 and the result is KY_ERR_MORE_DATA. An empty list is
        // KY_OK even without a buffer.
        if (*pu4Count < n || !pu4ObjectIds) {
            *pu4Count = n;
            return n ? KY_ERR_MORE_DATA : KY_OK;
        }
        memcpy(pu4ObjectIds, ids, n * sizeof ids[0]);
        *pu4Count = n;
        return KY_OK;
    });
}

KyResult CPivToken::Pkcs11CheckCntObject(uint32_t u4ObjectId, bool* pbKeyPresent, bool* pbObjectPresent)
{
    // Splits the id by the layout of ContainerObjectId and leaves the checking to the other
    // overload, which refuses ids of the pool types.
    return Pkcs11CheckCntObject(uint8_t(u4ObjectId), (u4ObjectId >> 8) & 0xFF, uint8_t(TypeOf(u4ObjectId)),
                                pbKeyPresent, pbObjectPresent);
}

KyResult CPivToken::Pkcs11CheckCntObject(uint8_t u1CntIndex, uint32_t u4KeySpec, uint8_t u1ObjectType,
                                         bool* pbKeyPresent, bool* pbObjectPresent)
{
    static const char kName[] = "ViZevuDorera::CPivToken::Pkcs11CheckCntObject";
    // The type check also guards the table lookup in the body, where the type minus 3 is used as
    // an index.
    KyResult refused = u1CntIndex > 31 || !IsKeySpec(u4KeySpec) || !IsContainerType(u1ObjectType) ||
                               !pbKeyPresent || !pbObjectPresent
                           ? KY_ERR_INVALID_ARG
                           : KY_OK;
    char args[64];
    snprintf(args, sizeof args, "u1CntIndex: %u, u4KeySpec: %u, u1ObjectType: %u", u1CntIndex, u4KeySpec,
             u1ObjectType);
    return TokenOpArgs(kName, args, refused, [&]() -> KyResult {
        *pbKeyPresent = false;
        ContainerRecord record;
        uint32_t tag = 0;
        KyResult r = NamedRecord(*this, u1CntIndex, &record);
        if (r != KY_OK) return r;
        // Indexed by type minus 3, so the order must stay certificate, public key, private key:
        // type 4 takes entry 1, KEYINFO_PUBLIC_KEY.
        static const uint8_t kFlagOfType[] = {KEYINFO_CERT_OBJECT, KEYINFO_PUBLIC_KEY, KEYINFO_PRIVATE_KEY};
        *pbKeyPresent = (PivCntKey(record, u4KeySpec).flags & kFlagOfType[u1ObjectType - 3]) != 0;
        // The key flag is already stored at this point, so a key without a data object still has
        // its presence reported although the call fails.
        r = DataObjectOfKey(record, u4KeySpec, u1ObjectType, &tag);
        if (r != KY_OK) return r;
        return m_cache.IsObjectPresent(tag, pbObjectPresent);
    });
}

KyResult CPivToken::Pkcs11ReadObject(uint32_t u4ObjectId, uint8_t* pu1ObjectAttr, uint32_t* pu4ObjectAttrLen)
{
    static const char kName[] = "ViZevuDorera::CPivToken::Pkcs11ReadObject";
    KyResult refused = !Device() || !SharedBlock() ? KY_ERR_NO_DEVICE : pu4ObjectAttrLen ? KY_OK : KY_ERR_INVALID_ARG;
    char args[96];
    // The argument line is built before the refusal is acted on, so a null length pointer has to
    // be handled here and is shown as 0.
    snprintf(args, sizeof args, "u4ObjectId: 0x%08x, pu1ObjectAttr: %p, u4ObjectAttrLen: %u", u4ObjectId,
             static_cast<void*>(pu1ObjectAttr), pu4ObjectAttrLen ? *pu4ObjectAttrLen : 0);
    return TokenOpArgs(kName, args, refused, [&]() -> KyResult {
        uint32_t tag = 0;
        KyResult r = DataObjectOfId(*this, u4ObjectId, &tag);
        if (r != KY_OK) return r;
        return m_cache.ReadP11Object(pu1ObjectAttr, tag, pu4ObjectAttrLen);
    });
}

KyResult CPivToken::Pkcs11WriteObject(uint32_t u4ObjectId, const uint8_t* pu1ObjectAttr, uint32_t u4ObjectAttrLen)
{
    static const char kName[] = "ViZevuDorera::CPivToken::Pkcs11WriteObject";
    // Empty attributes are refused, since a write of length 0 is what the create functions use to
    // make an empty object.
    KyResult refused = pu1ObjectAttr && u4ObjectAttrLen ? KY_OK : KY_ERR_INVALID_ARG;
    return TokenOp(kName, refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4ObjectId: 0x%08x, pu1ObjectAttr: %p, u4ObjectAttrLen: %u", u4ObjectId,
               static_cast<const void*>(pu1ObjectAttr), u4ObjectAttrLen);
        uint32_t tag = 0;
        KyResult r = DataObjectOfId(*this, u4ObjectId, &tag);
        if (r != KY_OK) return r;
        return m_cache.WriteP11Object(tag, pu1ObjectAttr, u4ObjectAttrLen);
    });
}

KyResult CPivToken::Pkcs11CreateObject(uint8_t u1ObjectType, uint32_t u4ObjectAttrLen, uint32_t* pu4ObjectId)
{
    static const char kName[] = "ViZevuDorera::CPivToken::Pkcs11CreateObject";
    // Types 3 to 5 have no pool and are refused here. They are created through the overload that
    // takes a container index.
    const FreeRange* range = FreeRangeOfType(u1ObjectType);
    KyResult refused = range && pu4ObjectId ? KY_OK : KY_ERR_INVALID_ARG;
    return TokenOp(kName, refused, [&]() -> KyResult {
        // The attribute length is only logged. The object is created empty, and Pkcs11WriteObject
        // brings the bytes.
        KY_LOG(KY_LOG_TRACE, "u1ObjectType: %u, u4ObjectAttrLen: %u", u1ObjectType, u4ObjectAttrLen);
        uint8_t offsets[256];
        uint32_t got = 0;
        KyResult r = QueryRange(m_cos, *range, offsets, &got);
        if (r != KY_OK) return r;
        bool taken[256] = {};
        uint32_t n = 0;
        // Counts each offset inside the pool once. Repeated or out-of-range offsets do not add to
        // n, so n is the exact number of taken places.
        for (uint32_t i = 0; i < got; ++i) {
            if (offsets[i] < range->count && !taken[offsets[i]]) {
                taken[offsets[i]] = true;
                ++n;
            }
        }
        // This check must stay ahead of the search below: with fewer than count places taken, the
        // search is sure to stop inside the pool.
        if (n >= range->count) return KY_FAIL(KY_ERR_NO_KEY_SLOT);
        uint32_t offset = 0;
        while (taken[offset]) ++offset;
        // The lowest free place wins. With offsets 0, 1 and 3 taken in the type 1 pool, offset is
        // 2, the tag 0x5FFF42 and the new id 0x015FFF42.
        uint32_t tag = range->first + offset;
        // The object now exists, empty.
        r = m_cache.WriteP11Object(tag, nullptr, 0);
        if (r != KY_OK) return r;
        *pu4ObjectId = uint32_t(u1ObjectType) << 24 | tag;
        return KY_OK;
    });
}

KyResult CPivToken::Pkcs11CreateObject(uint8_t u1CntIndex, uint32_t u4KeySpec, uint8_t u1ObjectType,
                                       uint32_t u4ObjectAttrLen, uint32_t* pu4ObjectId)
{
    static const char kName[] = "ViZevuDorera::CPivToken::Pkcs11CreateObject";
    KyResult refused = u1CntIndex > 31 || !IsKeySpec(u4KeySpec) || u4ObjectAttrLen == 0 ||
                               !IsContainerType(u1ObjectType) || !pu4ObjectId
                           ? KY_ERR_INVALID_ARG
                           : KY_OK;
    return TokenOp(kName, refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u, u1ObjectType: %u, u4ObjectAttrLen: %u", u1CntIndex,
               u4KeySpec, u1ObjectType, u4ObjectAttrLen);
        ContainerRecord record;
        uint32_t tag = 0;
        // The container must already exist and be named, since the object belongs to one of its
        // keys.
        KyResult r = ContainerDataObject(*this, u1CntIndex, u4KeySpec, u1ObjectType, &record, &tag);
        if (r != KY_OK) return r;
        r = m_cache.WriteP11Object(tag, nullptr, 0);
        if (r != KY_OK) return r;
        // The record is pointed at the object only after the card has accepted the write, so a
        // failed write leaves the record as it was.
        PivCntKey(record, u4KeySpec).p11Object = tag;
        // Both keys are handed over although one changed; the other goes back as it was read under
        // the same lock.
        r = SetCntKeyInfo_InLock(u1CntIndex, &record.sigKey, &record.exKey);
        if (r != KY_OK) return r;
        *pu4ObjectId = ContainerObjectId(u1ObjectType, u4KeySpec, u1CntIndex);
        return KY_OK;
    });
}

KyResult CPivToken::Pkcs11DeleteObject(uint32_t u4ObjectId)
{
    static const char kName[] = "ViZevuDorera::CPivToken::Pkcs11DeleteObject";
    KyResult refused = !Device() || !SharedBlock() ? KY_ERR_NO_DEVICE : KY_OK;
    return TokenOp(kName, refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4ObjectId: 0x%08x", u4ObjectId);
        uint32_t type = TypeOf(u4ObjectId);
        uint32_t tag = 0;
        // A pool object has no container record pointing at it, so deleting the data object is all
        // there is to do.
        if (!IsContainerType(type)) {
            KyResult r = DataObjectOfId(*this, u4ObjectId, &tag);
            if (r != KY_OK) return r;
            return m_cache.DeleteP11Object(tag);
        }
        uint8_t index = uint8_t(u4ObjectId);
        uint32_t keySpec = (u4ObjectId >> 8) & 0xFF;
        ContainerRecord record;
        KyResult r = ContainerDataObject(*this, index, keySpec, type, &record, &tag);
        if (r != KY_OK) return r;
        // The reverse order of creation: the record lets go of the object and is saved before the
        // object is deleted. If the deletion then fails, the record does not name an object in
        // doubt.
        PivCntKey(record, keySpec).p11Object = 0;
        r = SetCntKeyInfo_InLock(index, &record.sigKey, &record.exKey);
        if (r != KY_OK) return r;
        return m_cache.DeleteP11Object(tag);
    });
}

KyResult CPivToken::Pkcs11ParseObjectId(uint32_t u4ObjectId, uint8_t* pu1CntIndex, uint32_t* pu4KeySpec,
                                        uint8_t* pu1ObjectType, bool* pbContainer)
{
    static const char kName[] = "ViZevuDorera::CPivToken::Pkcs11ParseObjectId";
    KyResult r = KY_OK;
    if (!pu1CntIndex || !pu4KeySpec || !pu1ObjectType || !pbContainer) {
        r = KY_ERR_INVALID_ARG;
    } else {
        // The outputs are filled before the id is judged, so a refused id still gives its type,
        // with the container flag false.
        uint32_t type = TypeOf(u4ObjectId);
        *pbContainer = false;
        *pu1ObjectType = uint8_t(type);
        *pu1CntIndex = 0;
        *pu4KeySpec = 0;
        if (type == 0 || type > 7) {
            r = KY_ERR_INVALID_ARG;
        } else if (!IsContainerType(type)) {
            // A tag outside its pool is KY_ERR_NO_DEVICE here, whereas DataObjectOfId answers
            // KY_ERR_INVALID_ARG for the same id. Callers that compare codes must know which of
            // the two they called.
            if (!InFreeRange(u4ObjectId)) r = KY_ERR_NO_DEVICE;
        } else {
            *pu1CntIndex = uint8_t(u4ObjectId);
            *pu4KeySpec = (u4ObjectId >> 8) & 0xFF;
            // The index and keySpec stay filled in even when the keySpec is refused; only the
            // container flag tells that they may be used.
            if (!IsKeySpec(*pu4KeySpec)) r = KY_ERR_NO_DEVICE;
            else *pbContainer = true;
        }
    }
    // Nothing touches the card and nothing else is logged in between, so a
    // parse that succeeds writes its enter, argument and leave lines as one
    // record (it runs at every object read).
    if (r == KY_OK) {
        KY_LOG(KY_LOG_TRACE, "%s enter\nu4ObjectId: 0x%08x\n%s leave, ret = 0x%08X", kName, u4ObjectId, kName, r);
        return r;
    }
    // A refused parse writes separate lines, because the result line has to stand between enter
    // and leave.
    KY_LOG(KY_LOG_TRACE, "%s enter\nu4ObjectId: 0x%08x", kName, u4ObjectId);
    KY_LOG_RESULT(r);
    KyLog(KY_LOG_REFUSAL, __FILE__, __LINE__, "%s leave, ret = 0x%08X", kName, r);
    return r;
}

// The shared map lives in memory that other processes write under the token
// lock, so it is read under it too (FindCntByKeyRef takes it), never without.
KyResult CPivToken::GetCntIndexBySlot(uint8_t u1Slot, uint8_t* pu1CntIndex)
{
    static const char kName[] = "ViZevuDorera::CPivToken::GetCntIndexBySlot";
    KY_LOG(KY_LOG_TRACE, "%s enter", kName);
    // The null check needs no lock and comes first. The search gets the slot as a key reference.
    KyResult r = pu1CntIndex ? FindCntByKeyRef(u1Slot, nullptr, pu1CntIndex) : KY_FAIL(KY_ERR_INVALID_ARG);
    KyLog(r == KY_OK ? KY_LOG_TRACE : KY_LOG_REFUSAL, __FILE__, __LINE__, "%s leave, ret = 0x%08X", kName, r);
    return r;
}

}  // namespace ViZevuDorera

// Objects by handle: session objects (0x80000000 | id, ids unique within a
// slot) held by the session that made them, token objects read afresh from
// the token each time; building a new object over its class defaults, storing
// it by the session's state, and the snapshot a find takes.
#include <set>

#include "MiniResult.h"
#include "P11Objects.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

constexpr uint32_t kIdLimit = 0xFFFF;  // ids run from 1 to 0xFFFE

// Highest id in use in the slot + 1; past the limit, the first gap.
CK_RV NewSessionObjectId_InGlobalLock(const SlotRecord& slot, uint32_t* id)
{
    std::set<uint32_t> used;
    for (const auto& entry : slot.sessions)
        for (const auto& object : entry.second->objects) used.insert(object.first);
    if (used.empty()) {
        *id = 1;
        return CKR_OK;
    }
    if (*used.rbegin() + 1 < kIdLimit) {
        *id = *used.rbegin() + 1;
        return CKR_OK;
    }
    for (uint32_t candidate = 1; candidate < kIdLimit; ++candidate)
        if (!used.count(candidate)) {
            *id = candidate;
            return CKR_OK;
        }
    return CKR_SESSION_COUNT;
}

bool IsRw(uint32_t state)
{
    return state == CKS_RW_PUBLIC_SESSION || state == CKS_RW_USER_FUNCTIONS || state == CKS_RW_SO_FUNCTIONS;
}

const char* StateName(uint32_t state)
{
    switch (state) {
    case CKS_RO_PUBLIC_SESSION: return "CKS_RO_PUBLIC_SESSION";
    case CKS_RO_USER_FUNCTIONS: return "CKS_RO_USER_FUNCTIONS";
    case CKS_RW_PUBLIC_SESSION: return "CKS_RW_PUBLIC_SESSION";
    case CKS_RW_USER_FUNCTIONS: return "CKS_RW_USER_FUNCTIONS";
    default: return "CKS_RW_SO_FUNCTIONS";
    }
}

CK_RV StoreTokenObject_InGlobalLock(const P11Object& object, CK_OBJECT_HANDLE* handle, SlotRecord& slot)
{
    CK_ULONG cls = 0, subtype = 0;
    if (!attrTemplateGetClass(object.tmpl, &cls, &subtype)) return CKR_TEMPLATE_INCOMPLETE;
    Blob blob;
    CK_RV rv = objSerializeTemplate(object.tmpl, blob);
    if (rv != CKR_OK) return rv;
    CreateRequest request{cls, blob.data(), uint32_t(blob.size())};
    uint32_t id = 0;
    rv = PKLib_CreateObject(request, slot.token, &id);
    if (rv != CKR_OK) return rv;
    *handle = id;
    return CKR_OK;
}

void FindPush(Session& session, uint32_t handle)
{
    session.find.handles.push_back(handle);
}

// *forgot: a private object was refused because a card reset since the
// login (by another program) forgot it; the find stopped there.
CK_RV FindTokenObjects_InGlobalLock(SlotRecord& slot, Session& session, const CK_ATTRIBUTE* search, CK_ULONG count,
                                    bool* forgot)
{
    CK_ULONG cls = kAllClasses, subtype = 0;
    if (!attrGetFindClass(search, count, &cls, &subtype)) cls = kAllClasses;
    const bool user = sessIsUserState(session);
    std::vector<uint32_t> ids(512);
    uint32_t n = uint32_t(ids.size());
    CK_RV rv = PKLib_ListObject(cls, slot.token, ids.data(), &n, user);
    if (rv != CKR_OK) return rv;
    for (uint32_t i = 0; i < n; ++i) {
        ObjectRef ref;
        rv = objGetObject_InGlobalLock(ids[i], slot, ref);
        if (rv != CKR_OK) {
            // A card reset since the login (by another program) that forgot
            // it: the caller puts the sessions back to public and finds again
            // as a public session would. (A logout by another program leaves
            // the private objects out, as before.)
            if (slot.token->CardResetCount() != slot.loginResets &&
                sessCardForgotLogin_InGlobalLock(slot, session, uint32_t(rv))) {
                *forgot = true;
                return CKR_OK;
            }
            KyLog(kLogWarn, __FILE__, __LINE__, "Error: %s", "1");
            continue;
        }
        if (objIsPrivate(*ref.object) && !user) continue;
        if (!attrTemplateMatch(&ref.object->tmpl, search, count)) continue;
        FindPush(session, ids[i]);
    }
    return CKR_OK;
}

// The token's answers for an id that names nothing on it: a malformed id,
// or one whose object, file or container is not there.
bool NamesNoObject(CK_RV rv)
{
    switch (rv) {
    case KY_ERR_INVALID_ARG:
    case KY_ERR_PARAM:
    case CKR_ARGUMENTS_BAD:
    case KY_ERR_NOT_FOUND:
    case KY_ERR_FILE_NOT_FOUND:
    case KY_ERR_NO_CONTAINER:
    case KY_ERR_REF_NOT_FOUND:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool sessIsUserState(const Session& session)
{
    return session.state == CKS_RO_USER_FUNCTIONS || session.state == CKS_RW_USER_FUNCTIONS;
}

CK_RV objGetObject_InGlobalLock(CK_OBJECT_HANDLE handle, SlotRecord& slot, ObjectRef& ref)
{
    if (handle == 0 || handle > 0xFFFFFFFFu) return Refuse("CKR_OBJECT_HANDLE_INVALID", CKR_OBJECT_HANDLE_INVALID);
    if (handle & kSessionObjectBit) {
        const uint32_t id = uint32_t(handle & ~kSessionObjectBit);
        for (auto& entry : slot.sessions) {
            auto found = entry.second->objects.find(id);
            if (found == entry.second->objects.end()) continue;
            ref.object = found->second.get();
            ref.owner = entry.second.get();
            ref.id = id;
            return CKR_OK;
        }
        return Refuse("CKR_OBJECT_HANDLE_INVALID", CKR_OBJECT_HANDLE_INVALID);
    }
    Blob blob;
    CK_RV rv = PKLib_ReadObject(blob, slot.token, uint32_t(handle));
    if (NamesNoObject(rv)) return Refuse("CKR_OBJECT_HANDLE_INVALID", CKR_OBJECT_HANDLE_INVALID);
    if (rv != CKR_OK) return rv;
    auto copy = std::make_unique<P11Object>();
    rv = objParseBlob(blob.data(), blob.size(), copy->tmpl);
    if (rv != CKR_OK) return rv;
    attrAnswerClassAttributes(copy->tmpl);
    ref.copy = std::move(copy);
    ref.object = ref.copy.get();
    ref.id = uint32_t(handle);
    ref.token = true;
    return CKR_OK;
}

CK_RV objGetKey_InGlobalLock(CK_OBJECT_HANDLE handle, SlotRecord& slot, ObjectRef& ref, CK_RV noKey)
{
    const CK_RV rv = objGetObject_InGlobalLock(handle, slot, ref);
    return rv == CKR_OBJECT_HANDLE_INVALID ? noKey : rv;
}

CK_RV objBuildTemplate(const CK_ATTRIBUTE* array, CK_ULONG count, uint32_t kind, CK_ULONG cls, CK_ULONG subtype,
                       std::unique_ptr<P11Object>& object)
{
    auto built = std::make_unique<P11Object>();
    CK_RV rv = attrSetClassDefaults(subtype, built->tmpl, cls, kind);
    if (rv != CKR_OK) return rv;
    Template given;
    rv = attrTemplateFromArray(array, count, given);
    if (rv == CKR_OK) rv = attrTemplateCheck(cls, given, subtype, kind);
    if (rv == CKR_OK) rv = attrCheckRequired(subtype, kind, given, cls);
    if (rv != CKR_OK) return rv;
    attrTemplateMerge(built->tmpl, std::move(given));
    attrAnswerClassAttributes(built->tmpl);
    if (cls == CKO_PUBLIC_KEY && subtype == CKK_RSA && (kind & opkind::kCreate)) pkRsaModulusBits(built->tmpl);
    rv = attrCheckPrivacy(built->tmpl);
    if (rv != CKR_OK) return rv;
    object = std::move(built);
    return CKR_OK;
}

CK_RV objCreateObject_InGlobalLock(std::unique_ptr<P11Object> object, CK_OBJECT_HANDLE* handle, SlotRecord& slot,
                             Session& session)
{
    const bool token = objIsToken(*object);
    const bool priv = objIsPrivate(*object);
    if (priv && !sessIsUserState(session)) {
        KyLog(kLogError, __FILE__, __LINE__, " can't create a private object in a %s session ! in C_CreateObject()\n",
              StateName(session.state));
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (token && !IsRw(session.state)) {
        KyLog(kLogError, __FILE__, __LINE__, " can't create a token object in a %s session ! in C_CreateObject()\n",
              StateName(session.state));
        return CKR_SESSION_READ_ONLY;
    }
    if (token) return StoreTokenObject_InGlobalLock(*object, handle, slot);
    uint32_t id = 0;
    CK_RV rv = NewSessionObjectId_InGlobalLock(slot, &id);
    if (rv != CKR_OK) return rv;
    session.objects.emplace(id, std::shared_ptr<P11Object>(std::move(object)));
    *handle = kSessionObjectBit | id;
    return CKR_OK;
}

void sessDestroyPrivateObjects_InGlobalLock(SlotRecord& slot)
{
    for (auto& entry : slot.sessions) {
        auto& objects = entry.second->objects;
        for (auto it = objects.begin(); it != objects.end();)
            it = objIsPrivate(*it->second) ? objects.erase(it) : std::next(it);
    }
}

// A snapshot: session objects first (sessions and ids in order), then token
// objects in the token's order.
CK_RV objFindInit_InGlobalLock(SlotRecord& slot, Session& session, const CK_ATTRIBUTE* search, CK_ULONG count)
{
    CK_RV rv = CKR_OK;
    for (bool again = true; again;) {
        session.find = FindState();
        const bool user = sessIsUserState(session);
        for (const auto& entry : slot.sessions)
            for (const auto& object : entry.second->objects) {
                if (objIsPrivate(*object.second) && !user) continue;
                if (!attrTemplateMatch(&object.second->tmpl, search, count)) continue;
                FindPush(session, uint32_t(kSessionObjectBit | object.first));
            }
        bool forgot = false;
        rv = FindTokenObjects_InGlobalLock(slot, session, search, count, &forgot);
        // Found out that the card forgot the login: the answer is a public
        // session's (once: the sessions are public now).
        again = forgot;
        if (forgot) sessBackToPublic_InGlobalLock(slot, session);
    }
    if (rv != CKR_OK) {
        KyLog(kLogError, __FILE__, __LINE__, "\tCan't list all the  token Objects! in C_FindObjectsInit() \n");
        session.find = FindState();
        return rv;
    }
    session.find.active = true;
    return CKR_OK;
}

}  // namespace p11
}  // namespace ViZevuDorera

// The object entry points: C_CreateObject, C_CopyObject, C_DestroyObject,
// C_GetObjectSize, C_GetAttributeValue and C_SetAttributeValue. Each holds
// the session lock with the token for the whole call.
#include <string.h>

#include "P11Objects.h"

using namespace ViZevuDorera;
using namespace ViZevuDorera::p11;

namespace {

// What the helpers below need from a call. The pointers are borrowed from the references InSession
// passes to its callback, so a Context must not outlive that callback. The helpers dereference
// both without a test; the null defaults are never meant to reach them.
struct Context {
    SlotRecord* slot = nullptr;
    Session* session = nullptr;
};

// A private object is named only from a session in a user state.
CK_RV GetVisibleObject_InGlobalLock(CK_OBJECT_HANDLE hObject, const Context& ctx, ObjectRef& ref)
{
    // The object has to be fetched before its privacy can be judged, because that is an attribute
    // of the object. For a token object ref owns the parsed copy, so ref must live as long as
    // ref.object is used.
    CK_RV rv = objGetObject_InGlobalLock(hObject, *ctx.slot, ref);
    if (rv != CKR_OK) return rv;
    if (objIsPrivate(*ref.object) && !sessIsUserState(*ctx.session))
        return Refuse("private object, user not logged in", CKR_USER_NOT_LOGGED_IN);
    return CKR_OK;
}

// Nothing is stored until the whole template has passed, so a refused template leaves neither a
// session object nor a token object behind.
CK_RV CreateObject_InGlobalLock(const Context& ctx, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    CK_ULONG cls = 0, subtype = 0;
    // Class and subtype come first because they select the defaults and the rules that
    // objBuildTemplate applies.
    CK_RV rv = attrGetClassFromArray(pTemplate, ulCount, &cls, &subtype);
    if (rv != CKR_OK) return rv;
    std::unique_ptr<P11Object> object;
    rv = objBuildTemplate(pTemplate, ulCount, opkind::kCreate, cls, subtype, object);
    if (rv != CKR_OK) return rv;
    // Takes ownership of the object and only now compares it with the session's state. A faulty
    // template in a read-only session is therefore reported as a template error, not as
    // CKR_SESSION_READ_ONLY.
    rv = objCreateObject_InGlobalLock(std::move(object), phObject, *ctx.slot, *ctx.session);
    // The handle is written only on success; before that *phObject holds whatever the caller left
    // there.
    if (rv == CKR_OK) LogArg("hObject", *phObject);
    return rv;
}

// Builds the copy in memory only; the caller stores it. After a failure copy may hold a
// half-changed object, which the caller must discard.
CK_RV objCopyObject(const P11Object& source, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                    std::unique_ptr<P11Object>& copy)
{
    copy = std::make_unique<P11Object>(source);
    Template given;
    CK_RV rv = attrTemplateFromArray(pTemplate, ulCount, given);
    if (rv != CKR_OK) return rv;
    // Asked before the next call removes the entries that merely repeat the source: a CKA_PRIVATE
    // given with the source's own value would otherwise count as not given, and the rule on hidden
    // copies below could override it.
    const bool privacyGiven = attrTemplateFind(given, CKA_PRIVATE);
    attrTemplateDropEqual(source.tmpl, given);
    CK_ULONG cls = 0, subtype = 0;
    // The class is read from the source's attributes, not from the caller's template, so the rules
    // applied are those of the object being copied.
    if (!attrTemplateGetClass(copy->tmpl, &cls, &subtype)) return CKR_TEMPLATE_INCONSISTENT;
    rv = attrTemplateCheck(cls, given, subtype, opkind::kCopy);
    if (rv != CKR_OK) return rv;
    attrTemplateMerge(copy->tmpl, std::move(given));
    // Checked on the merged template, whereas objBuildTemplate checks the given attributes alone:
    // a copy may name just its changes, since the source supplies the rest.
    rv = attrCheckRequired(subtype, opkind::kCopy, copy->tmpl, cls);
    if (rv != CKR_OK) return rv;
    // A copy made hidden without a word on its privacy is private, as a new
    // key would be; otherwise it keeps the rule of a new object.
    if (!privacyGiven && attrCheckPrivacy(copy->tmpl) != CKR_OK)
        attrTemplateAdd(copy->tmpl, BoolAttribute(CKA_PRIVATE, true));
    return attrCheckPrivacy(copy->tmpl);
}

// Deletes for good, so it asks more than visibility does: a read-write session for any token
// object, and for a private one the read-write user state. A public object can be deleted from
// every read-write state, the security officer's included.
CK_RV DestroyTokenObject_InGlobalLock(const Context& ctx, const ObjectRef& ref)
{
    const uint32_t state = ctx.session->state;
    const bool ro = state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS;
    if (ro) return Refuse(objIsPrivate(*ref.object) ? "RO Session ,can not delete a private object \n"
                                                    : "RO Session ,can not delete a public object \n",
                          CKR_SESSION_READ_ONLY);
    if (objIsPrivate(*ref.object) && state != CKS_RW_USER_FUNCTIONS)
        return Refuse(" User not log in ,can not delete a private object \n", CKR_USER_NOT_LOGGED_IN);
    // Works by the id on the token. ref.object is only a copy parsed for this call and needs no
    // cleaning up.
    CK_RV rv = PKLib_DeleteObject(ref.id, ctx.slot->token);
    if (rv != CKR_OK) KyLog(kLogError, __FILE__, __LINE__, " delete Token Object error ! in  C_DestroyObject()");
    return rv;
}

// Which entry of the array failed last decides the result.
CK_RV objGetAttributeValue(const P11Object& object, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    CK_RV result = CKR_OK;
    // An error does not end the loop, so the entries after it are still answered. With a sensitive
    // attribute, then an absent one, then a good one, the first two lengths become
    // CK_UNAVAILABLE_INFORMATION, the third value is filled in and the result is
    // CKR_ATTRIBUTE_TYPE_INVALID.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE& a = pTemplate[i];
        // Comes before the lookup and the size query, so for an unreadable attribute not even the
        // length of the value is given out.
        if (!attrIsReadable(object, a.type)) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_SENSITIVE;
            continue;
        }
        const AttrNode* node = nullptr;
        if (!attrTemplateFind(object.tmpl, a.type, &node)) {
            // The one type whose absence is no error: it reports length 0 and leaves the result as
            // earlier entries set it.
            if (a.type == kCkaQuietAbsent) {
                a.ulValueLen = 0;
                continue;
            }
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        // A null pValue asks for the length alone. A 256-byte modulus sets ulValueLen to 256 and
        // the caller comes back with a buffer.
        if (!a.pValue) {
            a.ulValueLen = node->value.size();
        } else if (a.ulValueLen >= node->value.size()) {
            // An empty vector may have a null data(), which memcpy must not be given even for zero
            // bytes.
            if (!node->value.empty()) memcpy(a.pValue, node->value.data(), node->value.size());
            a.ulValueLen = node->value.size();
        } else {
            // A 128-byte buffer for a 256-byte value gets nothing copied, and the length becomes
            // CK_UNAVAILABLE_INFORMATION, not 256. The needed size comes only from a query with a
            // null pValue.
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
        }
    }
    return result;
}

CK_RV CheckSetAllowed(const Context& ctx, const ObjectRef& ref)
{
    const uint32_t state = ctx.session->state;
    const bool priv = objIsPrivate(*ref.object);
    if (priv && !sessIsUserState(*ctx.session)) return CKR_USER_NOT_LOGGED_IN;
    // Binds token objects only: a session object can be changed from a read-only session, as
    // nothing is written to the token.
    if (ref.token && (state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS)) return CKR_SESSION_READ_ONLY;
    return CKR_OK;
}

// Works on object in place and may return an error after the merge has changed it, so it must be
// given a scratch copy, never the stored object.
CK_RV objApplySetTemplate(P11Object& object, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    Template given;
    CK_RV rv = attrTemplateFromArray(pTemplate, ulCount, given);
    if (rv != CKR_OK) return rv;
    CK_ULONG cls = 0, subtype = 0;
    if (!attrTemplateGetClass(object.tmpl, &cls, &subtype)) return CKR_TEMPLATE_INCONSISTENT;
    rv = attrTemplateCheck(cls, given, subtype, opkind::kSet);
    if (rv != CKR_OK) return rv;
    attrTemplateMerge(object.tmpl, std::move(given));
    // A key made sensitive or unextractable must already be private.
    return attrCheckPrivacy(object.tmpl);
}

CK_RV objSetAttributeValue_InGlobalLock(const Context& ctx, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount)
{
    ObjectRef ref;
    CK_RV rv = GetVisibleObject_InGlobalLock(hObject, ctx, ref);
    if (rv != CKR_OK) return rv;
    const AttrNode* modifiable = nullptr;
    // An object without CKA_MODIFIABLE counts as modifiable; only one that is present and not true
    // refuses the change.
    if (attrTemplateFind(ref.object->tmpl, CKA_MODIFIABLE, &modifiable) && !IsAttributeTrue(ref.object->tmpl, CKA_MODIFIABLE))
        return Refuse("object not modifiable", CKR_ATTRIBUTE_READ_ONLY);
    rv = CheckSetAllowed(ctx, ref);
    if (rv != CKR_OK) return rv;
    // A session object changes only when every attribute passed its check.
    P11Object changed(*ref.object);
    rv = objApplySetTemplate(changed, pTemplate, ulCount);
    if (rv != CKR_OK) return rv;
    // The new attributes are moved into the object the owning session already holds, so its handle
    // stays valid and every session of the slot sees the change.
    if (!ref.token) {
        *ref.object = std::move(changed);
        return CKR_OK;
    }
    // For a token object ref.object was itself only a parsed copy. The complete changed template,
    // not just the given attributes, is serialised and replaces the stored one.
    Blob blob;
    rv = objSerializeTemplate(changed.tmpl, blob);
    if (rv != CKR_OK) return rv;
    return PKLib_UpdateObject(ref.id, blob, ctx.slot->token);
}

}  // namespace

extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject)
{
    return P11Call("C_CreateObject", {{"hSession", hSession}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        if (hSession == 0 || !pTemplate || ulCount == 0 || !phObject) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        logTemplate(pTemplate, ulCount, __FILE__, __LINE__);
        return InSession(hSession, [&](SlotRecord& slot, Session& session) -> CK_RV {
            const Context ctx{&slot, &session};
            return CreateObject_InGlobalLock(ctx, pTemplate, ulCount, phObject);
        });
    });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    return P11Call("C_CopyObject", {{"hSession", hSession}, {"hObject", hObject}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        // An empty template is refused, so a caller who wants a plain duplicate still has to pass
        // at least one attribute, which may repeat the source's value.
        if (hSession == 0 || !pTemplate || ulCount == 0 || !phNewObject)
            return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        if (hObject == 0) return Refuse("CKR_OBJECT_HANDLE_INVALID", CKR_OBJECT_HANDLE_INVALID);
        logTemplate(pTemplate, ulCount, __FILE__, __LINE__);
        return InSession(hSession, [&](SlotRecord& slot, Session& session) -> CK_RV {
            const Context ctx{&slot, &session};
            ObjectRef ref;
            CK_RV rv = GetVisibleObject_InGlobalLock(hObject, ctx, ref);
            // Only this entry point translates the lookup result 0x15; other failures pass through
            // unchanged.
            if (rv == 0x15) rv = CKR_OBJECT_HANDLE_INVALID;
            if (rv != CKR_OK) return rv;
            std::unique_ptr<P11Object> copy;
            rv = objCopyObject(*ref.object, pTemplate, ulCount, copy);
            if (rv != CKR_OK) return rv;
            // Stored by the same rules as a new object: the copy's own token and private
            // attributes decide where it goes and whether this session may make it. A session copy
            // belongs to the calling session, even when another session holds the source.
            rv = objCreateObject_InGlobalLock(std::move(copy), phNewObject, slot, session);
            if (rv == CKR_OK) LogArg("hNewObject", *phNewObject);
            return rv;
        });
    });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    return P11Call("C_DestroyObject", {{"hSession", hSession}, {"hObject", hObject}}, [&]() -> CK_RV {
        if (hSession == 0) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        if (hObject == 0) return Refuse("CKR_OBJECT_HANDLE_INVALID", CKR_OBJECT_HANDLE_INVALID);
        if (!IsInitialised()) return NotInitialised();
        return InSession(hSession, [&](SlotRecord& slot, Session& session) -> CK_RV {
            const Context ctx{&slot, &session};
            ObjectRef ref;
            CK_RV rv = GetVisibleObject_InGlobalLock(hObject, ctx, ref);
            if (rv != CKR_OK) return rv;
            // The read-only rule lies in this branch alone; session objects can be destroyed from
            // any session that may see them. ref.owner need not be the calling session, since
            // handles are looked up across the whole slot, and ref.object must not be used after
            // the erase.
            if (ref.token) return DestroyTokenObject_InGlobalLock(ctx, ref);
            ref.owner->objects.erase(ref.id);  // from the session that holds it
            return CKR_OK;
        });
    });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    return P11Call("C_GetObjectSize", {{"hSession", hSession}, {"hObject", hObject}}, [&]() -> CK_RV {
        if (hSession == 0 || !pulSize) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        if (hObject == 0) return Refuse("CKR_OBJECT_HANDLE_INVALID", CKR_OBJECT_HANDLE_INVALID);
        if (!IsInitialised()) return NotInitialised();
        return InSession(hSession, [&](SlotRecord& slot, Session& session) -> CK_RV {
            const Context ctx{&slot, &session};
            ObjectRef ref;
            CK_RV rv = GetVisibleObject_InGlobalLock(hObject, ctx, ref);
            if (rv != CKR_OK) return rv;
            CK_ULONG size = 0;
            // A nominal size: 12 bytes for each attribute plus its value. Values of 4, 1 and 128
            // bytes give 16 + 13 + 140 = 169.
            for (const AttrNode& node : ref.object->tmpl.nodes) size += 12 + node.value.size();
            *pulSize = size;
            return CKR_OK;
        });
    });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    return P11Call("C_GetAttributeValue", {{"hSession", hSession}, {"hObject", hObject}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        if (hSession == 0 || !pTemplate || ulCount == 0) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        if (hObject == 0) return Refuse("CKR_OBJECT_HANDLE_INVALID", CKR_OBJECT_HANDLE_INVALID);
        return InSession(hSession, [&](SlotRecord& slot, Session& session) -> CK_RV {
            const Context ctx{&slot, &session};
            ObjectRef ref;
            CK_RV rv = GetVisibleObject_InGlobalLock(hObject, ctx, ref);
            if (rv != CKR_OK) return rv;
            rv = objGetAttributeValue(*ref.object, pTemplate, ulCount);
            // The array is logged only when every entry succeeded. After a failure some lengths
            // may be CK_UNAVAILABLE_INFORMATION, which must not be taken for a byte count. The
            // caller still gets the entries that were filled.
            if (rv != CKR_OK) KyLog(kLogWarn, __FILE__, __LINE__, "Get Attribute value error\n");
            else logTemplate(pTemplate, ulCount, __FILE__, __LINE__);
            return rv;
        });
    });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    return P11Call("C_SetAttributeValue", {{"hSession", hSession}, {"hObject", hObject}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        if (hSession == 0 || !pTemplate || ulCount == 0) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        if (hObject == 0) return Refuse("CKR_OBJECT_HANDLE_INVALID", CKR_OBJECT_HANDLE_INVALID);
        logTemplate(pTemplate, ulCount, __FILE__, __LINE__);
        return InSession(hSession, [&](SlotRecord& slot, Session& session) -> CK_RV {
            const Context ctx{&slot, &session};
            // All or nothing for the object: one refused attribute leaves the stored object as it
            // was, because the changes are tried on a copy first.
            return objSetAttributeValue_InGlobalLock(ctx, hObject, pTemplate, ulCount);
        });
    });
}

}  // extern "C"

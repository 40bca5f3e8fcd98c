// The find entry points: C_FindObjectsInit takes a snapshot of the matching
// handles, C_FindObjects hands them out in pages, C_FindObjectsFinal ends it.
// Each holds the session lock with the token for the whole call.
#include <algorithm>

#include "P11Objects.h"

using namespace ViZevuDorera;
using namespace ViZevuDorera::p11;

extern "C" {

// The arguments are checked before the session is looked up, so a malformed template leaves the
// session's search state alone. A count of 0 is valid even with a null template.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return P11Call("C_FindObjectsInit", {{"hSession", hSession}}, [&]() -> CK_RV {
        if (hSession == 0) return Refuse("\tInvalid parameter hSession! in C_FindObjectsInit() \n", CKR_ARGUMENTS_BAD);
        if (!IsInitialised()) return NotInitialised();
        if (ulCount && !pTemplate) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        // A null pValue is accepted only with length 0, so later code never reads through a null
        // pointer for a non-empty value.
        for (CK_ULONG i = 0; i < ulCount; ++i)
            if (!pTemplate[i].pValue && pTemplate[i].ulValueLen) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        // A CK_ULONG attribute of another size matches nothing: its value is wrong.
        for (CK_ULONG i = 0; i < ulCount; ++i)
            if (attrIsUlongType(pTemplate[i].type) && pTemplate[i].ulValueLen != sizeof(CK_ULONG))
                return Refuse("CK_ULONG length", CKR_ATTRIBUTE_VALUE_INVALID);
        logTemplate(pTemplate, ulCount, __FILE__, __LINE__);
        return InSession(hSession, [&](SlotRecord& slot, Session& session) -> CK_RV {
            // A running search is refused, not restarted; its snapshot and cursor stay usable.
            if (session.find.active)
                return Refuse("\tC_FindObjectsInit has been actived! in in C_FindObjectsInit() \n",
                              CKR_OPERATION_ACTIVE);
            return objFindInit_InGlobalLock(slot, session, pTemplate, ulCount);
        });
    });
}

// Each call continues at the cursor the last one left. With 25 matches and pages of 10, the calls
// return 10, 10, 5 and then 0. Reaching the end still gives CKR_OK and keeps the search active
// until C_FindObjectsFinal.
CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount)
{
    return P11Call("C_FindObjects", {{"hSession", hSession}}, [&]() -> CK_RV {
        if (hSession == 0 || !phObject || !pulObjectCount) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        if (!IsInitialised()) return NotInitialised();
        return InSession(hSession, [&](SlotRecord&, Session& session) -> CK_RV {
            FindState& find = session.find;
            if (!find.active) return CKR_OPERATION_NOT_INITIALIZED;
            // Bounding n by the handles left keeps the cursor at or below the snapshot's size, so
            // this subtraction can't wrap. It also keeps a huge ulMaxObjectCount from inflating
            // the reserve below, which is one log line per handle plus one for the count.
            const size_t n = std::min<size_t>(ulMaxObjectCount, find.handles.size() - find.cursor);
            std::vector<P11Arg> lines;
            lines.reserve(n + 1);
            for (size_t i = 0; i < n; ++i) {
                phObject[i] = find.handles[find.cursor + i];
                lines.push_back({"find obj handle", phObject[i]});
            }
            find.cursor += n;
            *pulObjectCount = n;
            lines.push_back({"ulObjectCount", n});
            LogArgLines(__FILE__, __LINE__, nullptr, lines.data(), lines.size());
            return CKR_OK;
        });
    });
}

// May be called before all handles were fetched; the rest are dropped. Without an active search,
// as on a second call in a row, it returns CKR_OPERATION_NOT_INITIALIZED.
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return P11Call("C_FindObjectsFinal", {{"hSession", hSession}}, [&]() -> CK_RV {
        if (hSession == 0) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        if (!IsInitialised()) return NotInitialised();
        return InSession(hSession, [&](SlotRecord&, Session& session) -> CK_RV {
            if (!session.find.active) return CKR_OPERATION_NOT_INITIALIZED;
            // Replacing the whole state resets the handles, the cursor and the active flag
            // together, which lets C_FindObjectsInit start again.
            session.find = FindState();
            return CKR_OK;
        });
    });
}

}  // extern "C"

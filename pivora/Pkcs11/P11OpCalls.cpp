// The cryptographic entry points: encryption, decryption, signing and
// verification (with and without recovery) and digests. Each checks its
// arguments, takes the session lock and runs one initialisation or step of
// the operation frame. Data, ciphertexts and plaintexts are logged as lengths.
#include <algorithm>

#include "P11Mech.h"

using namespace ViZevuDorera;
using namespace ViZevuDorera::p11;

namespace {

// C_SignInit makes one first attempt and up to 20 more, with 50 ms between them, so 21 attempts
// and 20 pauses: 20 x 50 ms = 1 second of sleep at most, plus the time the attempts take.
constexpr int kSignInitRetries = 20;
constexpr uint32_t kSignInitPauseMs = 50;

// The entry points return this before their step is run, so a call refused here leaves an
// operation under way as it was. Ending an operation is left to RunStep and the calls below it.
CK_RV ArgumentsBad()
{
    return Refuse("Argument error", CKR_ARGUMENTS_BAD);
}

CK_RV NoSession()
{
    return Refuse("Session Handle invalid", CKR_SESSION_HANDLE_INVALID);
}

// A session whether or not its device is still there.
Session* FindSession_InGlobalLock(CK_SESSION_HANDLE hSession)
{
    // The pointer returned is borrowed from the slot's session map, which owns the session, so it
    // may be used only while the global mutex stays held. Null means that the handle is unusable
    // or that no slot holds such a session.
    if (!SessionHandleUsable(hSession)) return nullptr;
    for (SlotRecord& slot : Lib().slots) {
        // The bits of a handle above the low 16 are its slot id: 0x00020005 >> 16 is 2, so only
        // slot 2 is searched. Records with slot id 0 are passed over, otherwise a handle below
        // 0x10000 would match them.
        if (slot.slotId == 0 || slot.slotId != (hSession >> 16)) continue;
        // The map is keyed by the whole 32-bit handle, slot part included, and not by the low half
        // alone.
        auto found = slot.sessions.find(uint32_t(hSession));
        return found == slot.sessions.end() ? nullptr : found->second.get();
    }
    return nullptr;
}

// The session could not be locked: its operation still ends, under the global mutex.
void EndUnlocked(CK_SESSION_HANDLE hSession, OperationKind kind)
{
    // The mutex is held to the end of the function, because the session found below must not go
    // away before its context is reset.
    GlobalLock hold;
    Session* session = FindSession_InGlobalLock(hSession);
    // The session may be closed or its operation already ended by now; both cases are left alone.
    // Only the operation of this kind is reset, so a digest running beside a failed signature goes
    // on.
    if (session && session->operationActive[kind]) mechResetContext(*session, kind);
}

// Whether a step of this kind may reach the card. A digest is computed here
// and sends nothing, so its calls skip the card transaction (a PC/SC round
// trip to the service each way, most of a short update's cost); every other
// operation reads its key from the token and keeps the transaction.
bool UsesCard(OperationKind kind)
{
    return kind != kOpDigest;
}

// Shared by the C_*Init calls. pMechanism is dereferenced without a test, so each caller must
// refuse null first; hKey is 0 for a digest, which has no key. Unlike RunStep, a session that
// cannot be entered ends nothing here, since no new operation has begun.
CK_RV RunInit(CK_SESSION_HANDLE hSession, OperationKind kind, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return InSession(hSession, {UsesCard(kind)}, [&](SlotRecord& slot, Session& session) -> CK_RV {
        // The mechanism is checked before its parameter, so an unsupported mechanism is reported
        // with the code from mechCheckSupported even when its parameter is wrong too. The context
        // is set up only after both checks have passed.
        CK_RV rv = mechCheckSupported(pMechanism->mechanism);
        if (rv != CKR_OK) return Refuse("Mechanism invalid", rv);
        if (!mechParamFits(*pMechanism)) return Refuse("mechanism param length", CKR_MECHANISM_PARAM_INVALID);
        return mechInit_InGlobalLock(slot, session, kind, hKey, pMechanism);
    });
}

// A session that cannot be locked or found still has its operation ended.
CK_RV RunStep(CK_SESSION_HANDLE hSession, OperationKind kind, Step step, StepIo& io)
{
    // Tells a failure to enter the session from a failure of the step itself, which the return
    // code alone cannot do. The lambda sets it before anything else, so it stays false only when
    // the step was never reached.
    bool held = false;
    const CK_RV rv = InSession(hSession, {UsesCard(kind)}, [&](SlotRecord& slot, Session& session) {
        held = true;
        return mechStep_InGlobalLock(slot, session, step, io);
    });
    // This comes after InSession has returned, because EndUnlocked takes the global mutex itself.
    // When the step did run, the operation's state is left as mechStep_InGlobalLock set it.
    if (!held) EndUnlocked(hSession, kind);
    return rv;
}

// Common path of the calls that write a result. outLen must not be null, since it is read below
// for the log, and callers check it; out is passed on as given, and a null there is the PKCS#11
// way to ask for the size.
CK_RV RunOutputStep(CK_SESSION_HANDLE hSession, OperationKind kind, Step step, const CK_BYTE* in, CK_ULONG inLen,
                    CK_BYTE* out, CK_ULONG* outLen, const char* outName)
{
    StepIo io;
    io.in = in;
    io.inLen = inLen;
    io.out = out;
    io.outLen = outLen;
    CK_RV rv = RunStep(hSession, kind, step, io);
    // With these two codes the length has a meaning: the bytes produced, or the size needed when
    // the buffer is too small. After other codes it may still hold what the application put there,
    // so it is not logged.
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) LogArg(outName, *outLen);
    return rv;
}

// The session's encryption runs a CBC_PAD mechanism.
bool EncryptsWithPadding(CK_SESSION_HANDLE hSession)
{
    // The result of InSession is dropped, so a session that cannot be entered counts as not
    // padding. C_Encrypt then answers empty data with CKR_ARGUMENTS_BAD and not with a session
    // error.
    bool padding = false;
    InSession(hSession, [&](SlotRecord&, Session& session) -> CK_RV {
        if (!session.operationActive[kOpEncrypt]) return CKR_OK;
        // For these three mechanisms, empty input still encrypts to one full block of padding: 8
        // bytes for DES and triple DES, 16 for AES. A new padding mechanism has to be added here,
        // or C_Encrypt will refuse empty data for it.
        switch (sessContext(session, kOpEncrypt).mechanism) {
        case CKM_DES_CBC_PAD:
        case CKM_DES3_CBC_PAD:
        case CKM_AES_CBC_PAD:
            padding = true;
            break;
        default:
            break;
        }
        return CKR_OK;
    });
    return padding;
}

// C_DigestKey with its session held: a secret key's value is fed to the
// digest under way; a key that cannot be fed ends it.
CK_RV DigestKey_InGlobalLock(SlotRecord& slot, Session& session, CK_OBJECT_HANDLE hKey)
{
    // Nothing is reset on this path, as there is no digest to end; the failures further down do
    // end one.
    if (!session.operationActive[kOpDigest]) return Refuse("digest not initialised", CKR_OPERATION_NOT_INITIALIZED);
    // For a token object this reference owns the copy that was read, and value below points into
    // its template. It therefore has to live until the step has consumed the bytes.
    ObjectRef key;
    CK_RV rv = objGetKey_InGlobalLock(hKey, slot, key, CKR_KEY_HANDLE_INVALID);
    const AttrNode* value = nullptr;
    CK_ULONG cls = 0, subtype = 0;
    // Each check runs only while rv is still CKR_OK: this keeps key.object from being used after a
    // failed lookup and lets the first error stand. The login check comes before the class check,
    // so a private object of any class gives CKR_USER_NOT_LOGGED_IN to a session without a user.
    if (rv == CKR_OK && objIsPrivate(*key.object) && !sessIsUserState(session))
        rv = Refuse("private key, user not logged in", CKR_USER_NOT_LOGGED_IN);
    // Only a secret key that carries a CKA_VALUE passes; a public key, for example, has a readable
    // class but fails the comparison. The last call also fills in value, so value is set whenever
    // rv is still CKR_OK after this test.
    if (rv == CKR_OK && (!attrTemplateGetClass(key.object->tmpl, &cls, &subtype) || cls != CKO_SECRET_KEY ||
                         !attrTemplateFind(key.object->tmpl, CKA_VALUE, &value)))
        rv = Refuse("key indigestible", CKR_KEY_INDIGESTIBLE);
    // A bad handle, a missing login and an indigestible key all end here, and the application must
    // call C_DigestInit again before it can go on.
    if (rv != CKR_OK) {
        mechResetContext(session, kOpDigest);
        return rv;
    }
    // The digest stays active and unchanged, so further updates or C_DigestFinal can follow.
    if (value->value.empty()) return CKR_OK;  // nothing to feed
    StepIo io;
    io.in = value->value.data();
    io.inLen = value->value.size();
    // The step is called directly and not through RunStep, because the caller already holds the
    // session.
    return mechStep_InGlobalLock(slot, session, Step::kDigestUpdate, io);
}

}  // namespace

extern "C" {

// ---- Encryption ----

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return P11Call("C_EncryptInit", {{"hSession", hSession}, {"hKey", hKey}}, [&]() -> CK_RV {
        logMechanism(pMechanism);
        if (!IsInitialised()) return NotInitialised();
        if (hSession == 0) return NoSession();
        if (!pMechanism) return Refuse("Mechanism invalid", CKR_MECHANISM_INVALID);
        if (hKey == 0) return Refuse("Key handle invalid", CKR_KEY_HANDLE_INVALID);
        return RunInit(hSession, kOpEncrypt, pMechanism, hKey);
    });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen)
{
    return P11Call("C_Encrypt", {{"hSession", hSession}, {"data len", ulDataLen}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        if (hSession == 0) return NoSession();
        // A null pData is accepted only together with a length of 0; whether empty data is allowed
        // at all depends on the mechanism and is settled next.
        if (!pulEncryptedDataLen || (!pData && ulDataLen != 0)) return ArgumentsBad();
        // Empty data has a result only where padding makes one: a block of padding.
        if (ulDataLen == 0 && !EncryptsWithPadding(hSession)) return ArgumentsBad();
        // Gives the step a non-null input pointer when the application passed null for empty data.
        // The byte is not part of the input, as the length passed with it is 0.
        static const CK_BYTE kNothing = 0;
        return RunOutputStep(hSession, kOpEncrypt, Step::kEncrypt, pData ? pData : &kNothing, ulDataLen, pEncryptedData,
                             pulEncryptedDataLen, "encrypted data Len:");
    });
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG_PTR pulEncryptedPartLen)
{
    return P11Call("C_EncryptUpdate", {{"hSession", hSession}, {"part len", ulPartLen}}, [&]() -> CK_RV {
        // The arguments are checked before the library's state here, so a bad argument is reported
        // even when the library is not initialised. C_Encrypt does it the other way round; keep
        // the order of each call if its error codes are to stay the same.
        if (hSession == 0) return NoSession();
        if (!pPart || !pulEncryptedPartLen || ulPartLen == 0) return ArgumentsBad();
        if (!IsInitialised()) return NotInitialised();
        return RunOutputStep(hSession, kOpEncrypt, Step::kEncryptUpdate, pPart, ulPartLen, pEncryptedPart,
                             pulEncryptedPartLen, "encrypted part Len:");
    });
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen)
{
    return P11Call("C_EncryptFinal", {{"hSession", hSession}}, [&]() -> CK_RV {
        if (hSession == 0) return NoSession();
        if (!pulLastEncryptedPartLen) return ArgumentsBad();
        if (!IsInitialised()) return NotInitialised();
        // A final step has no input of its own: it works on what the earlier updates left in the
        // session's context, hence the null pointer and length 0.
        return RunOutputStep(hSession, kOpEncrypt, Step::kEncryptFinal, nullptr, 0, pLastEncryptedPart,
                             pulLastEncryptedPartLen, "last encrypted part Len:");
    });
}

// ---- Decryption ----

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return P11Call("C_DecryptInit", {{"hSession", hSession}, {"hKey", hKey}}, [&]() -> CK_RV {
        logMechanism(pMechanism);
        if (!IsInitialised()) return NotInitialised();
        // A null mechanism, a zero session and a zero key all give CKR_ARGUMENTS_BAD here, where
        // C_EncryptInit has a separate code for each.
        if (!pMechanism || hSession == 0 || hKey == 0) return ArgumentsBad();
        CK_RV rv = RunInit(hSession, kOpDecrypt, pMechanism, hKey);
        // One code from the initialisation, 0x15, reaches the application as
        // CKR_KEY_HANDLE_INVALID; the others pass through unchanged.
        return rv == 0x15 ? CKR_KEY_HANDLE_INVALID : rv;
    });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                CK_ULONG_PTR pulDataLen)
{
    return P11Call("C_Decrypt", {{"hSession", hSession}, {"encrypted data len", ulEncryptedDataLen}}, [&]() -> CK_RV {
        // A length of 0 is not refused here, unlike in C_DecryptUpdate; it goes on to the step,
        // which decides.
        if (!pEncryptedData || !pulDataLen || hSession == 0) return ArgumentsBad();
        if (!IsInitialised()) return NotInitialised();
        // A null pData is a size query; the family answers it without the card.
        return RunOutputStep(hSession, kOpDecrypt, Step::kDecrypt, pEncryptedData, ulEncryptedDataLen, pData,
                             pulDataLen, "data len:");
    });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    // The list is a named variable, so the array behind it lives until the function returns and
    // outlasts the P11Call that reads it. Assigning a new braced list to it later would leave it
    // pointing at an array that is already gone.
    const std::initializer_list<P11Arg> args = {{"hSession", hSession}, {"encrypted part len", ulEncryptedPartLen}};
    return P11Call("C_DecryptUpdate", args, [&]() -> CK_RV {
        if (!pEncryptedPart || !pulPartLen || hSession == 0 || ulEncryptedPartLen == 0) return ArgumentsBad();
        if (!IsInitialised()) return NotInitialised();
        CK_RV rv = RunOutputStep(hSession, kOpDecrypt, Step::kDecryptUpdate, pEncryptedPart, ulEncryptedPartLen, pPart,
                                 pulPartLen, "part len:");
        // CKR_BUFFER_TOO_SMALL is logged as an error as well, so this record can mean no more than
        // a short output buffer.
        if (rv != CKR_OK) KyLog(kLogError, __FILE__, __LINE__, "MechDecryptUpdate error");
        return rv;
    });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    return P11Call("C_DecryptFinal", {{"hSession", hSession}}, [&]() -> CK_RV {
        if (!pulLastPartLen) return ArgumentsBad();
        if (hSession == 0) return NoSession();
        if (!IsInitialised()) return NotInitialised();
        return RunOutputStep(hSession, kOpDecrypt, Step::kDecryptFinal, nullptr, 0, pLastPart, pulLastPartLen,
                             "last part len:");
    });
}

// ---- Signing ----

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return P11Call("C_SignInit", {{"hSession", hSession}, {"hKey", hKey}}, [&]() -> CK_RV {
        logMechanism(pMechanism);
        if (!IsInitialised()) return NotInitialised();
        if (hSession == 0) return NoSession();
        if (!pMechanism) return Refuse("Mechanism invalid", CKR_MECHANISM_INVALID);
        if (hKey == 0) return Refuse("Key handle invalid", CKR_KEY_HANDLE_INVALID);
        // Another call of this session may be about to end its signature:
        // wait for it with the locks released.
        for (int attempt = 0;; ++attempt) {
            // Each attempt enters the session afresh and leaves it again before the pause, so the
            // call that is finishing the other signature can get in. A session closed in the
            // meantime is noticed by the next attempt.
            CK_RV rv = RunInit(hSession, kOpSign, pMechanism, hKey);
            // Only CKR_OPERATION_ACTIVE is worth waiting for; success and other errors return at
            // once. An application that calls C_SignInit twice with no C_Sign between them thus
            // waits about a second before it gets this code. The other initialisations have no
            // such loop.
            if (rv != CKR_OPERATION_ACTIVE || attempt == kSignInitRetries) return rv;
            KyOsSleep(kSignInitPauseMs);  // puts the call's held records into the ring first
        }
    });
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen)
{
    return P11Call("C_Sign", {{"hSession", hSession}, {"Data to sign len", ulDataLen}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        // pSignature is not checked, because a null there is a size query and has to reach the
        // step.
        if (!pData || !pulSignatureLen || ulDataLen == 0) return ArgumentsBad();
        if (hSession == 0) return NoSession();
        return RunOutputStep(hSession, kOpSign, Step::kSign, pData, ulDataLen, pSignature, pulSignatureLen,
                             "signature len:");
    });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return P11Call("C_SignUpdate", {{"hSession", hSession}, {"part len", ulPartLen}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        if (hSession == 0) return NoSession();
        if (!pPart) return ArgumentsBad();
        // Answered without looking up the session, so CKR_OK for an empty part does not show that
        // a signature is under way. C_EncryptUpdate, C_DecryptUpdate, C_VerifyUpdate and
        // C_DigestUpdate refuse an empty part.
        if (ulPartLen == 0) return CKR_OK;
        StepIo io;
        io.in = pPart;
        io.inLen = ulPartLen;
        return RunStep(hSession, kOpSign, Step::kSignUpdate, io);
    });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return P11Call("C_SignFinal", {{"hSession", hSession}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        if (hSession == 0) return NoSession();
        if (!pulSignatureLen) return ArgumentsBad();
        return RunOutputStep(hSession, kOpSign, Step::kSignFinal, nullptr, 0, pSignature, pulSignatureLen,
                             "signature len:");
    });
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return P11Call("C_SignRecoverInit", {{"hSession", hSession}, {"hKey", hKey}}, [&]() -> CK_RV {
        logMechanism(pMechanism);
        if (!IsInitialised()) return NotInitialised();
        if (hSession == 0) return NoSession();
        if (!pMechanism) return Refuse(" input Param error !\n", CKR_MECHANISM_INVALID);
        if (hKey == 0) return Refuse("Key handle invalid", CKR_KEY_HANDLE_INVALID);
        // RunInit makes the same check, but it would pass on the code of mechCheckSupported.
        // Testing here first fixes the answer to CKR_MECHANISM_INVALID, and gives it before the
        // session is looked up.
        if (mechCheckSupported(pMechanism->mechanism) != CKR_OK)
            return Refuse(" Mechanism error  !\n", CKR_MECHANISM_INVALID);
        return RunInit(hSession, kOpSignRecover, pMechanism, hKey);
    });
}

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen)
{
    return P11Call("C_SignRecover", {{"hSession", hSession}, {"Data to sign len", ulDataLen}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        if (hSession == 0) return NoSession();
        if (!pulSignatureLen || !pData || ulDataLen == 0) return Refuse(" input Param error !", CKR_ARGUMENTS_BAD);
        return RunOutputStep(hSession, kOpSignRecover, Step::kSignRecover, pData, ulDataLen, pSignature,
                             pulSignatureLen, "signature len:");
    });
}

// ---- Verification ----

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return P11Call("C_VerifyInit", {{"hSession", hSession}, {"hKey", hKey}}, [&]() -> CK_RV {
        logMechanism(pMechanism);
        if (!IsInitialised()) return NotInitialised();
        if (hSession == 0) return NoSession();
        if (!pMechanism) return Refuse(" input Param error !", CKR_MECHANISM_INVALID);
        if (hKey == 0) return Refuse("Key handle invalid", CKR_KEY_HANDLE_INVALID);
        return RunInit(hSession, kOpVerify, pMechanism, hKey);
    });
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen)
{
    const std::initializer_list<P11Arg> args = {
        {"hSession", hSession}, {"data len", ulDataLen}, {"signature len", ulSignatureLen}};
    return P11Call("C_Verify", args, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        // A zero session handle has no test of its own here and is left to InSession, as in the
        // digest calls.
        if (!pData || !pSignature || ulDataLen == 0 || ulSignatureLen == 0) return ArgumentsBad();
        StepIo io;
        io.in = pData;
        io.inLen = ulDataLen;
        // The signature is an input and travels in its own pair of fields beside the data. The
        // step writes nothing back to the application, so this goes through RunStep and not
        // RunOutputStep, and the answer is the return code alone.
        io.signature = pSignature;
        io.signatureLen = ulSignatureLen;
        return RunStep(hSession, kOpVerify, Step::kVerify, io);
    });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return P11Call("C_VerifyUpdate", {{"hSession", hSession}, {"part len", ulPartLen}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        if (hSession == 0) return NoSession();
        if (!pPart || ulPartLen == 0) return ArgumentsBad();
        StepIo io;
        io.in = pPart;
        io.inLen = ulPartLen;
        return RunStep(hSession, kOpVerify, Step::kVerifyUpdate, io);
    });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    return P11Call("C_VerifyFinal", {{"hSession", hSession}, {"signature len", ulSignatureLen}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        if (hSession == 0) return NoSession();
        if (!pSignature) return ArgumentsBad();
        StepIo io;
        // The data has already gone in through C_VerifyUpdate, so only the signature is set and
        // the input fields keep their defaults.
        io.signature = pSignature;
        io.signatureLen = ulSignatureLen;
        return RunStep(hSession, kOpVerify, Step::kVerifyFinal, io);
    });
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return P11Call("C_VerifyRecoverInit", {{"hSession", hSession}, {"hKey", hKey}}, [&]() -> CK_RV {
        logMechanism(pMechanism);
        if (!IsInitialised()) return NotInitialised();
        if (hSession == 0) return NoSession();
        if (!pMechanism) return Refuse(" input Param error !", CKR_MECHANISM_INVALID);
        if (hKey == 0) return Refuse("Key handle invalid", CKR_KEY_HANDLE_INVALID);
        return RunInit(hSession, kOpVerifyRecover, pMechanism, hKey);
    });
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                      CK_ULONG_PTR pulDataLen)
{
    return P11Call("C_VerifyRecover", {{"hSession", hSession}, {"signature len", ulSignatureLen}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        if (hSession == 0) return NoSession();
        if (!pSignature || !pulDataLen || ulSignatureLen == 0) return ArgumentsBad();
        StepIo io;
        // The signature is the only input, and it is given both as the step's data and as its
        // signature. RunOutputStep cannot fill the signature fields, so the request is built here
        // and the length is logged by the same rule afterwards.
        io.in = pSignature;
        io.inLen = ulSignatureLen;
        io.signature = pSignature;
        io.signatureLen = ulSignatureLen;
        io.out = pData;
        io.outLen = pulDataLen;
        CK_RV rv = RunStep(hSession, kOpVerifyRecover, Step::kVerifyRecover, io);
        if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) LogArg("data len:", *pulDataLen);
        return rv;
    });
}

// ---- Digests ----

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    return P11Call("C_DigestInit", {{"hSession", hSession}}, [&]() -> CK_RV {
        logMechanism(pMechanism);
        if (!IsInitialised()) return NotInitialised();
        if (!pMechanism) return Refuse("Mechanism invalid", CKR_MECHANISM_INVALID);
        // A null parameter with a length other than 0 contradicts itself and is refused as a bad
        // argument before RunInit. A null parameter with length 0 goes on, and mechParamFits then
        // judges whether the mechanism can do without one.
        if (!pMechanism->pParameter && pMechanism->ulParameterLen) return ArgumentsBad();
        CK_RV rv = RunInit(hSession, kOpDigest, pMechanism, 0);
        if (rv != CKR_OK) KyLog(kLogError, __FILE__, __LINE__, " Digeset Init fail error\n");
        return rv;
    });
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen)
{
    return P11Call("C_Digest", {{"hSession", hSession}, {"data len", ulDataLen}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        // Empty data is valid, since a hash of no bytes is well defined: SHA-1 still gives 20
        // bytes. Unlike in C_Encrypt, a null pData is then handed to the step as it is, with
        // length 0.
        if (!pulDigestLen || (!pData && ulDataLen)) return ArgumentsBad();
        return RunOutputStep(hSession, kOpDigest, Step::kDigest, pData, ulDataLen, pDigest, pulDigestLen,
                             "digest len:");
    });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return P11Call("C_DigestUpdate", {{"hSession", hSession}, {"part len", ulPartLen}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        if (!pPart || ulPartLen == 0) return ArgumentsBad();
        StepIo io;
        io.in = pPart;
        io.inLen = ulPartLen;
        return RunStep(hSession, kOpDigest, Step::kDigestUpdate, io);
    });
}

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    return P11Call("C_DigestKey", {{"hSession", hSession}, {"hKey", hKey}}, [&]() -> CK_RV {
        // Tested before the library's state, so a zero key handle gives CKR_KEY_HANDLE_INVALID
        // even when the library is not initialised.
        if (hKey == 0) return Refuse("Key handle invalid", CKR_KEY_HANDLE_INVALID);
        if (!IsInitialised()) return NotInitialised();
        // The key may be a token object that has to be read from the token, so this does not pass
        // UsesCard(kOpDigest), which is false and would skip the card transaction. That shortcut
        // is only for digest calls whose bytes come from the application.
        return InSession(hSession, [&](SlotRecord& slot, Session& session) {
            return DigestKey_InGlobalLock(slot, session, hKey);
        });
    });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return P11Call("C_DigestFinal", {{"hSession", hSession}}, [&]() -> CK_RV {
        if (!pulDigestLen) return ArgumentsBad();
        if (!IsInitialised()) return NotInitialised();
        // Takes no input: the result covers what C_DigestUpdate and C_DigestKey have fed in since
        // C_DigestInit.
        return RunOutputStep(hSession, kOpDigest, Step::kDigestFinal, nullptr, 0, pDigest, pulDigestLen,
                             "digest len:");
    });
}

}  // extern "C"

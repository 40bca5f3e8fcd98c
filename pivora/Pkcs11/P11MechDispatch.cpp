// The operation frame: a session's contexts, the state rules, initialisation
// (key checks, the family's init) and each step's dispatch through the
// family's keyAlgFuncPtr, and when a step ends its operation.
#include "P11Mech.h"

#include <openssl/crypto.h>

namespace ViZevuDorera {
namespace p11 {

namespace {

enum class Call { kInit, kSingle, kUpdate, kFinal };

struct StepRow {
    Step step;
    OperationKind kind;
    Call call;
    MechFn keyAlgFuncPtr::*slot;  // null: a digest step (hash family)
    bool output;                  // has an output buffer that may be a size query
    const char* name;
    const char* failure;          // logged when the family's slot fails
};

// A step of a family's table; its failure is logged with the slot's name.
#define KEY_STEP(step, kind, call, slot, output, name) \
    { step, kind, call, &keyAlgFuncPtr::slot, output, name, "keyAlgFuncPtr." #slot " failed, rv " }
#define DIGEST_STEP(step, call, output, name, failure) \
    { step, kOpDigest, call, nullptr, output, name, failure " failed, rv " }

const StepRow kSteps[] = {
    KEY_STEP(Step::kEncrypt, kOpEncrypt, Call::kSingle, m_pfnMechEnc, true, "mechEncrypt"),
    KEY_STEP(Step::kEncryptUpdate, kOpEncrypt, Call::kUpdate, m_pfnMechEncUpdate, true, "mechEncryptUpdate"),
    KEY_STEP(Step::kEncryptFinal, kOpEncrypt, Call::kFinal, m_pfnMechEncFinal, true, "mechEncryptFinal"),
    KEY_STEP(Step::kDecrypt, kOpDecrypt, Call::kSingle, m_pfnMechDec, true, "mechDecrypt"),
    KEY_STEP(Step::kDecryptUpdate, kOpDecrypt, Call::kUpdate, m_pfnMechDecUpdate, true, "mechDecryptUpdate"),
    KEY_STEP(Step::kDecryptFinal, kOpDecrypt, Call::kFinal, m_pfnMechDecFinal, true, "mechDecryptFinal"),
    KEY_STEP(Step::kSign, kOpSign, Call::kSingle, m_pfnMechSign, true, "mechSign"),
    KEY_STEP(Step::kSignUpdate, kOpSign, Call::kUpdate, m_pfnMechSignUpdate, false, "mechSignUpdateStep"),
    KEY_STEP(Step::kSignFinal, kOpSign, Call::kFinal, m_pfnMechSignFinal, true, "mechSignFinal"),
    KEY_STEP(Step::kVerify, kOpVerify, Call::kSingle, m_pfnMechVerify, false, "mechVerify"),
    KEY_STEP(Step::kVerifyUpdate, kOpVerify, Call::kUpdate, m_pfnMechVerifyUpdate, false, "mechVerifyUpdate"),
    KEY_STEP(Step::kVerifyFinal, kOpVerify, Call::kFinal, m_pfnMechVerifyFinal, false, "mechVerifyFinal"),
    KEY_STEP(Step::kSignRecover, kOpSignRecover, Call::kSingle, m_pfnMechSignRecover, true, "mechSignRecover"),
    KEY_STEP(Step::kVerifyRecover, kOpVerifyRecover, Call::kSingle, m_pfnMechVerifyRecover, true, "mechVerifyRecover"),
    DIGEST_STEP(Step::kDigest, Call::kSingle, true, "mechDigest", "hashFamilyDigest"),
    DIGEST_STEP(Step::kDigestUpdate, Call::kUpdate, false, "mechDigestUpdate", "hashFamilyUpdate"),
    DIGEST_STEP(Step::kDigestFinal, Call::kFinal, true, "mechDigestFinal", "hashFamilyFinal"),
};
#undef KEY_STEP
#undef DIGEST_STEP

const StepRow& RowOf(Step step)
{
    for (const StepRow& row : kSteps)
        if (row.step == step) return row;
    return kSteps[0];  // every Step has a row
}

// The operations that share one context.
bool SharesContext(OperationKind a, OperationKind b)
{
    auto group = [](OperationKind k) {
        if (k == kOpEncrypt || k == kOpDecrypt) return 0;
        if (k == kOpDigest) return 2;
        return 1;
    };
    return group(a) == group(b);
}

CK_RV mechCheckState(bool active, bool multiPart, Call call)
{
    switch (call) {
    case Call::kInit: return active ? CKR_OPERATION_ACTIVE : CKR_OK;
    case Call::kSingle:
        if (!active) return CKR_OPERATION_NOT_INITIALIZED;
        return multiPart ? CKR_OPERATION_ACTIVE : CKR_OK;
    default: return active ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
    }
}

CK_ATTRIBUTE_TYPE UsageOf(OperationKind kind)
{
    switch (kind) {
    case kOpEncrypt: return CKA_ENCRYPT;
    case kOpDecrypt: return CKA_DECRYPT;
    case kOpSign: return CKA_SIGN;
    case kOpSignRecover: return CKA_SIGN_RECOVER;
    case kOpVerify: return CKA_VERIFY;
    case kOpVerifyRecover: return CKA_VERIFY_RECOVER;
    default: return kUsageOfOperation;
    }
}

CK_RV mechCheckKeyUsage(const P11Object& key, CK_ATTRIBUTE_TYPE usage)
{
    if (!IsAttributeTrue(key.tmpl, usage)) return Refuse("key function not permitted", CKR_KEY_FUNCTION_NOT_PERMITTED);
    return CKR_OK;
}

// A private key (or any private object) serves only a session in a user
// state of this process: a PIN verified on the card by someone else does not count.
CK_RV CheckKeyLogin(const P11Object& key, const Session& session)
{
    CK_ULONG cls = 0, subtype = 0;
    const bool privateKey = attrTemplateGetClass(key.tmpl, &cls, &subtype) && cls == CKO_PRIVATE_KEY;
    if ((privateKey || objIsPrivate(key)) && !sessIsUserState(session))
        return Refuse("private key, user not logged in", CKR_USER_NOT_LOGGED_IN);
    return CKR_OK;
}

CK_RV ReadKey_InGlobalLock(SlotRecord& slot, const Session& session, CK_OBJECT_HANDLE handle, ObjectRef& ref)
{
    // A handle that names no object names no key: the operations' own code.
    CK_RV rv = objGetKey_InGlobalLock(handle, slot, ref, CKR_KEY_HANDLE_INVALID);
    if (rv != CKR_OK) return rv;
    return CheckKeyLogin(*ref.object, session);
}

void mechSetupContext(const CK_MECHANISM& mechanism, OpContext& ctx, CK_OBJECT_HANDLE hKey, Session& session,
                      OperationKind kind)
{
    ctx.key = hKey;
    ctx.mechanism = mechanism.mechanism;
    ctx.param.clear();
    if (mechanism.pParameter && mechanism.ulParameterLen) {
        const uint8_t* p = static_cast<const uint8_t*>(mechanism.pParameter);
        ctx.param.assign(p, p + mechanism.ulParameterLen);
    }
    ctx.active = true;
    ctx.multiPart = false;
    session.operationActive[kind] = true;
}

bool IsEcdsa(CK_MECHANISM_TYPE m)
{
    return mechSchemeOf(m) == MechScheme::kEcdsa;
}

// The family's init for the mechanisms it checks itself; the frame's own
// checks for ECDSA; nothing else signs.
CK_RV mechInitSignVerify(MechArgs& args)
{
    const CK_MECHANISM& m = *args.mechanism;
    const MechRow* row = mechFindRow(m.mechanism);
    const keyAlgFuncPtr* table = algGetKeyAlgTable(m.mechanism);
    if (IsEcdsa(m.mechanism)) {
        if (m.pParameter || m.ulParameterLen) return Refuse("mechanism param invalid", CKR_MECHANISM_PARAM_INVALID);
        CK_ULONG cls = 0, subtype = 0;
        if (!attrTemplateGetClass(args.key->tmpl, &cls, &subtype) || (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY) ||
            (subtype != CKK_EC && subtype != kCkkSm2))
            return Refuse("key type inconsistent", CKR_KEY_TYPE_INCONSISTENT);
        return CKR_OK;
    }
    const MechFamily family = row ? row->family : MechFamily::kNone;
    const bool familyChecks =
        family == MechFamily::kRsa || family == MechFamily::kHmac || family == MechFamily::kSsl3Mac;
    if (!familyChecks || !table || !table->m_pfnMechInit) return Refuse("mechanism invalid", CKR_MECHANISM_INVALID);
    CK_RV rv = table->m_pfnMechInit(args);
    if (rv != CKR_OK || family != MechFamily::kSsl3Mac || args.ctx->hash) return rv;
    // An SSL3 MAC runs over a digest of its mechanism's hash.
    CK_MECHANISM_TYPE hashMech = 0;
    rv = mechGetHashMech(m.mechanism, &hashMech);
    return rv == CKR_OK ? hashInitForMech(*args.ctx, hashMech) : rv;
}

CK_RV mechInitCipher(MechArgs& args)
{
    const keyAlgFuncPtr* table = algGetKeyAlgTable(args.mechanism->mechanism);
    if (!table || !table->m_pfnMechInit) return Refuse("mechanism invalid", CKR_MECHANISM_INVALID);
    return table->m_pfnMechInit(args);
}

CK_RV mechInitDigest(OpContext& ctx, const CK_MECHANISM& m)
{
    const HashFamilyTable* hash = algGetHashTable(m.mechanism);
    if (!hash) return Refuse("mechanism invalid", CKR_MECHANISM_INVALID);
    return hash->init(ctx, m.mechanism);
}

CK_RV RunDigestStep(const StepRow& row, OpContext& ctx, StepIo& io)
{
    const HashFamilyTable* hash = algGetHashTable(ctx.mechanism);
    if (!hash) return CKR_MECHANISM_INVALID;
    switch (row.call) {
    case Call::kSingle: return hash->digest(ctx, io.in, io.inLen, io.out, io.outLen);
    case Call::kUpdate: return hash->update(ctx, io.in, io.inLen);
    default: return hash->final(ctx, io.out, io.outLen);
    }
}

CK_RV RunKeyStep(SlotRecord& slot, Session& session, const StepRow& row, OpContext& ctx, StepIo& io)
{
    if (row.call == Call::kUpdate && mechIsOneShot(ctx.mechanism))
        return Refuse("one-shot mechanism, no update", CKR_FUNCTION_NOT_SUPPORTED);
    ObjectRef key;
    CK_RV rv = ReadKey_InGlobalLock(slot, session, ctx.key, key);
    if (rv != CKR_OK) return rv;
    const keyAlgFuncPtr* table = algGetKeyAlgTable(ctx.mechanism);
    MechFn fn = table ? table->*row.slot : nullptr;
    if (!fn) return Refuse("mechanism invalid", CKR_MECHANISM_INVALID);
    CK_MECHANISM mechanism = {ctx.mechanism, ctx.param.empty() ? nullptr : ctx.param.data(), ctx.param.size()};
    MechArgs args;
    args.slot = &slot;
    args.session = &session;
    args.ctx = &ctx;
    args.mechanism = &mechanism;
    args.keyHandle = ctx.key;
    args.key = key.object;
    args.in = io.in;
    args.inLen = io.inLen;
    args.signature = io.signature;
    args.signatureLen = io.signatureLen;
    args.out = io.out;
    args.outLen = io.outLen;
    args.operation = mechOperationFlag(row.kind);
    rv = fn(args);
    return rv;
}

// Whether a step that passed the state rules leaves its operation active.
bool KeepsOperation(const StepRow& row, CK_RV rv, const StepIo& io)
{
    const CK_RV mapped = mapErrorToCkr(uint32_t(rv));
    if (mapped == CKR_BUFFER_TOO_SMALL) return true;
    if (mapped != CKR_OK) return false;
    if (row.call == Call::kUpdate) return true;
    if (!row.output || io.out) return false;
    // A size query: kept, except a final that has nothing more to give.
    const bool finalCipher = row.call == Call::kFinal && (row.kind == kOpEncrypt || row.kind == kOpDecrypt);
    return !(finalCipher && io.outLen && *io.outLen == 0);
}

}  // namespace

OpContext::~OpContext() { Reset(); }

void OpContext::Reset()
{
    if (hash) KyHashFree(hash);
    hash = nullptr;
    param.clear();
    pending.clear();
    family.reset();
    key = 0;
    mechanism = 0;
    active = false;
    multiPart = false;
    digestLen = 0;
}

OpContext& sessContext(Session& session, OperationKind kind)
{
    if (!session.contexts) session.contexts = std::make_shared<SessionContexts>();
    SessionContexts& all = *session.contexts;
    if (kind == kOpEncrypt || kind == kOpDecrypt) return all.cipher;
    if (kind == kOpDigest) return all.digest;
    return all.sign;
}

uint32_t mechOperationFlag(OperationKind kind)
{
    switch (kind) {
    case kOpEncrypt: return CKF_ENCRYPT;
    case kOpDecrypt: return CKF_DECRYPT;
    case kOpSign: return CKF_SIGN;
    case kOpVerify: return CKF_VERIFY;
    case kOpSignRecover: return CKF_SIGN_RECOVER;
    case kOpVerifyRecover: return CKF_VERIFY_RECOVER;
    default: return CKF_DIGEST;
    }
}

void mechResetContext(Session& session, OperationKind kind)
{
    sessContext(session, kind).Reset();
    for (int k = 0; k < kOpKinds; ++k)
        if (SharesContext(kind, OperationKind(k))) session.operationActive[k] = false;
}

CK_RV mechInit_InGlobalLock(SlotRecord& slot, Session& session, OperationKind kind, CK_OBJECT_HANDLE hKey,
                      const CK_MECHANISM* mechanism, CK_ATTRIBUTE_TYPE usage)
{
    if (!mechanism) return CKR_MECHANISM_INVALID;
    OpContext& ctx = sessContext(session, kind);
    CK_RV rv = mechCheckState(ctx.active, ctx.multiPart, Call::kInit);
    if (rv != CKR_OK) return Refuse("operation active", rv);
    if (kind == kOpDigest) {
        rv = mechInitDigest(ctx, *mechanism);
    } else {
        ObjectRef key;  // a token object's copy is freed at the end of the call
        rv = ReadKey_InGlobalLock(slot, session, hKey, key);
        if (rv == CKR_OK)
            rv = mechCheckKeyUsage(*key.object, usage == kUsageOfOperation ? UsageOf(kind) : usage);
        if (rv == CKR_OK) {
            MechArgs args;
            args.slot = &slot;
            args.session = &session;
            args.ctx = &ctx;
            args.mechanism = mechanism;
            args.keyHandle = hKey;
            args.key = key.object;
            args.operation = mechOperationFlag(kind);
            rv = (kind == kOpEncrypt || kind == kOpDecrypt) ? mechInitCipher(args) : mechInitSignVerify(args);
        }
    }
    if (rv != CKR_OK) {
        mechResetContext(session, kind);  // it was idle: drop what a family's init left
        return rv;
    }
    mechSetupContext(*mechanism, ctx, kind == kOpDigest ? 0 : hKey, session, kind);
    return CKR_OK;
}

CK_RV mechStep_InGlobalLock(SlotRecord& slot, Session& session, Step step, StepIo& io)
{
    const StepRow& row = RowOf(step);
    OpContext& ctx = sessContext(session, row.kind);
    const bool active = ctx.active && session.operationActive[row.kind];
    CK_RV rv = mechCheckState(active, ctx.multiPart, row.call);
    if (rv != CKR_OK) return Refuse(row.name, rv);  // another operation's state stays as it is
    // A key step is traced by name; a digest step, computed here and framed by
    // its entry point's own lines, adds no record of its own but a failure.
    if (row.slot) KyLog(kLogTrace, __FILE__, __LINE__, "%s start", row.name);
    rv = row.slot ? RunKeyStep(slot, session, row, ctx, io) : RunDigestStep(row, ctx, io);
    if (rv != CKR_OK) KyLog(kLogError, __FILE__, __LINE__, "...........%s: 0x%08lX", row.failure, (unsigned long)rv);
    if (row.slot) KyLog(kLogTrace, __FILE__, __LINE__, "%s end", row.name);
    // An update either runs or is not offered for the mechanism.
    if (row.call == Call::kUpdate && mapErrorToCkr(uint32_t(rv)) == CKR_MECHANISM_INVALID)
        rv = CKR_FUNCTION_NOT_SUPPORTED;
    if (rv == CKR_OK && row.call == Call::kUpdate && (!row.output || io.out)) ctx.multiPart = true;
    if (!KeepsOperation(row, rv, io)) mechResetContext(session, row.kind);
    return rv;
}

}  // namespace p11
}  // namespace ViZevuDorera

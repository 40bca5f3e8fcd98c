// The operation frame shared by the mechanism families: the contexts a
// session holds, the per-family handler table (keyAlgFuncPtr) and the
// arguments every handler receives.
#pragma once
#include <stdint.h>

#include <memory>
#include <vector>

#include "KyHash.h"
#include "P11Frame.h"
#include "P11Objects.h"

namespace ViZevuDorera {
namespace p11 {

// State a family keeps between the steps of one operation (a hash under
// way, a cipher's pending block, held data). Freed with the context.
struct FamilyState {
    virtual ~FamilyState() = default;
};

// One operation under way. The cipher, sign/verify and digest contexts of a
// session share this shape; a family uses the fields its steps need.
struct OpContext {
    CK_OBJECT_HANDLE key = 0;
    CK_MECHANISM_TYPE mechanism = 0;
    KyWipedBytes param;              // copy of the mechanism parameter (an IV, PSS or OAEP parameters)
    bool active = false;
    bool multiPart = false;          // set by the first successful update
    KyHashCtx* hash = nullptr;       // hash state of a digest or hash-then-sign operation
    uint32_t digestLen = 0;
    KyWipedBytes pending;            // the block engine's partial block, or data held by a family
    std::unique_ptr<FamilyState> family;

    OpContext() = default;
    OpContext(const OpContext&) = delete;
    OpContext& operator=(const OpContext&) = delete;
    ~OpContext();
    void Reset();  // frees the parameter copy, the hash and the buffers, and zeroes the context
};
using CipherContext = OpContext;
using SignContext = OpContext;
using DigestContext = OpContext;

// What a family's handler is given for one step.
struct MechArgs {
    SlotRecord* slot = nullptr;           // slot->token is the session's token
    Session* session = nullptr;
    OpContext* ctx = nullptr;             // the operation's context
    const CK_MECHANISM* mechanism = nullptr;  // at init: the caller's; at a step: built from the context
    CK_OBJECT_HANDLE keyHandle = 0;
    P11Object* key = nullptr;             // the key's attributes as read for this step
    const CK_BYTE* in = nullptr;          // data (or ciphertext)
    CK_ULONG inLen = 0;
    const CK_BYTE* signature = nullptr;   // verification: the signature to check
    CK_ULONG signatureLen = 0;
    CK_BYTE* out = nullptr;               // null: a size query
    CK_ULONG* outLen = nullptr;           // in: the buffer's size; out: the length written or needed
    uint32_t operation = 0;               // CKF_ENCRYPT, CKF_DECRYPT, CKF_SIGN, CKF_VERIFY, CKF_SIGN_RECOVER, CKF_VERIFY_RECOVER
};

using MechFn = CK_RV (*)(MechArgs& args);

// A family's handler table: a capability mask that dispatch does not
// consult, then the fifteen steps. A null step fails with CKR_MECHANISM_INVALID.
struct keyAlgFuncPtr {
    uint32_t mask;
    MechFn m_pfnMechInit;
    MechFn m_pfnMechEnc;
    MechFn m_pfnMechEncUpdate;
    MechFn m_pfnMechEncFinal;
    MechFn m_pfnMechDec;
    MechFn m_pfnMechDecUpdate;
    MechFn m_pfnMechDecFinal;
    MechFn m_pfnMechSign;
    MechFn m_pfnMechSignUpdate;
    MechFn m_pfnMechSignFinal;
    MechFn m_pfnMechVerify;
    MechFn m_pfnMechVerifyUpdate;
    MechFn m_pfnMechVerifyFinal;
    MechFn m_pfnMechSignRecover;
    MechFn m_pfnMechVerifyRecover;
};

// The operation contexts of a session: encryption and decryption share the
// cipher context, the four signature operations the sign context. Which
// operation holds a context is Session::operationActive.
struct SessionContexts {
    CipherContext cipher;
    SignContext sign;
    DigestContext digest;
};
OpContext& sessContext(Session& session, OperationKind kind);

// ---- The mechanism table ----
enum class MechFamily : uint8_t { kNone, kRsa, kEcc, kSymmetric, kHmac, kSsl3Mac, kDigest };
// How a mechanism pads or signs: PKCS#1 v1.5, PSS, ECDSA, SM2; kNone for the
// rest (raw RSA, OAEP, ciphers, digests, MACs, generation, derivation).
enum class MechScheme : uint8_t { kNone, kPkcs1, kPss, kEcdsa, kSm2 };
struct MechRow {
    CK_MECHANISM_TYPE type;
    uint32_t minKey;
    uint32_t maxKey;
    uint32_t flags;       // CKF_ bits of CK_MECHANISM_INFO
    MechFamily family;    // who runs its steps (kNone: generation, derivation, or nobody)
    bool oneShot;         // its updates are refused before reaching the family
    CK_MECHANISM_TYPE hash;  // the digest it hashes the data with; kMechNoHash: none of its own
    MechScheme scheme;
};
constexpr CK_MECHANISM_TYPE kCkmSm3 = 0x10005;      // vendor SM3 digest
constexpr CK_MECHANISM_TYPE kCkmSm2Sign = 0x10004;  // vendor SM2 signature over SM3
// No digest: the token's RSA signature of a whole block, and the hash column
// of a mechanism that hashes nothing itself.
constexpr CK_MECHANISM_TYPE kMechNoHash = 0x80000014;
constexpr CK_MECHANISM_TYPE kMechMd5Sha1 = 0x80770001;  // MD5 || SHA-1, for the token bridge only
const MechRow* mechTable(size_t* count);
const MechRow* mechFindRow(CK_MECHANISM_TYPE type);
CK_RV mechCheckSupported(CK_MECHANISM_TYPE type);
// True when the lengths a caller states in the mechanism (its parameter's,
// and the ECDH public data's) are within what the mechanism takes, so the
// bytes they cover may be read: checked before anything reads them, the log
// included (P11MechParam.cpp).
bool mechParamFits(const CK_MECHANISM& m);
bool mechIsOneShot(CK_MECHANISM_TYPE type);
// The digest mechanism of a hash-then-sign or MAC mechanism: its row's hash.
CK_RV mechGetHashMech(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_TYPE* hashMech);
// The row's scheme; kNone for a mechanism the table lacks.
MechScheme mechSchemeOf(CK_MECHANISM_TYPE type);
// The digest a PKCS#1, PSS or ECDSA signature mechanism hashes the data with
// (its row's hash); kMechNoHash for one that signs the data as given and for
// every other scheme.
CK_MECHANISM_TYPE mechSignHash(CK_MECHANISM_TYPE type);

// ---- The digest table ----
// One row per digest mechanism the provider knows: the common library's
// digest id and the digest's length. The digest family runs the rows that
// are digest mechanisms of the mechanism table; the token bridge all of them.
struct DigestRow {
    CK_MECHANISM_TYPE mechanism;
    uint32_t alg;     // KyHashAlgId
    uint32_t length;
};
const DigestRow* digestFindRow(CK_MECHANISM_TYPE hashMech);

// ---- The hash family (digests of the common library) ----
// KyHashAlgId and digest length of a digest mechanism; 0 when it has no family.
uint32_t hashAlgOfMech(CK_MECHANISM_TYPE digestMech, uint32_t* digestLen);
// Starts ctx.hash for a digest mechanism (an earlier hash is freed) and sets ctx.digestLen.
CK_RV hashInitForMech(OpContext& ctx, CK_MECHANISM_TYPE digestMech);
struct HashFamilyTable {
    CK_RV (*init)(OpContext& ctx, CK_MECHANISM_TYPE digestMech);
    CK_RV (*digest)(OpContext& ctx, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV (*update)(OpContext& ctx, const CK_BYTE* in, CK_ULONG inLen);
    CK_RV (*final)(OpContext& ctx, CK_BYTE* out, CK_ULONG* outLen);
};
const HashFamilyTable* algGetHashTable(CK_MECHANISM_TYPE digestMech);

// ---- Initialisation, steps and their end ----
// CKF_ bit of an operation kind, as MechArgs::operation carries it.
uint32_t mechOperationFlag(OperationKind kind);
// The key attribute an initialisation checks unless told another.
constexpr CK_ATTRIBUTE_TYPE kUsageOfOperation = ~CK_ATTRIBUTE_TYPE(0);
// Starts an operation on the session's context for kind (encrypt, decrypt,
// sign, verify, their recovery forms, digest). Key wrapping passes CKA_WRAP
// (unwrapping CKA_UNWRAP) as usage in place of CKA_ENCRYPT (CKA_DECRYPT).
CK_RV mechInit_InGlobalLock(SlotRecord& slot, Session& session, OperationKind kind, CK_OBJECT_HANDLE hKey,
                      const CK_MECHANISM* mechanism, CK_ATTRIBUTE_TYPE usage = kUsageOfOperation);

enum class Step {
    kEncrypt, kEncryptUpdate, kEncryptFinal,
    kDecrypt, kDecryptUpdate, kDecryptFinal,
    kSign, kSignUpdate, kSignFinal,
    kVerify, kVerifyUpdate, kVerifyFinal,
    kSignRecover, kVerifyRecover,
    kDigest, kDigestUpdate, kDigestFinal,
};
// A step's data: in (data, ciphertext or part), the signature to check
// (verification; verification with recovery also gets it as in), and the
// output (null: a size query) with its length (in: room; out: written or needed).
struct StepIo {
    const CK_BYTE* in = nullptr;
    CK_ULONG inLen = 0;
    const CK_BYTE* signature = nullptr;
    CK_ULONG signatureLen = 0;
    CK_BYTE* out = nullptr;
    CK_ULONG* outLen = nullptr;
};
// One step on the session's context: the state rules, the key read afresh,
// the family's slot. Ends the operation as a finished or failed step does.
CK_RV mechStep_InGlobalLock(SlotRecord& slot, Session& session, Step step, StepIo& io);
// Frees what the context holds and marks its operations idle.
void mechResetContext(Session& session, OperationKind kind);

// The families' tables, each defined in its family's source.
const keyAlgFuncPtr& RsaKeyAlgTable();
const keyAlgFuncPtr& EccKeyAlgTable();
const keyAlgFuncPtr& SymmetricKeyAlgTable();
const keyAlgFuncPtr& HmacKeyAlgTable();
const keyAlgFuncPtr& Ssl3MacKeyAlgTable();

// The family table of a mechanism, or null.
const keyAlgFuncPtr* algGetKeyAlgTable(CK_MECHANISM_TYPE mechanism);

}  // namespace p11
}  // namespace ViZevuDorera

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
    std::vector<uint8_t> param;      // copy of the mechanism parameter (an IV, PSS or OAEP parameters)
    bool active = false;
    bool multiPart = false;          // set by the first successful update
    KyHashCtx* hash = nullptr;       // hash state of a digest or hash-then-sign operation
    uint32_t digestLen = 0;
    std::vector<uint8_t> pending;    // the block engine's partial block, or data held by a family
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

// The mechanism table every slot offers (one row per mechanism, in the order
// C_GetMechanismList gives them), the family that handles each and the digest
// it hashes with, its signature scheme, and C_GetMechanismList and C_GetMechanismInfo.
#include "P11Mech.h"

using namespace ViZevuDorera::p11;

namespace {

// Part of each flag set below, so C_GetMechanismInfo reports every mechanism in the table as done
// in hardware.
constexpr uint32_t HW = CKF_HW;
// Used by the CKM_RSA_PKCS and CKM_RSA_X_509 rows, which both encrypt and sign. OAEP takes kCipher
// instead because it has no signing form, and the PSS rows take kSignVerify because they cannot
// encrypt.
constexpr uint32_t kRsaAll = HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                             CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;
constexpr uint32_t kCipher = HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
constexpr uint32_t kSignVerify = HW | CKF_SIGN | CKF_VERIFY;
constexpr uint32_t kGen = HW | CKF_GENERATE;
constexpr uint32_t kGenPair = HW | CKF_GENERATE_KEY_PAIR;
constexpr uint32_t kDigest = HW | CKF_DIGEST;
constexpr uint32_t kDerive = HW | CKF_DERIVE;

using F = MechFamily;
using S = MechScheme;
// Marks the signing rows that hash nothing themselves, such as CKM_RSA_PKCS and CKM_ECDSA;
// mechIsOneShot reads it back. The rows that name a digest have false here.
constexpr bool kOneShot = true;
// Digest rows carry this too: CKM_SHA256 is itself the hash, so its row names none and
// mechGetHashMech refuses it.
constexpr CK_MECHANISM_TYPE kNoHash = kMechNoHash;  // hashes nothing itself

// Columns: type, smallest and largest key size, flags, family, one-shot, digest, signature scheme.
// Sizes go to the caller exactly as written, in whatever unit the row uses: RSA rows count bits
// (1024 to 4096), while CKM_SSL3_MASTER_KEY_DERIVE gives the 48 bytes of a master secret. A pair
// of zeros states no size. Moving a row changes the order callers see.
const MechRow kTable[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 4096, kGenPair, F::kNone, false, kNoHash, S::kNone},
    {CKM_GENERIC_SECRET_KEY_GEN, 0, 256, kGen, F::kNone, false, kNoHash, S::kNone},
    {CKM_DES_KEY_GEN, 0, 0, kGen, F::kNone, false, kNoHash, S::kNone},
    {CKM_DES3_KEY_GEN, 0, 0, kGen, F::kNone, false, kNoHash, S::kNone},
    {CKM_DES2_KEY_GEN, 0, 0, kGen, F::kNone, false, kNoHash, S::kNone},
    {CKM_AES_KEY_GEN, 0, 0, kGen, F::kNone, false, kNoHash, S::kNone},
    {CKM_RSA_PKCS, 1024, 4096, kRsaAll, F::kRsa, kOneShot, kNoHash, S::kPkcs1},
    {CKM_RSA_PKCS_OAEP, 1024, 4096, kCipher, F::kRsa, false, kNoHash, S::kNone},
    {CKM_RSA_X_509, 1024, 4096, kRsaAll, F::kRsa, kOneShot, kNoHash, S::kNone},
    {CKM_MD2_RSA_PKCS, 1024, 4096, kSignVerify, F::kRsa, false, CKM_MD2, S::kPkcs1},
    {CKM_MD5_RSA_PKCS, 1024, 4096, kSignVerify, F::kRsa, false, CKM_MD5, S::kPkcs1},
    {CKM_SHA1_RSA_PKCS, 1024, 4096, kSignVerify, F::kRsa, false, CKM_SHA_1, S::kPkcs1},
    {CKM_SHA256_RSA_PKCS, 1024, 4096, kSignVerify, F::kRsa, false, CKM_SHA256, S::kPkcs1},
    {CKM_SHA384_RSA_PKCS, 1024, 4096, kSignVerify, F::kRsa, false, CKM_SHA384, S::kPkcs1},
    {CKM_SHA512_RSA_PKCS, 1024, 4096, kSignVerify, F::kRsa, false, CKM_SHA512, S::kPkcs1},
    {CKM_RSA_PKCS_PSS, 1024, 4096, kSignVerify, F::kRsa, kOneShot, kNoHash, S::kPss},
    {CKM_SHA1_RSA_PKCS_PSS, 1024, 4096, kSignVerify, F::kRsa, false, CKM_SHA_1, S::kPss},
    {CKM_SHA256_RSA_PKCS_PSS, 1024, 4096, kSignVerify, F::kRsa, false, CKM_SHA256, S::kPss},
    {CKM_SHA384_RSA_PKCS_PSS, 1024, 4096, kSignVerify, F::kRsa, false, CKM_SHA384, S::kPss},
    {CKM_SHA512_RSA_PKCS_PSS, 1024, 4096, kSignVerify, F::kRsa, false, CKM_SHA512, S::kPss},
    {CKM_DES_ECB, 0, 0, kCipher, F::kSymmetric, false, kNoHash, S::kNone},
    {CKM_DES_CBC, 0, 0, kCipher, F::kSymmetric, false, kNoHash, S::kNone},
    {CKM_DES_CBC_PAD, 0, 0, kCipher, F::kSymmetric, false, kNoHash, S::kNone},
    {CKM_DES3_ECB, 0, 0, kCipher, F::kSymmetric, false, kNoHash, S::kNone},
    {CKM_DES3_CBC, 0, 0, kCipher, F::kSymmetric, false, kNoHash, S::kNone},
    {CKM_DES3_CBC_PAD, 0, 0, kCipher, F::kSymmetric, false, kNoHash, S::kNone},
    {CKM_AES_ECB, 0, 0, kCipher, F::kSymmetric, false, kNoHash, S::kNone},
    {CKM_AES_CBC, 0, 0, kCipher, F::kSymmetric, false, kNoHash, S::kNone},
    {CKM_AES_CBC_PAD, 0, 0, kCipher, F::kSymmetric, false, kNoHash, S::kNone},
    {0x80000000, 0, 0, kGen, F::kNone, false, kNoHash, S::kNone},
    {0x80000001, 16, 16, kCipher, F::kSymmetric, false, kNoHash, S::kNone},
    {0x80000002, 16, 16, kCipher, F::kSymmetric, false, kNoHash, S::kNone},
    {0x80000003, 16, 16, kCipher, F::kSymmetric, false, kNoHash, S::kNone},
    {0x80000010, 32, 32, kGen, F::kNone, false, kNoHash, S::kNone},
    {0x80000011, 32, 32, kCipher, F::kSymmetric, false, kNoHash, S::kNone},
    {0x80000012, 32, 32, kCipher, F::kSymmetric, false, kNoHash, S::kNone},
    {0x80000013, 32, 32, kCipher, F::kSymmetric, false, kNoHash, S::kNone},
    {CKM_SHA_1, 0, 0, kDigest, F::kDigest, false, kNoHash, S::kNone},
    {CKM_SHA_1_HMAC, 0, 0, kSignVerify, F::kHmac, false, CKM_SHA_1, S::kNone},
    {CKM_SHA_1_HMAC_GENERAL, 0, 0, kSignVerify, F::kHmac, false, CKM_SHA_1, S::kNone},
    {CKM_SHA256, 0, 0, kDigest, F::kDigest, false, kNoHash, S::kNone},
    {CKM_SHA256_HMAC, 0, 0, kSignVerify, F::kHmac, false, CKM_SHA256, S::kNone},
    {CKM_SHA256_HMAC_GENERAL, 0, 0, kSignVerify, F::kHmac, false, CKM_SHA256, S::kNone},
    {CKM_SHA384, 0, 0, kDigest, F::kDigest, false, kNoHash, S::kNone},
    {CKM_SHA384_HMAC, 0, 0, kSignVerify, F::kHmac, false, CKM_SHA384, S::kNone},
    {CKM_SHA384_HMAC_GENERAL, 0, 0, kSignVerify, F::kHmac, false, CKM_SHA384, S::kNone},
    {CKM_SHA512, 0, 0, kDigest, F::kDigest, false, kNoHash, S::kNone},
    {CKM_SHA512_HMAC, 0, 0, kSignVerify, F::kHmac, false, CKM_SHA512, S::kNone},
    {CKM_SHA512_HMAC_GENERAL, 0, 0, kSignVerify, F::kHmac, false, CKM_SHA512, S::kNone},
    {CKM_MD2, 0, 0, kDigest, F::kNone, false, kNoHash, S::kNone},  // listed, but no digest family: refused at initialisation
    {CKM_MD2_HMAC, 0, 0, kSignVerify, F::kHmac, false, CKM_MD2, S::kNone},
    {CKM_MD2_HMAC_GENERAL, 0, 0, kSignVerify, F::kHmac, false, CKM_MD2, S::kNone},
    {CKM_MD5, 0, 0, kDigest, F::kDigest, false, kNoHash, S::kNone},
    {CKM_MD5_HMAC, 0, 0, kSignVerify, F::kHmac, false, CKM_MD5, S::kNone},
    {CKM_MD5_HMAC_GENERAL, 0, 0, kSignVerify, F::kHmac, false, CKM_MD5, S::kNone},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, 48, 48, kGen, F::kNone, false, kNoHash, S::kNone},
    {CKM_SSL3_MASTER_KEY_DERIVE, 48, 48, kDerive, F::kNone, false, kNoHash, S::kNone},
    {CKM_SSL3_KEY_AND_MAC_DERIVE, 48, 48, kDerive, F::kNone, false, kNoHash, S::kNone},
    {CKM_SSL3_MD5_MAC, 384, 384, kSignVerify, F::kSsl3Mac, false, CKM_MD5, S::kNone},
    {CKM_SSL3_SHA1_MAC, 384, 384, kSignVerify, F::kSsl3Mac, false, CKM_SHA_1, S::kNone},
    {0x8FFFFFFF, 16, 16, kCipher, F::kSymmetric, false, kNoHash, S::kNone},
    {kCkmSm3, 0, 0, kDigest, F::kDigest, false, kNoHash, S::kNone},
    {0x10009, 0, 0, kGenPair, F::kNone, false, kNoHash, S::kNone},
    {kCkmSm2Sign, 256, 256, kSignVerify, F::kEcc, false, kCkmSm3, S::kSm2},
    {0x10001, 256, 256, kCipher, F::kEcc, false, kNoHash, S::kNone},
    {0x10003, 256, 256, kCipher, F::kEcc, false, kNoHash, S::kNone},
    {CKM_EC_KEY_PAIR_GEN, 256, 521, kGenPair, F::kNone, false, kNoHash, S::kNone},
    {CKM_ECDH1_DERIVE, 256, 521, kDerive, F::kNone, false, kNoHash, S::kNone},
    {CKM_ECDSA, 256, 521, kSignVerify, F::kEcc, kOneShot, kNoHash, S::kEcdsa},
    {CKM_ECDSA_SHA1, 256, 521, kSignVerify, F::kEcc, false, CKM_SHA_1, S::kEcdsa},
};
// Adding or dropping a row stops the build until this number is changed as well, so the list
// callers see cannot grow or shrink by accident.
static_assert(sizeof kTable / sizeof kTable[0] == 70, "every slot offers seventy mechanisms");

}  // namespace

namespace ViZevuDorera {
namespace p11 {

// Hands out the static table itself, so the caller must not free it and may keep the pointer as
// long as the library is loaded. count is written without a test and must not be null.
const MechRow* mechTable(size_t* count)
{
    *count = sizeof kTable / sizeof kTable[0];
    return kTable;
}

// A linear search over the table that the lookups below all share. Null means the slot does not
// offer the type, and each caller turns that into its own answer. Were a type listed twice, the
// first row would win.
const MechRow* mechFindRow(CK_MECHANISM_TYPE type)
{
    for (const MechRow& row : kTable)
        if (row.type == type) return &row;
    return nullptr;
}

// Tells only whether the type is listed, not whether a keyed operation can run with it:
// CKM_AES_KEY_GEN passes here, yet algGetKeyAlgTable has no table for it.
CK_RV mechCheckSupported(CK_MECHANISM_TYPE type)
{
    return mechFindRow(type) ? CKR_OK : CKR_MECHANISM_INVALID;
}

// An unknown type answers false, the same as a listed multi-part one, so a caller that must tell
// them apart needs mechCheckSupported first.
bool mechIsOneShot(CK_MECHANISM_TYPE type)
{
    const MechRow* row = mechFindRow(type);
    return row && row->oneShot;
}

// CKM_SHA256_HMAC gives CKM_SHA256. A type that is not listed and a listed one without a digest,
// such as CKM_RSA_PKCS, both give CKR_MECHANISM_INVALID, and *hashMech is then left as it was.
CK_RV mechGetHashMech(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_TYPE* hashMech)
{
    const MechRow* row = mechFindRow(mechanism);
    if (!row || row->hash == kMechNoHash) return CKR_MECHANISM_INVALID;
    *hashMech = row->hash;
    return CKR_OK;
}

// kNone covers unknown types as well as listed ones without a scheme. CKM_RSA_X_509 is among the
// latter although it can sign.
MechScheme mechSchemeOf(CK_MECHANISM_TYPE type)
{
    const MechRow* row = mechFindRow(type);
    return row ? row->scheme : MechScheme::kNone;
}

// Narrower than mechGetHashMech: it reports a digest only for the PKCS#1, PSS and ECDSA schemes,
// and answers kMechNoHash instead of an error.
CK_MECHANISM_TYPE mechSignHash(CK_MECHANISM_TYPE type)
{
    const MechRow* row = mechFindRow(type);
    if (!row) return kMechNoHash;
    const MechScheme s = row->scheme;
    // kCkmSm2Sign shows the difference: its row names kCkmSm3, which mechGetHashMech returns, but
    // its scheme is kSm2, so the answer here is kMechNoHash. HMAC and SSL3 MAC rows fall out the
    // same way through kNone. CKM_RSA_PKCS passes the scheme test but its row holds kMechNoHash
    // anyway.
    return s == MechScheme::kPkcs1 || s == MechScheme::kPss || s == MechScheme::kEcdsa ? row->hash : kMechNoHash;
}

// Picks the function table by the row's family, so a new keyed mechanism of an existing family
// needs only a row. Callers must be ready for null.
const keyAlgFuncPtr* algGetKeyAlgTable(CK_MECHANISM_TYPE mechanism)
{
    const MechRow* row = mechFindRow(mechanism);
    if (!row) return nullptr;
    switch (row->family) {
    case MechFamily::kRsa: return &RsaKeyAlgTable();
    case MechFamily::kEcc: return &EccKeyAlgTable();
    case MechFamily::kSymmetric: return &SymmetricKeyAlgTable();
    case MechFamily::kHmac: return &HmacKeyAlgTable();
    case MechFamily::kSsl3Mac: return &Ssl3MacKeyAlgTable();
    // Reached by kDigest, which works without a key, and by kNone, which the key generation and
    // derivation rows carry.
    default: return nullptr;
    }
}

}  // namespace p11
}  // namespace ViZevuDorera

extern "C" {

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    return P11Call("C_GetMechanismList", {{"slotID", slotID}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        GlobalLock hold;
        if (!pulCount) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        SlotRecord* slot = nullptr;
        // Only checks that slotID names a slot; the record is not used afterwards, since all slots
        // share one table.
        CK_RV rv = PKLib_GetSlot_InGlobalLock(slotID, &slot);
        if (rv != CKR_OK) return Refuse("Get info from slotid error", rv);
        size_t count = 0;
        const MechRow* rows = mechTable(&count);
        // *pulCount is both input and output, so the caller's capacity has to be saved before the
        // count overwrites it.
        const CK_ULONG room = *pulCount;
        *pulCount = count;
        // A null list is the size query: the count is already stored, and whatever the caller had
        // in *pulCount does not matter.
        if (!pMechanismList) return CKR_OK;
        // With room for 50, the caller gets CKR_BUFFER_TOO_SMALL, *pulCount holds 70 and no entry
        // of the list is touched, so it can retry with the right size.
        if (room < count) return Refuse("Buffer too small", CKR_BUFFER_TOO_SMALL);
        for (size_t i = 0; i < count; ++i) pMechanismList[i] = rows[i].type;
        return CKR_OK;
    });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    return P11Call("C_GetMechanismInfo", {{"slotID", slotID}, {"type", type}}, [&]() -> CK_RV {
        // Tested ahead of initialisation, unlike in C_GetMechanismList: a null pInfo gives
        // CKR_ARGUMENTS_BAD even when the library is not initialised.
        if (!pInfo) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        if (!IsInitialised()) return NotInitialised();
        GlobalLock hold;
        SlotRecord* slot = nullptr;
        CK_RV rv = PKLib_GetSlot_InGlobalLock(slotID, &slot);
        if (rv != CKR_OK) return Refuse("Get info from slotid error", rv);
        const MechRow* row = mechFindRow(type);
        if (!row) return Refuse("Mechanism invalid", CKR_MECHANISM_INVALID);
        // pInfo is filled only once the slot and the row are both found, so a failed call leaves
        // it unchanged. CKM_RSA_PKCS yields 1024 and 4096, CKM_AES_CBC yields 0 and 0.
        pInfo->ulMinKeySize = row->minKey;
        pInfo->ulMaxKeySize = row->maxKey;
        pInfo->flags = row->flags;
        return CKR_OK;
    });
}

}  // extern "C"

// Key kinds (dwKeySpec), hash identifiers and roles: the minidriver's names
// for keys and PINs turned into the token layer's, and the key sizes a token
// reports.
#include <ctype.h>

#include "KyEcc.h"
#include "KyHash.h"
#include "MdEntries.h"

namespace kymd::pivora {

namespace {

// A curve's size, from the common curve table.
uint32_t Bits(uint32_t curve)
{
    // The rows of kKeySpecs call this while the table is being initialised, so each ECC row's
    // u4Bits comes from the common table; the RSA rows hold 0 there.
    return KyEccGetCurveBits(curve);
}

// The key kinds a provider may name: 1 to 8 (0 and above 8 are refused).
const MDKeySpecRow kKeySpecs[] = {
    {AT_KEYEXCHANGE, KY_KEYSPEC_EXCHANGE, 1, 0, 0},
    {AT_SIGNATURE, KY_KEYSPEC_SIGNATURE, 1, 0, 0},
    {AT_ECDSA_P256, KY_KEYSPEC_SIGNATURE, KY_CURVE_P256, BCRYPT_ECDSA_PUBLIC_P256_MAGIC, Bits(KY_CURVE_P256)},
    {AT_ECDSA_P384, KY_KEYSPEC_SIGNATURE, KY_CURVE_P384, BCRYPT_ECDSA_PUBLIC_P384_MAGIC, Bits(KY_CURVE_P384)},
    {AT_ECDSA_P521, KY_KEYSPEC_SIGNATURE, KY_CURVE_P521, BCRYPT_ECDSA_PUBLIC_P521_MAGIC, Bits(KY_CURVE_P521)},
    {AT_ECDHE_P256, KY_KEYSPEC_EXCHANGE, KY_CURVE_P256, BCRYPT_ECDH_PUBLIC_P256_MAGIC, Bits(KY_CURVE_P256)},
    {AT_ECDHE_P384, KY_KEYSPEC_EXCHANGE, KY_CURVE_P384, BCRYPT_ECDH_PUBLIC_P384_MAGIC, Bits(KY_CURVE_P384)},
    {AT_ECDHE_P521, KY_KEYSPEC_EXCHANGE, KY_CURVE_P521, BCRYPT_ECDH_PUBLIC_P521_MAGIC, Bits(KY_CURVE_P521)},
};

// RSA rows hold this in u4KeyType, where ECC rows hold their curve id, so one compare against it
// tells the two families apart.
constexpr uint32_t kRsaKeyType = 1;

struct HashRow {
    ALG_ID alg;
    LPCWSTR name;  // null: no name for it
    uint32_t hashAlgId;
};

const HashRow kHashes[] = {
    {CALG_SHA1, BCRYPT_SHA1_ALGORITHM, KY_HASH_SHA1},
    {CALG_SSL3_SHAMD5, nullptr, KY_HASH_MD5_SHA1},
    {CALG_SHA_256, BCRYPT_SHA256_ALGORITHM, KY_HASH_SHA256},
    {CALG_SHA_384, BCRYPT_SHA384_ALGORITHM, KY_HASH_SHA384},
    {CALG_SHA_512, BCRYPT_SHA512_ALGORITHM, KY_HASH_SHA512},
};

// Folds only a to z before comparing, so the result does not depend on the locale. A null on
// either side never matches, not even another null.
bool WideEqualsNoCase(LPCWSTR a, LPCWSTR b)
{
    if (!a || !b) return false;
    for (; *a && *b; ++a, ++b) {
        const char16_t ca = (*a >= u'a' && *a <= u'z') ? char16_t(*a - 32) : *a;
        const char16_t cb = (*b >= u'a' && *b <= u'z') ? char16_t(*b - 32) : *b;
        if (ca != cb) return false;
    }
    // The loop stops at the first NUL in either string; they are equal only if both ended there,
    // so "SHA" does not match "SHA1".
    return *a == *b;
}

}  // namespace

const MDKeySpecRow* MDKeySpecRowOf(DWORD dwKeySpec)
{
    for (const MDKeySpecRow& row : kKeySpecs)
        if (row.dwKeySpec == dwKeySpec) return &row;
    return nullptr;
}

// Both values are needed: KY_KEYSPEC_SIGNATURE alone fits the AT_SIGNATURE row and the three ECDSA
// rows, and the key type picks one of them.
const MDKeySpecRow* MDKeySpecRowOfKey(uint32_t u4TokenKeySpec, uint32_t u4KeyType)
{
    for (const MDKeySpecRow& row : kKeySpecs)
        if (row.u4TokenKeySpec == u4TokenKeySpec && row.u4KeyType == u4KeyType) return &row;
    return nullptr;
}

DWORD MDKeySpecToTokenKeySpec(DWORD dwKeySpec, uint32_t* pu4TokenKeySpec, uint32_t* pu4KeyType)
{
    const MDKeySpecRow* row = MDKeySpecRowOf(dwKeySpec);
    if (!row || !pu4TokenKeySpec || !pu4KeyType) return MD_FAIL(scard::E_INVALID_PARAMETER);
    *pu4TokenKeySpec = row->u4TokenKeySpec;
    *pu4KeyType = row->u4KeyType;
    return 0;
}

// pdwKeySpec is read as the Windows kind and overwritten with the token's key spec, so a second
// call must not be fed the first call's result. The algorithm spec packs the size above the key
// type: AT_SIGNATURE with 2048 bits gives (2048 << 16) | 1 = 0x08000001. On failure both outputs
// stay as they were.
DWORD MDKeySpecToAlgSpec(DWORD bits, DWORD* pdwKeySpec, uint32_t* pu4AlgSpec)
{
    if (!pdwKeySpec || !pu4AlgSpec) return MD_FAIL(scard::E_INVALID_PARAMETER);
    const MDKeySpecRow* row = MDKeySpecRowOf(*pdwKeySpec);
    if (!row) return MD_FAIL(scard::E_INVALID_PARAMETER);
    if (row->u4KeyType == kRsaKeyType) {
        if (bits != 1024 && bits != 2048 && bits != 4096) return MD_FAIL(scard::E_UNSUPPORTED_FEATURE);
    } else {
        // Zero asks for the curve's own size; another size must equal it. RSA has no such default,
        // so zero is refused above.
        if (bits == 0) bits = row->u4Bits;
        if (bits != row->u4Bits) return MD_FAIL(scard::E_UNSUPPORTED_FEATURE);
    }
    *pdwKeySpec = row->u4TokenKeySpec;
    *pu4AlgSpec = (bits << 16) | row->u4KeyType;
    return 0;
}

bool MDCalgToHashAlgId(ALG_ID alg, uint32_t* pu4HashAlgId)
{
    for (const HashRow& row : kHashes)
        if (row.alg == alg) {
            // The output is optional, so a caller can pass null just to ask whether the algorithm
            // is known.
            if (pu4HashAlgId) *pu4HashAlgId = row.hashAlgId;
            return true;
        }
    return false;
}

bool MDHashNameToHashAlgId(LPCWSTR name, uint32_t* pu4HashAlgId)
{
    // The CALG_SSL3_SHAMD5 row has no name and is skipped here; it can be reached only through
    // MDCalgToHashAlgId.
    for (const HashRow& row : kHashes)
        if (row.name && WideEqualsNoCase(row.name, name)) {
            if (pu4HashAlgId) *pu4HashAlgId = row.hashAlgId;
            return true;
        }
    return false;
}

// Fills the four lengths but leaves dwVersion alone: CardQueryKeySizes checks the caller's value,
// and the CP_CARD_KEYSIZES handler sets its own beforehand.
DWORD GetKeySizes(DWORD dwKeySpec, IMiniToken* token, CARD_KEY_SIZES* sizes)
{
    KY_LOG(KY_LOG_TRACE, "GetKeySizes: dwKeySpec: 0x%08X", dwKeySpec);
    const MDKeySpecRow* row = MDKeySpecRowOf(dwKeySpec);
    if (!row || !token || !sizes) return MD_FAIL(scard::E_INVALID_PARAMETER);
    uint32_t answer[3] = {};  // default, minimum, maximum
    uint32_t len = sizeof answer;
    KyResult r = token->GetProperty(KY_GETPROP_KEY_SIZES, answer, &len, row->u4KeyType);
    // All three numbers must have arrived; a shorter answer would leave zeros that read as real
    // sizes.
    if (r != 0 || len != sizeof answer) return MD_FAIL(scard::E_UNSUPPORTED_FEATURE);
    // The token's order is default, minimum, maximum, so the indexes do not follow the order of
    // these lines.
    sizes->dwMinimumBitlen = answer[1];
    sizes->dwDefaultBitlen = answer[0];
    sizes->dwMaximumBitlen = answer[2];
    sizes->dwIncrementalBitlen = row->u4KeyType == kRsaKeyType ? 1024 : 1;
    return 0;
}

uint32_t MDRoleToTokenPinId(PIN_ID role)
{
    switch (role) {
    case ROLE_USER: return KY_PIN_ID_USER;
    case ROLE_ADMIN: return KY_PIN_ID_ADMIN;
    case ROLE_PUK: return KY_PIN_ID_PUK;
    default: return 0;
    }
}

}  // namespace kymd::pivora

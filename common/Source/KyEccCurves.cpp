// The table of named curves: one prepared group per row, built once at library
// start (under the library lock) and read-only until the last stop.
#include "KyEcc.h"
#include "KyEccInternal.h"
#include "KyLog.h"

#include <openssl/obj_mac.h>

namespace {

// Ties each curve id to an OpenSSL NID, its sizes and a prepared EC_GROUP. Row i of the constant
// table owns slot i of g_groups, so a lookup by id or NID yields a row pointer whose position then
// finds the group. KyEccCurveTableInit has to run before groups are requested; until then, and
// after KyEccCurveTableFree, the group lookup gives null. The size queries work at any time, as
// they read only the constant rows.
constexpr KyEccCurveRow kCurveRows[] = {
    {KY_CURVE_SM2,       NID_sm2,              32, 256, "SM2 curve over a 256 bit prime field"},
    {KY_CURVE_P192,      NID_X9_62_prime192v1, 24, 192, "NIST/X9.62/SECG curve over a 192 bit prime field"},
    {KY_CURVE_P224,      NID_secp224r1,        28, 224, "NIST/SECG curve over a 224 bit prime field"},
    {KY_CURVE_P256,      NID_X9_62_prime256v1, 32, 256, "X9.62/SECG curve over a 256 bit prime field"},
    {KY_CURVE_P384,      NID_secp384r1,        48, 384, "NIST/SECG curve over a 384 bit prime field"},
    {KY_CURVE_P521,      NID_secp521r1,        66, 521, "NIST/SECG curve over a 521 bit prime field"},
    {KY_CURVE_SECP192K1, NID_secp192k1,        24, 192, "SECG curve over a 192 bit prime field"},
    {KY_CURVE_SECP224K1, NID_secp224k1,        28, 224, "SECG curve over a 224 bit prime field"},
    {KY_CURVE_SECP256K1, NID_secp256k1,        32, 256, "SECG curve over a 256 bit prime field"},
};
constexpr size_t kCurveCount = sizeof(kCurveRows) / sizeof(kCurveRows[0]);

// Recursion stops at kCurveCount before a row past the end is read. P-521 sits exactly at the
// limit: (521 + 7) / 8 = 66.
constexpr bool CoordsFit(size_t i) {
    return i == kCurveCount || (kCurveRows[i].coordLen <= KY_ECC_MAX_COORD && CoordsFit(i + 1));
}
static_assert(CoordsFit(0), "KY_ECC_MAX_COORD holds every coordinate of the table");

EC_GROUP* g_groups[kCurveCount];

// The row must point into kCurveRows itself; a copied row would give a meaningless index.
size_t RowIndex(const KyEccCurveRow* row) { return (size_t)(row - kCurveRows); }

}  // namespace

const KyEccCurveRow* KyEccFindCurve(uint32_t curveId) {
    for (const KyEccCurveRow& row : kCurveRows) {
        if (row.curveId == curveId) return &row;
    }
    return nullptr;
}

const KyEccCurveRow* KyEccFindCurveByNid(int nid) {
    for (const KyEccCurveRow& row : kCurveRows) {
        if (row.nid == nid) return &row;
    }
    return nullptr;
}

// The table keeps ownership, so callers must not free the group or use it after the table is
// freed.
const EC_GROUP* KyEccCurveGroup(const KyEccCurveRow* row) {
    return row ? g_groups[RowIndex(row)] : nullptr;
}

KyResult KyEccCurveTableInit(void) {
    for (size_t i = 0; i < kCurveCount; ++i) {
        // A repeated call keeps the groups that are already built.
        if (g_groups[i]) continue;
        g_groups[i] = EC_GROUP_new_by_curve_name(kCurveRows[i].nid);
        if (!g_groups[i]) {
            KY_LOG_RESULT(KYR_NO_MEMORY);
            // Failure empties the whole table, so it is never left half built.
            KyEccCurveTableFree();
            return KYR_NO_MEMORY;
        }
    }
    return KY_OK;
}

void KyEccCurveTableFree(void) {
    for (EC_GROUP*& group : g_groups) {
        EC_GROUP_free(group);
        group = nullptr;
    }
}

uint16_t KyEccGetKeyLen(uint32_t curveId) {
    const KyEccCurveRow* row = KyEccFindCurve(curveId);
    return row ? row->coordLen : 0;
}

uint16_t KyEccGetCurveBits(uint32_t curveId) {
    const KyEccCurveRow* row = KyEccFindCurve(curveId);
    return row ? row->fieldBits : 0;
}

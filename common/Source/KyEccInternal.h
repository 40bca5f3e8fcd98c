// Internal: the rows of the curve table and their prepared groups.
#pragma once
#include <stdint.h>
#include <openssl/ec.h>

typedef struct KyEccCurveRow {
    uint32_t curveId;
    int nid;
    uint16_t coordLen;
    const char* text;
} KyEccCurveRow;

// The row of a curve id, or NULL.
const KyEccCurveRow* KyEccFindCurve(uint32_t curveId);
// The row of an OpenSSL curve NID, or NULL.
const KyEccCurveRow* KyEccFindCurveByNid(int nid);
// The prepared group of a row, NULL while the table is not built.
const EC_GROUP* KyEccCurveGroup(const KyEccCurveRow* row);

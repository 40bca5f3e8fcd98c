// Internal: the curve table rows, the curve object and the point codecs
// shared by the ECC and SM2 code.
#pragma once
#include <stdint.h>

// A curve object holds an EC_KEY: ECDSA verification and key generation take one.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>

#include "KyEcc.h"

struct KyBnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct KyPointFree {
    void operator()(EC_POINT* point) const { EC_POINT_clear_free(point); }
};
struct KyEcKeyFree {
    void operator()(EC_KEY* key) const { EC_KEY_free(key); }
};
using KyBnPtr = std::unique_ptr<BIGNUM, KyBnFree>;
using KyPointPtr = std::unique_ptr<EC_POINT, KyPointFree>;
using KyEcKeyPtr = std::unique_ptr<EC_KEY, KyEcKeyFree>;

typedef struct KyEccCurveRow {
    uint32_t curveId;
    int nid;
    uint16_t coordLen;
    uint16_t fieldBits;
    const char* text;
} KyEccCurveRow;

// The row of a curve id, or NULL.
const KyEccCurveRow* KyEccFindCurve(uint32_t curveId);
// The row of an OpenSSL curve NID, or NULL.
const KyEccCurveRow* KyEccFindCurveByNid(int nid);
// The prepared group of a row, NULL while the table is not built.
const EC_GROUP* KyEccCurveGroup(const KyEccCurveRow* row);

struct KyEccKey {
    uint32_t curveId;
    uint16_t coordLen;      // bytes
    uint16_t fieldBits;     // field degree
    BN_CTX* bnCtx;
    EC_KEY* key;            // on a copy of the group; holds a generated pair
    EC_GROUP* group;
    char curveName[65];
};

// Reads X || Y (2 * coordLen bytes); the point must lie on the curve
// (KYR_BAD_DATA when it does not, KYR_NO_MEMORY when nothing can be allocated).
KyResult KyEccReadPoint(const KyEccKey* ecc, const uint8_t* xy, KyPointPtr* point);
// Writes X || Y at the coordinate length; KYR_BAD_DATA for the point at infinity.
KyResult KyEccWritePoint(const KyEccKey* ecc, const EC_POINT* point, uint8_t* xy);
// Writes a number big-endian at exactly len bytes; false when it does not fit.
bool KyEccWriteNumber(const BIGNUM* bn, uint8_t* out, uint32_t len);

// SM2 verification (GM/T 0003.2) of r || s over digest with a valid public point.
KyResult KySm2VerifyPoint(KyEccKey* ecc, const EC_POINT* pub, const uint8_t* digest, uint32_t digestLen,
                          const uint8_t* r, const uint8_t* s);

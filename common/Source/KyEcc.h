// Elliptic curves: the table of named curves, curve objects, key pairs, ECDH,
// the digest a signature covers, and ECDSA/SM2 verification over raw r || s.
// Points travel as X || Y, each coordinate big-endian at the curve's
// coordinate length.
#pragma once
#include <stdint.h>
#include "KyResult.h"

// KyCurveId: the rows of the curve table; ids with bit 0x100 are ECC key types.
#define KY_CURVE_SM2        2u
#define KY_CURVE_P192       257u
#define KY_CURVE_P224       258u
#define KY_CURVE_P256       259u
#define KY_CURVE_P384       260u
#define KY_CURVE_P521       261u
#define KY_CURVE_SECP192K1  273u
#define KY_CURVE_SECP224K1  274u
#define KY_CURVE_SECP256K1  275u
#define KY_CURVE_EXPLICIT   511u   // explicit parameters that match no named curve
#define KY_CURVE_ECC_BIT    0x100u
// The longest coordinate of the curve table (P-521), for buffers.
#define KY_ECC_MAX_COORD    66u
typedef uint32_t KyCurveId;

#define KY_ECC_FIELD_PRIME  1u

// Explicit domain parameters of a prime-field curve; numbers are upper-case hex texts.
typedef struct KyEccParams {
    uint32_t reserved;      // 0
    uint16_t bits;          // field size in bits
    uint16_t bytes;         // coordinate length, (bits + 7) / 8, at most 256
    uint16_t fieldType;     // KY_ECC_FIELD_PRIME
    char p[257];
    char a[257];
    char b[257];
    char gx[257];
    char gy[257];
    char n[513];
    uint8_t cofactor;
    char name[65];
} KyEccParams;

typedef struct KyEccKey KyEccKey;

// The curve table, built at library start and freed at the last stop.
KyResult KyEccCurveTableInit(void);
void KyEccCurveTableFree(void);

KyResult KyEccNew(uint32_t curveId, KyEccKey** ecc);
KyResult KyEccNewFromParams(const KyEccParams* params, KyEccKey** ecc);
KyResult KyEccGetParams(const KyEccKey* ecc, uint32_t* curveId, KyEccParams* out);
KyResult KyEccFree(KyEccKey** ecc);
// The one answer on a named curve's sizes: the coordinate length in bytes and
// the field degree in bits (P-521: 66 and 521); 0 for an id the table lacks.
uint16_t KyEccGetKeyLen(uint32_t curveId);
uint16_t KyEccGetCurveBits(uint32_t curveId);
// Accessors for the object's curve: id, coordinate length, field degree, curve text.
uint32_t KyEccGetCurveId(const KyEccKey* ecc);
uint16_t KyEccGetCoordLen(const KyEccKey* ecc);
uint16_t KyEccGetFieldBits(const KyEccKey* ecc);
const char* KyEccGetCurveName(const KyEccKey* ecc);

KyResult KyEccGenKeyPair(KyEccKey* ecc, uint8_t* privOut, uint8_t* pubXYOut);
KyResult KyEccGetPublicKey(KyEccKey* ecc, const uint8_t* priv, uint8_t* pubXYOut);
KyResult KyEccDeriveShared(KyEccKey* ecc, const uint8_t* priv, const uint8_t* peerXY,
                           uint8_t* sharedXYOut);
KyResult KyEccVerify(KyEccKey* ecc, const uint8_t* pubXY, const uint8_t* digest,
                     const uint8_t* sigRS);
KyResult KyEccHashForSign(uint32_t curveId, uint32_t hashAlgId, const uint8_t* pubX,
                          const uint8_t* pubY, const uint8_t* data, uint32_t len, uint8_t* out);
KyResult KyEccHashAndVerify(KyEccKey* ecc, const uint8_t* pubXY, uint32_t hashAlgId,
                            const uint8_t* data, uint32_t len, const uint8_t* sigRS);

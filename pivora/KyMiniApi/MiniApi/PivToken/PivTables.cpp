// The PIV catalogues as const tables.
#include "PivTables.h"

#include "KyEcc.h"
#include "KyKeyBlob.h"
#include "KySymm.h"

namespace ViZevuDorera {

namespace {

// Holds the constant catalogues of key slots, key algorithms and management-key algorithms, with
// linear lookups by identifier. Results point into static tables, so callers must not free them,
// and the plain finders return null for an unknown value. RETIRED derives a slot's reference and
// object numbers from its index: 19 gives 0x95 and 0x5FC120.
#define RETIRED(i) {uint8_t(0x82 + (i)), 3, 0x5FC10Du + (i), {0x5FFF14u + (i), 0x5FFF54u + (i), 0x5FFF2Cu + (i)}}

const PivKeySlot kKeySlots[PIV_KEY_SLOT_COUNT] = {
    {0x9A, 1, 0x5FC105, {0x5FFF10, 0x5FFF50, 0x5FFF28}},
    {0x9C, 2, 0x5FC10A, {0x5FFF11, 0x5FFF51, 0x5FFF29}},
    {0x9D, 3, 0x5FC10B, {0x5FFF12, 0x5FFF52, 0x5FFF2A}},
    {0x9E, 1, 0x5FC101, {0x5FFF13, 0x5FFF53, 0x5FFF2B}},
    RETIRED(0),  RETIRED(1),  RETIRED(2),  RETIRED(3),  RETIRED(4),  RETIRED(5),  RETIRED(6),
    RETIRED(7),  RETIRED(8),  RETIRED(9),  RETIRED(10), RETIRED(11), RETIRED(12), RETIRED(13),
    RETIRED(14), RETIRED(15), RETIRED(16), RETIRED(17), RETIRED(18), RETIRED(19),
};

#undef RETIRED

// The last column is the modulus or coordinate length in bytes, which the key code uses to check
// lengths.
const PivKeyAlg kKeyAlgs[] = {
    {0x05, KY_KEYTYPE_RSA, 384}, {0x06, KY_KEYTYPE_RSA, 128}, {0x07, KY_KEYTYPE_RSA, 256},
    {0x11, KY_CURVE_P256, 32},   {0x14, KY_CURVE_P384, 48},   {0x16, KY_KEYTYPE_RSA, 512},
};

// Key length alone does not identify a row, since 0x03 and 0x0A both take 24 bytes.
const PivMgmtAlg kMgmtAlgs[] = {
    {0x03, KY_SYMM_3DES_3KEY, 24, 8},
    {0x08, KY_SYMM_AES128, 16, 16},
    {0x0A, KY_SYMM_AES192, 24, 16},
    {0x0C, KY_SYMM_AES256, 32, 16},
};

}  // namespace

const PivKeySlot* PivKeySlots()
{
    return kKeySlots;
}

const PivKeySlot* PivFindKeySlot(uint8_t keyRef)
{
    for (const PivKeySlot& s : kKeySlots)
        if (s.keyRef == keyRef) return &s;
    return nullptr;
}

const PivKeyAlg* PivFindKeyAlg(uint8_t alg)
{
    for (const PivKeyAlg& a : kKeyAlgs)
        if (a.alg == alg) return &a;
    return nullptr;
}

const PivKeyAlg* PivFindKeyAlgOf(uint32_t keyType, uint32_t bits)
{
    // The RSA rows share one key type, so bits must choose between them; for a curve the type is
    // enough and bits is ignored.
    for (const PivKeyAlg& a : kKeyAlgs)
        if (a.keyType == keyType && (!PivIsRsa(&a) || PivKeyBits(&a) == bits)) return &a;
    return nullptr;
}

const PivMgmtAlg* PivFindMgmtAlg(uint8_t alg)
{
    for (const PivMgmtAlg& a : kMgmtAlgs)
        if (a.alg == alg) return &a;
    return nullptr;
}

const PivMgmtAlg* PivMgmtAlgOrDefault(uint8_t alg)
{
    const PivMgmtAlg* a = PivFindMgmtAlg(alg);
    // Never null, because the table contains 0x03.
    return a ? a : PivFindMgmtAlg(0x03);
}

}  // namespace ViZevuDorera

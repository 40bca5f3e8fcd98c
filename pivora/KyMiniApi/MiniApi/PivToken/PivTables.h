// The PIV catalogues shared by the command layer, the token and its file
// system: key slots with their objects, key algorithms, management-key
// algorithms and PIN references. One row per rule.
#pragma once
#include <stdint.h>

namespace ViZevuDorera {

// PIN references.
#define PIV_REF_PIN            0x80u
#define PIV_REF_PUK            0x81u
#define PIV_REF_MANAGEMENT_KEY 0x9Bu

#define PIV_KEY_SLOT_COUNT 24u

struct PivKeySlot {
    uint8_t keyRef;
    uint32_t keySpec;
    uint32_t certObject;
    uint32_t vendorObjects[3];
};

// The 24 slots in their fixed order: 9A, 9C, 9D, 9E, then the retired 82 to 95.
const PivKeySlot* PivKeySlots();
// The row of a key reference, or null for a reference no key command accepts.
const PivKeySlot* PivFindKeySlot(uint8_t keyRef);

struct PivKeyAlg {
    uint8_t alg;      // PIV algorithm identifier
    uint32_t keyType; // KyKeyType
    uint32_t size;    // RSA modulus bytes, or the curve's coordinate bytes
};

// The row of an asymmetric algorithm byte, or null.
const PivKeyAlg* PivFindKeyAlg(uint8_t alg);
// The row a key of this type and size is made with, or null: an RSA row by
// its modulus bits, a curve's row by its type alone.
const PivKeyAlg* PivFindKeyAlgOf(uint32_t keyType, uint32_t bits);
inline bool PivIsRsa(const PivKeyAlg* a) { return a->keyType == 1; }
// Every row that is not RSA is a curve: its keys sign and agree (ECDH).
inline bool PivIsEcc(const PivKeyAlg* a) { return !PivIsRsa(a); }
// The key's size in bits (the modulus, or the curve's order).
inline uint32_t PivKeyBits(const PivKeyAlg* a) { return a->size * 8; }

struct PivMgmtAlg {
    uint8_t alg;
    uint32_t symmAlgId;  // KySymmAlgId
    uint32_t keyLen;
    uint32_t responseLen;  // the cipher's block
};

// The row of a management-key algorithm byte (03, 08, 0A, 0C), or null.
const PivMgmtAlg* PivFindMgmtAlg(uint8_t alg);
// The row of the byte; a byte outside the table is the card's default, 3DES.
const PivMgmtAlg* PivMgmtAlgOrDefault(uint8_t alg);

}  // namespace ViZevuDorera

// The few rules about container records that every container and file
// operation of the PIV token asks: in use, named, holding a key, which
// descriptor belongs to a key spec, and what a delete flag selects.
#pragma once
#include <stdint.h>
#include <string.h>

#include "PivVFileTypes.h"

namespace ViZevuDorera {

// Delete flags: key specs in the low bits, then what goes.
#define CNT_DEL_SPECS       0x003u
#define CNT_DEL_CERT        0x100u
#define CNT_DEL_KEY         0x200u
#define CNT_DEL_ALL         0x303u
#define CNT_DEL_PUBLIC_ONLY  0x1000u
#define CNT_DEL_PRIVATE_ONLY 0x2000u

// Flags of a key descriptor of BlkCntInfoTag.
#define CNT_KEY_PUBLIC  0x01u
#define CNT_KEY_PRIVATE 0x02u
#define CNT_KEY_CERT    0x04u

// What a deletion changed: only the two key descriptors, or the record.
#define PIV_CNT_KEYINFO_CHANGED 0x1u
#define PIV_CNT_RECORD_CHANGED  0x2u

inline bool PivCntInUse(const ContainerRecord& r)
{
    return (r.flags & CONTAINER_VALID) != 0;
}

inline bool PivCntNamed(const ContainerRecord& r)
{
    return r.name[0] != 0;
}

inline bool PivKeyPresent(const KeyInfo& k)
{
    return (k.flags & (KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY)) != 0;
}

// keySpec 2 the signature key, anything else the exchange key.
inline KeyInfo& PivCntKey(ContainerRecord& r, uint32_t keySpec)
{
    return keySpec == 2 ? r.sigKey : r.exKey;
}

// The key size of a key spec (the record is packed: no reference to it).
inline void PivSetCntKeySize(ContainerRecord& r, uint32_t keySpec, uint16_t bits)
{
    if (keySpec == 2) r.sigKeySize = bits;
    else r.exKeySize = bits;
}

// Two record names, compared within their 40 units (a name read from the
// card may lack its NUL). Units are copied out: a record is packed.
inline bool PivNamesEqual(const void* a, const void* b)
{
    for (uint32_t i = 0; i < 40; ++i) {
        char16_t x, y;
        memcpy(&x, static_cast<const uint8_t*>(a) + 2 * i, sizeof x);
        memcpy(&y, static_cast<const uint8_t*>(b) + 2 * i, sizeof y);
        if (x != y) return false;
        if (!x) return true;
    }
    return true;
}

}  // namespace ViZevuDorera

// The rules of the file-system token's PKCS#11 object files and of its
// private-key input formatting, kept free of card access so that the token
// operations share one copy of each and tests can check them alone.
//
// Object files live in "pkcs11", one per object, named by a six-character
// prefix of the object type (and key spec) and two upper-case hex digits.
// An object id is type << 24 | key spec << 8 | number.
#pragma once
#include <stdint.h>

#include "KyResult.h"
#include "XTokenCos.h"

namespace ViZevuDorera {

#define XOBJ_DIR              "pkcs11"
#define XOBJ_NAME_SIZE        9u    // eight characters and the NUL
#define XOBJ_ENUM_MAX_BYTES   8193u
#define XOBJ_ENUM_MAX_NAMES   512u
#define XOBJ_MAX_NUMBER       255u
#define XOBJ_AC_PUBLIC        7u
#define XOBJ_AC_PRIVATE       8u

// Object types.
#define XOBJ_PUBLIC_DATA      1u
#define XOBJ_PRIVATE_DATA     2u
#define XOBJ_CERT             3u
#define XOBJ_PUBLIC_KEY       4u
#define XOBJ_PRIVATE_KEY      5u
#define XOBJ_PUBLIC_SECRET    6u
#define XOBJ_PRIVATE_SECRET   7u

// Key specs of a container (the minidriver's values).
#define XKEYSPEC_EXCHANGE     1u
#define XKEYSPEC_SIGNATURE    2u

// CntDelete flags.
#define XCNT_DEL_EXCHANGE     0x1u
#define XCNT_DEL_SIGNATURE    0x2u
#define XCNT_DEL_CERT         0x100u
#define XCNT_DEL_KEY          0x200u
#define XCNT_DEL_PUBLIC_ONLY  0x1000u
#define XCNT_DEL_PRIVATE_ONLY 0x2000u
#define XCNT_DEL_ALL          0x303u

// CntRsaSign flags.
#define XRSA_SIGN_RAW         0x1u
#define XRSA_SIGN_PSS         0x2u

inline bool XObjTypeValid(uint32_t type) { return type >= 1 && type <= 7; }
inline bool XObjIsBound(uint32_t type) { return type >= XOBJ_CERT && type <= XOBJ_PRIVATE_KEY; }
inline bool XObjIsPrivate(uint32_t type)
{
    return type == XOBJ_PRIVATE_DATA || type == XOBJ_PRIVATE_KEY || type == XOBJ_PRIVATE_SECRET;
}
inline uint32_t XObjAccessCondition(uint32_t type) { return XObjIsPrivate(type) ? XOBJ_AC_PRIVATE : XOBJ_AC_PUBLIC; }
inline bool XKeySpecValid(uint32_t spec) { return spec == XKEYSPEC_EXCHANGE || spec == XKEYSPEC_SIGNATURE; }
inline uint32_t XObjId(uint32_t type, uint32_t spec, uint32_t number) { return type << 24 | spec << 8 | number; }

// The file name of an object (types 3 to 5: spec 2 signature, any other
// exchange); false for a type outside 1 to 7.
bool XObjFileName(uint32_t type, uint32_t number, uint32_t spec, char out[XOBJ_NAME_SIZE]);
// The id of a file name: exactly eight characters, a known prefix, two hex digits.
bool XObjParseFileName(const char* name, uint32_t* id);
// Splits an id; types 3 to 5 need spec 1 or 2 (bound), the others spec 0.
KyResult XObjParseId(uint32_t id, uint8_t* index, uint32_t* spec, uint8_t* type, bool* bound);
// The ids of the names of an EnumFiles reply (NUL-separated, ending in an
// empty name) that are not bound to a container; private ones only when asked.
// At most XOBJ_ENUM_MAX_NAMES names are looked at.
uint32_t XObjListUnbound(const char* names, uint32_t size, bool withPrivate, uint32_t* ids);
// The smallest number of a type that no name of the reply uses; false when
// all 256 are taken.
bool XObjFreeNumber(const char* names, uint32_t size, uint32_t type, uint32_t* number);

// Container keys as the card reports them: 2 (signature) and 1 (exchange)
// for each key with its private or public bit.
uint32_t XCntKeyMask(const XCosContainerInfo& info);

// The n bytes that go to the card for an RSA signature: raw (an input of n
// bytes as it is, a shorter one PKCS#1 type 1 padded), PSS over the digest,
// or DigestInfo of hashAlg and PKCS#1 type 1 padding.
KyResult XRsaSignInput(uint32_t flags, uint32_t saltLen, uint32_t hashAlg, const uint8_t* data, uint32_t len,
                       uint32_t n, uint8_t* out);

}  // namespace ViZevuDorera

// Object-file names and ids, and the formatting of RSA signature input, for
// the file-system token (see XTokenObj.h).
#include "XTokenObj.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "KyCommon.h"
#include "KyHash.h"
#include "MiniResult.h"
#include "MiniUtil.h"

namespace ViZevuDorera {

namespace {

// Turns object types, key specs and numbers into eight-character file names and back, scans card
// name lists for ids, and builds the block an RSA key signs. One prefix table serves both naming
// directions, so a name that is written parses to the same id. The list scans share one bounded
// walker and pass each name through the parser, which drops foreign files. Nothing here keeps
// state or talks to the card; callers fetch the list first and pass it in.
struct ObjPrefix {
    uint32_t type;
    uint32_t spec;  // 0 for the types that are not bound to a container
    const char* prefix;
};

// A type bound to a container needs a row for each key spec, the others one row with spec 0. Each
// prefix must have exactly six characters, because the parser compares six bytes and expects the
// digits right after them.
const ObjPrefix kPrefixes[] = {
    {XOBJ_PUBLIC_DATA, 0, "atdatf"},
    {XOBJ_PRIVATE_DATA, 0, "atdatt"},
    {XOBJ_CERT, XKEYSPEC_SIGNATURE, "atcrts"},
    {XOBJ_CERT, XKEYSPEC_EXCHANGE, "atcrtx"},
    {XOBJ_PUBLIC_KEY, XKEYSPEC_SIGNATURE, "atpuks"},
    {XOBJ_PUBLIC_KEY, XKEYSPEC_EXCHANGE, "atpukx"},
    {XOBJ_PRIVATE_KEY, XKEYSPEC_SIGNATURE, "atprks"},
    {XOBJ_PRIVATE_KEY, XKEYSPEC_EXCHANGE, "atprkx"},
    {XOBJ_PUBLIC_SECRET, 0, "atsekf"},
    {XOBJ_PRIVATE_SECRET, 0, "atsekt"},
};

// Lower-case digits are accepted here although XObjFileName writes upper case; -1 marks any other
// character.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Calls f(name) for each name of an EnumFiles reply, at most the allowed count.
template <typename F>
void ForEachName(const char* names, uint32_t size, F&& f)
{
    uint32_t pos = 0;
    for (uint32_t n = 0; names && pos < size && names[pos] && n < XOBJ_ENUM_MAX_NAMES; ++n) {
        const char* name = names + pos;
        size_t len = strnlen(name, size - pos);
        // Stopping here keeps f from getting a string that runs past the reply, as when the card's
        // list was cut in the middle of a name.
        if (pos + len >= size) return;  // a name without its NUL is not used
        f(name);
        pos += uint32_t(len) + 1;
    }
}

}  // namespace

bool XObjFileName(uint32_t type, uint32_t number, uint32_t spec, char out[XOBJ_NAME_SIZE])
{
    if (!XObjTypeValid(type)) return false;
    // Container types fold every spec but signature into exchange; for the rest the spec passed in
    // is ignored, so it matches the 0 in the table.
    uint32_t want = XObjIsBound(type) ? (spec == XKEYSPEC_SIGNATURE ? XKEYSPEC_SIGNATURE : XKEYSPEC_EXCHANGE) : 0;
    for (const ObjPrefix& p : kPrefixes) {
        if (p.type != type || p.spec != want) continue;
        // Type 3, spec 2, number 10 gives "atcrts0A". The mask holds the number to two digits, so
        // the name and its NUL fill the nine bytes exactly.
        snprintf(out, XOBJ_NAME_SIZE, "%s%02X", p.prefix, unsigned(number & 0xFF));
        return true;
    }
    return false;
}

bool XObjParseFileName(const char* name, uint32_t* id)
{
    // The exact length makes the reads of name[6] and name[7] and the six-byte compare below stay
    // inside the string.
    if (!name || strlen(name) != 8) return false;
    int hi = HexDigit(name[6]), lo = HexDigit(name[7]);
    if (hi < 0 || lo < 0) return false;
    for (const ObjPrefix& p : kPrefixes) {
        // "atprkx1F" matches type 5 with spec 1, and its digits give 31, so the id is 0x0500011F.
        if (memcmp(name, p.prefix, 6) != 0) continue;
        *id = XObjId(p.type, p.spec, uint32_t(hi * 16 + lo));
        return true;
    }
    return false;
}

KyResult XObjParseId(uint32_t id, uint8_t* index, uint32_t* spec, uint8_t* type, bool* bound)
{
    uint32_t t = id >> 24, s = (id >> 8) & 0xFF;
    bool isBound = XObjIsBound(t);
    // All checks come before the first output is written, so a refused id leaves the caller's
    // variables as they were. Each output may be null.
    if (!XObjTypeValid(t) || (isBound ? !XKeySpecValid(s) : s != 0)) return KY_ERR_INVALID_ARG;
    if (index) *index = uint8_t(id & 0xFF);
    if (spec) *spec = s;
    if (type) *type = uint8_t(t);
    if (bound) *bound = isBound;
    return KY_OK;
}

// The ids array needs room for XOBJ_ENUM_MAX_NAMES entries; the walker's limit on names is what
// bounds count.
uint32_t XObjListUnbound(const char* names, uint32_t size, bool withPrivate, uint32_t* ids)
{
    uint32_t count = 0;
    ForEachName(names, size, [&](const char* name) {
        uint32_t id = 0;
        if (!XObjParseFileName(name, &id)) return;
        uint32_t type = id >> 24;
        if (XObjIsBound(type) || (XObjIsPrivate(type) && !withPrivate)) return;
        ids[count++] = id;
    });
    return count;
}

bool XObjFreeNumber(const char* names, uint32_t size, uint32_t type, uint32_t* number)
{
    bool used[XOBJ_MAX_NUMBER + 1] = {};
    ForEachName(names, size, [&](const char* name) {
        uint32_t id = 0;
        // The low byte cannot exceed 255, so it stays inside used. With numbers 0 and 2 taken, the
        // loop below returns 1.
        if (XObjParseFileName(name, &id) && id >> 24 == type) used[id & 0xFF] = true;
    });
    for (uint32_t i = 0; i <= XOBJ_MAX_NUMBER; ++i) {
        if (used[i]) continue;
        *number = i;
        return true;
    }
    return false;
}

uint32_t XCntKeyMask(const XCosContainerInfo& info)
{
    uint32_t mask = 0;
    if (info.signKey & 3) mask |= XKEYSPEC_SIGNATURE;
    if (info.exchangeKey & 3) mask |= XKEYSPEC_EXCHANGE;
    return mask;
}

KyResult XRsaSignInput(uint32_t flags, uint32_t saltLen, uint32_t hashAlg, const uint8_t* data, uint32_t len,
                       uint32_t n, uint8_t* out)
{
    // The caller's out buffer must hold n bytes, the length of the RSA modulus.
    if (!data || !len || len > n) return KY_ERR_INVALID_ARG;
    uint32_t outLen = n;
    // The raw flag is tested first and wins when PSS is set as well.
    if (flags & XRSA_SIGN_RAW) {
        if (len == n) {
            memcpy(out, data, n);
            return KY_OK;
        }
        return KyPadData(data, len, KY_PAD_PKCS1_BT1, n, out, &outLen) == KY_OK ? KY_OK : KY_ERR_INVALID_ARG;
    }
    if (flags & XRSA_SIGN_PSS) {
        // Here data is the finished digest, so len is passed as the hash length.
        KyResult r = CMiniUtil::EncodePss(saltLen, len, n, hashAlg, data, out);
        return r == KY_OK ? KY_OK : KY_ERR_INVALID_ARG;
    }
    uint8_t prefix[64];
    uint8_t prefixLen = KyHashGetDigestInfo(hashAlg, prefix);
    // A prefix length of 0 means the hash has no DigestInfo and cannot be signed this way. The sum
    // is taken in 64 bits so that a large len cannot wrap past the check.
    if (!prefixLen || uint64_t(prefixLen) + len > n) return KY_ERR_INVALID_ARG;
    std::vector<uint8_t> info(prefix, prefix + prefixLen);
    info.insert(info.end(), data, data + len);
    // For SHA-256 the 19-byte prefix and 32-byte digest make 51 bytes, which the padding extends
    // to n. Type 1 padding needs 11 bytes of its own, so fitting into n is not enough, and a
    // padding failure is reported as a bad argument.
    return KyPadData(info.data(), uint32_t(info.size()), KY_PAD_PKCS1_BT1, n, out, &outLen) == KY_OK
               ? KY_OK
               : KY_ERR_INVALID_ARG;
}

}  // namespace ViZevuDorera

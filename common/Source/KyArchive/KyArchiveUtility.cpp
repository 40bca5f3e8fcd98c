/*
 * Provides 16-bit checksums over stored bytes, the conversion between a caller's item names and
 * stored names, the bucket hash, and the steps from salt and password to an RC4 key.
 * MakeKeyMaterial comes first, its 16 bytes feed DeriveCipherKey, and Rc4InPlace takes the
 * resulting key. Names pass through NameToStored before they are hashed, so that one spelling is
 * used for lookups.
 */
#include "KyArchiveUtility.h"

#include <string.h>

#include "KyArchive.h"
#include "KyChecksum.h"
#include "KyCommon.h"
#include "KyDeriveKey.h"
#include "KySymm.h"

namespace KyCommonArchive {

namespace {

// A "/"-separated component must not start with a space or a dot, nor hold any
// of the characters that no file name may hold.
bool ComponentIsValid(const char* begin, const char* end)
{
    if (begin == end) return true;  // empty components, as in "a//b", are let through
    if (*begin == ' ' || *begin == '.') return false;
    for (const char* p = begin; p != end; ++p) {
        if (strchr("\"*:<>?\\|", *p)) return false;
    }
    return true;
}

bool NameFollowsRules(const char* stored)
{
    // A leading slash is refused here because ComponentIsValid would pass it as an empty
    // component, as it does for the end of "dir/".
    if (stored[0] == '/') return false;
    const char* begin = stored;
    for (;;) {
        const char* end = strchr(begin, '/');
        if (!end) return ComponentIsValid(begin, begin + strlen(begin));
        if (!ComponentIsValid(begin, end)) return false;
        begin = end + 1;
    }
}

} // namespace

uint16_t ArchiveChecksum16(const uint8_t* data, uint32_t len)
{
    // For example, 0x12345678 folds to 0x5678 ^ 0x1234 = 0x444C; the cast drops the upper half.
    uint32_t h = KyChecksum32(data, len);
    return static_cast<uint16_t>(h ^ (h >> 16));
}

uint16_t HeaderChecksum(const ArchiveHeader& header)
{
    return ArchiveChecksum16(reinterpret_cast<const uint8_t*>(&header),
                             offsetof(ArchiveHeader, checksum));
}

uint16_t EntryChecksum(const ArchiveEntry& entry)
{
    return ArchiveChecksum16(reinterpret_cast<const uint8_t*>(&entry),
                             offsetof(ArchiveEntry, entryChecksum));
}

bool HeaderIsValid(const ArchiveHeader& header)
{
    return memcmp(header.magic, "KYAR", 4) == 0 && header.zero == 0 && header.version == 1 &&
           header.headerSize == kHeaderSize && header.compressed <= 1 && header.encrypted <= 1 &&
           header.checksum == HeaderChecksum(header);
}

KyResult NameToStored(const char* name, char* out)
{
    if (!name) return KYR_BAD_PARAM;
    uint32_t len = KyStrLen(name);
    if (len == 0 || len > KY_ARCHIVE_NAME_MAX) return KYR_BAD_PARAM;
    // The limit is applied twice, since UTF-8 can take more bytes than the ANSI text: first to the
    // input, then through the size of out.
    uint32_t outLen = KY_ARCHIVE_NAME_MAX + 1;
    KyResult r = KyConvertCodePage(name, KY_CP_ANSI, KY_CP_UTF8, out, &outLen);
    if (r == KYR_BUFFER_TOO_SMALL) return KYR_BAD_PARAM;  // longer than an item name may be
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    // Separators are unified before the rules run; a backslash left in place would fail
    // ComponentIsValid.
    for (char* p = out; *p; ++p) {
        if (*p == '\\') *p = '/';
    }
    return NameFollowsRules(out) ? KY_OK : KYR_BAD_PARAM;
}

KyResult NameFromStored(const char* stored, char* out)
{
    uint32_t outLen = KY_ARCHIVE_NAME_MAX + 1;
    return KyConvertCodePage(stored, KY_CP_UTF8, KY_CP_ANSI, out, &outLen);
}

// Hashes from the last byte to the first, with bytes above 0x7F counted as negative. "ab" gives
// 98, then 97 + 33 * 98 = 3331, and 3331 % 1024 is bucket 259. A change here also changes the
// order in which ForEachItem visits items.
uint32_t NameBucket(const char* stored)
{
    uint32_t h = 0;
    for (size_t i = strlen(stored); i-- > 0;)
        h = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(stored[i]))) + 33 * h;
    return h % kBucketCount;
}

void MakeKeyMaterial(const uint8_t* salt, const char* password, uint8_t* material)
{
    memcpy(material, salt, kKeySize);
    // Without a password the material is the plain salt; a short password leaves the remaining
    // salt bytes as they were.
    if (!password) return;
    for (uint32_t i = 0; i < kKeySize && password[i]; ++i) material[i] ^= static_cast<uint8_t>(password[i]);
}

KyResult DeriveCipherKey(const uint8_t* material, uint8_t* key)
{
    uint8_t derived[KY_DERIVE_KEY_SIZE];
    uint32_t derivedLen = sizeof derived;
    int ok = KyDeriveKey(material, kKeySize, derived, &derivedLen);
    if (ok) memcpy(key, derived, kKeySize);
    KySecureZero(derived, sizeof derived);
    return ok ? KY_OK : KYR_ALG_UNAVAILABLE;
}

KyResult Rc4InPlace(const uint8_t* key, uint8_t* data, uint32_t len)
{
    if (len == 0) return KY_OK;
    uint32_t outLen = len;
    return KySymmEncrypt(KY_SYMM_RC4, key, data, len, data, &outLen);
}

} // namespace KyCommonArchive

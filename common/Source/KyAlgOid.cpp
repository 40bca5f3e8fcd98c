// Signature-algorithm OIDs: fixed texts for RSA, SM2 and the ECDSA curves,
// otherwise the hash's own OID read back from its DigestInfo prefix.
#include "KyAlgOid.h"

#include <stdio.h>
#include <string.h>

#include "KyCommon.h"
#include "KyEcc.h"
#include "KyHash.h"
#include "KyKeyBlob.h"

namespace {

// Ties a hash id to its OID text. Each table using this type has a row with id 0, which answers a
// lookup that passes 0 as the hash.
struct OidRow {
    uint32_t hashAlgId;
    const char* oid;
};

const OidRow kRsaOids[] = {
    {0, "1.2.840.113549.1.1.1"},
    {KY_HASH_MD5, "1.2.840.113549.1.1.4"},
    {KY_HASH_SHA1, "1.2.840.113549.1.1.5"},
    {KY_HASH_SHA256, "1.2.840.113549.1.1.11"},
    {KY_HASH_SHA384, "1.2.840.113549.1.1.12"},
    {KY_HASH_SHA512, "1.2.840.113549.1.1.13"},
    {KY_HASH_SM3, "1.2.156.10197.1.504"},
};

const OidRow kSm2Oids[] = {
    {0, "1.2.156.10197.1.301.1"},
    {KY_HASH_SM3, "1.2.156.10197.1.501"},
};

const OidRow kEcdsaOids[] = {
    {0, "1.2.840.10045.4.3"},
    {KY_HASH_SHA1, "1.2.840.10045.4.1"},
    {KY_HASH_SHA256, "1.2.840.10045.4.3.2"},
    {KY_HASH_SHA384, "1.2.840.10045.4.3.3"},
    {KY_HASH_SHA512, "1.2.840.10045.4.3.4"},
};

// Indexed by keyType minus KY_KEYTYPE_OID_241, so 242 picks the second text. The array needs one
// entry for each value in the range KyAlgGetOid accepts.
const char* const kNumberedOids[] = {
    "1.3.840.113549.1.1.5", "1.4.840.113549.1.1.5", "1.5.840.113549.1.1.5", "1.6.840.113549.1.1.5"};

// Scans the rows for an exact id. An unlisted hash gives nullptr, which KyAlgGetOid turns into
// KYR_BAD_PARAM.
template <size_t N>
const char* FindOid(const OidRow (&rows)[N], uint32_t hashAlgId) {
    for (const OidRow& row : rows) {
        if (row.hashAlgId == hashAlgId) return row.oid;
    }
    return nullptr;
}

// The dotted form of the OBJECT IDENTIFIER inside a DigestInfo prefix
// (30 L 30 L 06 n <content> ...); false when it does not parse.
bool OidFromDigestInfo(const uint8_t* info, uint32_t infoLen, char* text, size_t textSize) {
    // The length test comes first so that info[0] to info[5] can be read. The length bytes at 1
    // and 3 are not compared with anything.
    if (infoLen < 6 || info[2] != 0x30 || info[4] != 0x06) return false;
    const uint32_t n = info[5];
    if (n == 0 || 6 + n > infoLen) return false;
    const uint8_t* content = info + 6;
    size_t used = 0;
    uint64_t value = 0;
    bool first = true;
    for (uint32_t i = 0; i < n; ++i) {
        // The next shift drops the top 7 bits, so an arc too large for 64 bits is refused here
        // instead of wrapping.
        if (value > (UINT64_MAX >> 7)) return false;
        // Arcs are base 128, high group first, with the top bit set on every byte but the last:
        // 0x86 0x48 gives 6 * 128 + 72 = 840.
        value = (value << 7) | (content[i] & 0x7F);
        if (content[i] & 0x80) continue;
        int w;
        if (first) {
            // The first value packs two arcs as 40 * arc0 + arc1: 0x2A is 42 and prints "1.2",
            // 0x60 is 96 and prints "2.16".
            const uint64_t arc0 = value < 40 ? 0 : value < 80 ? 1 : 2;
            w = snprintf(text + used, textSize - used, "%llu.%llu", (unsigned long long)arc0,
                         (unsigned long long)(value - 40 * arc0));
            first = false;
        } else {
            w = snprintf(text + used, textSize - used, ".%llu", (unsigned long long)value);
        }
        // snprintf returns the length it wanted to write, so a result equal to the space left
        // already means the text was cut.
        if (w < 0 || (size_t)w >= textSize - used) return false;
        used += (size_t)w;
        value = 0;
    }
    // A set top bit on the last byte means the final arc was never finished.
    return !first && (content[n - 1] & 0x80) == 0;
}

KyResult CopyOid(const char* oid, char* out, uint32_t outSize) {
    // The extra byte is for the NUL; an exact fit without it is refused.
    if (strlen(oid) + 1 > outSize) return KYR_BUFFER_TOO_SMALL;
    KyStrCopy(out, outSize, oid);
    return KY_OK;
}

}  // namespace

// RSA and SM2 are matched by exact value before the curve bit is tested, so they keep their own
// tables whatever bits they carry. A key type that matches no branch falls through to the hash's
// DigestInfo, where failure is KYR_NOT_FOUND, not KYR_BAD_PARAM.
KyResult KyAlgGetOid(uint32_t keyType, uint32_t hashAlgId, char* out, uint32_t outSize) {
    if (!out || outSize == 0) return KYR_BAD_PARAM;
    const char* oid = nullptr;
    if (keyType == KY_KEYTYPE_RSA) {
        oid = FindOid(kRsaOids, hashAlgId);
    } else if (keyType == KY_KEYTYPE_SM2) {
        oid = FindOid(kSm2Oids, hashAlgId);
    } else if (keyType & KY_CURVE_ECC_BIT) {
        oid = FindOid(kEcdsaOids, hashAlgId);
    } else if (keyType >= KY_KEYTYPE_OID_241 && keyType <= KY_KEYTYPE_OID_244) {
        oid = kNumberedOids[keyType - KY_KEYTYPE_OID_241];
    } else {
        uint8_t info[32];
        char text[128];
        const uint32_t infoLen = KyHashGetDigestInfo(hashAlgId, info);
        if (infoLen == 0 || !OidFromDigestInfo(info, infoLen, text, sizeof(text))) return KYR_NOT_FOUND;
        return CopyOid(text, out, outSize);
    }
    if (!oid) return KYR_BAD_PARAM;
    return CopyOid(oid, out, outSize);
}

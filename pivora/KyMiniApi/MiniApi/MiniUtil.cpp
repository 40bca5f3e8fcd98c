// Small helpers of both token classes.
#include "MiniUtil.h"

#include <string.h>

#include <vector>

#include "KyCommon.h"
#include "KyEcc.h"
#include "KyHash.h"
#include "MiniResult.h"

namespace ViZevuDorera {

namespace {

// Stateless helpers for access stamps, key file names, key algorithm values and RSA-PSS padding.
// GetAccessTime writes the tick count that CheckAccessTime later measures against, so both rely on
// the same clock. ParseKeyFileName and CertFileName are the two directions of one naming scheme.
// EncodePss builds its block around Mgf1, which hashes the seed with a running counter.
const uint64_t kNoStamp = 0xFFFFFFFFFFFFFFFFull;

// Takes either letter case and gives 0 to 15, or -1 for another character, so callers test for a
// negative value before shifting.
int HexDigit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

const uint32_t kAlgSpecs[] = {0x04000001, 0x08000001, 0x0C000001, 0x10000001, 0x01000103, 0x01800104, 0x02090105};

}  // namespace

// The process id is handed back even when the stamp is left alone.
void CMiniUtil::GetAccessTime(TokenShmEvents* events, uint32_t* pid)
{
    *pid = KyGetCurrentProcessId();
    uint64_t now = KyGetTickCount64();
    // The all-ones value counts as no stamp yet, so it is overwritten although it compares greater
    // than now.
    if (events->accessStamp > now && events->accessStamp != kNoStamp) {
        KY_LOG(KY_LOG_FAILED, "%s(): current tickcount(%llu) < last tickcount(%llu)!!!",
               "ViZevuDorera::CMiniUtil::GetAccessTime", (unsigned long long)now,
               (unsigned long long)events->accessStamp);
        return;
    }
    events->accessStamp = now;
}

bool CMiniUtil::CheckAccessTime(uint64_t stamp)
{
    uint64_t now = KyGetTickCount64();
    if (stamp > now) {
        KY_LOG(KY_LOG_FAILED, "%s(): current tickcount(%llu) < last tickcount(%llu)!!!",
               "ViZevuDorera::CMiniUtil::CheckAccessTime", (unsigned long long)now, (unsigned long long)stamp);
        return true;
    }
    // The test above ensures stamp <= now, so the unsigned subtraction cannot wrap. The limit is
    // inclusive: with a 3000 ms window, now 7000 accepts stamp 4000 and refuses 3999.
    if (now - stamp <= KY_SHM_ACCESS_WINDOW_MS) return true;
    KY_LOG(KY_LOG_FAILED, "%s(): Access interval > %dms, current tickcount(%llu), last tickcount(%llu)!!!",
           "ViZevuDorera::CMiniUtil::CheckAccessTime", int(KY_SHM_ACCESS_WINDOW_MS), (unsigned long long)now,
           (unsigned long long)stamp);
    return false;
}

bool CMiniUtil::KyStrNCopy(char* dest, const char* src)
{
    if (!dest || !src) {
        KY_LOG(KY_LOG_FAILED, "%s failed due to paramters are invalid", "ViZevuDorera::CMiniUtil::KyStrNCopy");
        return false;
    }
    // strnlen stops at 32, so src needs no NUL if 32 characters are readable, and the NUL below
    // lands at dest[32] at the latest.
    size_t n = strnlen(src, 32);
    memcpy(dest, src, n);
    dest[n] = '\0';
    return true;
}

// The kind comes from the first three characters and the index from the last two: "ksc1a" gives
// keySpec 2 and index 26. The outputs are written only on success, and either may be null.
bool CMiniUtil::ParseKeyFileName(const char* name, uint32_t* keySpec, uint8_t* index)
{
    if (!name) return false;
    size_t len = strlen(name);
    if (len < 3) return false;
    int hi = HexDigit(name[len - 2]), lo = HexDigit(name[len - 1]);
    if (hi < 0 || lo < 0) return false;
    uint32_t spec;
    if (strncmp(name, "ksc", 3) == 0) spec = 2u;
    else if (strncmp(name, "kxc", 3) == 0) spec = 1u;
    else return false;
    if (keySpec) *keySpec = spec;
    if (index) *index = uint8_t(hi << 4 | lo);
    return true;
}

// A keySpec other than 2 is named as an exchange key. Index 26 with keySpec 2 gives "ksc1a",
// always in lower case.
void CMiniUtil::CertFileName(uint8_t index, uint32_t keySpec, char* out, uint32_t size)
{
    KySprintf(out, size, "%s%02x", keySpec == 2u ? "ksc" : "kxc", index);
}

const uint32_t* CMiniUtil::AlgSpecs(size_t* count)
{
    *count = sizeof kAlgSpecs / sizeof kAlgSpecs[0];
    return kAlgSpecs;
}

bool CMiniUtil::IsSupportedAlgSpec(uint32_t u4AlgSpec)
{
    for (uint32_t spec : kAlgSpecs)
        if (spec == u4AlgSpec) return true;
    return false;
}

// For types 1 and 2 the length is in bytes, so 256 gives 2048 bits; curves report their own size,
// as P-521 is not a whole number of bytes. A null key or unknown type gives 0.
uint32_t CMiniUtil::KeyBits(const KyKeyBlob* key)
{
    if (!key) return 0;
    switch (key->keyType) {
    case 1:
    case 2: return key->keyLen * 8;
    case KY_CURVE_P256:
    case KY_CURVE_P384:
    case KY_CURVE_P521: return KyEccGetCurveBits(key->keyType);
    default: return 0;
    }
}

// Compares 16-bit units by value, with null equal to the empty string. The terminator is the
// smallest unit, so "ab" sorts before "abc".
int CMiniUtil::WcsCompare(const uint16_t* a, const uint16_t* b)
{
    static const uint16_t kEmpty = 0;
    if (!a) a = &kEmpty;
    if (!b) b = &kEmpty;
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a < *b ? -1 : *a > *b ? 1 : 0;
}

KyResult CMiniUtil::Mgf1(uint32_t maskLen, const uint8_t* seed, uint32_t seedLen, uint32_t hashAlgId, uint8_t* mask)
{
    uint32_t hLen = 0;
    if (!seed || !mask || KyHashGetAlgInfo(hashAlgId, nullptr, nullptr, &hLen) != KY_OK || hLen == 0)
        return KY_ERR_INVALID_ARG;
    // Rounds up to whole digests: 223 bytes with a 32-byte hash need 7 blocks, the last of which
    // gives only 31 bytes.
    if ((maskLen + hLen - 1) / hLen > 256) return KY_ERR_INVALID_ARG;  // the counter is one byte
    std::vector<uint8_t> block(seed, seed + seedLen);
    block.insert(block.end(), {0, 0, 0, 0});
    uint8_t digest[64];
    for (uint32_t done = 0, counter = 0; done < maskLen; ++counter) {
        block.back() = uint8_t(counter);
        if (KyHash(hashAlgId, block.data(), uint32_t(block.size()), digest) == 0) return KY_ERR_INVALID_ARG;
        uint32_t n = maskLen - done < hLen ? maskLen - done : hLen;
        memcpy(mask + done, digest, n);
        done += n;
    }
    return KY_OK;
}

KyResult CMiniUtil::EncodePss(uint32_t sLen, uint32_t hLen, uint32_t emLen, uint32_t hashAlgId,
                              const uint8_t* mHash, uint8_t* em)
{
    uint32_t digestLen = 0;
    // The sum is taken in 64 bits so that a large sLen cannot wrap past the check. The extra 2
    // bytes are the 01 separator and the final BC.
    if (!mHash || !em || uint64_t(emLen) < uint64_t(hLen) + sLen + 2 ||
        KyHashGetAlgInfo(hashAlgId, nullptr, nullptr, &digestLen) != KY_OK || digestLen != hLen || hLen > 64)
        return KY_ERR_INVALID_ARG;
    std::vector<uint8_t> salt(sLen);
    if (sLen && KyGenRandom(salt.data(), sLen) != KY_OK) return KYR_RANDOM_FAILED;
    // The salt goes into this hash behind eight zero bytes and mHash; a verifier recovers the salt
    // from the masked part and repeats the hash.
    std::vector<uint8_t> mPrime(8, 0);
    mPrime.insert(mPrime.end(), mHash, mHash + hLen);
    mPrime.insert(mPrime.end(), salt.begin(), salt.end());
    uint8_t h[64];
    if (KyHash(hashAlgId, mPrime.data(), uint32_t(mPrime.size()), h) == 0) return KY_ERR_INVALID_ARG;
    // With emLen 256 and hash and salt of 32 bytes, dbLen is 223: the 01 sits at 190, the salt at
    // 191 to 222, the hash at 223 to 254 and BC at 255.
    const uint32_t dbLen = emLen - hLen - 1;
    std::vector<uint8_t> db(dbLen, 0);
    db[dbLen - sLen - 1] = 0x01;
    if (sLen) memcpy(&db[dbLen - sLen], salt.data(), sLen);
    std::vector<uint8_t> mask(dbLen);
    KyResult r = Mgf1(dbLen, h, hLen, hashAlgId, mask.data());
    if (r != KY_OK) return r;
    for (uint32_t i = 0; i < dbLen; ++i) em[i] = db[i] ^ mask[i];
    // Clearing the top bit keeps the block, read as a big-endian number, below a modulus of emLen
    // * 8 bits.
    em[0] &= 0x7F;
    memcpy(em + dbLen, h, hLen);
    em[emLen - 1] = 0xBC;
    KySecureZero(salt.data(), sLen);
    return KY_OK;
}

}  // namespace ViZevuDorera

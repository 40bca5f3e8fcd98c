/*
 * Derives a 24-byte key from the start of an input and a salt text by two rounds of SHA-1. The
 * input part and the salt are hashed separately, slices of both digests are joined twice into 60
 * bytes, and the hash of that gives the first 20 key bytes. KyDeriveKey runs the same steps with
 * the fixed salt.
 */
#include "KyDeriveKey.h"

#include <string.h>

#include "KyCommon.h"
#include "KyHash.h"

namespace {
constexpr uint32_t kSha1Size = 20;
constexpr uint32_t kPartA = 16;   // A: the first 16 bytes of SHA-1 of the input
constexpr uint32_t kPartB = 14;   // B: bytes 6-19 of SHA-1 of the salt text
constexpr uint32_t kSaltSkip = 6;
} // namespace

int KyDeriveKeyWithSalt(const char* salt, const uint8_t* in, uint32_t inLen, uint8_t* out,
                        uint32_t* outLen)
{
    if (!salt || !in || inLen < kPartA || !out || !outLen || *outLen < KY_DERIVE_KEY_SIZE) return 0;
    uint8_t a[kSha1Size], b[kSha1Size], d[kSha1Size];
    uint8_t joined[2 * (kPartA + kPartB)];
    int ok = KyHash(KY_HASH_SHA1, in, kPartA, a) == kSha1Size &&
             KyHash(KY_HASH_SHA1, reinterpret_cast<const uint8_t*>(salt),
                    static_cast<uint32_t>(strlen(salt) + 1), b) == kSha1Size;
    if (ok) {
        for (uint32_t half = 0; half < 2; ++half) {
            memcpy(joined + half * (kPartA + kPartB), a, kPartA);
            memcpy(joined + half * (kPartA + kPartB) + kPartA, b + kSaltSkip, kPartB);
        }
        ok = KyHash(KY_HASH_SHA1, joined, sizeof joined, d) == kSha1Size;
    }
    if (ok) {
        memcpy(out, d, kSha1Size);
        // The digest is four bytes short of the key, so bytes 12 to 15 of the input's hash fill
        // the end.
        memcpy(out + kSha1Size, a + 12, KY_DERIVE_KEY_SIZE - kSha1Size);
        *outLen = KY_DERIVE_KEY_SIZE;
    }
    KySecureZero(a, sizeof a);
    KySecureZero(d, sizeof d);
    KySecureZero(joined, sizeof joined);
    return ok;
}

int KyDeriveKey(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    return KyDeriveKeyWithSalt(KY_DERIVE_KEY_SALT, in, inLen, out, outLen);
}

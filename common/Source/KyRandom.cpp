// Random bytes from OpenSSL's generator, reseeded with process facts per call.
#include "KyCommon.h"

#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <string.h>

namespace {

// A zero byte is redrawn at most this often; a sound generator never needs
// more than a few, so hitting the bound means the generator is broken.
constexpr int kMaxRedraws = 64;

void PutBigEndian32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// OpenSSL answers 1 for success; 0 and -1 (not supported) are both failures.
// The older build once took any non-zero answer as success; both builds now
// count only 1.
bool Draw(uint8_t* buf, uint32_t len)
{
    while (len > 0) {
        int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
        if (RAND_bytes(buf, chunk) != 1) return false;
        buf += chunk;
        len -= static_cast<uint32_t>(chunk);
    }
    return true;
}

bool Reseed()
{
    uint8_t seed[48] = {0};
    PutBigEndian32(seed, KyGetTickCount());
    PutBigEndian32(seed + 4, KyGetCurrentProcessId());
    PutBigEndian32(seed + 8, KyGetCurrentThreadId());
    bool ok = Draw(seed + 16, 32);
    if (ok) RAND_seed(seed, sizeof seed);
    OPENSSL_cleanse(seed, sizeof seed);
    return ok;
}

} // namespace

KyResult KyGenRandom(uint8_t* buf, uint32_t len)
{
    if (!buf || len == 0) return KY_OK;
    memset(buf, 0, len);
    if (!Reseed() || !Draw(buf, len)) {
        OPENSSL_cleanse(buf, len);
        KY_LOG_RESULT(KYR_RANDOM_FAILED);
        return KYR_RANDOM_FAILED;
    }
    return KY_OK;
}

KyResult KyGenRandomNonZeroChecked(uint8_t* buf, uint32_t len)
{
    KyResult r = KyGenRandom(buf, len);
    if (r != KY_OK) return r;
    for (uint32_t i = 0; i < len; ++i) {
        for (int tries = 0; buf[i] == 0; ++tries) {
            if (tries == kMaxRedraws || !Draw(buf + i, 1)) {
                OPENSSL_cleanse(buf, len);
                KY_LOG_RESULT(KYR_RANDOM_FAILED);
                return KYR_RANDOM_FAILED;
            }
        }
    }
    return KY_OK;
}

void KyGenRandomNonZero(uint8_t* buf, uint32_t len)
{
    // No result to give: a failure leaves the buffer zeroed (and logged), which
    // no caller can mistake for random bytes.
    KyGenRandomNonZeroChecked(buf, len);
}

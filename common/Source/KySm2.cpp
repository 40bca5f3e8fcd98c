// SM2 on the SM2 curve of the table: Z value, KDF, encryption and signature
// verification, written from GM/T 0003 on OpenSSL's point arithmetic.
#include "KyEccInternal.h"

#include <stdlib.h>
#include <string.h>

#include "KyCommon.h"
#include "KyHash.h"
#include "KyHashCtx.h"
#include "KySm2.h"

namespace {

// The default user identity of GM/T 0009-2012.
const uint8_t kDefaultUserId[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                    '1', '2', '3', '4', '5', '6', '7', '8'};
constexpr uint32_t kMaxUserIdLen = 8190;   // ENTL is the bit length in 16 bits
// Keeps 32-bit sums in range: inLen + 96 cannot wrap, and the counter of KySm2Kdf stops at 2^25
// blocks of 32 bytes.
constexpr uint32_t kKdfLimit = 1u << 30;
constexpr uint32_t kCoordLen = 32;
// A random k whose key stream is all zero is drawn again; a run this long
// means the generator is broken.
constexpr int kMaxEncryptTries = 64;

// Frees the curve object on each return path. Declared before the points that use its group, it is
// destroyed after them.
struct SmObject {
    KyEccKey* ecc = nullptr;
    ~SmObject() { KyEccFree(&ecc); }
};

// Takes a, b and the generator from the curve's group, writes each as a fixed 32-byte number, and
// hashes them between the identity and the public key. The order of the updates is the definition
// of Z, so moving one changes the result.
KyResult ComputeZ(const uint8_t* id, uint32_t idLen, const uint8_t* pubX, const uint8_t* pubY, uint8_t z[32]) {
    if (idLen > kMaxUserIdLen) return KYR_BAD_PARAM;
    SmObject sm;
    KyResult r = KyEccNew(KY_CURVE_SM2, &sm.ecc);
    if (r != KY_OK) return r;
    uint8_t constants[4 * kCoordLen];
    KyBnPtr a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
    const EC_POINT* g = EC_GROUP_get0_generator(sm.ecc->group);
    // The chain stops at the first failure, and a failed allocation is reported as KYR_BAD_DATA
    // like the others.
    if (!a || !b || !gx || !gy || !g ||
        EC_GROUP_get_curve(sm.ecc->group, nullptr, a.get(), b.get(), sm.ecc->bnCtx) != 1 ||
        EC_POINT_get_affine_coordinates(sm.ecc->group, g, gx.get(), gy.get(), sm.ecc->bnCtx) != 1 ||
        !KyEccWriteNumber(a.get(), constants, kCoordLen) ||
        !KyEccWriteNumber(b.get(), constants + kCoordLen, kCoordLen) ||
        !KyEccWriteNumber(gx.get(), constants + 2 * kCoordLen, kCoordLen) ||
        !KyEccWriteNumber(gy.get(), constants + 3 * kCoordLen, kCoordLen)) {
        return KYR_BAD_DATA;
    }
    // Big-endian bit length: the 16-byte default identity gives 128, stored as 00 80, and the
    // longest one accepted, 8190 bytes, gives 65520, which still fits.
    const uint8_t entl[2] = {(uint8_t)((idLen * 8) >> 8), (uint8_t)(idLen * 8)};
    KyHashCtx ctx;
    r = KyHashCtxSetup(&ctx, nullptr, KY_HASH_SM3);
    if (r == KY_OK) r = KyHashUpdate(&ctx, entl, sizeof(entl));
    if (r == KY_OK && idLen) r = KyHashUpdate(&ctx, id, idLen);
    if (r == KY_OK) r = KyHashUpdate(&ctx, constants, sizeof(constants));
    if (r == KY_OK) r = KyHashUpdate(&ctx, pubX, kCoordLen);
    if (r == KY_OK) r = KyHashUpdate(&ctx, pubY, kCoordLen);
    if (r == KY_OK) r = KyHashFinal(&ctx, z);
    KyHashCtxWipe(&ctx);
    return r;
}

// ORs all the bytes together without stopping at the first nonzero one, so the number of steps
// depends on n and not on the content.
bool AllZero(const uint8_t* p, uint32_t n) {
    uint8_t acc = 0;
    for (uint32_t i = 0; i < n; ++i) acc |= p[i];
    return acc == 0;
}

// k uniformly in [1, n - 1].
bool DrawK(const BIGNUM* order, BIGNUM* k) {
    for (int i = 0; i < kMaxEncryptTries; ++i) {
        // The range call yields 0 to order - 1, so zero is the one value left to reject.
        if (BN_priv_rand_range(k, order) != 1) return false;
        if (!BN_is_zero(k)) return true;
    }
    return false;
}

// One attempt of GM/T 0003.4 encryption into ct (x1 || y1 || C3 || C2).
// KYR_VERIFY_FAILED asks for another k (the key stream came out all zero).
KyResult EncryptOnce(KyEccKey* sm, const EC_POINT* pb, const uint8_t* m, uint32_t klen, uint8_t* ct) {
    const EC_GROUP* group = sm->group;
    KyBnPtr k(BN_new());
    KyPointPtr c1(EC_POINT_new(group)), s(EC_POINT_new(group));
    if (!k || !c1 || !s) return KYR_NO_MEMORY;
    if (!DrawK(EC_GROUP_get0_order(group), k.get())) return KYR_BAD_DATA;
    // EC_POINT_mul adds a multiple of the generator and a multiple of a given point. The first
    // call uses only the generator part for C1 = [k]G, the second only the point part for [k]PB.
    if (EC_POINT_mul(group, c1.get(), k.get(), nullptr, nullptr, sm->bnCtx) != 1 ||
        EC_POINT_mul(group, s.get(), nullptr, pb, k.get(), sm->bnCtx) != 1) {
        return KYR_BAD_DATA;
    }
    uint8_t x2y2[2 * kCoordLen];
    KyResult r = KyEccWritePoint(sm, c1.get(), ct);
    if (r == KY_OK) r = KyEccWritePoint(sm, s.get(), x2y2);
    // C3 sits at offset 64 and C2 at 96, so ct must hold klen + 96 bytes.
    uint8_t* c3 = ct + 2 * kCoordLen;
    uint8_t* c2 = c3 + 32;
    // The key stream goes straight into the place of C2, and the XOR below turns it into
    // ciphertext without a second buffer.
    if (r == KY_OK) r = KySm2Kdf(x2y2, sizeof(x2y2), c2, klen, nullptr);
    // An all-zero stream would leave C2 equal to the plaintext. For a one-byte message that
    // happens about once in 256 draws, so it is an ordinary retry and not a fault.
    if (r == KY_OK && AllZero(c2, klen)) r = KYR_VERIFY_FAILED;
    if (r == KY_OK) {
        for (uint32_t i = 0; i < klen; ++i) c2[i] ^= m[i];
        KyHashCtx ctx;
        // C3 = SM3(x2 || M || y2) is taken over the plaintext, so m must not overlap ct, where C2
        // has just been written.
        r = KyHashCtxSetup(&ctx, nullptr, KY_HASH_SM3);
        if (r == KY_OK) r = KyHashUpdate(&ctx, x2y2, kCoordLen);
        if (r == KY_OK) r = KyHashUpdate(&ctx, m, klen);
        if (r == KY_OK) r = KyHashUpdate(&ctx, x2y2 + kCoordLen, kCoordLen);
        if (r == KY_OK) r = KyHashFinal(&ctx, c3);
        KyHashCtxWipe(&ctx);
    }
    // The key stream can be derived again from this point, so it is wiped on success and on
    // failure.
    KySecureZero(x2y2, sizeof(x2y2));
    return r;
}

KyResult Encrypt(const uint8_t* pubX, const uint8_t* pubY, const uint8_t* m, uint32_t klen, uint8_t* ct) {
    SmObject sm;
    KyResult r = KyEccNew(KY_CURVE_SM2, &sm.ecc);
    if (r != KY_OK) return r;
    uint8_t xy[2 * kCoordLen];
    memcpy(xy, pubX, kCoordLen);
    memcpy(xy + kCoordLen, pubY, kCoordLen);
    KyPointPtr pb;
    r = KyEccReadPoint(sm.ecc, xy, &pb);
    if (r != KY_OK) return r;
    for (int i = 0; i < kMaxEncryptTries; ++i) {
        r = EncryptOnce(sm.ecc, pb.get(), m, klen, ct);
        // Only the all-zero key stream leads to another round; success and every other error leave
        // at once.
        if (r != KYR_VERIFY_FAILED) return r;
    }
    return KYR_BAD_DATA;
}

}  // namespace

KyResult KySm2ComputeZ(const uint8_t* pubX, const uint8_t* pubY, uint8_t z[32]) {
    if (!pubX || !pubY || !z) return KYR_BAD_PARAM;
    const KyResult r = ComputeZ(kDefaultUserId, sizeof(kDefaultUserId), pubX, pubY, z);
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}

// Each round hashes z with a counter and yields 32 bytes. For klen 40 there are two rounds:
// counter 1 fills bytes 0-31, counter 2 gives the last 8, and lastCounter receives 2.
KyResult KySm2Kdf(const uint8_t* z, uint32_t zLen, uint8_t* out, uint32_t klen, uint32_t* lastCounter) {
    if (!z || !out || klen == 0 || klen > kKdfLimit || zLen > kKdfLimit) return KYR_BAD_PARAM;
    uint32_t ct = 0;
    uint8_t ha[32];
    for (uint32_t done = 0; done < klen; done += 32) {
        ++ct;
        // The counter is hashed as four big-endian bytes, so it is built by shifts and does not
        // depend on the machine's byte order.
        const uint8_t counter[4] = {(uint8_t)(ct >> 24), (uint8_t)(ct >> 16), (uint8_t)(ct >> 8), (uint8_t)ct};
        KyHashCtx ctx;
        KyResult r = KyHashCtxSetup(&ctx, nullptr, KY_HASH_SM3);
        if (r == KY_OK) r = KyHashUpdate(&ctx, z, zLen);
        if (r == KY_OK) r = KyHashUpdate(&ctx, counter, sizeof(counter));
        if (r == KY_OK) r = KyHashFinal(&ctx, ha);
        KyHashCtxWipe(&ctx);
        if (r != KY_OK) return r;
        memcpy(out + done, ha, klen - done < 32 ? klen - done : 32);
    }
    KySecureZero(ha, sizeof(ha));
    if (lastCounter) *lastCounter = ct;
    return KY_OK;
}

KyResult KySm2Encrypt(const uint8_t* pubX, const uint8_t* pubY, const uint8_t* in, uint32_t inLen,
                      uint8_t* out, uint32_t* outLen, uint32_t order) {
    if (!pubX || !pubY || !in || !outLen || inLen == 0 || inLen > kKdfLimit) return KYR_BAD_PARAM;
    if (order != KY_SM2_ORDER_C1C2C3 && order != KY_SM2_ORDER_C1C3C2) return KYR_BAD_PARAM;
    const uint32_t total = inLen + 96;
    if (!out) {
        *outLen = total;
        return KY_OK;
    }
    // Here *outLen is the capacity of out. It is replaced by the needed size both when the buffer
    // is short and on success.
    if (*outLen < total) {
        *outLen = total;
        return KYR_BUFFER_TOO_SMALL;
    }
    // Built aside, so out may be the input buffer.
    uint8_t* ct = (uint8_t*)calloc(1, total);
    if (!ct) {
        KY_LOG_RESULT(KYR_NO_MEMORY);
        return KYR_NO_MEMORY;
    }
    KyResult r = Encrypt(pubX, pubY, in, inLen, ct);
    if (r == KY_OK) {
        // EncryptOnce builds C1 C3 C2, so this order needs the last two parts swapped. For inLen
        // 5, C2 moves from offset 96 to 64 and C3 from 64 to 69, for a total of 101 bytes.
        if (order == KY_SM2_ORDER_C1C2C3) {
            memcpy(out, ct, 64);
            memcpy(out + 64, ct + 96, inLen);
            memcpy(out + 64 + inLen, ct + 64, 32);
        } else {
            memcpy(out, ct, total);
        }
        *outLen = total;
    } else {
        KY_LOG_RESULT(r);
        // Clears the whole capacity the caller stated, not just total bytes. The log keeps the
        // precise code, while the caller gets KYR_BAD_DATA for each encryption failure.
        memset(out, 0, *outLen);
        r = KYR_BAD_DATA;
    }
    KySecureZero(ct, total);
    free(ct);
    return r;
}

// Works on an already opened curve object, and pub must belong to its group. The digest is used
// directly as e, so Z must already be hashed into it; rBytes and sBytes are each ecc->coordLen
// bytes.
KyResult KySm2VerifyPoint(KyEccKey* ecc, const EC_POINT* pub, const uint8_t* digest, uint32_t digestLen,
                          const uint8_t* rBytes, const uint8_t* sBytes) {
    const EC_GROUP* group = ecc->group;
    const BIGNUM* n = EC_GROUP_get0_order(group);
    BN_CTX* ctx = ecc->bnCtx;
    KyBnPtr e(BN_bin2bn(digest, (int)digestLen, nullptr));
    KyBnPtr r(BN_bin2bn(rBytes, ecc->coordLen, nullptr));
    KyBnPtr s(BN_bin2bn(sBytes, ecc->coordLen, nullptr));
    KyBnPtr t(BN_new()), x1(BN_new()), check(BN_new());
    KyPointPtr point(EC_POINT_new(group));
    if (!e || !r || !s || !t || !x1 || !check || !point) return KYR_NO_MEMORY;
    // 1 <= r, s <= n - 1
    if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), n) >= 0 || BN_cmp(s.get(), n) >= 0) {
        return KYR_VERIFY_FAILED;
    }
    // t = (r + s) mod n, not 0
    if (BN_mod_add(t.get(), r.get(), s.get(), n, ctx) != 1) return KYR_NO_MEMORY;
    // With t = 0 the public key would drop out of the sum below and the result would no longer
    // depend on it.
    if (BN_is_zero(t.get())) return KYR_VERIFY_FAILED;
    // (x1, y1) = [s]G + [t]PA
    if (EC_POINT_mul(group, point.get(), s.get(), pub, t.get(), ctx) != 1 ||
        EC_POINT_is_at_infinity(group, point.get()) ||
        EC_POINT_get_affine_coordinates(group, point.get(), x1.get(), nullptr, ctx) != 1) {
        return KYR_VERIFY_FAILED;
    }
    // valid when (e + x1) mod n = r
    if (BN_mod_add(check.get(), e.get(), x1.get(), n, ctx) != 1) return KYR_NO_MEMORY;
    // With a small n = 11 for illustration, e = 30 and x1 = 7 give 37 mod 11 = 4, which matches r
    // = 4. The digest needs no reduction beforehand, because the modular addition does it.
    return BN_cmp(check.get(), r.get()) == 0 ? KY_OK : KYR_VERIFY_FAILED;
}

KyResult KySm2Verify(const uint8_t* pubX, const uint8_t* pubY, const uint8_t* digest, const uint8_t* r,
                     const uint8_t* s) {
    if (!pubX || !pubY || !digest || !r || !s) return KYR_BAD_PARAM;
    SmObject sm;
    KyResult res = KyEccNew(KY_CURVE_SM2, &sm.ecc);
    if (res != KY_OK) {
        KY_LOG_RESULT(res);
        return res;
    }
    uint8_t xy[2 * kCoordLen];
    memcpy(xy, pubX, kCoordLen);
    memcpy(xy + kCoordLen, pubY, kCoordLen);
    KyPointPtr pub;
    res = KyEccReadPoint(sm.ecc, xy, &pub);
    if (res != KY_OK) {
        // KYR_BAD_DATA from reading the point means the caller's key is unusable, so it becomes a
        // parameter error; other codes pass through unchanged.
        res = res == KYR_BAD_DATA ? KYR_BAD_PARAM : res;
        KY_LOG_RESULT(res);
        return res;
    }
    res = KySm2VerifyPoint(sm.ecc, pub.get(), digest, kCoordLen, r, s);
    if (res != KY_OK) KY_LOG_RESULT(res);
    return res;
}

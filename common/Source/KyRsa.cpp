// RSA: raw public operations on OpenSSL big numbers, PKCS#1 v1.5 signature
// blocks built and checked through the library's padding, key generation by
// OpenSSL's generator.
#include "KyRsa.h"

#include <string.h>

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "KyCommon.h"
#include "KyHash.h"
#include "KyRsaInternal.h"

namespace {

// Performs RSA public-key operations on byte strings, builds and checks PKCS#1 v1.5 signature
// blocks, and generates keys. Every public operation runs through RawPublic. Verification feeds it
// the signature, locates the data behind the padding with KyRsaOpenSignatureBlock and compares
// that data in full. KyRsaEncodeSignData only builds the block to be signed and does no
// private-key operation. Key generation is separate and uses OpenSSL's EVP interface. The constant
// is the largest modulus in bytes and sizes the stack block used in verification.
constexpr uint32_t kMaxModulus = 512;

bool ModulusLenValid(uint32_t len) { return len == 128 || len == 256 || len == 384 || len == 512; }

// Non-zero, at most 32 significant bits.
bool ReadExponent(const uint8_t* e, uint32_t len, BN_ULONG* value) {
    // Leading zeros do not count towards the four-byte limit, so 00 00 01 00 01 is accepted and
    // read as 65537.
    while (len && *e == 0) {
        ++e;
        --len;
    }
    // A length of 0 here means the exponent was empty or all zeros.
    if (len == 0 || len > 4) return false;
    uint32_t v = 0;
    for (uint32_t i = 0; i < len; ++i) v = (v << 8) | e[i];
    *value = v;
    return true;
}

KyResult RawPublic(uint32_t modulusLen, const uint8_t* modulus, const uint8_t* exponent, uint32_t exponentLen,
                   const uint8_t* in, uint8_t* out) {
    if (!modulus || !exponent || !in || !out || exponentLen == 0) return KYR_BAD_PARAM;
    BN_ULONG e = 0;
    if (!ModulusLenValid(modulusLen) || !ReadExponent(exponent, exponentLen, &e)) return KYR_BAD_PARAM;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* n = BN_bin2bn(modulus, (int)modulusLen, nullptr);
    BIGNUM* x = BN_bin2bn(in, (int)modulusLen, nullptr);
    BIGNUM* eb = BN_new();
    BIGNUM* y = BN_new();
    // Stands unless all the allocations below succeeded, so a failed one needs no branch of its
    // own.
    KyResult r = KYR_NO_MEMORY;
    // Requiring x < n leaves one accepted encoding per value; otherwise x and x + n would give the
    // same result. BN_bn2binpad pads on the left, which keeps the leading 00 of a signature block
    // that a plain conversion would drop.
    if (ctx && n && x && eb && y && BN_set_word(eb, e)) {
        // A full-length modulus and an input below it give exactly modulusLen bytes.
        if ((uint32_t)BN_num_bytes(n) != modulusLen || BN_cmp(x, n) >= 0 ||
            BN_mod_exp(y, x, eb, n, ctx) != 1 || BN_bn2binpad(y, out, (int)modulusLen) != (int)modulusLen) {
            r = KYR_BAD_DATA;
        } else {
            r = KY_OK;
        }
    }
    // OpenSSL's free functions accept null, so this one path also serves a partly failed
    // allocation. x and y hold the message and the result, hence the clearing variant.
    BN_free(n);
    BN_clear_free(x);
    BN_free(eb);
    BN_clear_free(y);
    BN_CTX_free(ctx);
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}

// The hash ids whose DigestInfo prefix may stand in front of a bare digest.
const uint32_t kPrefixedHashes[] = {KY_HASH_MD5,      KY_HASH_SHA1,     KY_HASH_SHA256,   KY_HASH_SHA384,
                                    KY_HASH_SHA512,   KY_HASH_SM3,      KY_HASH_SHA3_224, KY_HASH_SHA3_256,
                                    KY_HASH_SHA3_384, KY_HASH_SHA3_512, KY_HASH_INFO_64};

bool SameBytes(const uint8_t* a, uint32_t aLen, const uint8_t* b, uint32_t bLen) {
    return aLen == bLen && memcmp(a, b, aLen) == 0;
}

// The whole data must be expected, or prefix || expected for a hash whose
// digest has expected's length; never a tail match.
bool SignedDataMatches(const uint8_t* data, uint32_t dataLen, const uint8_t* expected, uint32_t expectedLen) {
    if (SameBytes(data, dataLen, expected, expectedLen)) return true;
    // The caller names no hash, so each listed one is tried; the length byte filters out those
    // whose digest size differs from expectedLen.
    for (uint32_t id : kPrefixedHashes) {
        uint8_t prefix[32];
        const uint32_t prefixLen = KyHashGetDigestInfo(id, prefix);
        // A DigestInfo prefix ends with the length byte of the digest's OCTET STRING, 0x20 for
        // SHA-256. The zero test must come first, or prefixLen - 1 would wrap.
        if (prefixLen == 0 || prefix[prefixLen - 1] != expectedLen) continue;
        // The lengths must add up exactly: for SHA-256, 19 prefix bytes and 32 digest bytes need
        // dataLen 51, so extra bytes before or after are refused.
        if (prefixLen + expectedLen == dataLen && memcmp(data, prefix, prefixLen) == 0 &&
            memcmp(data + prefixLen, expected, expectedLen) == 0) {
            return true;
        }
    }
    return false;
}

// Deleters for unique_ptr, so that the early returns in key generation release the OpenSSL
// objects.
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Reads one number of a generated key and writes it at len bytes.
KyResult WriteKeyNumber(const EVP_PKEY* pkey, const char* name, uint8_t* out, uint32_t len) {
    // Starting from null makes OpenSSL allocate the number, which this function then owns. It may
    // be a private value, so it is cleared when freed.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return KYR_BAD_DATA;
    // Pads with zeros on the left up to len and fails if the number needs more bytes.
    const bool ok = BN_bn2binpad(bn, out, (int)len) == (int)len;
    BN_clear_free(bn);
    return ok ? KY_OK : KYR_BAD_DATA;
}

}  // namespace

KyResult KyRsaOpenSignatureBlock(const uint8_t* block, uint32_t blockLen, const uint8_t** data,
                                 uint32_t* dataLen) {
    uint32_t len = 0;
    // With no output buffer, only the data length is computed. The data ends the block, so its
    // start follows from that length: 51 bytes in a 128-byte block start at offset 77.
    KyResult r = KyUnpadData(block, blockLen, KY_PAD_PKCS1_BT1, blockLen, nullptr, &len);
    if (r != KY_OK) return r;
    if (len > blockLen || blockLen - len < KY_PKCS1_OVERHEAD) return KYR_BAD_DATA;
    *data = block + (blockLen - len);
    *dataLen = len;
    return KY_OK;
}

KyResult KyRsaPubKeyEncrypt(uint32_t modulusLen, const uint8_t* modulus, const uint8_t* exponent,
                            uint32_t exponentLen, const uint8_t* in, uint8_t* out) {
    return RawPublic(modulusLen, modulus, exponent, exponentLen, in, out);
}

KyResult KyRsaPubKeyDecrypt(uint32_t modulusLen, const uint8_t* modulus, const uint8_t* exponent,
                            uint32_t exponentLen, const uint8_t* in, uint8_t* out) {
    return RawPublic(modulusLen, modulus, exponent, exponentLen, in, out);
}

KyResult KyRsaPubKeyVerify(uint32_t modulusLen, const uint8_t* modulus, const uint8_t* exponent,
                           uint32_t exponentLen, const uint8_t* expected, uint32_t expectedLen,
                           const uint8_t* signature, uint32_t signatureLen) {
    // The modulus limit must hold before RawPublic writes modulusLen bytes into the fixed block
    // below.
    if (!expected || !signature || signatureLen != modulusLen || expectedLen > modulusLen ||
        modulusLen > kMaxModulus) {
        return KYR_BAD_PARAM;
    }
    uint8_t block[kMaxModulus];
    KyResult r = RawPublic(modulusLen, modulus, exponent, exponentLen, signature, block);
    // RawPublic has already logged its failure, so it is not logged again.
    if (r != KY_OK) return r;
    const uint8_t* data = nullptr;
    uint32_t dataLen = 0;
    // Malformed padding comes back as KYR_BAD_DATA, a well-formed block with other content as
    // KYR_VERIFY_FAILED. Callers must treat both as a signature that does not verify.
    r = KyRsaOpenSignatureBlock(block, modulusLen, &data, &dataLen);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    if (!SignedDataMatches(data, dataLen, expected, expectedLen)) {
        KY_LOG_RESULT(KYR_VERIFY_FAILED);
        return KYR_VERIFY_FAILED;
    }
    return KY_OK;
}

KyResult KyRsaEncodeSignData(uint32_t modulusLen, uint32_t hashAlgId, const uint8_t* data, uint32_t len,
                             uint8_t* out, uint8_t* hashOut) {
    if (!data || len == 0 || !out) return KYR_BAD_PARAM;
    // Holds the DigestInfo prefix with the digest directly behind it, the exact data that gets
    // padded.
    uint8_t t[32 + KY_HASH_MAX_DIGEST];
    const uint32_t prefixLen = KyHashGetDigestInfo(hashAlgId, t);
    if (prefixLen == 0) return KYR_BAD_PARAM;
    const uint32_t digestLen = KyHash(hashAlgId, data, len, t + prefixLen);
    // The digest must have the length its prefix announces, or the encoded DigestInfo would
    // contradict itself.
    if (digestLen == 0 || digestLen != t[prefixLen - 1]) return KYR_BAD_PARAM;
    const uint32_t tLen = prefixLen + digestLen;
    // The block must leave room for the minimum padding.
    if (modulusLen < tLen + KY_PKCS1_OVERHEAD) {
        KY_LOG_RESULT(KYR_BAD_PARAM);
        return KYR_BAD_PARAM;
    }
    uint32_t outLen = modulusLen;
    // Writes modulusLen bytes to out without checking its capacity, so the caller must provide
    // that much.
    const KyResult r = KyPadData(t, tLen, KY_PAD_PKCS1_BT1, modulusLen, out, &outLen);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    if (hashOut) memcpy(hashOut, t + prefixLen, digestLen);
    return KY_OK;
}

KyResult KyRsaGenKey(uint32_t bits, uint8_t* n, uint8_t* e, uint8_t* d, uint8_t* p, uint8_t* q,
                     uint8_t* dp, uint8_t* dq, uint8_t* qinv) {
    if (bits != 1024 && bits != 2048 && bits != 4096) return KYR_BAD_PARAM;
    if (!n || !e || !d || !p || !q || !dp || !dq || !qinv) return KYR_BAD_PARAM;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), (int)bits) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1) {
        KY_LOG_RESULT(KYR_PK_FAILED);
        return KYR_PK_FAILED;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);
    // The primes and the CRT values have half the modulus length: 2048 bits give 256 bytes for n
    // and d, and 128 for the others.
    const uint32_t full = bits / 8, half = bits / 16;
    // The first failure stops the chain, but numbers already written stay in the caller's buffers,
    // so outputs count only on KY_OK.
    KyResult r = WriteKeyNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_N, n, full);
    if (r == KY_OK) r = WriteKeyNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_E, e, 4);
    if (r == KY_OK) r = WriteKeyNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_D, d, full);
    if (r == KY_OK) r = WriteKeyNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p, half);
    if (r == KY_OK) r = WriteKeyNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q, half);
    if (r == KY_OK) r = WriteKeyNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp, half);
    if (r == KY_OK) r = WriteKeyNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq, half);
    if (r == KY_OK) r = WriteKeyNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv, half);
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}

// Helpers of the format tests: hex, files, and running the openssl command.
#pragma once
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string.h>

#include "KyCommon.h"
#include "KyEcc.h"
#include "KyKeyBlob.h"
#include "support/ky_temp_dir.h"

namespace fmt {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline Bytes ReadFileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                 static_cast<std::streamsize>(data.size()));
}

struct CommandResult {
    int status = -1;
    std::string output;  // stdout and stderr together
};

// Runs a shell command line; the output is kept for messages.
inline CommandResult Run(const std::string& command)
{
    CommandResult result;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return result;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.output.append(buf, n);
    int status = pclose(p);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Runs openssl with the arguments; fails the test when it does not succeed.
inline std::string OpenSsl(const std::string& args)
{
    CommandResult r = Run("openssl " + args);
    EXPECT_EQ(r.status, 0) << "openssl " << args << "\n" << r.output;
    return r.output;
}

// The curve table is built by the library start.
inline void StartCommon()
{
    static const bool started = KyCommonInit() == KY_OK;
    ASSERT_TRUE(started);
}

// A big number of the key, big-endian at exactly width bytes.
inline void PutParam(EVP_PKEY* pkey, const char* name, uint8_t* field, int width)
{
    BIGNUM* bn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
    ASSERT_EQ(BN_bn2binpad(bn, field, width), width) << name;
    BN_clear_free(bn);
}

struct CurveName {
    uint32_t keyType;
    const char* name;  // OpenSSL group name
};

inline const CurveName kCurves[] = {
    {KY_CURVE_P256, "P-256"}, {KY_CURVE_P384, "P-384"}, {KY_CURVE_P521, "P-521"},
    {KY_CURVE_SECP256K1, "secp256k1"}, {KY_CURVE_P192, "P-192"}, {KY_CURVE_P224, "P-224"},
    {KY_CURVE_SECP192K1, "secp192k1"}, {KY_CURVE_SM2, "SM2"},
};

// An OpenSSL key of the key type (RSA of keyLen bytes, SM2 or a curve).
inline EVP_PKEY* NewPeerKey(uint32_t keyType, uint32_t rsaBytes = 256)
{
    if (keyType == KY_KEYTYPE_RSA) return EVP_RSA_gen(rsaBytes * 8);
    if (keyType == KY_KEYTYPE_SM2) return EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    for (const auto& c : kCurves)
        if (c.keyType == keyType) return EVP_EC_gen(c.name);
    return nullptr;
}

// The KyKeyBlob of an OpenSSL key, private part included.
inline KyKeyBlob BlobOf(EVP_PKEY* pkey, uint32_t keyType)
{
    KyKeyBlob b;
    memset(&b, 0, sizeof b);
    b.keyType = keyType;
    if (keyType == KY_KEYTYPE_RSA) {
        int k = EVP_PKEY_get_size(pkey);
        b.keyLen = uint32_t(k);
        b.u.rsa.exponentLen = 3;
        PutParam(pkey, OSSL_PKEY_PARAM_RSA_N, b.u.rsa.n, k);
        PutParam(pkey, OSSL_PKEY_PARAM_RSA_E, b.u.rsa.e, 3);
        PutParam(pkey, OSSL_PKEY_PARAM_RSA_D, b.u.rsa.d, k);
        PutParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, b.u.rsa.p, k / 2);
        PutParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, b.u.rsa.q, k / 2);
        PutParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, b.u.rsa.dp, k / 2);
        PutParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, b.u.rsa.dq, k / 2);
        PutParam(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, b.u.rsa.qinv, k / 2);
        return b;
    }
    int c = keyType == KY_KEYTYPE_SM2 ? 32 : KyEccGetKeyLen(keyType);
    b.keyLen = uint32_t(c);
    bool sm2 = keyType == KY_KEYTYPE_SM2;
    PutParam(pkey, OSSL_PKEY_PARAM_EC_PUB_X, sm2 ? b.u.sm2.X : b.u.ecc.X, c);
    PutParam(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, sm2 ? b.u.sm2.Y : b.u.ecc.Y, c);
    PutParam(pkey, OSSL_PKEY_PARAM_PRIV_KEY, sm2 ? b.u.sm2.d : b.u.ecc.d, c);
    return b;
}

// The blob with only the fields a public key has.
inline KyKeyBlob PublicPart(const KyKeyBlob& full)
{
    KyKeyBlob b;
    memset(&b, 0, sizeof b);
    b.keyType = full.keyType;
    b.keyLen = full.keyLen;
    if (full.keyType == KY_KEYTYPE_RSA) {
        b.u.rsa.exponentLen = full.u.rsa.exponentLen;
        memcpy(b.u.rsa.e, full.u.rsa.e, sizeof b.u.rsa.e);
        memcpy(b.u.rsa.n, full.u.rsa.n, sizeof b.u.rsa.n);
    } else if (full.keyType == KY_KEYTYPE_SM2) {
        memcpy(b.u.sm2.X, full.u.sm2.X, 32);
        memcpy(b.u.sm2.Y, full.u.sm2.Y, 32);
    } else {
        memcpy(b.u.ecc.X, full.u.ecc.X, sizeof b.u.ecc.X);
        memcpy(b.u.ecc.Y, full.u.ecc.Y, sizeof b.u.ecc.Y);
    }
    return b;
}

inline bool SameBlob(const KyKeyBlob& a, const KyKeyBlob& b) { return memcmp(&a, &b, sizeof a) == 0; }

inline Bytes Der(int n, unsigned char* p)
{
    Bytes out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
}

// The SM2 user identity that the library uses (GM/T 0009 default).
inline const char kSm2Id[] = "1234567812345678";
// openssl command options that verify SM2 signatures with that identity.
inline std::string Sm2VerifyOption(uint32_t keyType)
{
    return keyType == KY_KEYTYPE_SM2 ? std::string(" -vfyopt distid:") + kSm2Id : std::string();
}

// A signing context; SM2 keys sign with kSm2Id.
inline EVP_MD_CTX* NewSignContext(EVP_PKEY* pkey, uint32_t keyType)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (keyType == KY_KEYTYPE_SM2) {
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
        EXPECT_GT(EVP_PKEY_CTX_set1_id(pctx, kSm2Id, strlen(kSm2Id)), 0);
        EVP_MD_CTX_set_pkey_ctx(ctx, pctx);  // freed by the caller through FreeSignContext
    }
    return ctx;
}

inline void FreeSignContext(EVP_MD_CTX* ctx)
{
    EVP_PKEY_CTX* pctx = EVP_MD_CTX_get_pkey_ctx(ctx);
    bool own = pctx && EVP_PKEY_CTX_get0_pkey(pctx) && EVP_PKEY_is_a(EVP_PKEY_CTX_get0_pkey(pctx), "SM2");
    EVP_MD_CTX_free(ctx);
    if (own) EVP_PKEY_CTX_free(pctx);
}

// A signature by the OpenSSL key over data: RSA PKCS#1 v1.5 as it stands,
// ECDSA and SM2 (default identity) as r || s of the coordinate length.
inline Bytes PeerSign(EVP_PKEY* pkey, uint32_t keyType, const EVP_MD* md, const Bytes& data)
{
    EVP_MD_CTX* ctx = NewSignContext(pkey, keyType);
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey), 1);
    size_t n = 0;
    EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &n, data.data(), data.size()), 1);
    Bytes sig(n);
    EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &n, data.data(), data.size()), 1);
    sig.resize(n);
    FreeSignContext(ctx);
    if (keyType == KY_KEYTYPE_RSA) return sig;
    const unsigned char* p = sig.data();
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
    EXPECT_NE(es, nullptr);
    int c = keyType == KY_KEYTYPE_SM2 ? 32 : KyEccGetKeyLen(keyType);
    Bytes rs(size_t(2 * c));
    BN_bn2binpad(ECDSA_SIG_get0_r(es), rs.data(), c);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), rs.data() + c, c);
    ECDSA_SIG_free(es);
    return rs;
}

} // namespace fmt

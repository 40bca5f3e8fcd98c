// PBKDF2 (RFC 6070, RFC 7914), the PKCS#12 key derivation (published answers
// and OpenSSL's), PBES2 and PKCS#12 PBE identifiers, and encrypted PKCS#8 keys
// that openssl made, decrypted by ours.
#include <gtest/gtest.h>

#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <random>

#include "KyBer.h"
#include "KyDerBuild.h"
#include "KyDerKey.h"
#include "KyHash.h"
#include "KyP12.h"
#include "KyP5.h"
#include "KyP7.h"
#include "KySymm.h"
#include "fmt_test_support.h"

namespace {

using fmt::Bytes;
using fmt::FromHex;
using fmt::ToHex;

// Returns the derived key as upper-case hex for comparison with the literals. The password goes in
// as a C string without a length, so it cannot contain a zero byte. A failing call is reported
// here and the test goes on.
std::string Pbkdf2(uint32_t hash, const char* password, const std::string& salt, uint32_t c, uint32_t dkLen)
{
    Bytes out(dkLen);
    EXPECT_EQ(KyPbkdf2(dkLen, password, reinterpret_cast<const uint8_t*>(salt.data()), uint32_t(salt.size()), c, hash,
                       out.data()),
              KY_OK);
    return ToHex(out);
}

TEST(KyPbkdf2, Rfc6070Sha1)
{
    EXPECT_EQ(Pbkdf2(KY_HASH_SHA1, "password", "salt", 1, 20), "0C8F3569888F28555F1932429C21D7EF468CC74C");
    EXPECT_EQ(Pbkdf2(KY_HASH_SHA1, "password", "salt", 2, 20), "EA2AE9D11CA3B1BD03FC1E171440BBAFDAC4A33C");
    EXPECT_EQ(Pbkdf2(KY_HASH_SHA1, "password", "salt", 4096, 20), "4B1C0F64B4E1AC208BD70B3CC21A0C3054156920");
    // 25 bytes need two SHA-1 blocks, 20 bytes and 5 of the next, so this row also checks the
    // block counter and the cut at the end.
    EXPECT_EQ(Pbkdf2(KY_HASH_SHA1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25),
              "3D2EEC4FE41C849B80C8D83662C0E44A8B291A964CF2F07038");
}

// 64 bytes are two full SHA-256 blocks. The 80000 iterations of the second answer stay below the
// default limit of 1,000,000, so the limit must not be set lower when this runs.
TEST(KyPbkdf2, Rfc7914Sha256)
{
    EXPECT_EQ(Pbkdf2(KY_HASH_SHA256, "passwd", "salt", 1, 64),
              "55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC"
              "49CA9CCCF179B645991664B39D77EF317C71B845B1E30BD509112041D3A19783");
    EXPECT_EQ(Pbkdf2(KY_HASH_SHA256, "Password", "NaCl", 80000, 64),
              "4DDCD8F60B98BE21830CEE5EF22701F9641A4418D04C0414AEFF08876B34AB56"
              "A1D425A1225833549ADB841B51C9B3176A272BDEBBA1D078478F62B397F33C8D");
}

TEST(KyPbkdf2, AgreesWithOpenSslForEveryPrfAndLength)
{
    // With a fixed seed a failing combination of salt and count comes back in the next run.
    std::mt19937 rng(11);
    const std::pair<uint32_t, const EVP_MD*> prfs[] = {{KY_HASH_MD5, EVP_md5()},
                                                       {KY_HASH_SHA1, EVP_sha1()},
                                                       {KY_HASH_SHA256, EVP_sha256()},
                                                       {KY_HASH_SHA384, EVP_sha384()},
                                                       {KY_HASH_SHA512, EVP_sha512()}};
    for (const auto& prf : prfs) {
        // The lengths lie on both sides of the digest sizes: 32 and 33 around SHA-256, 65 just
        // above SHA-512's 64. For MD5, 100 bytes take seven blocks, six of 16 bytes and 4 bytes of
        // the seventh.
        for (uint32_t dkLen : {1u, 16u, 24u, 32u, 33u, 65u, 100u}) {
            // Salts have 1 to 20 bytes and counts run from 1 to 50, so neither is ever zero.
            Bytes salt(1 + rng() % 20);
            for (auto& b : salt) b = uint8_t(rng());
            uint32_t iter = 1 + rng() % 50;
            Bytes ours(dkLen), peer(dkLen);
            ASSERT_EQ(KyPbkdf2(dkLen, "pa55w0rd", salt.data(), uint32_t(salt.size()), iter, prf.first, ours.data()),
                      KY_OK);
            ASSERT_EQ(PKCS5_PBKDF2_HMAC("pa55w0rd", 8, salt.data(), int(salt.size()), int(iter), prf.second,
                                        int(dkLen), peer.data()),
                      1);
            EXPECT_EQ(ToHex(ours), ToHex(peer)) << prf.first << "/" << dkLen;
        }
    }
    // No password is the empty key.
    Bytes a(20), b(20);
    ASSERT_EQ(KyPbkdf2(20, nullptr, b.data(), 4, 3, KY_HASH_SHA1, a.data()), KY_OK);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("", 0, b.data(), 4, 3, EVP_sha1(), 20, b.data()), 1);
    EXPECT_EQ(a, b);
    // A count of zero and an unknown hash are both parameter errors here. KyP12Kdf answers an
    // unknown hash with KYR_ALG_UNAVAILABLE instead.
    EXPECT_EQ(KyPbkdf2(20, "x", a.data(), 4, 0, KY_HASH_SHA1, a.data()), KYR_BAD_PARAM);
    EXPECT_EQ(KyPbkdf2(20, "x", a.data(), 4, 1, 0x1234, a.data()), KYR_BAD_PARAM);
}

// A null password is passed on as null with length 0, which the derivation must treat differently
// from the empty string. The result comes back as upper-case hex.
std::string P12Kdf(const char* password, const Bytes& salt, uint8_t id, uint32_t iter, uint32_t hash, uint32_t n)
{
    Bytes out(n);
    EXPECT_EQ(KyP12Kdf(password, password ? uint32_t(strlen(password)) : 0, salt.data(), uint32_t(salt.size()), id,
                       iter, hash, out.data(), n),
              KY_OK);
    return ToHex(out);
}

TEST(KyP12Kdf, PublishedAnswers)
{
    // The fifth-last argument of each case, 1 or 2, selects what is derived: 1 gives key bytes,
    // here 24 for triple DES, and 2 gives an IV of 8 bytes. The same password and salt therefore
    // yield unrelated values.
    Bytes s1 = FromHex("0A58CF64530D823F"), s2 = FromHex("05DEC959ACFF72F7");
    EXPECT_EQ(P12Kdf("smeg", s1, 1, 1, KY_HASH_SHA1, 24), "8AAAE6297B6CB04642AB5B077851284EB7128F1A2A7FBCA3");
    EXPECT_EQ(P12Kdf("smeg", s1, 2, 1, KY_HASH_SHA1, 8), "79993DFE048D3B76");
    EXPECT_EQ(P12Kdf("queeg", s2, 1, 1000, KY_HASH_SHA1, 24), "ED2034E36328830FF09DF1E1A07DD357185DAC0D4F9EB3D4");
    EXPECT_EQ(P12Kdf("queeg", s2, 2, 1000, KY_HASH_SHA1, 8), "11DEDAD7758D4860");
}

TEST(KyP12Kdf, AgreesWithOpenSsl)
{
    std::mt19937 rng(5);
    const std::pair<uint32_t, const EVP_MD*> hashes[] = {{KY_HASH_SHA1, EVP_sha1()}, {KY_HASH_SHA256, EVP_sha256()},
                                                         {KY_HASH_SHA512, EVP_sha512()}, {KY_HASH_MD5, EVP_md5()}};
    // Null contributes no password bytes at all, while "" contributes the two-byte terminator, so
    // their results differ. The last password has 60 characters, which become 122 bytes with the
    // terminator: more than the 64-byte block of MD5, SHA-1 and SHA-256, but less than the 128 of
    // SHA-512.
    const char* passwords[] = {nullptr, "", "a", "longer password with spaces 0123456789 and more than a block"};
    for (const auto& h : hashes) {
        for (const char* pw : passwords) {
            // The three purposes PKCS#12 defines: 1 for a key, 2 for an IV, 3 for a MAC key.
            for (uint8_t id = 1; id <= 3; ++id) {
                // Up to 70 bytes, so some salts are longer than a 64-byte hash block and have to
                // be spread over two.
                Bytes salt(1 + rng() % 70);
                for (auto& b : salt) b = uint8_t(rng());
                // Up to 150 bytes of output is more than two SHA-512 digests, so the step that
                // updates the input between output blocks is exercised for each hash.
                uint32_t iter = 1 + rng() % 4, n = 1 + rng() % 150;
                uint8_t* bmp = nullptr;
                int bmpLen = 0;
                // OpenSSL's function wants the password already in two-byte form with its
                // terminator, whereas ours takes the plain bytes and converts them itself. For a
                // null password bmp stays null with length 0.
                if (pw) OPENSSL_asc2uni(pw, -1, &bmp, &bmpLen);
                Bytes peer(n);
                ASSERT_EQ(PKCS12_key_gen_uni(bmp, bmpLen, salt.data(), int(salt.size()), id, int(iter), int(n),
                                             peer.data(), h.second),
                          1);
                OPENSSL_free(bmp);
                EXPECT_EQ(P12Kdf(pw, salt, id, iter, h.first, n), ToHex(peer))
                    << h.first << " " << (pw ? pw : "(none)") << " id " << int(id);
            }
        }
    }
    uint8_t out[8];
    EXPECT_EQ(KyP12Kdf("x", 1, out, 1, 1, 1, 0x1234, out, 8), KYR_ALG_UNAVAILABLE);
}

TEST(KyP12PasswordToBmp, BytesThenTwoZeros)
{
    uint8_t* bmp = nullptr;
    uint32_t size = 0;
    // Length -1 measures the string. Each byte gets a zero byte in front and two zeros end the
    // result, so "ab" becomes 00 61 00 62 00 00. The buffer belongs to the caller, who releases it
    // with free.
    ASSERT_NE(KyP12PasswordToBmp(-1, "ab", &bmp, &size), nullptr);
    EXPECT_EQ(ToHex(bmp, size), "006100620000");
    free(bmp);
    // An explicit length wins over the string's own end: only "a" is converted, and the terminator
    // is still added.
    ASSERT_NE(KyP12PasswordToBmp(1, "ab", &bmp, &size), nullptr);
    EXPECT_EQ(ToHex(bmp, size), "00610000");
    free(bmp);
    // An empty password still yields the terminator, which is what sets it apart from no password
    // in the key derivation.
    ASSERT_NE(KyP12PasswordToBmp(0, "", &bmp, &size), nullptr);
    EXPECT_EQ(ToHex(bmp, size), "0000");
    free(bmp);
}

TEST(KyBufEnsure, GrowsZeroFilled)
{
    uint8_t* buf = nullptr;
    uint32_t cap = 0;
    ASSERT_EQ(KyBufEnsure(&buf, &cap, 4), KY_OK);
    EXPECT_EQ(cap, 4u);
    memset(buf, 7, 4);
    // A request that already fits leaves the buffer and its contents alone.
    ASSERT_EQ(KyBufEnsure(&buf, &cap, 3), KY_OK);
    EXPECT_EQ(buf[0], 7);
    ASSERT_EQ(KyBufEnsure(&buf, &cap, 10), KY_OK);
    EXPECT_EQ(cap, 10u);
    // Growing does not carry the old bytes over: the four sevens are gone and all ten bytes are
    // zero. Callers must not count on data surviving a larger request.
    EXPECT_EQ(ToHex(buf, 10), "00000000000000000000");
    EXPECT_EQ(KyBufEnsure(&buf, &cap, 0), KYR_BAD_PARAM);
    free(buf);
}

// The DER of an OpenSSL PBES2 AlgorithmIdentifier.
Bytes PeerPbes2(const EVP_CIPHER* cipher, int iter, const Bytes& salt, int prfNid)
{
    // An AES cipher uses all 16 bytes, triple DES only the first 8. Either way the IV starts with
    // 1, which the test below looks for.
    unsigned char iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // For HMAC-SHA1, the default of PBKDF2, OpenSSL writes no PRF into the DER, so those cases
    // also check that a missing PRF is read as SHA-1.
    X509_ALGOR* alg = PKCS5_pbe2_set_iv(cipher, iter, const_cast<uint8_t*>(salt.data()), int(salt.size()), iv, prfNid);
    EXPECT_NE(alg, nullptr);
    unsigned char* p = nullptr;
    int n = i2d_X509_ALGOR(alg, &p);
    X509_ALGOR_free(alg);
    return fmt::Der(n, p);
}

TEST(KyPbes2DeriveKey, KeyAsLongAsTheCipherNeeds)
{
    Bytes salt = FromHex("0102030405060708");
    // The key length differs from the digest length on purpose. AES-256 and triple DES need 32 and
    // 24 bytes from a 20-byte SHA-1, so a second block; AES-128 takes only 16 of SHA-512's 64.
    struct Case {
        const EVP_CIPHER* cipher;
        int prfNid;
        uint32_t symm, keyLen, hash;
        const EVP_MD* md;
    } cases[] = {
        {EVP_aes_256_cbc(), NID_hmacWithSHA1, KY_SYMM_AES256, 32, KY_HASH_SHA1, EVP_sha1()},
        {EVP_des_ede3_cbc(), NID_hmacWithSHA1, KY_SYMM_3DES_3KEY, 24, KY_HASH_SHA1, EVP_sha1()},
        {EVP_aes_128_cbc(), NID_hmacWithSHA512, KY_SYMM_AES128, 16, KY_HASH_SHA512, EVP_sha512()},
        {EVP_aes_192_cbc(), NID_hmacWithSHA256, KY_SYMM_AES192, 24, KY_HASH_SHA256, EVP_sha256()},
    };
    for (const auto& c : cases) {
        Bytes der = PeerPbes2(c.cipher, 7, salt, c.prfNid);
        KyBerNodePtr tree;
        ASSERT_EQ(KyDerDecodeTree(der.data(), uint32_t(der.size()), tree), KY_OK);
        // The mode starts at 9, a value the test does not expect, so the 1 checked below must have
        // been written by the call.
        uint32_t symm = 0, mode = 9, keyLen = 0, ivLen = 0;
        // Null key and IV pointers ask for the two lengths. The second call then gets buffers of
        // exactly those sizes.
        ASSERT_EQ(KyPbes2DeriveKey(tree.get(), "pw", &symm, &mode, nullptr, &keyLen, nullptr, &ivLen), KY_OK);
        EXPECT_EQ(keyLen, c.keyLen);
        Bytes key(keyLen), iv(ivLen);
        ASSERT_EQ(KyPbes2DeriveKey(tree.get(), "pw", &symm, &mode, key.data(), &keyLen, iv.data(), &ivLen), KY_OK);
        EXPECT_EQ(symm, c.symm);
        EXPECT_EQ(mode, 1u);
        Bytes peer(c.keyLen);
        // The count of 7 must match the one given to PeerPbes2 above, and 2 is the length of "pw".
        PKCS5_PBKDF2_HMAC("pw", 2, salt.data(), int(salt.size()), 7, c.md, int(c.keyLen), peer.data());
        EXPECT_EQ(ToHex(key), ToHex(peer));
        // 8 bytes for triple DES and 16 for the AES ciphers.
        EXPECT_EQ(iv.size(), size_t(EVP_CIPHER_get_iv_length(c.cipher)));
        EXPECT_EQ(iv[0], 1);
    }
}

// PBES2 { PBKDF2 { salt, count (5), [keyLength], prf }, aes256-CBC iv } written by hand.
Bytes HandPbes2(const char* keyLengthTlv, const char* prf, const char* countTlv = "02 01 05")
{
    // The salt is always AA BB CC DD, and the key length and PRF vanish when passed as empty
    // strings. Callers that compare keys must derive theirs with this salt and the same count.
    std::string kdfParams = std::string("04 04 AA BB CC DD ") + countTlv + " " + keyLengthTlv + " " + prf;
    Bytes params = FromHex(kdfParams);
    Bytes kdf = FromHex("06 09 2A 86 48 86 F7 0D 01 05 0C");
    kdf.push_back(0x30);
    // The lengths are written as one byte, which is valid DER only below 128. With the SHA-256
    // PRF, no key length and the default count, the parameters take 6 + 3 + 14 = 23 bytes and the
    // finished identifier 84, so there is room for the longer counts.
    kdf.push_back(uint8_t(params.size()));
    kdf.insert(kdf.end(), params.begin(), params.end());
    // The header is built before the insertion takes place, so size() is the length of the content
    // alone. The two wrappings below rely on the same order.
    kdf.insert(kdf.begin(), {0x30, uint8_t(kdf.size())});
    Bytes scheme = FromHex("30 1D 06 09 60 86 48 01 65 03 04 01 2A 04 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    Bytes seq = kdf;
    seq.insert(seq.end(), scheme.begin(), scheme.end());
    seq.insert(seq.begin(), {0x30, uint8_t(seq.size())});
    Bytes alg = FromHex("06 09 2A 86 48 86 F7 0D 01 05 0D");
    alg.insert(alg.end(), seq.begin(), seq.end());
    alg.insert(alg.begin(), {0x30, uint8_t(alg.size())});
    return alg;
}

TEST(KyPbes2DeriveKey, StatedKeyLengthAndRefusals)
{
    // The algorithm identifier of HMAC-SHA256 with NULL parameters, in the form PBKDF2 carries its
    // PRF.
    const char* sha256 = "30 0C 06 08 2A 86 48 86 F7 0D 02 09 05 00";
    // A stated key length is accepted only if it equals what the cipher needs. An unknown PRF
    // inside PBES2 is bad data, whereas an identifier that is not PBES2 at all is reported as an
    // unavailable algorithm.
    struct Case {
        Bytes der;
        KyResult result;
    } cases[] = {
        {HandPbes2("", sha256), KY_OK},
        {HandPbes2("02 01 20", sha256), KY_OK},               // keyLength 32 as AES-256 needs
        {HandPbes2("02 01 10", sha256), KYR_BAD_DATA},        // keyLength 16 for AES-256
        {HandPbes2("02 01 00", sha256), KYR_BAD_DATA},
        {HandPbes2("02 01 20", ""), KY_OK},                   // no PRF: HMAC-SHA1
        {HandPbes2("", "30 0A 06 08 2A 86 48 86 F7 0D 02 0C"), KYR_BAD_DATA},  // unknown PRF
        {FromHex("30 0E 06 0A 2A 86 48 86 F7 0D 01 0C 01 03 05 00"), KYR_ALG_UNAVAILABLE},  // not PBES2
    };
    Bytes sha256Key(32), sha1Key(32);
    const Bytes salt = FromHex("AABBCCDD");
    // Salt and count 5 repeat what HandPbes2 writes. Only the PRF distinguishes the accepted rows,
    // so two expected keys are enough.
    PKCS5_PBKDF2_HMAC("pw", 2, salt.data(), 4, 5, EVP_sha256(), 32, sha256Key.data());
    PKCS5_PBKDF2_HMAC("pw", 2, salt.data(), 4, 5, EVP_sha1(), 32, sha1Key.data());
    for (const auto& c : cases) {
        KyBerNodePtr tree;
        ASSERT_EQ(KyDerDecodeTree(c.der.data(), uint32_t(c.der.size()), tree), KY_OK) << ToHex(c.der);
        uint8_t key[64], iv[64];
        uint32_t symm, mode, keyLen = sizeof key, ivLen = sizeof iv;
        EXPECT_EQ(KyPbes2DeriveKey(tree.get(), "pw", &symm, &mode, key, &keyLen, iv, &ivLen), c.result) << ToHex(c.der);
        if (c.result == KY_OK) {
            // The expected key is chosen from the DER itself: the identifier of HMAC-SHA256
            // appears in the hex only if the row carried that PRF. ToHex writes upper case without
            // spaces, so the search text must do the same.
            bool sha1 = ToHex(c.der).find("2A864886F70D0209") == std::string::npos;
            EXPECT_EQ(ToHex(key, keyLen), ToHex(sha1 ? sha1Key : sha256Key));
            EXPECT_EQ(ivLen, 16u);
        }
    }
    // Short key room: the sizes come back.
    KyBerNodePtr tree;
    Bytes der = HandPbes2("", sha256);
    ASSERT_EQ(KyDerDecodeTree(der.data(), uint32_t(der.size()), tree), KY_OK);
    uint8_t key[8], iv[16];
    uint32_t symm, mode, keyLen = sizeof key, ivLen = sizeof iv;
    EXPECT_EQ(KyPbes2DeriveKey(tree.get(), "pw", &symm, &mode, key, &keyLen, iv, &ivLen), KYR_BUFFER_TOO_SMALL);
    // Room for 8 bytes is refused, and keyLen then holds the 32 that AES-256 needs, so the caller
    // can allocate and call again.
    EXPECT_EQ(keyLen, 32u);
}

TEST(KyP12PbeDeriveKey, AgreesWithOpenSsl)
{
    const Bytes salt = FromHex("1122334455667788");
    const std::pair<int, uint32_t> pbes[] = {{NID_pbe_WithSHA1And3_Key_TripleDES_CBC, KY_SYMM_3DES_3KEY},
                                             {NID_pbe_WithSHA1And2_Key_TripleDES_CBC, KY_SYMM_3DES_2KEY},
                                             {NID_pbe_WithSHA1And40BitRC2_CBC, KY_SYMM_RC2_40},
                                             {NID_pbe_WithSHA1And128BitRC2_CBC, KY_SYMM_RC2_128}};
    for (const auto& pbe : pbes) {
        // The count of 3 and the 8-byte salt must be repeated in the two peer derivations below.
        X509_ALGOR* alg = PKCS5_pbe_set(pbe.first, 3, salt.data(), int(salt.size()));
        unsigned char* p = nullptr;
        int derLen = i2d_X509_ALGOR(alg, &p);
        Bytes der = fmt::Der(derLen, p);
        X509_ALGOR_free(alg);
        KyBerNodePtr tree;
        ASSERT_EQ(KyDerDecodeTree(der.data(), uint32_t(der.size()), tree), KY_OK);
        uint8_t key[32], iv[16];
        uint32_t symm = 0, mode = 0, keyLen = sizeof key, ivLen = sizeof iv;
        ASSERT_EQ(KyP12PbeDeriveKey(tree.get(), "secret", &symm, &mode, key, &keyLen, iv, &ivLen), KY_OK);
        EXPECT_EQ(symm, pbe.second);
        Bytes peerKey(keyLen), peerIv(ivLen);
        // OpenSSL derives key and IV separately from the same password and salt, with purpose 1
        // for the key and 2 for the IV.
        PKCS12_key_gen_asc("secret", 6, const_cast<uint8_t*>(salt.data()), 8, 1, 3, int(keyLen), peerKey.data(),
                           EVP_sha1());
        PKCS12_key_gen_asc("secret", 6, const_cast<uint8_t*>(salt.data()), 8, 2, 3, int(ivLen), peerIv.data(),
                           EVP_sha1());
        EXPECT_EQ(ToHex(key, keyLen), ToHex(peerKey));
        EXPECT_EQ(ToHex(iv, ivLen), ToHex(peerIv));
        // Two bytes are too few for each of the four ciphers; even 40-bit RC2 needs five.
        keyLen = 2;
        EXPECT_EQ(KyP12PbeDeriveKey(tree.get(), "secret", &symm, &mode, key, &keyLen, iv, &ivLen), KYR_BUFFER_TOO_SMALL);
    }
}

// Encrypted PKCS#8 keys written by openssl pkcs8, opened by ours.
TEST(KyP7DecryptContent, OpenSslEncryptedPrivateKeys)
{
    fmt::StartCommon();
    KyTempDir dir;
    std::string key = dir.File("k.pem");
    fmt::OpenSsl("genrsa -out " + key + " 2048");
    std::string plainDer = dir.File("plain.der");
    // The unencrypted PKCS#8 form of the same key. Decrypting must give exactly these bytes, with
    // the padding removed.
    fmt::OpenSsl("pkcs8 -topk8 -nocrypt -in " + key + " -outform DER -out " + plainDer);
    Bytes plain = fmt::ReadFileBytes(plainDer);
    // RC2 lives in OpenSSL's legacy provider. Naming a provider on the command line stops the
    // default one from loading by itself, so those rows name both.
    const char* variants[] = {
        "-v2 aes-256-cbc -v2prf hmacWithSHA1",  // 32-byte key from a 20-byte PRF
        "-v2 des3 -v2prf hmacWithSHA1",         // 24-byte key from a 20-byte PRF
        "-v2 aes-128-cbc -v2prf hmacWithSHA512",
        "-v2 aes-256-cbc",
        "-v1 PBE-SHA1-3DES",
        "-v1 PBE-SHA1-2DES",
        "-v1 PBE-SHA1-RC2-40 -provider default -provider legacy",
        "-v1 PBE-SHA1-RC2-128 -provider default -provider legacy",
    };
    for (const char* v : variants) {
        std::string out = dir.File("enc.der");
        fmt::OpenSsl("pkcs8 -topk8 -in " + key + " -outform DER -out " + out + " -passout pass:Secret1 " + v);
        Bytes enc = fmt::ReadFileBytes(out);
        KyBerNodePtr tree;
        ASSERT_EQ(KyDerDecodeTree(enc.data(), uint32_t(enc.size()), tree), KY_OK) << v;
        uint8_t* buf = nullptr;
        uint32_t len = 0;
        // An encrypted PKCS#8 key is a SEQUENCE of an algorithm identifier and an OCTET STRING.
        // The call is given the identifier, the first child, and reaches the ciphertext from
        // there.
        ASSERT_EQ(KyP7DecryptContent(tree->child, "Secret1", &buf, &len), KY_OK) << v;
        EXPECT_EQ(ToHex(buf, len), ToHex(plain)) << v;
        // The buffer belongs to the caller and is released before buf is used again for the wrong
        // password.
        KyBufFree(&buf);
        // A wrong password is refused, except when the garbage it decrypts to
        // happens to end in valid padding (about 1 in 256 for CBC): then the
        // content must still not be the key.
        KyResult wrong = KyP7DecryptContent(tree->child, "Secret2", &buf, &len);
        if (wrong == KY_OK) {
            EXPECT_NE(ToHex(buf, len), ToHex(plain)) << v;
            KyBufFree(&buf);
        }
    }
}

TEST(KyP7, ContentTypesAndShapes)
{
    // The type returned is the last number of the identifier: 1 for data and 6 for encrypted data.
    const std::pair<const char*, uint32_t> types[] = {{"06 09 2A 86 48 86 F7 0D 01 07 01", 1},
                                                      {"06 09 2A 86 48 86 F7 0D 01 07 06", 6}};
    for (const auto& t : types) {
        Bytes der = FromHex(t.first);
        KyBerNodePtr tree;
        ASSERT_EQ(KyDerDecodeTree(der.data(), uint32_t(der.size()), tree), KY_OK);
        uint32_t type = 0;
        ASSERT_EQ(KyP7ContentType(tree.get(), &type), KY_OK);
        EXPECT_EQ(type, t.second);
    }
    // The first identifier is in the PKCS#7 family but has a type that is not accepted. The second
    // is the one for data with a further 01 at the end, so comparing only the leading bytes would
    // wrongly accept it.
    for (const char* bad : {"06 09 2A 86 48 86 F7 0D 01 07 07", "06 0A 2A 86 48 86 F7 0D 01 07 01 01"}) {
        Bytes der = FromHex(bad);
        KyBerNodePtr tree;
        ASSERT_EQ(KyDerDecodeTree(der.data(), uint32_t(der.size()), tree), KY_OK);
        uint32_t type = 0;
        EXPECT_EQ(KyP7ContentType(tree.get(), &type), KYR_BAD_DATA) << bad;
    }
    // A ContentInfo of another type is bad data, while one of type data with the wrong shape is a
    // bad parameter: tag A1 instead of A0, no content at all, or an INTEGER where the OCTET STRING
    // belongs.
    struct DataCase {
        const char* hex;
        KyResult result;
    } data[] = {
        {"30 10 06 09 2A 86 48 86 F7 0D 01 07 01 A0 03 04 01 AB", KY_OK},
        {"30 10 06 09 2A 86 48 86 F7 0D 01 07 02 A0 03 04 01 AB", KYR_BAD_DATA},
        {"30 10 06 09 2A 86 48 86 F7 0D 01 07 01 A1 03 04 01 AB", KYR_BAD_PARAM},
        {"30 0B 06 09 2A 86 48 86 F7 0D 01 07 01", KYR_BAD_PARAM},
        {"30 10 06 09 2A 86 48 86 F7 0D 01 07 01 A0 03 02 01 AB", KYR_BAD_PARAM},
    };
    for (const auto& d : data) {
        Bytes der = FromHex(d.hex);
        KyBerNodePtr tree;
        ASSERT_EQ(KyDerDecodeTree(der.data(), uint32_t(der.size()), tree), KY_OK);
        uint8_t* buf = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(KyP7GetData(tree.get(), &buf, &len), d.result) << d.hex;
        if (d.result == KY_OK) {
            EXPECT_EQ(ToHex(buf, len), "AB");
        }
        // Runs after refused rows too, where buf may still be null, and readies buf for the next
        // call.
        KyBufFree(&buf);
        // None of the rows holds encrypted data, so this call must refuse them all, including the
        // one that KyP7GetData accepts.
        EXPECT_EQ(KyP7DecryptEncryptedData(tree.get(), "x", &buf, &len), KYR_BAD_PARAM) << d.hex;
    }
}

// The iteration count comes from the file: above the limit (a setting,
// 1,000,000 unless changed) every derivation refuses it with 0xE0600004
// before it hashes anything, so even the largest count returns at once.
class IterationLimit : public ::testing::Test {
protected:
    // Runs after each test of this fixture, even one that an ASSERT ended early, so a lowered
    // limit cannot leak into later tests. Zero restores the default.
    void TearDown() override { KyPbeSetMaxIterations(0); }
};

TEST_F(IterationLimit, DefaultIsOneMillion)
{
    KyPbeSetMaxIterations(0);
    EXPECT_EQ(KyPbeMaxIterations(), KY_PBE_MAX_ITERATIONS_DEFAULT);
    EXPECT_EQ(KY_PBE_MAX_ITERATIONS_DEFAULT, 1000000u);
}

TEST_F(IterationLimit, DerivationsRefuseCountsAboveIt)
{
    const Bytes salt = FromHex("AABBCCDD");
    uint8_t out[32];
    // One above the default, the largest signed value and the largest unsigned value. The last
    // would be negative if read as a signed number and could slip under a signed comparison.
    for (uint32_t count : {1000001u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        EXPECT_EQ(KyPbkdf2(32, "pw", salt.data(), 4, count, KY_HASH_SHA256, out), KYR_DATA_TOO_LONG) << count;
        EXPECT_EQ(KyP12Kdf("pw", 2, salt.data(), 4, KY_P12_ID_KEY, count, KY_HASH_SHA1, out, 24), KYR_DATA_TOO_LONG)
            << count;
    }
    // At the limit the count is taken; one above it is not.
    KyPbeSetMaxIterations(7);
    Bytes peer(32);
    PKCS5_PBKDF2_HMAC("pw", 2, salt.data(), 4, 7, EVP_sha256(), 32, peer.data());
    ASSERT_EQ(KyPbkdf2(32, "pw", salt.data(), 4, 7, KY_HASH_SHA256, out), KY_OK);
    EXPECT_EQ(ToHex(out, 32), ToHex(peer));
    EXPECT_EQ(KyPbkdf2(32, "pw", salt.data(), 4, 8, KY_HASH_SHA256, out), KYR_DATA_TOO_LONG);
    EXPECT_EQ(KyP12Kdf("pw", 2, salt.data(), 4, KY_P12_ID_KEY, 7, KY_HASH_SHA1, out, 24), KY_OK);
    EXPECT_EQ(KyP12Kdf("pw", 2, salt.data(), 4, KY_P12_ID_KEY, 8, KY_HASH_SHA1, out, 24), KYR_DATA_TOO_LONG);
}

// pbeWithSHAAnd3-KeyTripleDES-CBC { salt, count } written by hand.
Bytes HandP12Pbe(const char* countTlv)
{
    Bytes params = FromHex(std::string("04 08 01 02 03 04 05 06 07 08 ") + countTlv);
    // The salt takes 10 bytes and the count 02 03 0F 42 41 takes 5, so the parameters are 15 bytes
    // long and the finished identifier 31. One length byte is enough while the content stays below
    // 128.
    params.insert(params.begin(), {0x30, uint8_t(params.size())});
    Bytes alg = FromHex("06 0A 2A 86 48 86 F7 0D 01 0C 01 03");
    alg.insert(alg.end(), params.begin(), params.end());
    alg.insert(alg.begin(), {0x30, uint8_t(alg.size())});
    return alg;
}

TEST_F(IterationLimit, IdentifiersFromAFileAreRefusedWithTheLimitsCode)
{
    const char* sha256 = "30 0C 06 08 2A 86 48 86 F7 0D 02 09 05 00";
    // The count 0F 42 41 is 1,000,001, just over the default limit. The flag pbes2 tells which of
    // the two derivations understands the identifier.
    struct Case {
        const char* what;
        Bytes der;
        bool pbes2;
    } cases[] = {
        {"PBES2 one above", HandPbes2("", sha256, "02 03 0F 42 41"), true},
        {"PBES2 2^31-1", HandPbes2("", sha256, "02 04 7F FF FF FF"), true},
        {"PKCS#12 PBE one above", HandP12Pbe("02 03 0F 42 41"), false},
        {"PKCS#12 PBE 2^31-1", HandP12Pbe("02 04 7F FF FF FF"), false},
    };
    KyPbeSetMaxIterations(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KyBerNodePtr tree;
        ASSERT_EQ(KyDerDecodeTree(c.der.data(), uint32_t(c.der.size()), tree), KY_OK);
        uint8_t key[64], iv[64];
        uint32_t symm, mode, keyLen = sizeof key, ivLen = sizeof iv;
        // Room for key and IV is ample at 64 bytes each, so a refusal cannot come from the buffer
        // sizes.
        KyResult r = c.pbes2 ? KyPbes2DeriveKey(tree.get(), "pw", &symm, &mode, key, &keyLen, iv, &ivLen)
                             : KyP12PbeDeriveKey(tree.get(), "pw", &symm, &mode, key, &keyLen, iv, &ivLen);
        EXPECT_EQ(r, KYR_DATA_TOO_LONG);
        // Decrypting content under the identifier keeps the code.
        uint8_t* plain = nullptr;
        uint32_t plainLen = 0;
        // The tree is the bare identifier with no ciphertext behind it. The limit's code must
        // still come back, so the count has to be refused before the missing content is reported.
        EXPECT_EQ(KyP7DecryptContent(tree.get(), "pw", &plain, &plainLen), KYR_DATA_TOO_LONG);
        // A refused call hands out no buffer, so there is nothing to free.
        EXPECT_EQ(plain, nullptr);
    }
}

} // namespace

// RSA: raw public operations against OpenSSL, PKCS#1 v1.5 signatures made by
// OpenSSL checked by ours, blocks we build signed and verified by OpenSSL,
// forged blocks refused, and key generation checked by OpenSSL.
#include <gtest/gtest.h>

#include <string.h>

#include "KyCommon.h"
#include "KyHash.h"
#include "KyKeyBlob.h"
#include "KyRsa.h"
#include "alg_test_pk.h"
#include "alg_test_util.h"

using namespace algtest;

namespace {

// Cross-checks the RSA code with OpenSSL in both directions: each side produces blocks,
// signatures, ciphertext or keys that the other must accept. Most tests borrow a key from a shared
// set, take its modulus, and call either the raw functions with this public exponent or the blob
// functions with a KyKeyBlob built from the same key. Signing is done by OpenSSL, through RsaSign
// for a whole message or RsaPrivateRaw for a block laid out by hand, so that malformed blocks can
// be signed too. The key generation tests stand apart and make their own keys.
const Bytes kE65537 = {0x01, 0x00, 0x01};

// Keys are costly to make: one per size for the whole suite.
class RsaTest : public ::testing::Test {
public:
    // The order fixes the indexes used throughout: Key(0) is 1024 bits, Key(1) 2048 and Key(2)
    // 3072.
    static void SetUpTestSuite() {
        for (unsigned bits : {1024u, 2048u, 3072u}) keys_.emplace_back(NewRsaKey(bits));
    }
    static void TearDownTestSuite() { keys_.clear(); }

protected:
    // The pointer is borrowed from keys_, so tests must not free it. The index is not checked.
    static EVP_PKEY* Key(size_t i) { return keys_[i].get(); }
    static std::vector<Pkey> keys_;
};
std::vector<Pkey> RsaTest::keys_;

// Computes in^e mod n with OpenSSL as the reference value. Without padding the input must be
// exactly as long as the modulus, which is why the output takes its size from the input. A failed
// step is recorded but does not stop the helper.
Bytes OpenSslRawPublic(EVP_PKEY* key, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
    Bytes out(in.size());
    size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// A random input below the modulus.
Bytes BelowModulus(Random& rnd, size_t len) {
    Bytes in = rnd.Data(len);
    // The modulus has its full bit length, so its first byte is at least 0x80. Clearing the top
    // bit of the input, for example 0xFF to 0x7F, makes it smaller whatever the other bytes are.
    in[0] &= 0x7F;
    return in;
}

TEST_F(RsaTest, RawPublicOperationMatchesOpenSsl) {
    Random rnd(1);
    for (size_t i = 0; i < 3; ++i) {
        const Bytes n = RsaModulus(Key(i));
        SCOPED_TRACE(n.size());
        const Bytes in = BelowModulus(rnd, n.size());
        Bytes out(n.size()), out2(n.size());
        ASSERT_EQ(KyRsaPubKeyEncrypt((uint32_t)n.size(), n.data(), kE65537.data(), 3, in.data(), out.data()), KY_OK);
        EXPECT_EQ(ToHex(out), ToHex(OpenSslRawPublic(Key(i), in)));
        // With a public key both directions are the same power, in^e mod n, and no padding is
        // added or removed, so the two outputs must be equal.
        ASSERT_EQ(KyRsaPubKeyDecrypt((uint32_t)n.size(), n.data(), kE65537.data(), 3, in.data(), out2.data()), KY_OK);
        EXPECT_EQ(out, out2);
        // An input not below the modulus gives no full block.
        EXPECT_EQ(KyRsaPubKeyEncrypt((uint32_t)n.size(), n.data(), kE65537.data(), 3, n.data(), out.data()),
                  KYR_BAD_DATA);
    }
}

TEST_F(RsaTest, ModulusLengthsAndExponentForms) {
    Random rnd(2);
    const Bytes n = RsaModulus(Key(0));
    const Bytes in = BelowModulus(rnd, n.size());
    const Bytes want = OpenSslRawPublic(Key(0), in);
    // Large enough for the longest modulus used here, 384 bytes, so one buffer serves every call.
    Bytes out(512);
    // Six bytes, but the value is still 65537: leading zeros do not count against the exponent's
    // width.
    const Bytes padded = {0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
    ASSERT_EQ(KyRsaPubKeyEncrypt(128, n.data(), padded.data(), 6, in.data(), out.data()), KY_OK);
    EXPECT_EQ(ToHex(out.data(), 128), ToHex(want));
    // Five significant bytes, one more than 32 bits can hold. Together with the padded form this
    // shows that the limit is on the value, not on the byte count.
    const Bytes tooWide = {0x01, 0x00, 0x00, 0x00, 0x01};
    const Bytes zero = {0x00, 0x00};
    EXPECT_EQ(KyRsaPubKeyEncrypt(128, n.data(), tooWide.data(), 5, in.data(), out.data()), KYR_BAD_PARAM);
    // An exponent that is zero and one that has no bytes are both refused.
    EXPECT_EQ(KyRsaPubKeyEncrypt(128, n.data(), zero.data(), 2, in.data(), out.data()), KYR_BAD_PARAM);
    EXPECT_EQ(KyRsaPubKeyEncrypt(128, n.data(), kE65537.data(), 0, in.data(), out.data()), KYR_BAD_PARAM);
    EXPECT_EQ(KyRsaPubKeyEncrypt(128, nullptr, kE65537.data(), 3, in.data(), out.data()), KYR_BAD_PARAM);
    EXPECT_EQ(KyRsaPubKeyEncrypt(128, n.data(), kE65537.data(), 3, in.data(), nullptr), KYR_BAD_PARAM);
    // 1536 bits is not a modulus length; 3072 is.
    const Bytes big(192, 0xFF);
    EXPECT_EQ(KyRsaPubKeyEncrypt(192, big.data(), kE65537.data(), 3, big.data(), out.data()), KYR_BAD_PARAM);
    const Bytes n3072 = RsaModulus(Key(2));
    ASSERT_EQ(n3072.size(), 384u);
    const Bytes in3072 = BelowModulus(rnd, 384);
    ASSERT_EQ(KyRsaPubKeyEncrypt(384, n3072.data(), kE65537.data(), 3, in3072.data(), out.data()), KY_OK);
    EXPECT_EQ(ToHex(out.data(), 384), ToHex(OpenSslRawPublic(Key(2), in3072)));
}

// Pairs the library's hash id with the name OpenSSL knows the same digest by, so that both sides
// hash alike.
struct Digest {
    uint32_t id;
    const char* name;
};
const Digest kSignDigests[] = {{KY_HASH_MD5, "MD5"},           {KY_HASH_SHA1, "SHA1"},
                               {KY_HASH_SHA256, "SHA256"},     {KY_HASH_SHA384, "SHA384"},
                               {KY_HASH_SHA512, "SHA512"},     {KY_HASH_SHA3_256, "SHA3-256"},
                               {KY_HASH_SHA3_512, "SHA3-512"}};

// Builds the data that ends a PKCS#1 v1.5 signature block: the DigestInfo prefix followed by the
// digest. For SHA-256 that is 19 + 32 = 51 bytes, for SHA-512 19 + 64 = 83. The bare digest is
// also handed out when digestOut is given.
Bytes DigestInfoAndDigest(uint32_t id, const Bytes& msg, Bytes* digestOut = nullptr) {
    uint8_t prefix[32], digest[64];
    const uint8_t n = KyHashGetDigestInfo(id, prefix);
    const uint8_t d = KyHash(id, msg.data(), (uint32_t)msg.size(), digest);
    EXPECT_GT(n, 0);
    EXPECT_GT(d, 0);
    if (digestOut) digestOut->assign(digest, digest + d);
    return Cat(Bytes(prefix, prefix + n), Bytes(digest, digest + d));
}

// Verifies with exponent 65537 and passes the real lengths of both buffers, so it fits only keys
// with that exponent. Tests of wrong lengths call the library function directly.
KyResult Verify(const Bytes& n, const Bytes& expected, const Bytes& sig) {
    return KyRsaPubKeyVerify((uint32_t)n.size(), n.data(), kE65537.data(), 3, expected.data(),
                             (uint32_t)expected.size(), sig.data(), (uint32_t)sig.size());
}

TEST_F(RsaTest, SignaturesMadeByOpenSslVerify) {
    Random rnd(3);
    for (size_t i = 0; i < 2; ++i) {
        const Bytes n = RsaModulus(Key(i));
        for (const Digest& d : kSignDigests) {
            SCOPED_TRACE(d.name);
            const Bytes msg = rnd.Data(1 + rnd.Below(500));
            Bytes sig = RsaSign(Key(i), d.name, msg);
            Bytes digest;
            const Bytes expected = DigestInfoAndDigest(d.id, msg, &digest);
            EXPECT_EQ(Verify(n, expected, sig), KY_OK);
            EXPECT_EQ(Verify(n, digest, sig), KY_OK) << "a bare digest names the same block";
            Bytes wrong = expected;
            // The last byte belongs to the digest, so the DigestInfo stays well formed and only
            // the hash value differs.
            wrong[wrong.size() - 1] ^= 1;
            EXPECT_EQ(Verify(n, wrong, sig), KYR_VERIFY_FAILED);
            // The last eight bytes do match the end of the block, so a check that compared only
            // the end would accept them.
            Bytes tail(expected.end() - 8, expected.end());
            EXPECT_EQ(Verify(n, tail, sig), KYR_VERIFY_FAILED) << "a tail is not the whole block";
            sig[sig.size() / 2] ^= 0x20;
            // The changed signature opens to an unpredictable block. It may fail as bad padding or
            // as a mismatch, so only success is ruled out.
            EXPECT_NE(Verify(n, expected, sig), KY_OK);
        }
    }
}

// Blocks that a tail comparison would accept: whatever precedes or follows
// the expected data, or too little padding, is refused.
TEST_F(RsaTest, ForgedBlocksAreRefused) {
    EVP_PKEY* key = Key(0);
    const Bytes n = RsaModulus(key);
    const Bytes expected = DigestInfoAndDigest(KY_HASH_SHA256, Text("pay 100"));
    // Lays out 00 01, ffCount bytes of FF, 00, then before, the expected data and after. Callers
    // must choose the counts so that the total equals the modulus length, since the raw private
    // operation works on a full block.
    auto block = [&](size_t ffCount, const Bytes& before, const Bytes& after) {
        Bytes b = Cat(Cat({0x00, 0x01}, Repeat(0xFF, ffCount)), Bytes{0x00});
        b = Cat(Cat(Cat(b, before), expected), after);
        return b;
    };
    // The FF count that fills the block when nothing is inserted: 128 - 3 - 51 = 74. Bytes added
    // before or after the data are taken off this number, as in 54 FF bytes plus 20 of garbage.
    const size_t room = n.size() - 3 - expected.size();
    // The honest block verifies.
    EXPECT_EQ(Verify(n, expected, RsaPrivateRaw(key, block(room, {}, {}))), KY_OK);
    // Garbage between the padding and the DigestInfo.
    EXPECT_EQ(Verify(n, expected, RsaPrivateRaw(key, block(room - 20, Repeat(0xAB, 20), {}))), KYR_VERIFY_FAILED);
    // Garbage after the digest.
    const Bytes shifted = block(room - 20, {}, Repeat(0xAB, 20));
    EXPECT_EQ(Verify(n, expected, RsaPrivateRaw(key, shifted)), KYR_VERIFY_FAILED);
    // Padding shorter than eight bytes.
    const Bytes shortPad = block(7, Repeat(0x01, room - 7), {});
    // The filler is made part of the expected data, so everything after the separator matches. The
    // short padding is then the only defect, and it gives KYR_BAD_DATA instead of a mismatch.
    EXPECT_EQ(Verify(n, Cat(Repeat(0x01, room - 7), expected), RsaPrivateRaw(key, shortPad)), KYR_BAD_DATA);
    // Not a type-1 block at all.
    Bytes type2 = block(room, {}, {});
    // The leading 00 stays, so the value is still below the modulus and can be signed.
    type2[1] = 0x02;
    EXPECT_EQ(Verify(n, expected, RsaPrivateRaw(key, type2)), KYR_BAD_DATA);
    // Argument sizes.
    const Bytes sig = RsaPrivateRaw(key, block(room, {}, {}));
    // Expected data of 129 bytes cannot fit a 128-byte block. The buffer holds only 51, so the
    // length has to be refused before the data is read.
    EXPECT_EQ(KyRsaPubKeyVerify(128, n.data(), kE65537.data(), 3, expected.data(), 129, sig.data(), 128),
              KYR_BAD_PARAM);
    // The signature must be exactly as long as the modulus; 127 bytes is one short.
    EXPECT_EQ(KyRsaPubKeyVerify(128, n.data(), kE65537.data(), 3, expected.data(), 51, sig.data(), 127),
              KYR_BAD_PARAM);
}

// OpenSSL verifies a PKCS#1 v1.5 signature over the block we build.
TEST_F(RsaTest, EncodedSignDataVerifiesWithOpenSsl) {
    Random rnd(4);
    EVP_PKEY* key = Key(1);
    const uint32_t modLen = (uint32_t)EVP_PKEY_get_size(key);
    for (const Digest& d : kSignDigests) {
        SCOPED_TRACE(d.name);
        const Bytes msg = rnd.Data(1 + rnd.Below(300));
        // 64 bytes hold the longest digest in the table, and the length compared below comes from
        // the reference digest.
        Bytes block(modLen), hash(64, 0);
        ASSERT_EQ(KyRsaEncodeSignData(modLen, d.id, msg.data(), (uint32_t)msg.size(), block.data(), hash.data()), KY_OK);
        Bytes digest;
        // Only the bare digest is wanted here, to check the hash that the encoder returns beside
        // the block.
        DigestInfoAndDigest(d.id, msg, &digest);
        EXPECT_EQ(ToHex(hash.data(), digest.size()), ToHex(digest));
        // The encoder only lays out the block. The raw private operation turns it into a
        // signature, and OpenSSL then checks padding, DigestInfo and digest from the message
        // alone.
        const Bytes sig = RsaPrivateRaw(key, block);
        EVP_MD_CTX* mctx = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestVerifyInit(mctx, nullptr, EVP_get_digestbyname(d.name), nullptr, key), 1);
        EXPECT_EQ(EVP_DigestVerify(mctx, sig.data(), sig.size(), msg.data(), msg.size()), 1);
        EVP_MD_CTX_free(mctx);
    }
    Bytes block(512);
    const Bytes msg = Text("x");
    // Refused here: a hash without signing support, an empty message and a missing block buffer.
    // The hash output is optional, as the last call of this test succeeds without it.
    EXPECT_EQ(KyRsaEncodeSignData(256, KY_HASH_RIPEMD160, msg.data(), 1, block.data(), nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(KyRsaEncodeSignData(256, KY_HASH_SHA256, msg.data(), 0, block.data(), nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(KyRsaEncodeSignData(256, KY_HASH_SHA256, msg.data(), 1, nullptr, nullptr), KYR_BAD_PARAM);
    // SHA-512's 83 bytes leave less than eight padding bytes in 90.
    EXPECT_EQ(KyRsaEncodeSignData(90, KY_HASH_SHA512, msg.data(), 1, block.data(), nullptr), KYR_BAD_PARAM);
    // The smallest length that works: 83 + 3 + 8 = 94, which leaves exactly eight padding bytes.
    EXPECT_EQ(KyRsaEncodeSignData(94, KY_HASH_SHA512, msg.data(), 1, block.data(), nullptr), KY_OK);
}

// Copies only the public half of an OpenSSL key into a blob; the private fields stay zero. keyLen
// counts bytes, so a 2048-bit key gives 256.
KyKeyBlob RsaBlob(EVP_PKEY* key) {
    KyKeyBlob blob;
    memset(&blob, 0, sizeof(blob));
    const Bytes n = RsaModulus(key);
    blob.keyType = KY_KEYTYPE_RSA;
    blob.keyLen = (uint32_t)n.size();
    blob.u.rsa.exponentLen = 4;
    // Padded on the left to four bytes, 00 01 00 01, to agree with exponentLen.
    const Bytes e = KeyBn(key, OSSL_PKEY_PARAM_RSA_E, 4);
    memcpy(blob.u.rsa.e, e.data(), 4);
    memcpy(blob.u.rsa.n, n.data(), n.size());
    return blob;
}

// A type-2 block padded by the library, raw-encrypted through the blob,
// decrypts with OpenSSL's PKCS#1 v1.5 decryption.
TEST_F(RsaTest, BlobEncryptionDecryptsWithOpenSsl) {
    EVP_PKEY* key = Key(1);
    const KyKeyBlob blob = RsaBlob(key);
    const Bytes secret = Text("session key bytes");
    Bytes block(blob.keyLen);
    uint32_t blockLen = blob.keyLen;
    ASSERT_EQ(KyPadData(secret.data(), (uint32_t)secret.size(), KY_PAD_PKCS1_BT2, blob.keyLen, block.data(), &blockLen),
              KY_OK);
    uint32_t len = 0;
    // With no output buffer the call only reports the needed size in len.
    ASSERT_EQ(KyPubKeyEncrypt(&blob, block.data(), blob.keyLen, nullptr, &len), KY_OK);
    EXPECT_EQ(len, blob.keyLen);
    Bytes ct(len);
    ASSERT_EQ(KyPubKeyEncrypt(&blob, block.data(), blob.keyLen, ct.data(), &len), KY_OK);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    Bytes plain(blob.keyLen);
    size_t plainLen = plain.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plainLen, ct.data(), ct.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    // Decryption removes the padding, so plainLen is shorter than the block and the unused tail
    // must be cut before comparing.
    plain.resize(plainLen);
    EXPECT_EQ(plain, secret);
    // Too small a capacity is refused, and len is set to the size needed. That also leaves it
    // large enough for the next call, whose refusal is then due to the short input alone.
    len = 10;
    EXPECT_EQ(KyPubKeyEncrypt(&blob, block.data(), blob.keyLen, ct.data(), &len), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, blob.keyLen);
    EXPECT_EQ(KyPubKeyEncrypt(&blob, block.data(), blob.keyLen - 1, ct.data(), &len), KYR_BAD_PARAM);
    KyKeyBlob badExponent = blob;
    // Only the exponent length is wrong here; the block, the key length and the restored len are
    // valid.
    badExponent.u.rsa.exponentLen = 600;
    len = blob.keyLen;
    EXPECT_EQ(KyPubKeyEncrypt(&badExponent, block.data(), blob.keyLen, ct.data(), &len), KYR_BAD_PARAM);
}

TEST_F(RsaTest, BlobVerification) {
    EVP_PKEY* key = Key(1);
    const KyKeyBlob blob = RsaBlob(key);
    const Bytes msg = Text("signed text");
    const Bytes sig = RsaSign(key, "SHA256", msg);
    EXPECT_EQ(KyPubKeyVerifyData(&blob, 0, KY_HASH_SHA256, msg.data(), (uint32_t)msg.size(), sig.data(),
                                 (uint32_t)sig.size()),
              KY_OK);
    Bytes digest;
    DigestInfoAndDigest(KY_HASH_SHA256, msg, &digest);
    EXPECT_EQ(KyPubKeyVerifyDigest(&blob, KY_HASH_SHA256, digest.data(), sig.data(), (uint32_t)sig.size()), KY_OK);
    Bytes digest384;
    DigestInfoAndDigest(KY_HASH_SHA384, msg, &digest384);
    // The digest is right for the message, but the signature was made over SHA-256, so the block
    // differs and this is a mismatch.
    EXPECT_EQ(KyPubKeyVerifyDigest(&blob, KY_HASH_SHA384, digest384.data(), sig.data(), (uint32_t)sig.size()),
              KYR_VERIFY_FAILED);
    // RIPEMD-160 is refused as an argument before any comparison counts, unlike the mismatch
    // above.
    EXPECT_EQ(KyPubKeyVerifyDigest(&blob, KY_HASH_RIPEMD160, digest.data(), sig.data(), (uint32_t)sig.size()),
              KYR_BAD_PARAM);
    EXPECT_EQ(KyPubKeyVerifyDigest(&blob, KY_HASH_SHA256, digest.data(), sig.data(), (uint32_t)sig.size() - 1),
              KYR_BAD_PARAM);
    // The MD5 + SHA-1 pair is signed bare, without a DigestInfo.
    uint8_t pair[36];
    // MD5 fills the first 16 bytes and SHA-1 the next 20. Both the order and the total of 36 are
    // part of what is signed.
    ASSERT_EQ(KyHash(KY_HASH_MD5, msg.data(), (uint32_t)msg.size(), pair), 16);
    ASSERT_EQ(KyHash(KY_HASH_SHA1, msg.data(), (uint32_t)msg.size(), pair + 16), 20);
    // 256 - 3 - 36 = 217 padding bytes.
    const size_t room = blob.keyLen - 3 - 36;
    const Bytes block = Cat(Cat(Cat({0x00, 0x01}, Repeat(0xFF, room)), Bytes{0x00}), Bytes(pair, pair + 36));
    const Bytes pairSig = RsaPrivateRaw(key, block);
    EXPECT_EQ(KyPubKeyVerifyData(&blob, 0, KY_HASH_MD5_SHA1, msg.data(), (uint32_t)msg.size(), pairSig.data(),
                                 (uint32_t)pairSig.size()),
              KY_OK);
    EXPECT_EQ(KyPubKeyVerifyDigest(&blob, KY_HASH_MD5_SHA1, pair, pairSig.data(), (uint32_t)pairSig.size()), KY_OK);
    // A malformed block is a padding error.
    Bytes garbage = block;
    // The zero ends the padding early, leaving only bytes 2 to 4 as FF: three, where at least
    // eight are required.
    garbage[5] = 0x00;
    EXPECT_EQ(KyPubKeyVerifyDigest(&blob, KY_HASH_MD5_SHA1, pair, RsaPrivateRaw(key, garbage).data(),
                                   (uint32_t)pairSig.size()),
              KYR_BAD_DATA);
}

TEST(RsaKeyGeneration, ComponentsMakeAValidOpenSslKey) {
    const uint32_t bits = 1024;
    // Sized for 1024 bits: n and d take 128 bytes, the primes and the CRT values 64 each, and e
    // four.
    Bytes n(128), e(4), d(128), p(64), q(64), dp(64), dq(64), qinv(64);
    ASSERT_EQ(KyRsaGenKey(bits, n.data(), e.data(), d.data(), p.data(), q.data(), dp.data(), dq.data(), qinv.data()),
              KY_OK);
    EXPECT_EQ(ToHex(e), "00010001");
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder keeps pointers to these numbers and reads them in OSSL_PARAM_BLD_to_param, so
    // they must stay alive until then. They are collected here to be freed at the end.
    std::vector<BIGNUM*> bns;
    const std::pair<const char*, const Bytes*> parts[] = {
        {OSSL_PKEY_PARAM_RSA_N, &n},         {OSSL_PKEY_PARAM_RSA_E, &e},
        {OSSL_PKEY_PARAM_RSA_D, &d},         {OSSL_PKEY_PARAM_RSA_FACTOR1, &p},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, &q},   {OSSL_PKEY_PARAM_RSA_EXPONENT1, &dp},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, &dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &qinv}};
    for (const auto& part : parts) {
        bns.push_back(BN_bin2bn(part.second->data(), (int)part.second->size(), nullptr));
        OSSL_PARAM_BLD_push_BN(bld, part.first, bns.back());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params), 1);
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, nullptr);
    // Tests that the parts belong together, which loading them does not prove: a wrong d or CRT
    // value would show up here.
    EXPECT_EQ(EVP_PKEY_check(check), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 1024);
    EVP_PKEY_CTX_free(check);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* bn : bns) BN_free(bn);
    // The buffers fit only 1024 bits, so the unsupported size must be refused before anything is
    // written.
    EXPECT_EQ(KyRsaGenKey(1536, n.data(), e.data(), d.data(), p.data(), q.data(), dp.data(), dq.data(), qinv.data()),
              KYR_BAD_PARAM);
    EXPECT_EQ(KyRsaGenKey(1024, n.data(), e.data(), d.data(), p.data(), nullptr, dp.data(), dq.data(), qinv.data()),
              KYR_BAD_PARAM);
}

// A generated blob signs a block that its own public half verifies.
TEST(RsaKeyGeneration, BlobOf2048Bits) {
    KyKeyBlob blob;
    memset(&blob, 0, sizeof(blob));
    blob.keyType = KY_KEYTYPE_RSA;
    // The caller chooses the key size through keyLen, in bytes, before generation: 256 asks for
    // 2048 bits.
    blob.keyLen = 256;
    ASSERT_EQ(KyGenKeyPair(&blob), KY_OK);
    EXPECT_EQ(blob.u.rsa.exponentLen, 4u);
    EXPECT_EQ(ToHex(blob.u.rsa.e, 4), "00010001");
    EXPECT_NE(blob.u.rsa.n[0], 0);
    // Check the pair: (m^d)^e = m.
    Random rnd(6);
    const Bytes m = BelowModulus(rnd, 256);
    BIGNUM* bm = BN_bin2bn(m.data(), 256, nullptr);
    BIGNUM* bd = BN_bin2bn(blob.u.rsa.d, 256, nullptr);
    BIGNUM* bn = BN_bin2bn(blob.u.rsa.n, 256, nullptr);
    BIGNUM* s = BN_new();
    BN_CTX* bctx = BN_CTX_new();
    // The private power is taken by OpenSSL from the generated d and n, so the library's public
    // operation below is checked against independent arithmetic.
    ASSERT_EQ(BN_mod_exp(s, bm, bd, bn, bctx), 1);
    Bytes sig(256), back(256);
    // Pads on the left to the full 256 bytes. A result with leading zero bytes would otherwise
    // come out shorter than the block the next call needs.
    ASSERT_EQ(BN_bn2binpad(s, sig.data(), 256), 256);
    uint32_t len = 256;
    ASSERT_EQ(KyPubKeyEncrypt(&blob, sig.data(), 256, back.data(), &len), KY_OK);
    EXPECT_EQ(back, m);
    BN_free(bm); BN_free(bd); BN_free(bn); BN_free(s);
    BN_CTX_free(bctx);
    // Generation refuses 384 bytes even though the public operation accepts a modulus of that
    // length.
    blob.keyLen = 384;
    EXPECT_EQ(KyGenKeyPair(&blob), KYR_BAD_PARAM);
    // An unsupported key type has its own result code. keyLen is still 384 here, yet the type
    // decides the answer.
    blob.keyType = 3;
    EXPECT_EQ(KyGenKeyPair(&blob), KYR_ALG_UNAVAILABLE);
    EXPECT_EQ(KyGenKeyPair(nullptr), KYR_BAD_PARAM);
}

}  // namespace

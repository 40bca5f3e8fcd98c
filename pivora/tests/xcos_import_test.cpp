// Key import of the file-system applet's command layer, opened with OpenSSL:
// the session key unwrapped with the transport key's private half must open
// the encrypted private key, which must be the key imported.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <string.h>

#include "KyCommon.h"
#include "KyEcc.h"
#include "KyKeyBlob.h"
#include "KyRsa.h"
#include "MiniResult.h"
#include "ScriptedDevice.h"
#include "XToken/XTokenCos.h"

using namespace ViZevuDorera;
using pivtest::ScriptedDevice;
using Bytes = std::vector<uint8_t>;

namespace {

// Plays the card's side of a key import and checks that the key sent is the key given. The fixture
// makes an RSA transport key, scripts its public half as the card's reply and keeps the private
// half. ImportKeyPair then sends its commands to the ScriptedDevice, ParseOne or the test itself
// splits their bodies, and Open recovers the session key and with it the private-key encoding.
// Replies are used up in order, so a test that imports again must clear the device and script the
// transport reply anew.
uint32_t Be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// An import command's body, split into its fields.
struct ImportBody {
    uint8_t p1 = 0, p2 = 0;
    uint16_t app = 0, cnt = 0;
    Bytes tag, wrapped, encrypted;
    uint32_t bits = 0;
};

// Takes apart an import that fits one command. The body is app, cnt and a 4-byte tag, then the
// wrapped key behind its length, the key size in bits, and the encrypted key behind its length.
ImportBody ParseOne(const Bytes& apdu)
{
    ImportBody b;
    b.p1 = apdu[2];
    b.p2 = apdu[3];
    // The header takes 7 bytes: four for the command and its parameters, then the length in its
    // extended form of three bytes.
    const uint8_t* p = apdu.data() + 7;
    b.app = uint16_t(p[0] << 8 | p[1]);
    b.cnt = uint16_t(p[2] << 8 | p[3]);
    b.tag.assign(p + 4, p + 8);
    uint32_t wl = Be32(p + 8);
    b.wrapped.assign(p + 12, p + 12 + wl);
    p += 12 + wl;
    b.bits = Be32(p);
    uint32_t el = Be32(p + 4);
    b.encrypted.assign(p + 8, p + 8 + el);
    // The two lengths read from the body must end exactly at the command's last byte, so a wrong
    // length or trailing bytes show up here.
    EXPECT_EQ(size_t(p + 8 + el - apdu.data()), apdu.size());
    return b;
}

class XCosImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KyCommonInit();
        dev = new ScriptedDevice;
        dev->AddRef();
        cos.SetDevice(dev);
        cos.SetSmContext(&sm);
        // A real key pair, so that the test can undo the wrapping. The code under test gets only
        // the public half, through the scripted reply.
        transport = EVP_RSA_gen(2048);
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(transport, OSSL_PKEY_PARAM_RSA_N, &n);
        transportReply.resize(256);
        // Writes the modulus at a fixed 256 bytes, with leading zeros if needed, so that the
        // exponent always starts at the same place in the reply.
        BN_bn2binpad(n, transportReply.data(), 256);
        BN_free(n);
        // The public exponent 65537 as four bytes, which makes the reply 260 bytes long.
        transportReply.insert(transportReply.end(), {0x00, 0x01, 0x00, 0x01});
        ScriptTransport();
    }
    // The card's answer to generating the transport key in the container.
    void ScriptTransport() { dev->Script(transportReply); }
    // Forgets the recorded commands and also any unused replies. The next command is then sent[0]
    // again and gets the next reply scripted.
    void Clear()
    {
        dev->sent.clear();
        dev->wrapped.clear();
        dev->replies.clear();
    }
    void TearDown() override
    {
        EVP_PKEY_free(transport);
        // The command layer lets go of the device before the test gives up its own reference.
        cos.SetDevice(nullptr);
        dev->Release();
        KyCommonFinal();
    }

    // K from the wrapped key, then the private-key encoding it opens.
    Bytes Open(const Bytes& wrapped, const Bytes& encrypted)
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(transport, nullptr);
        Bytes k(256);
        size_t kLen = k.size();
        EXPECT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EXPECT_EQ(EVP_PKEY_decrypt(ctx, k.data(), &kLen, wrapped.data(), wrapped.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        // The session key must be 16 bytes long, as it is used for AES-128 next.
        EXPECT_EQ(kLen, 16u);
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(c, EVP_aes_128_ecb(), nullptr, k.data(), nullptr);
        // Has room for one block more than the input, which OpenSSL may ask for while decrypting.
        Bytes plain(encrypted.size() + 16);
        int len = 0, fin = 0;
        EVP_DecryptUpdate(c, plain.data(), &len, encrypted.data(), int(encrypted.size()));
        EXPECT_EQ(EVP_DecryptFinal_ex(c, plain.data() + len, &fin), 1) << "PKCS#5 padding";
        EVP_CIPHER_CTX_free(c);
        // Cuts the buffer to the real length without the padding. A P-256 key is 3 * 32 = 96
        // bytes, travels as 112 and is 96 again here.
        plain.resize(size_t(len + fin));
        return plain;
    }

    ScriptedDevice* dev = nullptr;
    SmContext sm{};
    CxTokenCos cos;
    EVP_PKEY* transport = nullptr;
    Bytes transportReply;
};

// Fills the three numbers with counting patterns that start at different values, so swapped or
// shifted parts are noticed. They do not form a real key pair; the import only has to carry the
// bytes.
KyKeyBlob CurveKey(uint32_t curve, uint32_t n)
{
    KyKeyBlob key{};
    key.keyType = curve;
    key.keyLen = n;
    for (uint32_t i = 0; i < n; ++i) {
        key.u.ecc.X[i] = uint8_t(0x10 + i);
        key.u.ecc.Y[i] = uint8_t(0x60 + i);
        key.u.ecc.d[i] = uint8_t(0xA0 + i);
    }
    return key;
}

KyKeyBlob RsaKey(uint32_t bits)
{
    KyKeyBlob key{};
    key.keyType = KY_KEYTYPE_RSA;
    key.keyLen = bits / 8;
    KyRsaKeyMaterial& m = key.u.rsa;
    EXPECT_EQ(KyRsaGenKey(bits, m.n, m.e, m.d, m.p, m.q, m.dp, m.dq, m.qinv), 0u);
    // The generator is handed only the number arrays, so the length of the exponent has to be set
    // here.
    m.exponentLen = 4;
    return key;
}

TEST_F(XCosImportTest, CurveKeysTravelAsXYdUnderTheTransportKey)
{
    // The first digit of p1 follows the key spec, 2 for spec 1 and 1 for spec 2, and p2 tells the
    // curves apart. P-521 numbers are filled up from 66 to 68 bytes, and the size is given as 68 *
    // 8 = 544 bits.
    struct Case {
        uint32_t curve, n, spec;
        uint8_t p1, p2;
        uint32_t bits;
        uint32_t lead;  // zero bytes before each number
    } cases[] = {
        {KY_CURVE_P256, 32, 1, 0x22, 0x01, 256, 0},
        {KY_CURVE_P384, 48, 2, 0x12, 0x02, 384, 0},
        {KY_CURVE_P521, 66, 2, 0x12, 0x03, 544, 2},
    };
    for (const Case& c : cases) {
        // SetUp has already scripted one transport reply. Clearing first gives every curve the
        // same start, with exactly one reply waiting.
        Clear();
        ScriptTransport();
        KyKeyBlob key = CurveKey(c.curve, c.n);
        ASSERT_EQ(xcos::ImportKeyPair(cos, &key, 0x1234, 0x0007, c.spec), 0u) << c.curve;
        ASSERT_EQ(dev->sent.size(), 2u);
        // First the transport key: RSA-2048 in the same container and key spec.
        EXPECT_EQ(dev->sent[0], pivtest::Hex(std::string("8054000") + (c.spec == 2 ? "0" : "1") +
                                             "0000061234 0007 0800"));
        // The request for the transport key goes out unwrapped and the import that carries the key
        // goes out wrapped.
        EXPECT_FALSE(dev->wrapped[0]);
        EXPECT_TRUE(dev->wrapped[1]);
        ImportBody b = ParseOne(dev->sent[1]);
        EXPECT_EQ(dev->sent[1][1], 0x56);
        EXPECT_EQ(b.p1, c.p1);
        EXPECT_EQ(b.p2, c.p2);
        EXPECT_EQ(b.app, 0x1234);
        EXPECT_EQ(b.cnt, 0x0007);
        EXPECT_EQ(b.tag, pivtest::Hex("00800001"));
        EXPECT_EQ(b.bits, c.bits);
        Bytes expected;
        // The expected plain text is X, Y and d one after another, each with its own leading
        // zeros. For P-521 that is 3 * 68 = 204 bytes.
        for (const uint8_t* part : {key.u.ecc.X, key.u.ecc.Y, key.u.ecc.d}) {
            expected.insert(expected.end(), c.lead, 0x00);
            expected.insert(expected.end(), part, part + c.n);
        }
        EXPECT_EQ(Open(b.wrapped, b.encrypted), expected) << c.curve;
    }
}

TEST_F(XCosImportTest, RsaKeyTravelsAsRsaPrivateKey)
{
    KyKeyBlob key = RsaKey(2048);
    ASSERT_EQ(xcos::ImportKeyPair(cos, &key, 0x1234, 0x0007, 2), 0u);
    ASSERT_EQ(dev->sent.size(), 2u);
    ImportBody b = ParseOne(dev->sent[1]);
    EXPECT_EQ(b.p1, 0x10);
    EXPECT_EQ(b.p2, 0x00);
    EXPECT_EQ(b.bits, 2048u);
    Bytes der = Open(b.wrapped, b.encrypted);
    const uint8_t* p = der.data();
    // OpenSSL's own parser decides whether the decrypted bytes are a well-formed RSA private key;
    // the modulus is then compared to show that it is the same key.
    EVP_PKEY* parsed = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size()));
    ASSERT_NE(parsed, nullptr) << "an RSAPrivateKey";
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(parsed, OSSL_PKEY_PARAM_RSA_N, &n);
    Bytes modulus(256);
    BN_bn2binpad(n, modulus.data(), 256);
    BN_free(n);
    EVP_PKEY_free(parsed);
    EXPECT_EQ(modulus, Bytes(key.u.rsa.n, key.u.rsa.n + 256));
}

TEST_F(XCosImportTest, Rsa4096GoesInTwoCommands)
{
    KyKeyBlob key = RsaKey(4096);
    ASSERT_EQ(xcos::ImportKeyPair(cos, &key, 0x1234, 0x0007, 1), 0u);
    ASSERT_EQ(dev->sent.size(), 3u);
    const Bytes& first = dev->sent[1];
    const Bytes& second = dev->sent[2];
    // The parameters differ from the one-command form: p1 is 21 in both commands, and p2 counts
    // them, 01 and then 02.
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), pivtest::Hex("80562101"));
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 4), pivtest::Hex("80562102"));
    EXPECT_TRUE(dev->wrapped[1] && dev->wrapped[2]);
    // First: app, cnt, 00 80 00 01, the wrapped key; second: app, cnt, bits, the encrypted key.
    const uint8_t* p = first.data() + 7;
    EXPECT_EQ(Bytes(p, p + 8), pivtest::Hex("1234 0007 00800001"));
    uint32_t wl = Be32(p + 8);
    // The transport key is RSA-2048, so the wrapped key is 256 bytes and the command 7 + 12 + 256
    // = 275. Nothing of the encrypted key is in it.
    EXPECT_EQ(first.size(), 7u + 12 + wl);
    Bytes wrapped(p + 12, p + 12 + wl);
    p = second.data() + 7;
    // The bit count takes the place that the tag has in the first command: 00001000 is 4096.
    EXPECT_EQ(Bytes(p, p + 8), pivtest::Hex("1234 0007 00001000"));
    uint32_t el = Be32(p + 8);
    EXPECT_EQ(second.size(), 7u + 12 + el);
    // The key from the first command opens the data of the second, so both must have been built
    // with one session key.
    Bytes der = Open(wrapped, Bytes(p + 12, p + 12 + el));
    const uint8_t* d = der.data();
    EVP_PKEY* parsed = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &d, long(der.size()));
    EXPECT_NE(parsed, nullptr);
    EVP_PKEY_free(parsed);

    // When the first command fails, the second is not sent.
    Clear();
    ScriptTransport();
    // The second reply in line: the transport key is still delivered, and the first import command
    // then gets status 6A80.
    dev->Script(Bytes{}, 0x6A80);
    EXPECT_EQ(xcos::ImportKeyPair(cos, &key, 0x1234, 0x0007, 1), KY_ERR_CARD_SW | 0x6A80);
    // The two are the transport key request and the first import command. The card's status comes
    // back to the caller inside the error code.
    EXPECT_EQ(dev->sent.size(), 2u);
}

TEST_F(XCosImportTest, UnknownCurveIsRefusedBeforeAnythingIsSent)
{
    KyKeyBlob key = CurveKey(KY_CURVE_P192, 24);
    EXPECT_EQ(xcos::ImportKeyPair(cos, &key, 0x1234, 0x0007, 1), KY_ERR_INVALID_ARG);
    // Not even the transport key was asked for, so a curve that cannot be imported leaves the
    // card's container as it was.
    EXPECT_TRUE(dev->sent.empty());
}

}  // namespace

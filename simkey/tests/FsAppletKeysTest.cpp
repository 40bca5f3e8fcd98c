// The file-system card's containers and keys in process, each result checked
// with OpenSSL on the host's side: generated keys used for raw RSA, ECDSA and
// ECDH, keys imported under a transport key, and session-key decryption.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "FsCardFixture.h"

namespace simkey::test {
namespace {

// Runs the card's container and key commands in process and does the other half of each operation
// with OpenSSL. A test starts with a formatted application, a logged-in user and one container;
// the two handles open most command bodies. Commands go out plain through card_ or inside the
// secure channel through sm_, and several checks send the same body both ways to show which one
// the card accepts. Public keys in the card's answers become OpenSSL keys, which then verify
// signatures, wrap keys for import or agree on a shared secret.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A failed RAND_bytes is recorded as a test failure, but the bytes are still returned and the test
// goes on.
Bytes randomBytes(size_t n) {
    Bytes b(n);
    EXPECT_EQ(RAND_bytes(b.data(), int(n)), 1);
    return b;
}

// An RSA public key from the card's answer: modulus, then a 4-byte exponent.
Pkey rsaPublic(const Bytes& answer) {
    // The caller strips the status word first, or it would be taken for part of the exponent. A
    // 2048-bit answer of 260 bytes splits into 256 for the modulus and 4 for the exponent, both
    // big-endian.
    const Bytes n(answer.begin(), answer.end() - 4), e(answer.end() - 4, answer.end());
    BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), int(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder only refers to the BIGNUMs until OSSL_PARAM_BLD_to_param copies them, so bn and
    // be must stay allocated up to that call.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // Starts as null, so an import that OpenSSL refuses gives an empty Pkey.
    EVP_PKEY* k = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return Pkey(k);
}

// Raises the input to the public exponent. With RSA_NO_PADDING the input must be as long as the
// modulus and a raw signature turns back into the signed block; with RSA_PKCS1_PADDING it is an
// ordinary encryption.
Bytes rsaPublicOp(EVP_PKEY* k, const Bytes& in, int padding) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    size_t len = 0;
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
    // A null output buffer only asks for the largest output size; the second call does the work
    // and sets len to the bytes written.
    EVP_PKEY_encrypt(ctx, nullptr, &len, in.data(), in.size());
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size()), 1);
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// Takes r and s as bare big-endian numbers, as they stand in the card's answer, and packs them
// into the DER form that EVP_PKEY_verify expects.
bool ecdsaVerifies(EVP_PKEY* k, const Bytes& digest, const Bytes& r, const Bytes& s) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The signature takes ownership of both numbers here, so ECDSA_SIG_free releases them and they
    // must not be freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), int(r.size()), nullptr), BN_bin2bn(s.data(), int(s.size()), nullptr));
    uint8_t* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    // EVP_PKEY_verify returns 0 for a mismatch and may return a negative value for an error, so
    // only 1 counts as verified.
    const bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der, size_t(len), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return ok;
}

// Adds 1 to 16 bytes, each holding the number added: 21 bytes gain eleven of 0B, and 32 bytes gain
// a whole block of 10.
Bytes pkcs5(Bytes b) {
    const uint8_t pad = uint8_t(16 - b.size() % 16);
    // The first pad is the count and the second the value to repeat.
    b.insert(b.end(), pad, pad);
    return b;
}

class FsKeys : public FsCard {
protected:
    // The base fixture comes first because the card must exist before it is formatted. The user
    // logs in because key generation is refused without that login, even to the security officer.
    void SetUp() override {
        FsCard::SetUp();
        app_ = formatted();
        ASSERT_EQ(verify(app_, 1, kUserPin), 0x9000);
        cnt_ = container("Container00");
    }
    // Creates a container and returns its handle, or 0 on a refusal. Success is a 2-byte handle
    // plus the status word; a bare status word fails the size check and is not mistaken for a
    // handle.
    uint16_t container(const std::string& name) {
        Bytes r = card_->send(ext(0x40, 0, 0, cat({u16(app_), text(name)})));
        EXPECT_EQ(swOf(r), 0x9000);
        return r.size() == 4 ? readU16(r.data()) : 0;
    }
    // The key slot, 0 for the signing key and 1 for the exchange key, travels in P2 here but in P1
    // for curve keys and for reading the public key. The bit length takes two bytes here and four
    // there.
    Bytes generateRsa(uint16_t cnt, uint8_t spec, uint16_t bits) {
        return card_->send(ext(0x54, 0, spec, cat({u16(app_), u16(cnt), u16(bits)})));
    }
    // For P-521 the bits are those of the padded coordinate, 68 * 8 = 544, and not 521.
    Bytes generateEc(uint16_t cnt, uint8_t spec, uint8_t curve, uint32_t bits) {
        return card_->send(ext(0x70, spec, curve, cat({u16(app_), u16(cnt), u32(bits)})));
    }
    // The answer opens with a 4-byte bit length that the generate commands do not send; then comes
    // the modulus and exponent, or X and Y.
    Bytes readPublic(uint16_t cnt, uint8_t spec) { return card_->send(ext(0x88, spec, 0, cat({u16(app_), u16(cnt)}))); }
    // The transport key's public half wraps a fresh AES-128 key K.
    Bytes importBody(uint16_t cnt, const Bytes& transportPublic, const Bytes& k, uint32_t bits, const Bytes& key) {
        Pkey transport = rsaPublic(transportPublic);
        // A 2048-bit transport key makes this 256 bytes whatever the size of k, so the part of the
        // body before the bit length is 2 + 2 + 4 + 4 + 256 = 268 bytes.
        Bytes wrapped = rsaPublicOp(transport.get(), k, RSA_PKCS1_PADDING);
        // ECB takes whole blocks only, and a private key can have any length, hence the padding.
        Bytes encrypted = hostCipher(EVP_aes_128_ecb(), k, pkcs5(key), true);
        return cat({u16(app_), u16(cnt), hex("00800001"), u32(uint32_t(wrapped.size())), wrapped, u32(bits),
                    u32(uint32_t(encrypted.size())), encrypted});
    }

    uint16_t app_ = 0, cnt_ = 0;
};

TEST_F(FsKeys, ContainersAndKeysNeedTheirLogins) {
    // The reset ends the user login from SetUp as well as the secure channel, so a new exchange
    // has to come before the next PIN check.
    key_->resetSession(Interface::FsCard);
    ASSERT_TRUE(sm_->exchange());
    EXPECT_EQ(card_->sw(ext(0x40, 0, 0, cat({u16(app_), text("Container01")}))), 0x6982);
    ASSERT_EQ(verify(app_, 0, kSoPin), 0x9000);
    // The security officer may make containers, not keys.
    const uint16_t cnt = container("Container01");
    // The handle is valid, so 6982 can only come from the missing user login.
    EXPECT_EQ(swOf(generateRsa(cnt, 0, 1024)), 0x6982);
    EXPECT_EQ(card_->sw(ext(0x40, 0, 0, cat({u16(app_), text("Container01")}))), 0x6A89);
    EXPECT_EQ(card_->sw(ext(0x42, 0, 0, cat({u16(app_), text("Container09")}))), 0x6A91);
    EXPECT_EQ(card_->sw(ext(0x4A, 0, 0, cat({u16(app_), text("Container09")}))), 0x6A91);
    // An unknown handle gives 6A91 although the user is still not logged in: the handle is looked
    // up before the login is checked.
    EXPECT_EQ(swOf(generateRsa(uint16_t(cnt + 50), 0, 1024)), 0x6A91);
    EXPECT_EQ(card_->sw(ext(0x48, 0, 0, cat({u16(app_), text("Container01")}))), 0x9000);
}

TEST_F(FsKeys, GeneratedRsaKeySignsRaw) {
    Bytes pub = generateRsa(cnt_, 0, 2048);
    ASSERT_EQ(swOf(pub), 0x9000);
    ASSERT_EQ(dataOf(pub).size(), 256u + 4u);
    // The last two bytes are the status word, so the four before them are the exponent, 65537.
    EXPECT_EQ(hx(Bytes(pub.end() - 6, pub.end() - 2)), "00010001");
    Bytes read = readPublic(cnt_, 0);
    EXPECT_EQ(hx(read), hx(cat({u32(2048), dataOf(pub), hex("9000")})));
    // The second byte shows the halves of the signing key that are present: 03 for both, and 01
    // once the public half has been deleted below.
    EXPECT_EQ(hx(card_->send(ext(0x4A, 0, 0, cat({u16(app_), text("Container00")})))),
              "00" "03" "00" "00000000000000000000000000000000" "9000");
    Pkey k = rsaPublic(dataOf(pub));
    // 2 + 200 + 1 + 53 = 256 bytes, the full modulus length. The leading 00 keeps the number below
    // the modulus, as a raw operation needs.
    Bytes block = cat({hex("0001"), Bytes(200, 0xFF), Bytes{0}, randomBytes(53)});
    Bytes sig = sm_->send(ext(0x58, 0x02, 0, cat({u16(app_), u16(cnt_), block})));
    ASSERT_EQ(swOf(sig), 0x9000);
    EXPECT_EQ(rsaPublicOp(k.get(), dataOf(sig), RSA_NO_PADDING), block);
    // The exchange key is not there; the wrong length; plain; without the user.
    EXPECT_EQ(sm_->sw(ext(0x58, 0x12, 0, cat({u16(app_), u16(cnt_), block}))), 0x6A88);
    // The block without its first byte is 255 bytes long.
    EXPECT_EQ(sm_->sw(ext(0x58, 0x02, 0, cat({u16(app_), u16(cnt_), Bytes(block.begin() + 1, block.end())}))), 0x6700);
    EXPECT_EQ(card_->sw(ext(0x58, 0x02, 0, cat({u16(app_), u16(cnt_), block}))), 0x6982);
    EXPECT_EQ(sm_->sw(ext(0x58, 0x03, 0, cat({u16(app_), u16(cnt_), block}))), 0x6A86);
    // Deleting the public half leaves the private one.
    EXPECT_EQ(card_->sw(ext(0x79, 0, 0, cat({u16(app_), u16(cnt_), u32(1)}))), 0x9000);
    const Bytes info = card_->send(ext(0x4A, 0, 0, cat({u16(app_), text("Container00")})));
    EXPECT_EQ(hx(Bytes(info.begin(), info.begin() + 3)), "000100");
    EXPECT_EQ(swOf(readPublic(cnt_, 0)), 0x6A88);
    // The deletion takes a mask of halves. 1 was accepted above; 6 is refused as bad data.
    EXPECT_EQ(card_->sw(ext(0x79, 0, 0, cat({u16(app_), u16(cnt_), u32(6)}))), 0x6A80);
}

TEST_F(FsKeys, GeneratedCurveKeysSignAndAgree) {
    const struct {
        uint8_t code;
        const char* group;
        uint32_t bits;
        // n is the curve's own coordinate size and wire the card's. 521 bits need 66 bytes, which
        // the card sends as 68 with two zeros in front; the other curves need no padding.
        size_t n, wire;
    } curves[] = {{1, "P-256", 256, 32, 32}, {2, "P-384", 384, 48, 48}, {3, "P-521", 544, 66, 68}};
    for (const auto& c : curves) {
        // 32 bits too many for the curve: 288, 416 and 576.
        EXPECT_EQ(swOf(generateEc(cnt_, 1, c.code, c.bits + 32)), 0x6A80) << c.group;
        Bytes pub = generateEc(cnt_, 1, c.code, c.bits);
        ASSERT_EQ(swOf(pub), 0x9000) << c.group;
        Bytes xy = dataOf(pub);
        ASSERT_EQ(xy.size(), 2 * c.wire);
        const size_t lead = c.wire - c.n;
        EXPECT_EQ(Bytes(xy.begin(), xy.begin() + long(lead)), Bytes(lead, 0));
        // Drops the padding of both coordinates. For P-521, X is bytes 2 to 67 and Y bytes 70 to
        // 135, which leaves a point of 132 bytes.
        const Bytes point = cat({Bytes(xy.begin() + long(lead), xy.begin() + long(c.wire)),
                                 Bytes(xy.begin() + long(c.wire + lead), xy.end())});
        // The key is generated as 544 bits but reported with its true size of 521.
        EXPECT_EQ(readU32(dataOf(readPublic(cnt_, 1)).data()), c.bits == 544 ? 521u : c.bits);
        Pkey k(ecPublic(c.group, point));
        ASSERT_TRUE(k) << c.group;
        // A 20-byte digest, zero-padded on the left to the coordinate field.
        const Bytes digest = randomBytes(20);
        // P-521 gets 48 zeros before the digest. The host verifies the bare 20 bytes, so the card
        // must take the field as a number; keeping the leftmost 521 of its 544 bits would cut off
        // the digest's end.
        Bytes sig = sm_->send(ext(0x74, 0x12, 0, cat({u16(app_), u16(cnt_), Bytes(c.wire - 20, 0), digest})));
        ASSERT_EQ(swOf(sig), 0x9000) << c.group;
        Bytes s = dataOf(sig);
        ASSERT_EQ(s.size(), 4 + 2 * c.wire);
        EXPECT_EQ(readU32(s.data()), c.bits == 544 ? 521u : c.bits);
        const Bytes r(s.begin() + 4 + long(lead), s.begin() + 4 + long(c.wire));
        const Bytes sv(s.begin() + 4 + long(c.wire + lead), s.end());
        EXPECT_TRUE(ecdsaVerifies(k.get(), digest, r, sv)) << c.group;
        // ECDH with a host key on the curve: the X coordinate agrees.
        Pkey mine(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.group));
        Bytes peer;
        for (const char* coord : {OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y})
            append(peer, cat({Bytes(lead, 0), bnOf(mine.get(), coord, c.n)}));
        Bytes shared = sm_->send(ext(0x82, 0x10, 0, cat({u16(app_), u16(cnt_), peer})));
        ASSERT_EQ(swOf(shared), 0x9000);
        ASSERT_EQ(dataOf(shared).size(), 2 * c.wire);
        EXPECT_EQ(Bytes(shared.begin() + long(lead), shared.begin() + long(c.wire)), ecdhX(mine.get(), k.get()));
        // A point off the curve is refused.
        peer[lead + 5] ^= 1;
        EXPECT_EQ(sm_->sw(ext(0x82, 0x10, 0, cat({u16(app_), u16(cnt_), peer}))), 0x6A80);
    }
}

TEST_F(FsKeys, ImportedRsaKeySigns) {
    Bytes transport = dataOf(generateRsa(cnt_, 0, 2048));
    Pkey host(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    uint8_t* der = nullptr;
    const int derLen = i2d_PrivateKey(host.get(), &der);  // RSAPrivateKey
    Bytes rsaPrivateKey(der, der + derLen);
    OPENSSL_free(der);
    const Bytes k = randomBytes(16);
    // Plain it is refused; with a wrong bit length too.
    EXPECT_EQ(card_->sw(ext(0x56, 0x10, 0, importBody(cnt_, transport, k, 2048, rsaPrivateKey))), 0x6982);
    EXPECT_EQ(sm_->sw(ext(0x56, 0x10, 0, importBody(cnt_, transport, k, 1024, rsaPrivateKey))), 0x6A80);
    ASSERT_EQ(sm_->sw(ext(0x56, 0x10, 0, importBody(cnt_, transport, k, 2048, rsaPrivateKey))), 0x9000);
    const Bytes modulus = bnOf(host.get(), OSSL_PKEY_PARAM_RSA_N, 256);
    // The slot now answers with the host's modulus: the import has replaced the transport key.
    EXPECT_EQ(dataOf(readPublic(cnt_, 0)), cat({u32(2048), modulus, hex("00010001")}));
    Bytes block = cat({hex("0001"), Bytes(180, 0xFF), Bytes{0}, randomBytes(73)});
    Bytes sig = sm_->send(ext(0x58, 0x02, 0, cat({u16(app_), u16(cnt_), block})));
    ASSERT_EQ(swOf(sig), 0x9000);
    EXPECT_EQ(rsaPublicOp(host.get(), dataOf(sig), RSA_NO_PADDING), block);
}

TEST_F(FsKeys, ImportedRsa4096ComesInTwoCommands) {
    Bytes transport = dataOf(generateRsa(cnt_, 1, 2048));
    Pkey host(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(4096)));
    uint8_t* der = nullptr;
    const int derLen = i2d_PrivateKey(host.get(), &der);
    Bytes rsaPrivateKey(der, der + derLen);
    OPENSSL_free(der);
    const Bytes k = randomBytes(16);
    Bytes body = importBody(cnt_, transport, k, 4096, rsaPrivateKey);
    // The second part alone: no transport key yet.
    const size_t firstLen = 2 + 2 + 4 + 4 + 256;
    // The second command repeats both handles and goes on with the bit length, the length of the
    // encrypted key and the key itself.
    Bytes second = cat({u16(app_), u16(cnt_), Bytes(body.begin() + long(firstLen), body.end())});
    EXPECT_EQ(sm_->sw(ext(0x56, 0x21, 0x02, second)), 0x6985);
    ASSERT_EQ(sm_->sw(ext(0x56, 0x21, 0x01, Bytes(body.begin(), body.begin() + long(firstLen)))), 0x9000);
    ASSERT_EQ(sm_->sw(ext(0x56, 0x21, 0x02, second)), 0x9000);
    EXPECT_EQ(readU32(dataOf(readPublic(cnt_, 1)).data()), 4096u);
    Bytes block = cat({hex("0002"), Bytes(400, 0x5A), Bytes{0}, randomBytes(109)});
    // The host encrypts without padding and the card returns the whole 512-byte block, so the card
    // leaves the padding inside it for the caller to remove.
    Bytes plain = sm_->send(ext(0x58, 0x12, 0, cat({u16(app_), u16(cnt_), rsaPublicOp(host.get(), block, RSA_NO_PADDING)})));
    EXPECT_EQ(dataOf(plain), block);
}

TEST_F(FsKeys, ImportedP521KeyAgrees) {
    Bytes transport = dataOf(generateRsa(cnt_, 1, 2048));
    Pkey host(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
    const Bytes x = bnOf(host.get(), OSSL_PKEY_PARAM_EC_PUB_X, 66), y = bnOf(host.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 66);
    const Bytes d = bnOf(host.get(), OSSL_PKEY_PARAM_PRIV_KEY, 66);
    // X, Y and the private number take 68 bytes each, two zeros and 66 of value: 3 * 68 = 204.
    const Bytes key = cat({Bytes(2, 0), x, Bytes(2, 0), y, Bytes(2, 0), d});
    ASSERT_EQ(key.size(), 204u);
    Bytes wrongD = key;
    // The private number no longer belongs to the public point, and the import must notice. The
    // transport key has to survive this refusal too, since the next import uses it.
    wrongD.back() ^= 1;
    EXPECT_EQ(sm_->sw(ext(0x56, 0x22, 0x03, importBody(cnt_, transport, randomBytes(16), 544, wrongD))), 0x6A80);
    ASSERT_EQ(sm_->sw(ext(0x56, 0x22, 0x03, importBody(cnt_, transport, randomBytes(16), 544, key))), 0x9000);
    EXPECT_EQ(dataOf(readPublic(cnt_, 1)), cat({u32(521), Bytes(2, 0), x, Bytes(2, 0), y}));
    Pkey mine(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
    Bytes peer = cat({Bytes(2, 0), bnOf(mine.get(), OSSL_PKEY_PARAM_EC_PUB_X, 66), Bytes(2, 0),
                      bnOf(mine.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 66)});
    Bytes shared = dataOf(sm_->send(ext(0x82, 0x10, 0, cat({u16(app_), u16(cnt_), peer}))));
    ASSERT_EQ(shared.size(), 136u);
    // Skips the two padding bytes; the 66 that follow are X.
    EXPECT_EQ(Bytes(shared.begin() + 2, shared.begin() + 68), ecdhX(mine.get(), host.get()));
}

TEST_F(FsKeys, SessionKeysDecryptAsOpenSsl) {
    Pkey exchange = rsaPublic(dataOf(generateRsa(cnt_, 1, 2048)));
    const Bytes aes = randomBytes(16), iv = randomBytes(16), plain = randomBytes(48);
    Bytes id = sm_->send(ext(0xA0, 0, 1,
                             cat({u16(app_), u16(cnt_), hex("00800000"), u32(256),
                                  rsaPublicOp(exchange.get(), aes, RSA_PKCS1_PADDING)})));
    ASSERT_EQ(swOf(id), 0x9000);
    ASSERT_EQ(dataOf(id).size(), 2u);
    const Bytes owner = cat({u16(app_), u16(cnt_)}), keyId = dataOf(id);
    const Bytes cipher = hostCipher(EVP_aes_128_cbc(), aes, plain, true, iv);
    // The key is there but no decryption has been started with it, hence 6985 and not 6A88.
    EXPECT_EQ(sm_->sw(ext(0xB0, 0, 0, cat({owner, keyId, Bytes(cipher.begin(), cipher.begin() + 16)}))), 0x6985);
    ASSERT_EQ(sm_->sw(ext(0xAC, 0, 0, cat({owner, keyId, hex("00800002"), u16(16), iv, Bytes(8, 0)}))), 0x9000);
    // One block goes through B0 and the other two through B2. In CBC the second block needs the
    // first block's ciphertext, so the joined result is right only if the card keeps the chaining
    // value between commands.
    Bytes first = sm_->send(ext(0xB0, 0, 0, cat({owner, keyId, Bytes(cipher.begin(), cipher.begin() + 16)})));
    Bytes last = sm_->send(ext(0xB2, 0, 0, cat({owner, keyId, Bytes(cipher.begin() + 16, cipher.end())})));
    EXPECT_EQ(cat({dataOf(first), dataOf(last)}), plain);
    EXPECT_EQ(sm_->sw(ext(0xB2, 0, 0, cat({owner, keyId, Bytes(16, 0)}))), 0x6985);  // finished
    // Another owner, then the key is destroyed.
    EXPECT_EQ(sm_->sw(ext(0xAC, 0, 0, cat({u16(app_), u16(0xFFFF), keyId, hex("00800001"), u16(0), Bytes(8, 0)}))),
              0x6A88);
    EXPECT_EQ(sm_->sw(cat({hex("80C4000006"), owner, keyId})), 0x9000);
    // The first command destroyed the key, so the same bytes now name nothing.
    EXPECT_EQ(sm_->sw(cat({hex("80C4000006"), owner, keyId})), 0x6A88);
}

TEST_F(FsKeys, TheTemporaryKeyPairUnwrapsSessionKeysUntilReset) {
    const Bytes tdes = randomBytes(24);
    auto importWith = [&](EVP_PKEY* temporary) {
        return sm_->send(ext(0xA0, 1, 1, cat({u16(app_), u16(0xFFFF), hex("00400000"), u32(256),
                                              rsaPublicOp(temporary, tdes, RSA_PKCS1_PADDING)})));
    };
    Pkey other(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    // The body is well formed, but the card has no temporary key pair yet.
    EXPECT_EQ(swOf(importWith(other.get())), 0x6985);
    // 260 bytes to a short command: 256, then 61 04.
    Bytes pub = card_->send("80540101020800");
    ASSERT_EQ(swOf(pub), 0x6104);
    // Only the joined data makes a whole public key: 256 bytes from the first answer and 4 from
    // GET RESPONSE.
    pub = cat({dataOf(pub), card_->send("00C0000004")});
    ASSERT_EQ(swOf(pub), 0x9000);
    ASSERT_EQ(dataOf(pub).size(), 260u);
    Pkey temporary = rsaPublic(dataOf(pub));
    Bytes id = importWith(temporary.get());
    ASSERT_EQ(swOf(id), 0x9000);
    const Bytes owner = cat({u16(app_), u16(0xFFFF)}), keyId = dataOf(id), plain = randomBytes(16);
    ASSERT_EQ(sm_->sw(ext(0xAC, 0, 0, cat({owner, keyId, hex("00400001"), u16(0), Bytes(8, 0)}))), 0x9000);
    // 16 bytes are two whole DES blocks, so no padding is needed.
    Bytes out = sm_->send(ext(0xB2, 0, 0, cat({owner, keyId, hostCipher(EVP_des_ede3_ecb(), tdes, plain, true)})));
    EXPECT_EQ(dataOf(out), plain);
    key_->resetSession(Interface::FsCard);
    ASSERT_TRUE(sm_->exchange());
    // The same call succeeded before the reset, so 6985 shows that the temporary pair is gone. The
    // next check shows the same for the session key.
    EXPECT_EQ(swOf(importWith(temporary.get())), 0x6985);
    EXPECT_EQ(sm_->sw(ext(0xAC, 0, 0, cat({owner, keyId, hex("00400001"), u16(0), Bytes(8, 0)}))), 0x6A88);
}

}  // namespace
}  // namespace simkey::test

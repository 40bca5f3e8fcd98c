/*
 * Plays the host's part against the simulated key: it builds command bytes, sends them through
 * vendor() or vendorExtended() into send(), and checks the answers with OpenSSL. handshake() has
 * to run first for the sealed forms, because it fills hmacKey_ and aesKey_, which sealSingle(),
 * sealPaired(), unseal() and the password proof read. The plain record write needs no session; it
 * fetches the key's public point and makes its own ECDH pair per body. Failed checks are reported
 * to gtest without throwing, so a helper may still return an empty or default value.
 */
#include "OtpTestHost.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace simkey::test {

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Period is big-endian, so 30 becomes 00 1E. Issuer, name and secret each follow a one-byte
// length, so each must stay within 255 bytes; an empty one is just a 00 length.
Bytes encodeOtpRecord(const OtpRecordSpec& r) {
    Bytes out{r.type, r.alg, uint8_t(r.period >> 8), uint8_t(r.period), r.digits, r.touch};
    out.push_back(uint8_t(r.issuer.size()));
    append(out, textBytes(r.issuer));
    out.push_back(uint8_t(r.name.size()));
    append(out, textBytes(r.name));
    out.push_back(uint8_t(r.secret.size()));
    append(out, r.secret);
    return out;
}

namespace ossl {

Bytes sha256(const Bytes& data) {
    Bytes out(32);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

Bytes hmacSha256(const Bytes& key, const Bytes& data) {
    Bytes out(32);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

// Key and IV are passed as bare pointers, so they must hold 32 and 16 bytes. Without pad, data
// must be a multiple of 16 bytes or the final step fails and the result is nullopt.
std::optional<Bytes> aesCbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data, bool pad) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds at most one 16-byte block, so 32 spare bytes are enough.
    Bytes out(data.size() + 32);
    int n = 0, tail = 0;
    // The chain stops at the first failing step, and the context is freed on either outcome.
    // Padding is set after the init call and before any data goes in.
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, data.data(), int(data.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    // A padded 20-byte input gives n = 16 and tail = 16, so 32 bytes remain.
    out.resize(size_t(n + tail));
    return out;
}

Bytes random(size_t n) {
    Bytes out(n);
    EXPECT_EQ(RAND_bytes(out.data(), int(n)), 1);
    return out;
}

Bytes hkdf(const Bytes& ikm, const std::string& info) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    Bytes salt(32, 0), out(32);
    Bytes infoBytes = textBytes(info);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoBytes.data(), infoBytes.size()),
        OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

namespace {

// Returns a key the caller must free, or nullptr when OpenSSL refuses the point. The 0x04 byte
// marks an uncompressed point, which OpenSSL expects ahead of X || Y.
EVP_PKEY* publicKey(const char* group, const Bytes& xy) {
    Bytes point{0x04};
    append(point, xy);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// A fresh P-256 pair: the key and its X || Y.
EVP_PKEY* newP256(Bytes& xy) {
    // Ownership passes to the caller, who frees the pair after the agreement.
    EVP_PKEY* k = EVP_EC_gen("P-256");
    Bytes point(65);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len);
    EXPECT_EQ(len, 65u);
    // Drops the leading 0x04, leaving the 64 bytes that travel in commands.
    xy.assign(point.begin() + 1, point.end());
    return k;
}

// ECDH X coordinate with the peer's X || Y.
Bytes agree(EVP_PKEY* mine, const Bytes& peerXY) {
    EVP_PKEY* peer = publicKey("P-256", peerXY);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    Bytes secret(32);
    size_t len = secret.size();
    // A refused peer point makes ok false before any derive call. The failure goes to gtest and
    // the 32-byte buffer is returned regardless, so callers see no error value.
    bool ok = peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx, secret.data(), &len) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EXPECT_TRUE(ok);
    return secret;
}

}  // namespace

bool verifyP521(const Bytes& publicXY, const Bytes& message, const Bytes& rs) {
    // A P-521 scalar takes 66 bytes (521 bits rounded up), so r and s together are 132.
    if (rs.size() != 132) return false;
    EVP_PKEY* key = publicKey("P-521", publicXY);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // set0 hands both numbers to sig, so freeing sig frees them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 66, nullptr), BN_bin2bn(rs.data() + 66, 66, nullptr));
    unsigned char* der = nullptr;
    // OpenSSL verifies DER signatures, so the raw r || s is re-encoded. With der null the call
    // allocates the buffer, hence the OPENSSL_free below.
    int derLen = i2d_ECDSA_SIG(sig, &der);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = key && derLen > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha512(), nullptr, key) == 1 &&
              EVP_DigestVerify(md, der, size_t(derLen), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace ossl

OtpReply OtpTestHost::send(const Bytes& apdu) {
    Bytes raw = key_.transmitApdu(iface_, apdu);
    OtpReply r;
    if (raw.size() < 2) {
        ADD_FAILURE() << "reply without a status word";
        return r;
    }
    // The last two bytes are the status word, high byte first: 90 00 gives 0x9000. The length
    // check above keeps these indexes in range.
    r.sw = uint16_t(raw[raw.size() - 2] << 8 | raw[raw.size() - 1]);
    r.data.assign(raw.begin(), raw.end() - 2);
    return r;
}

// Data must fit the one-byte Lc, at most 255 bytes; longer bodies go through vendorExtended().
OtpReply OtpTestHost::vendor(uint8_t p1, uint8_t p2, const Bytes& data) {
    Bytes apdu{0x80, 0xC5, p1, p2};
    if (!data.empty()) {
        apdu.push_back(uint8_t(data.size()));
        append(apdu, data);
    }
    return send(apdu);
}

OtpReply OtpTestHost::vendorExtended(uint8_t p1, uint8_t p2, const Bytes& data) {
    // The 00 marks the extended form and two big-endian length bytes follow: 300 bytes of data
    // give 00 01 2C.
    Bytes apdu{0x80, 0xC5, p1, p2, 0x00, uint8_t(data.size() >> 8), uint8_t(data.size())};
    append(apdu, data);
    return send(apdu);
}

Bytes OtpTestHost::timeBytes(uint64_t t) {
    Bytes out;
    // High word first, so a time below 2^32 starts with four zero bytes.
    appendU32(out, uint32_t(t >> 32));
    appendU32(out, uint32_t(t));
    return out;
}

Bytes OtpTestHost::handshake() {
    const DeviceConfig& cfg = key_.config();
    OtpReply status = vendor(0x05, 0x04, Bytes(9, 0));
    EXPECT_EQ(status.sw, 0x9000);
    EXPECT_EQ(status.data.size(), 9u);
    // The reads below reach byte 8, and EXPECT_EQ does not stop the function, so a short reply has
    // to leave here.
    if (status.data.size() < 9) return {};
    EXPECT_EQ(readU16(&status.data[5]), 1);
    EXPECT_EQ(readU16(&status.data[7]), cfg.otpKeyId);

    Bytes hostXY;
    EVP_PKEY* host = ossl::newP256(hostXY);
    OtpReply ex = vendor(0x05, 0x09, hostXY);
    EXPECT_EQ(ex.sw, 0x9000);
    // 64 bytes of the key's X || Y plus a 132-byte signature.
    EXPECT_EQ(ex.data.size(), 196u);
    if (ex.data.size() != 196) {
        EVP_PKEY_free(host);
        return {};
    }
    Bytes keyXY(ex.data.begin(), ex.data.begin() + 64);
    // The signature covers the host's point followed by the key's, in that order, which binds the
    // reply to this exchange.
    Bytes signedPart = hostXY;
    append(signedPart, keyXY);
    EXPECT_TRUE(ossl::verifyP521(cfg.otpVerificationKey, signedPart, Bytes(ex.data.begin() + 64, ex.data.end())));
    Bytes ikm = ossl::agree(host, keyXY);
    EVP_PKEY_free(host);
    // Both session keys come from one shared secret; only the info string makes them differ.
    hmacKey_ = ossl::hkdf(ikm, "TOTP HMAC key");
    aesKey_ = ossl::hkdf(ikm, "TOTP AES key");
    // The returned bytes are the host's 64-byte point followed by the 196-byte reply, 260 in all.
    Bytes raw = hostXY;
    append(raw, ex.data);
    return raw;
}

// Gives IV || C || tag, the tag being the first 16 bytes of an HMAC over C without the IV. A
// 20-byte payload becomes 16 + 32 + 16 = 64 bytes.
Bytes OtpTestHost::sealSingle(const Bytes& payload) {
    Bytes iv = ossl::random(16);
    Bytes c = *ossl::aesCbc(true, aesKey_, iv, payload, true);
    Bytes tag = ossl::hmacSha256(hmacKey_, c);
    Bytes body = iv;
    append(body, c);
    body.insert(body.end(), tag.begin(), tag.begin() + 16);
    return body;
}

// Both parts are encrypted separately from the same IV and without padding, so each must already
// be whole blocks. The tag sits between C1 and C2 yet covers both, so it is computed before the
// body is put together.
Bytes OtpTestHost::sealPaired(const Bytes& firstPadded, const Bytes& secondBlock) {
    Bytes iv = ossl::random(16);
    Bytes c1 = *ossl::aesCbc(true, aesKey_, iv, firstPadded, false);
    Bytes c2 = *ossl::aesCbc(true, aesKey_, iv, secondBlock, false);
    Bytes covered = c1;
    append(covered, c2);
    Bytes tag = ossl::hmacSha256(hmacKey_, covered);
    Bytes body = iv;
    append(body, c1);
    body.insert(body.end(), tag.begin(), tag.begin() + 16);
    append(body, c2);
    return body;
}

std::optional<Bytes> OtpTestHost::unseal(const OtpReply& r) const {
    // 32 bytes are the IV plus the tag; anything shorter could not be sliced below.
    if (r.sw != 0x9000 || r.data.size() < 32) return std::nullopt;
    Bytes iv(r.data.begin(), r.data.begin() + 16);
    Bytes c(r.data.begin() + 16, r.data.end() - 16);
    Bytes tag(r.data.end() - 16, r.data.end());
    Bytes mac = ossl::hmacSha256(hmacKey_, c);
    if (CRYPTO_memcmp(mac.data(), tag.data(), 16) != 0) return std::nullopt;
    return ossl::aesCbc(false, aesKey_, iv, c, true);
}

Bytes OtpTestHost::plainBody(const Bytes& payload, const Bytes& iv) {
    OtpReply pub = vendor(0x01, 0x00, {});
    EXPECT_EQ(pub.sw, 0x9000);
    EXPECT_EQ(pub.data.size(), 64u);
    Bytes hostXY;
    EVP_PKEY* host = ossl::newP256(hostXY);
    // The AES key is the SHA-256 of the ECDH X coordinate. The host's point leads the body so the
    // key can reach the same secret.
    Bytes k = ossl::sha256(ossl::agree(host, pub.data));
    EVP_PKEY_free(host);
    Bytes body = hostXY;
    append(body, *ossl::aesCbc(true, k, iv, payload, true));
    return body;
}

OtpReply OtpTestHost::writeRecordPlain(const OtpRecordSpec& r) {
    // The IV is not part of the body, so it has to be a constant that the key uses as well.
    static const Bytes kRecordIv = *fromHex("5B07E2C94A1D68F3B02E7C914D6A83F1");
    Bytes body = plainBody(encodeOtpRecord(r), kRecordIv);
    // A one-byte Lc ends at 255. A 175-byte record pads to 176 and gives a 240-byte body in the
    // short form; a 176-byte one pads to 192, and 256 bytes need the extended form.
    return body.size() > 255 ? vendorExtended(0x05, 0x02, body) : vendor(0x05, 0x02, body);
}

OtpReply OtpTestHost::writeRecordSealed(const OtpRecordSpec& r) {
    return vendorExtended(0x05, 0x02, sealSingle(encodeOtpRecord(r)));
}

namespace {
Bytes passwordRecord(const std::string& pw) {
    Bytes r{0x07, 0x64, uint8_t(pw.size())};
    append(r, textBytes(pw));
    return r;
}
Bytes pkcs7(const Bytes& data) {
    Bytes out = data;
    // Whole blocks still gain a full block: 6 bytes get ten 0A, 16 bytes get sixteen 10.
    size_t n = 16 - data.size() % 16;
    out.insert(out.end(), n, uint8_t(n));
    return out;
}
}  // namespace

OtpReply OtpTestHost::setPassword(const std::string& pw) { return vendor(0x05, 0x05, sealSingle(passwordRecord(pw))); }

OtpReply OtpTestHost::changePassword(const std::string& oldPw, const std::string& newPw) {
    Bytes digest = ossl::sha256(textBytes(oldPw));
    // Half of the digest is exactly one block, which sealPaired() takes unpadded.
    digest.resize(16);
    return vendor(0x05, 0x08, sealPaired(pkcs7(passwordRecord(newPw)), digest));
}

OtpReply OtpTestHost::removePassword(const std::string& oldPw) {
    Bytes removal{0x00, 0x00, 0x00};
    // Thirteen 0D bytes are the PKCS#7 padding of the three-byte removal record.
    removal.insert(removal.end(), 13, 0x0D);
    Bytes digest = ossl::sha256(textBytes(oldPw));
    digest.resize(16);
    return vendor(0x05, 0x08, sealPaired(removal, digest));
}

std::optional<Bytes> OtpTestHost::proof(const std::string& pw, Bytes* ivOut) {
    // 0x29 is 41, the length of the wanted reply: 9 status bytes, a 16-byte IV and the 16-byte
    // encrypted challenge.
    OtpReply st = vendor(0x05, 0x04, Bytes(0x29, 0));
    if (st.sw != 0x9000 || st.data.size() != 41) {
        ADD_FAILURE() << "challenge query failed: " << std::hex << st.sw;
        return std::nullopt;
    }
    Bytes ivk(st.data.begin() + 9, st.data.begin() + 25);
    Bytes ck(st.data.begin() + 25, st.data.begin() + 41);
    Bytes ch = *ossl::aesCbc(false, aesKey_, ivk, ck, false);
    // The challenge is encrypted under the password's SHA-256, with half of the challenge's own
    // hash as IV. The result is then encrypted again under the session key, so a wrong password
    // still gives a well-formed 32-byte body.
    Bytes h1 = ossl::sha256(ch);
    h1.resize(16);
    Bytes e1 = *ossl::aesCbc(true, ossl::sha256(textBytes(pw)), h1, ch, false);
    *ivOut = ossl::random(16);
    Bytes body = *ivOut;
    append(body, *ossl::aesCbc(true, aesKey_, *ivOut, e1, false));
    return body;
}

OtpReply OtpTestHost::verifyPassword(const std::string& pw) {
    Bytes iv;
    auto body = proof(pw, &iv);
    // proof() has already failed the test; the default reply carries status word 0.
    if (!body) return {};
    return vendor(0x05, 0x06, *body);
}

OtpReply OtpTestHost::switchFingerprint(const std::string& pw, uint8_t enable) {
    Bytes iv;
    auto body = proof(pw, &iv);
    if (!body) return {};
    Bytes block{enable};
    // One value byte and fifteen 0F form a padded block. It is encrypted under the IV proof()
    // returned, since the body carries just that one, and the command grows from 32 to 48 bytes.
    block.insert(block.end(), 15, 0x0F);
    append(*body, *ossl::aesCbc(true, aesKey_, iv, block, false));
    return vendor(0x05, 0x06, *body);
}

}  // namespace simkey::test

/*
 * Sets up and uses the encrypted channel with the host. A signed key exchange yields a MAC key and
 * an AES key; incoming bodies are then checked and decrypted with them, and replies are encrypted
 * and tagged. Until an exchange succeeds, and again after drop, opening and sealing return
 * nullopt.
 */
#include "OtpSession.h"


#include "../core/Crypto.h"
#include "OtpCrypto.h"

namespace simkey::otp {

namespace {
constexpr size_t kIv = 16;
constexpr size_t kTag = 16;
constexpr size_t kCoord = 32;

Bytes slice(const Bytes& b, size_t from, size_t len) {
    return Bytes(b.begin() + long(from), b.begin() + long(from + len));
}

Bytes labelBytes(const char* text) {
    std::string s(text);
    return Bytes(s.begin(), s.end());
}
}  // namespace

void OtpSession::drop() {
    // Wiping must come before clear, which by itself leaves the key bytes in memory.
    wipe(hmacKey_);
    wipe(aesKey_);
    hmacKey_.clear();
    aesKey_.clear();
    established_ = false;
}

std::optional<Bytes> OtpSession::exchange(const Bytes& hostPublic, const Bytes& signingKey) {
    // The host key is X followed by Y, 32 bytes each, with no format byte in front.
    if (hostPublic.size() != 2 * kCoord) return std::nullopt;
    auto ephemeral = crypto::EcKey::generate();
    if (!ephemeral) return std::nullopt;
    auto ikm = ephemeral->agree(slice(hostPublic, 0, kCoord), slice(hostPublic, kCoord, kCoord));
    if (!ikm) return std::nullopt;
    Bytes keyPublic = ephemeral->publicX();
    append(keyPublic, ephemeral->publicY());
    // The signature covers both public keys, host first, which ties it to this one exchange. The
    // host must rebuild the same order to verify it.
    Bytes signedPart = hostPublic;
    append(signedPart, keyPublic);
    auto signature = signP521(signingKey, signedPart);
    if (!signature) {
        wipe(*ikm);
        return std::nullopt;
    }
    // The nullopt returns all lie above this line, so a refused exchange leaves an earlier session
    // usable.
    drop();
    // Different labels give two unrelated keys from the same secret; the host has to use identical
    // label bytes.
    hmacKey_ = hkdfSha256Block(*ikm, labelBytes("TOTP HMAC key"));
    aesKey_ = hkdfSha256Block(*ikm, labelBytes("TOTP AES key"));
    wipe(*ikm);
    established_ = hmacKey_.size() == 32 && aesKey_.size() == 32;
    Bytes reply = keyPublic;
    append(reply, *signature);
    return reply;
}

// Keeps the first 16 bytes of the HMAC. It does not test established_, so callers do that first.
Bytes OtpSession::tag(const Bytes& data) const {
    Bytes mac = crypto::hmacSha256(hmacKey_, data);
    mac.resize(kTag);
    return mac;
}

std::optional<Bytes> OtpSession::decryptRun(const Bytes& iv, const Bytes& cipher) const {
    if (!established_) return std::nullopt;
    return crypto::aes256CbcDecrypt(aesKey_, iv, cipher);
}

std::optional<Bytes> OtpSession::encryptRun(const Bytes& iv, const Bytes& plain) const {
    if (!established_) return std::nullopt;
    return crypto::aes256CbcEncrypt(aesKey_, iv, plain);
}

std::optional<Bytes> OtpSession::openSingle(const Bytes& body) const {
    // The layout is IV, ciphertext, tag. The shortest body is 48 bytes, and a 64-byte one carries
    // 32 bytes of ciphertext. The size test also keeps the subtractions below from wrapping.
    if (!established_ || body.size() < kIv + 16 + kTag || (body.size() - kIv - kTag) % 16 != 0)
        return std::nullopt;
    Bytes iv = slice(body, 0, kIv);
    Bytes cipher = slice(body, kIv, body.size() - kIv - kTag);
    // The tag is checked before anything is decrypted.
    if (!crypto::equal(tag(cipher), slice(body, body.size() - kTag, kTag))) return std::nullopt;
    auto padded = decryptRun(iv, cipher);
    if (!padded) return std::nullopt;
    auto plain = pkcs7Unpad(*padded);
    wipe(*padded);
    return plain;
}

// Opens a body laid out as IV, first ciphertext, tag, second ciphertext of one block. An 80-byte
// body thus has a 32-byte first part. Padding is not removed, so the caller receives whole blocks.
std::optional<std::pair<Bytes, Bytes>> OtpSession::openPaired(const Bytes& body) const {
    constexpr size_t kSecond = 16;
    if (!established_ || body.size() < kIv + 16 + kTag + kSecond || (body.size() - kIv - kTag - kSecond) % 16 != 0)
        return std::nullopt;
    size_t firstLen = body.size() - kIv - kTag - kSecond;
    Bytes iv = slice(body, 0, kIv);
    Bytes first = slice(body, kIv, firstLen);
    Bytes second = slice(body, body.size() - kSecond, kSecond);
    // The tag sits between the two ciphertexts but is computed over them joined, so they are put
    // together before the comparison.
    Bytes covered = first;
    append(covered, second);
    if (!crypto::equal(tag(covered), slice(body, kIv + firstLen, kTag))) return std::nullopt;
    auto p1 = decryptRun(iv, first);
    // The second part starts again from the same IV instead of chaining on from the first.
    auto p2 = decryptRun(iv, second);
    if (!p1 || !p2) return std::nullopt;
    return std::make_pair(std::move(*p1), std::move(*p2));
}

std::optional<Bytes> OtpSession::sealReply(const Bytes& data) const {
    auto iv = crypto::random(kIv);
    if (!iv || !established_) return std::nullopt;
    // Padding always adds at least one byte, so even empty data makes one block and a 48-byte
    // reply that openSingle's layout fits.
    Bytes padded = pkcs7Pad(data);
    auto cipher = encryptRun(*iv, padded);
    wipe(padded);
    if (!cipher) return std::nullopt;
    Bytes out = *iv;
    append(out, *cipher);
    append(out, tag(*cipher));
    return out;
}

}  // namespace simkey::otp

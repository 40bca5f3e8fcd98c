// Session keys (DES, 3DES, AES) the host imports wrapped under a container's
// RSA key or under the temporary key pair, and decryption with them. All of
// it ends with a card reset; none of it needs a PIN except unwrapping with a
// container's key, which is private-key use.
#include <openssl/evp.h>

#include "FsApplet.h"
#include "FsBody.h"

namespace simkey {

namespace {

constexpr uint16_t kTemporaryOwner = 0xFFFF;
constexpr size_t kMaxSessionKeys = 16;
constexpr uint8_t kModeEcb = 1, kModeCbc = 2;

// Algorithm codes with their key length.
struct SessionAlgorithm {
    uint32_t code;
    size_t keySize;
    size_t block;
};
constexpr SessionAlgorithm kAlgorithms[] = {
    {0x00100000, 8, 8},    // DES
    {0x00200000, 16, 8},   // 3DES, two keys
    {0x00400000, 24, 8},   // 3DES, three keys
    {0x00800000, 16, 16},  // AES-128
    {0x01000000, 24, 16},  // AES-192
    {0x02000000, 32, 16},  // AES-256
};

const SessionAlgorithm* algorithmOf(uint32_t code) {
    for (const SessionAlgorithm& a : kAlgorithms)
        if (a.code == code) return &a;
    return nullptr;
}

// DES and two-key 3DES run as three-key 3DES with repeated keys, which
// OpenSSL's default provider offers.
const EVP_CIPHER* cipherOf(const SessionAlgorithm& a, uint8_t mode, Bytes& key) {
    const bool cbc = mode == kModeCbc;
    if (a.block == 8) {
        const Bytes first(key.begin(), key.begin() + 8);
        if (key.size() == 8) append(key, first);  // K K K
        if (key.size() == 16) append(key, first);  // K1 K2 K1
        return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    }
    switch (a.keySize) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    default: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    }
}

std::optional<Bytes> decrypt(const SessionAlgorithm& a, uint8_t mode, const Bytes& sessionKey, const Bytes& iv,
                             const Bytes& in) {
    Bytes key = sessionKey;
    const EVP_CIPHER* cipher = cipherOf(a, mode, key);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, tail = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), mode == kModeCbc ? iv.data() : nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), int(in.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    wipe(key);
    if (!ok) return std::nullopt;
    out.resize(size_t(n + tail));
    return out;
}

}  // namespace

// The temporary RSA key pair (kept until reset): modulus and 4-byte exponent.
Bytes FsApplet::generateTemporary(const CommandApdu& cmd) {
    if (cmd.data.size() != 2) return swOnly(sw::kWrongLength);
    const uint16_t bits = readU16(cmd.data.data());
    if (bits < 512 || bits > 4096 || bits % 8) return swOnly(fssw::kWrongData);
    auto key = fskey::Key::generateRsa(bits);
    if (!key) return swOnly(fssw::kConditions);
    Bytes reply = key->publicWire();
    temporary_ = std::move(key);
    return withSw(std::move(reply), sw::kOk);
}

// P1 00 (P2 the key spec): application, container, algorithm, wrapped key
// under that container key. P1 01 P2 01: application, FF FF, algorithm, key
// wrapped under the temporary key pair. Answer: the card key id.
Bytes FsApplet::importSessionKey(const CommandApdu& cmd) {
    const bool temporary = cmd.p1 == 0x01 && cmd.p2 == 0x01;
    if (!temporary && (cmd.p1 != 0 || cmd.p2 > 1)) return swOnly(fssw::kBadP1P2);
    FsBody body(cmd.data);
    FsApplication* app = application(body.u16());
    const uint16_t cnt = body.u16();
    const SessionAlgorithm* alg = algorithmOf(body.u32());
    const Bytes wrapped = body.take(body.u32());
    if (!body.complete() || wrapped.empty()) return swOnly(sw::kWrongLength);
    if (!app) return swOnly(fssw::kNotFound);
    std::optional<fskey::Key> containerKey;
    const fskey::Key* unwrapper = nullptr;
    if (temporary) {
        if (cnt != kTemporaryOwner) return swOnly(fssw::kWrongData);
        if (!temporary_) return swOnly(fssw::kConditions);
        unwrapper = &*temporary_;
    } else {
        FsContainer* c = container(*app, cnt);
        if (!c) return swOnly(fssw::kNoContainer);
        if (!userVerified(*app)) return swOnly(fssw::kSecurityStatus);
        containerKey = privateKey(*c, cmd.p2);
        if (!containerKey || !containerKey->isRsa()) return swOnly(fssw::kNotFound);
        unwrapper = &*containerKey;
    }
    if (!alg) return swOnly(fssw::kWrongData);
    auto key = unwrapper->rsaPkcs1Decrypt(wrapped);
    if (!key || key->size() != alg->keySize) return swOnly(fssw::kWrongData);
    if (sessionKeys_.size() >= kMaxSessionKeys) return swOnly(fssw::kNoMemory);
    while (sessionKeys_.count(nextKeyId_) || nextKeyId_ == 0) ++nextKeyId_;
    const uint16_t id = nextKeyId_++;
    SessionKey& k = sessionKeys_[id];
    k.owner = uint32_t(app->handle) << 16 | cnt;
    k.algorithm = alg->code;
    k.key = std::move(*key);
    Bytes reply;
    appendU16(reply, id);
    return withSw(std::move(reply), sw::kOk);
}

Bytes FsApplet::destroySessionKey(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    if (cmd.data.size() != 6) return swOnly(sw::kWrongLength);
    auto it = sessionKeys_.find(readU16(cmd.data.data() + 4));
    if (it == sessionKeys_.end() || it->second.owner != readU32(cmd.data.data())) return swOnly(fssw::kNotFound);
    wipe(it->second.key);
    sessionKeys_.erase(it);
    return swOnly(sw::kOk);
}

// Body: handle high half, key id, algorithm OR mode (1 ECB, 2 CBC), IV
// length, IV, eight bytes not used.
Bytes FsApplet::decryptInit(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    FsBody body(cmd.data);
    const uint32_t owner = body.u32();
    const uint16_t id = body.u16();
    const uint32_t algMode = body.u32();
    const Bytes iv = body.take(body.u16());
    body.take(8);
    if (!body.complete()) return swOnly(sw::kWrongLength);
    auto it = sessionKeys_.find(id);
    if (it == sessionKeys_.end() || it->second.owner != owner) return swOnly(fssw::kNotFound);
    const uint8_t mode = uint8_t(algMode & 0xFF);
    const SessionAlgorithm* alg = algorithmOf(it->second.algorithm);
    if ((algMode & ~0xFFu) != it->second.algorithm || (mode != kModeEcb && mode != kModeCbc) ||
        (mode == kModeCbc && iv.size() != alg->block))
        return swOnly(fssw::kWrongData);
    it->second.mode = mode;
    it->second.iv = iv;
    return swOnly(sw::kOk);
}

// B0 a step, B2 the last one: whole blocks in, as many bytes out.
Bytes FsApplet::decryptUpdate(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    FsBody body(cmd.data);
    const uint32_t owner = body.u32();
    const uint16_t id = body.u16();
    const Bytes input = body.rest();
    if (!body.good() || input.empty()) return swOnly(sw::kWrongLength);
    auto it = sessionKeys_.find(id);
    if (it == sessionKeys_.end() || it->second.owner != owner) return swOnly(fssw::kNotFound);
    SessionKey& k = it->second;
    if (k.mode == 0) return swOnly(fssw::kConditions);
    const SessionAlgorithm* alg = algorithmOf(k.algorithm);
    if (input.size() % alg->block) return swOnly(sw::kWrongLength);
    auto plain = decrypt(*alg, k.mode, k.key, k.iv, input);
    if (!plain) return swOnly(fssw::kConditions);
    if (k.mode == kModeCbc) k.iv.assign(input.end() - long(alg->block), input.end());
    if (cmd.ins == 0xB2) {
        k.mode = 0;
        k.iv.clear();
    }
    return withSw(std::move(*plain), sw::kOk);
}

}  // namespace simkey

// Key containers of an application and their two keys (card key spec 0
// signature, 1 exchange): creation and deletion need a verified user or
// security officer; generating, importing and deleting keys the user.
#include <openssl/evp.h>

#include "FsApplet.h"
#include "FsBody.h"

namespace simkey {

namespace {

constexpr size_t kNameMax = 32;
constexpr size_t kMaxContainers = 32;
constexpr uint32_t kImportAlgorithm = 0x00800001;  // AES-128, ECB
constexpr size_t kTransportKeySize = 16;

bool validRsaBits(unsigned bits) { return bits == 1024 || bits == 2048 || bits == 3072 || bits == 4096; }
uint32_t roundTo32(uint32_t bits) { return (bits + 31) / 32 * 32; }

// A public key as the card answers it: the key alone, or its bit length first.
Bytes publicReply(const fskey::Key& key, bool withBits) {
    Bytes out;
    if (withBits) appendU32(out, key.bits());
    append(out, key.publicWire());
    return out;
}

void storeKey(FsContainer& c, int spec, const fskey::Key& key) {
    wipe(c.keys[spec].privateKey);
    c.keys[spec].privateKey = key.privateDer();
    c.keys[spec].publicKey = key.publicDer();
}

// AES-128-ECB under the transport key, then PKCS#5 padding off.
std::optional<Bytes> unwrapPrivate(const Bytes& key, const Bytes& encrypted) {
    if (key.size() != kTransportKeySize || encrypted.empty() || encrypted.size() % 16) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(encrypted.size() + 16);
    int n = 0, tail = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 1) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &n, encrypted.data(), int(encrypted.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        wipe(out);
        return std::nullopt;
    }
    out.resize(size_t(n + tail));
    return out;
}

}  // namespace

Bytes FsApplet::createContainer(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    if (cmd.data.size() < 3) return swOnly(sw::kWrongLength);
    if (cmd.data.size() > 2 + kNameMax) return swOnly(fssw::kWrongData);
    FsApplication* app = application(readU16(cmd.data.data()));
    if (!app) return swOnly(fssw::kNotFound);
    if (!userVerified(*app) && !soVerified(*app)) return swOnly(fssw::kSecurityStatus);
    const std::string name(cmd.data.begin() + 2, cmd.data.end());
    if (app->containers.count(name)) return swOnly(fssw::kExists);
    if (app->containers.size() >= kMaxContainers) return swOnly(fssw::kNoMemory);
    auto handle = newHandle();
    if (!handle) return swOnly(fssw::kNoMemory);
    app->containers[name].handle = *handle;
    changed();
    Bytes reply;
    appendU16(reply, *handle);
    return withSw(std::move(reply), sw::kOk);
}

Bytes FsApplet::openContainer(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    if (cmd.data.size() < 3) return swOnly(sw::kWrongLength);
    if (cmd.data.size() > 2 + kNameMax) return swOnly(fssw::kWrongData);
    FsApplication* app = application(readU16(cmd.data.data()));
    if (!app) return swOnly(fssw::kNotFound);
    auto it = app->containers.find(std::string(cmd.data.begin() + 2, cmd.data.end()));
    if (it == app->containers.end()) return swOnly(fssw::kNoContainer);
    Bytes reply;
    appendU16(reply, it->second.handle);
    return withSw(std::move(reply), sw::kOk);
}

Bytes FsApplet::deleteContainer(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    if (cmd.data.size() < 3) return swOnly(sw::kWrongLength);
    if (cmd.data.size() > 2 + kNameMax) return swOnly(fssw::kWrongData);
    FsApplication* app = application(readU16(cmd.data.data()));
    if (!app) return swOnly(fssw::kNotFound);
    if (!userVerified(*app) && !soVerified(*app)) return swOnly(fssw::kSecurityStatus);
    auto it = app->containers.find(std::string(cmd.data.begin() + 2, cmd.data.end()));
    if (it == app->containers.end()) return swOnly(fssw::kNoContainer);
    for (FsKeyPair& k : it->second.keys) wipe(k.privateKey);
    app->containers.erase(it);
    changed();
    return swOnly(sw::kOk);
}

// Byte 1 the signature key, byte 2 the exchange key: bit 0 private key
// present, bit 1 public key present; the other bytes are not used.
Bytes FsApplet::containerInfo(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    if (cmd.data.size() < 3) return swOnly(sw::kWrongLength);
    if (cmd.data.size() > 2 + kNameMax) return swOnly(fssw::kWrongData);
    FsApplication* app = application(readU16(cmd.data.data()));
    if (!app) return swOnly(fssw::kNotFound);
    auto it = app->containers.find(std::string(cmd.data.begin() + 2, cmd.data.end()));
    if (it == app->containers.end()) return swOnly(fssw::kNoContainer);
    Bytes reply(19, 0);
    for (int spec = 0; spec < 2; ++spec) {
        const FsKeyPair& k = it->second.keys[spec];
        reply[size_t(1 + spec)] = uint8_t((k.privateKey.empty() ? 0 : 1) | (k.publicKey.empty() ? 0 : 2));
    }
    return withSw(std::move(reply), sw::kOk);
}

// Selector: 0-2 the signature key, 3-5 the exchange key; within each, the
// pair, the public key, the private key.
Bytes FsApplet::deleteKey(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    if (cmd.data.size() != 8) return swOnly(sw::kWrongLength);
    FsBody body(cmd.data);
    FsApplication* app = application(body.u16());
    const uint16_t cnt = body.u16();
    const uint32_t selector = body.u32();
    if (!app) return swOnly(fssw::kNotFound);
    FsContainer* c = container(*app, cnt);
    if (!c) return swOnly(fssw::kNoContainer);
    if (selector > 5) return swOnly(fssw::kWrongData);
    if (!userVerified(*app)) return swOnly(fssw::kSecurityStatus);
    FsKeyPair& k = c->keys[selector / 3];
    if (selector % 3 != 2) k.publicKey.clear();
    if (selector % 3 != 1) {
        wipe(k.privateKey);
        k.privateKey.clear();
    }
    changed();
    return swOnly(sw::kOk);
}

// P1 00: a key pair in a container (P2 the key spec, body application,
// container, uint16 bits); P1 01 P2 01: the temporary key pair.
Bytes FsApplet::generateRsa(const CommandApdu& cmd) {
    if (cmd.p1 == 0x01 && cmd.p2 == 0x01) return generateTemporary(cmd);
    if (cmd.p1 != 0 || cmd.p2 > 1) return swOnly(fssw::kBadP1P2);
    if (cmd.data.size() != 6) return swOnly(sw::kWrongLength);
    FsBody body(cmd.data);
    FsApplication* app = application(body.u16());
    const uint16_t cnt = body.u16();
    const uint16_t bits = body.u16();
    if (!app) return swOnly(fssw::kNotFound);
    FsContainer* c = container(*app, cnt);
    if (!c) return swOnly(fssw::kNoContainer);
    if (!validRsaBits(bits)) return swOnly(fssw::kWrongData);
    if (!userVerified(*app)) return swOnly(fssw::kSecurityStatus);
    auto key = fskey::Key::generateRsa(bits);
    if (!key) return swOnly(fssw::kConditions);
    storeKey(*c, cmd.p2, *key);
    changed();
    return withSw(publicReply(*key, false), sw::kOk);
}

// P1 the key spec, P2 the curve; body application, container, uint32 bits
// rounded up to a multiple of 32.
Bytes FsApplet::generateEc(const CommandApdu& cmd) {
    const fskey::Curve* curve = fskey::curveByCode(cmd.p2);
    if (cmd.p1 > 1 || !curve) return swOnly(fssw::kBadP1P2);
    if (cmd.data.size() != 8) return swOnly(sw::kWrongLength);
    FsBody body(cmd.data);
    FsApplication* app = application(body.u16());
    const uint16_t cnt = body.u16();
    const uint32_t bits = body.u32();
    if (!app) return swOnly(fssw::kNotFound);
    FsContainer* c = container(*app, cnt);
    if (!c) return swOnly(fssw::kNoContainer);
    if (bits != roundTo32(curve->bits)) return swOnly(fssw::kWrongData);
    if (!userVerified(*app)) return swOnly(fssw::kSecurityStatus);
    auto key = fskey::Key::generateEc(*curve);
    if (!key) return swOnly(fssw::kConditions);
    storeKey(*c, cmd.p1, *key);
    changed();
    return withSw(publicReply(*key, false), sw::kOk);
}

Bytes FsApplet::readPublicKey(const CommandApdu& cmd) {
    if (cmd.p1 > 1 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    if (cmd.data.size() != 4) return swOnly(sw::kWrongLength);
    FsApplication* app = application(readU16(cmd.data.data()));
    if (!app) return swOnly(fssw::kNotFound);
    FsContainer* c = container(*app, readU16(cmd.data.data() + 2));
    if (!c) return swOnly(fssw::kNoContainer);
    auto key = fskey::Key::fromPublicDer(c->keys[cmd.p1].publicKey);
    if (!key) return swOnly(fssw::kNotFound);
    return withSw(publicReply(*key, true), sw::kOk);
}

// P1: 00 RSA, 01 RSA in two commands (P2 01 the wrapped transport key, P2 02
// the key), 02 a curve key (P2 the curve); OR 10 the signature key, 20 the
// exchange key. The transport key K comes RSA PKCS#1 v1.5-wrapped under the
// container's key of that spec; the key (DER RSAPrivateKey, or X, Y and d)
// comes AES-128-ECB-encrypted under K with PKCS#5 padding.
Bytes FsApplet::importKeyPair(const CommandApdu& cmd) {
    const uint8_t type = cmd.p1 & 0x0F, specBits = cmd.p1 & 0xF0;
    if (type > 2 || (specBits != 0x10 && specBits != 0x20)) return swOnly(fssw::kBadP1P2);
    const int spec = specBits == 0x10 ? 0 : 1;
    if ((type == 0 && cmd.p2 != 0) || (type == 1 && cmd.p2 != 1 && cmd.p2 != 2) ||
        (type == 2 && !fskey::curveByCode(cmd.p2)))
        return swOnly(fssw::kBadP1P2);
    FsBody body(cmd.data);
    FsApplication* app = application(body.u16());
    const uint16_t cnt = body.u16();
    const bool second = type == 1 && cmd.p2 == 2;
    uint32_t algorithm = kImportAlgorithm, bits = 0;
    Bytes wrapped, encrypted;
    if (!second) {
        algorithm = body.u32();
        wrapped = body.take(body.u32());
    }
    if (!(type == 1 && cmd.p2 == 1)) {
        bits = body.u32();
        encrypted = body.take(body.u32());
    }
    if (!body.complete()) return swOnly(sw::kWrongLength);
    if (!app) return swOnly(fssw::kNotFound);
    FsContainer* c = container(*app, cnt);
    if (!c) return swOnly(fssw::kNoContainer);
    if (!userVerified(*app)) return swOnly(fssw::kSecurityStatus);
    if (algorithm != kImportAlgorithm) return swOnly(fssw::kWrongData);

    Bytes transport;
    if (second) {
        if (!pendingImport_ || pendingImport_->app != app->handle || pendingImport_->cnt != cnt ||
            pendingImport_->spec != spec)
            return swOnly(fssw::kConditions);
        transport = std::move(pendingImport_->sessionKey);
        pendingImport_.reset();
    } else {
        auto wrappingKey = privateKey(*c, spec);
        if (!wrappingKey || !wrappingKey->isRsa()) return swOnly(fssw::kConditions);
        auto k = wrappingKey->rsaPkcs1Decrypt(wrapped);
        if (!k || k->size() != kTransportKeySize) return swOnly(fssw::kWrongData);
        transport = std::move(*k);
    }
    if (type == 1 && cmd.p2 == 1) {
        pendingImport_ = PendingImport{app->handle, cnt, spec, std::move(transport)};
        return swOnly(sw::kOk);
    }
    Bytes reply = storeImported(*c, spec, type, cmd.p2, bits, transport, encrypted);
    wipe(transport);
    return reply;
}

Bytes FsApplet::storeImported(FsContainer& c, int spec, uint8_t type, uint8_t curveCode, uint32_t bits,
                              const Bytes& transport, const Bytes& encrypted) {
    auto plain = unwrapPrivate(transport, encrypted);
    if (!plain) return swOnly(fssw::kWrongData);
    std::optional<fskey::Key> key;
    if (type == 2) {
        const fskey::Curve& curve = *fskey::curveByCode(curveCode);
        const size_t lead = curve.wire - curve.size;  // P-521: two zero bytes before each part
        if (plain->size() == 3 * curve.wire && bits == (curve.size + 3) / 4 * 32) {
            auto part = [&](size_t i) {
                const auto at = plain->begin() + long(i * curve.wire + lead);
                return Bytes(at, at + long(curve.size));
            };
            Bytes d = part(2);
            key = fskey::Key::fromEcParts(curve, part(0), part(1), d);
            wipe(d);
        }
    } else {
        key = fskey::Key::fromRsaPrivateKey(*plain);
        if (key && (!validRsaBits(key->bits()) || bits != roundTo32(key->bits()))) key.reset();
    }
    wipe(*plain);
    if (!key) return swOnly(fssw::kWrongData);
    storeKey(c, spec, *key);
    changed();
    return swOnly(sw::kOk);
}

}  // namespace simkey

// Helpers of the applet tests: APDUs to the simulated key by hex text, and
// the host's side of the cryptography straight on OpenSSL (not the key's code).
#pragma once

#include <openssl/evp.h>

#include <string>

#include "TestKey.h"

namespace simkey::test {

inline Bytes hex(const std::string& h) {
    auto b = fromHex(h);
    EXPECT_TRUE(b.has_value()) << h;
    return b ? *b : Bytes{};
}

inline uint16_t swOf(const Bytes& reply) {
    return reply.size() < 2 ? 0 : uint16_t(reply[reply.size() - 2] << 8 | reply.back());
}

inline Bytes dataOf(const Bytes& reply) {
    return reply.size() < 2 ? Bytes{} : Bytes(reply.begin(), reply.end() - 2);
}

// One interface of a key, spoken to in hex.
class Card {
public:
    Card(SimKey& key, Interface iface) : key_(key), iface_(iface) {}
    Bytes send(const Bytes& apdu) { return key_.transmitApdu(iface_, apdu); }
    Bytes send(const std::string& apduHex) { return send(hex(apduHex)); }
    uint16_t sw(const std::string& apduHex) { return swOf(send(apduHex)); }
    uint16_t sw(const Bytes& apdu) { return swOf(send(apdu)); }

private:
    SimKey& key_;
    Interface iface_;
};

// ECB (one or more blocks, no padding) or CBC with an IV, by OpenSSL.
inline Bytes hostCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& data, bool encrypt,
                        const Bytes& iv = {}) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 32);
    int n = 0, tail = 0;
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, data.data(), int(data.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    out.resize(ok ? size_t(n + tail) : 0);
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

}  // namespace simkey::test

#include "BlockCipher.h"

#include <openssl/evp.h>

namespace simkey::cipher {

namespace {

const EVP_CIPHER* ecbCipher(uint8_t alg) {
    switch (alg) {
    case kTripleDes: return EVP_des_ede3_ecb();
    case kAes128: return EVP_aes_128_ecb();
    case kAes192: return EVP_aes_192_ecb();
    case kAes256: return EVP_aes_256_ecb();
    }
    return nullptr;
}

std::optional<Bytes> runBlock(uint8_t alg, const Bytes& key, const Bytes& block, bool encrypt) {
    const EVP_CIPHER* cipher = ecbCipher(alg);
    if (!cipher || key.size() != keySize(alg) || block.size() != blockSize(alg)) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(block.size() * 2);
    int n = 0, tail = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, block.data(), int(block.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || size_t(n + tail) != block.size()) return std::nullopt;
    out.resize(block.size());
    return out;
}

}  // namespace

size_t blockSize(uint8_t alg) {
    if (alg == kTripleDes) return 8;
    return ecbCipher(alg) ? 16 : 0;
}

size_t keySize(uint8_t alg) {
    switch (alg) {
    case kTripleDes: return 24;
    case kAes128: return 16;
    case kAes192: return 24;
    case kAes256: return 32;
    }
    return 0;
}

std::optional<Bytes> encryptBlock(uint8_t alg, const Bytes& key, const Bytes& block) {
    return runBlock(alg, key, block, true);
}

std::optional<Bytes> decryptBlock(uint8_t alg, const Bytes& key, const Bytes& block) {
    return runBlock(alg, key, block, false);
}

}  // namespace simkey::cipher

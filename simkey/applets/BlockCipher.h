// One-block ECB operations with the card algorithms that authenticate a host:
// three-key 3DES and AES-128/192/256, named by their PIV algorithm ids.
#pragma once

#include <optional>

#include "../core/Bytes.h"

namespace simkey::cipher {

constexpr uint8_t kTripleDes = 0x03;
constexpr uint8_t kAes128 = 0x08;
constexpr uint8_t kAes192 = 0x0A;
constexpr uint8_t kAes256 = 0x0C;

// 8 for 3DES, 16 for AES, 0 for an unknown algorithm.
size_t blockSize(uint8_t alg);
// 24 for 3DES, 16/24/32 for AES, 0 for an unknown algorithm.
size_t keySize(uint8_t alg);

// nullopt on an unknown algorithm, a wrong key size or a block of the wrong size.
std::optional<Bytes> encryptBlock(uint8_t alg, const Bytes& key, const Bytes& block);
std::optional<Bytes> decryptBlock(uint8_t alg, const Bytes& key, const Bytes& block);

}  // namespace simkey::cipher

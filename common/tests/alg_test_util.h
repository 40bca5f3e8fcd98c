// Helpers shared by the algorithm-layer tests: byte strings from hex,
// seeded random data, the library start for curve tests, and OpenSSL's
// legacy provider for the ciphers it keeps there.
#pragma once
#include <gtest/gtest.h>

#include <openssl/provider.h>

#include <ctype.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "KyCommon.h"

namespace algtest {

using Bytes = std::vector<uint8_t>;

// Hex digits, spaces ignored.
inline Bytes Hex(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (isxdigit((unsigned char)c)) digits += c;
    }
    Bytes out(digits.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = (uint8_t)std::stoul(digits.substr(2 * i, 2), nullptr, 16);
    return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 0xF];
    }
    return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Repeat(uint8_t v, size_t n) { return Bytes(n, v); }
inline Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reproducible pseudo-random data for cross-checks.
class Random {
public:
    explicit Random(uint32_t seed) : gen_(seed) {}
    Bytes Data(size_t n) {
        Bytes b(n);
        for (auto& v : b) v = (uint8_t)gen_();
        return b;
    }
    uint32_t Below(uint32_t n) { return (uint32_t)(gen_() % n); }

private:
    std::mt19937 gen_;
};

// Starts the library (the curve table) for a suite and stops it afterwards.
class LibraryStarted : public ::testing::Test {
public:
    static void SetUpTestSuite() { ASSERT_EQ(KyCommonInit(), KY_OK); }
    static void TearDownTestSuite() { KyCommonFinal(); }
};

// DES, RC2 and RC4 live in OpenSSL's legacy provider; the default one must
// stay loaded beside it.
inline bool LoadLegacyProvider() {
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    return legacy != nullptr && deflt != nullptr;
}

}  // namespace algtest

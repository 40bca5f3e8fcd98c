// The account record of the OTP commands: type, algorithm, period, digits,
// touch, then issuer, name and tail, each after a one-byte length.
#pragma once

#include <optional>
#include <string>

#include "OtpState.h"

namespace simkey::otp {

constexpr uint8_t kAlgSha1 = 0xC1;
constexpr uint8_t kAlgSha256 = 0xC2;
constexpr size_t kMaxText = 64;
constexpr size_t kMaxSecret = 64;

struct WireRecord {
    uint8_t type = 0;
    uint8_t alg = 0;
    uint16_t period = 0;
    uint8_t digits = 0;
    uint8_t touch = 0;
    std::string issuer;
    std::string name;
    Bytes tail;
};

// Parses a whole record; nullopt when a length runs past the end or bytes follow it.
std::optional<WireRecord> parseRecord(const Bytes& data);

// The record of an account with the tail given (the code, or nothing).
Bytes encodeRecord(const OtpAccount& a, const std::string* code);

// issuer length, issuer, name length, name from data[pos]; nullopt when short.
struct AccountRef {
    std::string issuer;
    std::string name;
};
std::optional<AccountRef> parseAccountRef(const Bytes& data, size_t pos);

}  // namespace simkey::otp

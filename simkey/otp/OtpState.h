// What the OTP applet keeps across power cycles, and its state-file form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../core/Bytes.h"
#include "../core/Cbor.h"

namespace simkey {

struct OtpAccount {
    bool totp = true;
    bool sha256 = false;  // SHA-1 otherwise
    uint16_t period = 30;
    uint8_t digits = 6;
    bool touch = false;
    std::string issuer;
    std::string name;
    Bytes secret;
    uint64_t counter = 0;  // HOTP: the next moving factor
};

struct OtpState {
    std::vector<OtpAccount> accounts;
    bool passwordSet = false;
    Bytes passwordHash;  // SHA-256 of the password
    uint8_t passwordLength = 0;
    uint8_t passwordTries = 0;  // left before the password blocks
    bool fingerprintProtect = false;
    Bytes deviceKey;  // P-256 scalar of the plain writes; made on first use
    // Keyboard HOTP slot and its settings.
    Bytes seed;
    uint8_t seedFlags = 0;
    uint64_t seedCounter = 0;
    uint8_t interfacesOff = 0;  // bit 0 FIDO, bit 1 OTP keyboard, bit 2 smart card
    uint8_t autoEnterOff = 0;
    uint8_t keyboardItem04 = 0;
    uint8_t numericKeypad = 0;
    // OTP access also asks for a finger; switched under a FIDO PIN token.
    bool fingerprintVerify = false;
};

CborValue otpStateToCbor(const OtpState& s);
// A missing entry reads as the factory state; a malformed one fails.
std::optional<OtpState> otpStateFromCbor(const CborValue* v);

}  // namespace simkey

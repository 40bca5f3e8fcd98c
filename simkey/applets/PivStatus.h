// Status words and key references of the PIV applet's files.
#pragma once

#include <string>

#include "../apdu/Apdu.h"

namespace simkey::pivsw {
constexpr uint16_t kVerifyFailed = 0x6300;
constexpr uint16_t kTriesLeft = 0x63C0;  // low nibble: tries left
constexpr uint16_t kSecurityNotSatisfied = 0x6982;
constexpr uint16_t kBlocked = 0x6983;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kNoSpace = 0x6A84;
constexpr uint16_t kReferenceNotFound = 0x6A88;
constexpr uint16_t kBioWaiting = 0x9100;

constexpr uint8_t kPinRef = 0x80;
constexpr uint8_t kPukRef = 0x81;
constexpr uint8_t kManagementKeyRef = 0x9B;
constexpr uint8_t kBiometricRef = 0x96;
constexpr size_t kPinBlock = 8;  // PINs travel padded with FF to eight bytes

// Slots of the asymmetric keys: authentication, signature, key management,
// card authentication and the twenty retired key-management slots.
inline bool isKeySlot(uint8_t ref) {
    return ref == 0x9A || ref == 0x9C || ref == 0x9D || ref == 0x9E || (ref >= 0x82 && ref <= 0x95);
}

inline Bytes paddedPin(const std::string& pin) {
    Bytes b(pin.begin(), pin.end());
    b.resize(kPinBlock, 0xFF);
    return b;
}

inline uint16_t triesLeft(uint8_t n) { return uint16_t(kTriesLeft | (n & 0x0F)); }
}  // namespace simkey::pivsw

// The key's keyboard HOTP slot and its settings: the seed text shown to the
// user, the seed write in its plain and session forms, and the one-byte
// device settings (80 C5 02 P2 01 value). Each function makes one attempt.
#pragma once
#include <stdint.h>

#include "OtpSession.h"
#include "OtpTransport.h"

constexpr uint32_t kOtpSeedBytes = 32;
constexpr uint32_t kOtpMaxSeedBytes = 64;
constexpr uint32_t kOtpSeedTextCapacity = 65;  // 64 hex digits and a NUL
constexpr uint32_t kOtpSeedBase32Size = 57;    // 56 characters and a NUL

// The bytes OtpSeedText writes for the form, its NUL included.
constexpr uint32_t OtpSeedTextSize(bool hex) { return hex ? kOtpSeedTextCapacity : kOtpSeedBase32Size; }

// Device settings written here, by P2.
enum class OtpSetting : uint8_t { Interfaces = 0x01, AutoEnter = 0x02, Item04 = 0x04, Numeric = 0x06 };

// 32 seed bytes as text: 64 upper-case hex digits, or 52 Base32 characters
// and "===="; NUL-terminated in a buffer of kOtpSeedTextCapacity bytes.
// *length receives the text length.
void OtpSeedText(const uint8_t seed[32], bool hex, char* text, uint32_t* length);

// flags (low byte) || length || seed; a seed of length 0 clears the slot.
OtpBytes OtpSeedPayload(const uint8_t* seed, uint32_t len, uint32_t flags);

// 80 C5 00 00: device key || C, C under the key agreed with the device key
// and a zero IV.
uint32_t OTPWriteSeedPlain(const OtpTransmit& transmit, const OtpBytes& payload);
// 80 C5 00 00 with the payload in the single sealed form.
uint32_t OTPWriteSeedSession(const OtpTransmit& transmit, const OtpSession& session, const OtpBytes& payload);

// 80 C5 02 P2 01 value; the status word is mapped.
uint32_t OTPWriteSetting(const OtpTransmit& transmit, OtpSetting item, uint8_t value);

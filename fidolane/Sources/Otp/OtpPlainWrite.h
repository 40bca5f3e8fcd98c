// The account record write without an OTP password: the record goes
// encrypted under a one-command key agreed with the key's P-256 public key.
#pragma once
#include <stdint.h>

#include "OtpTransport.h"

// Longest account record: six header bytes and three texts of up to 64 bytes.
constexpr uint32_t kOtpMaxRecordLen = 201;

// Fetches the device key (a reply of other than 64 data bytes gives 1),
// agrees a record key by ECDH from a fresh host pair, encrypts the padded
// record under it with the fixed IV and sends host key || C in 80 C5 05 02.
uint32_t OTPWriteRecordPlain(const OtpTransmit& transmit, const uint8_t* record, uint32_t recordLen);

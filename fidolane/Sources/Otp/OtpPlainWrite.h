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

// The device key from 80 C5 01 00 00; a reply of other than 64 data bytes gives 1.
uint32_t OtpFetchDeviceKey(const OtpTransmit& transmit, uint8_t deviceXY[64]);
// A fresh host P-256 pair agrees K = SHA-256(X of the ECDH secret) with the
// device key; c receives the padded data under K with iv, hostXY the host key.
uint32_t OtpEncryptForDevice(const uint8_t deviceXY[64], const uint8_t iv[16], const uint8_t* data, uint32_t len,
                             uint8_t hostXY[64], OtpBytes* c);

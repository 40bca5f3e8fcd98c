// Protection of the key's OTP applet: the OTP password (set, change, remove,
// proof of a challenge), lock, fingerprint protection and the fingerprint-
// verification setting proven with a FIDO PIN token. Each function makes one
// attempt over an established session where it needs one; applet selection
// and the session itself are the caller's.
#pragma once
#include <stdint.h>

#include "OtpSession.h"
#include "OtpTransport.h"

// The padded password record that set password seals may not exceed 64 bytes.
constexpr uint32_t kOtpMaxSetPasswordLen = 60;
// The longest new password whose paired body still fits a one-byte Lc.
constexpr uint32_t kOtpMaxNewPasswordLen = 188;
// No password the key holds is longer than the longest one a call can store.
constexpr uint32_t kOtpMaxPasswordLen = kOtpMaxNewPasswordLen;

// ---- pieces of the password commands

// Algorithm 07, 64, length, password.
OtpBytes OtpPasswordRecord(const uint8_t* password, uint32_t len);
// The fixed removal record (algorithm 0, length 0), already padded.
OtpBytes OtpRemovalRecord();
// First 16 bytes of SHA-256 over the password.
uint32_t OtpOldPasswordDigest(const uint8_t* password, uint32_t len, uint8_t digest[16]);
// E1: ch under AES-256-CBC, key SHA-256(password), IV SHA-256(ch)[0..15].
uint32_t OtpPasswordProof(const uint8_t ch[16], const uint8_t* password, uint32_t len, uint8_t e1[16]);
// PKCS#7 to a multiple of 16 (a full block when already aligned).
uint32_t OtpPad16(const uint8_t* data, uint32_t len, OtpBytes* padded);

// IV || C1 || tag(C1 || C2) || C2; both inputs whole blocks, one IV.
uint32_t OtpSealPaired(const OtpSession& session, const OtpBytes& first, const OtpBytes& second, OtpBytes* body);
// IV || C1 [|| C2]; no tag. second may be empty.
uint32_t OtpSealUntagged(const OtpSession& session, const OtpBytes& first, const OtpBytes& second, OtpBytes* body);

// ---- the operations

// 80 C5 05 05 with the sealed record. A password of 0 or more than 60
// bytes is refused before anything is sent (0x1001, 0xE0600005).
uint32_t OTPSetPassword(const OtpTransmit& transmit, const OtpSession& session, const uint8_t* password,
                        uint32_t len);
// 80 C5 05 08 with the paired form: the new record and the old password's digest.
uint32_t OTPChangePassword(const OtpTransmit& transmit, const OtpSession& session, const uint8_t* oldPw,
                           uint32_t oldLen, const uint8_t* newPw, uint32_t newLen);
// 80 C5 05 08 with the removal record and the old password's digest.
uint32_t OTPRemovePassword(const OtpTransmit& transmit, const OtpSession& session, const uint8_t* oldPw,
                           uint32_t oldLen);
// Answers the key's challenge (status query Lc 29) with the password proof
// in 80 C5 05 06; with enable, the fingerprint-protection byte rides along.
uint32_t OTPProvePassword(const OtpTransmit& transmit, const OtpSession& session, const uint8_t* password,
                          uint32_t len, const uint8_t* enable);
// 80 C5 05 06 01 00.
uint32_t OTPLockApplet(const OtpTransmit& transmit);
// 80 C5 05 06 01 01, then the poll 80 11 00 00 00 while the key answers 9100.
uint32_t OTPOpenByFinger(const OtpTransmit& transmit);
// Status query Lc 00: sensor presence and fingerprint retry limit. A refusal
// is the key's status word; the outputs are written only on success.
uint32_t OTPFingerState(const OtpTransmit& transmit, uint8_t* presence, uint32_t* retryLimit);
// Status query Lc 05: byte 4, fingerprint protection on; as above.
uint32_t OTPFingerAuthState(const OtpTransmit& transmit, uint8_t* state);
// GET CHALLENGE (16 bytes), then 80 C5 02 07 11 E || state byte, E the
// challenge under AES-256-CBC with key H[0..15] || H[0..15], H = SHA-256(token).
uint32_t OTPFingerVerifySetting(const OtpTransmit& transmit, const uint8_t* token, uint32_t tokenLen, int state);

// Fingerprints in CTAP mode: the biometric-enrollment command (0x40) under
// the caller's PIN token, the key's enrolment without a token (0xB0), and the
// user-verification token by finger; and the key's own fingerprint commands of
// vendor mode (80 57).
#pragma once
#include <stdint.h>

#include <atomic>

#include "Carriage.h"
#include "fidolane_abi.h"

constexpr uint8_t kEnrollSamplesAssumed = 4;

// What a running enrolment shares with the thread that watches or cancels it.
struct FpProgress {
    std::atomic<uint8_t> remaining{0};
    std::atomic<uint8_t> cancel{0};
};

// Samples taken so far, never below 0 whatever the key reported.
uint8_t FpSamplesTaken(const FpProgress& progress);

// watchCancel: the enrolment checks progress.cancel after every exchange.
uint32_t FpEnroll(const Carriage& carriage, FpProgress* progress, bool watchCancel, const uint8_t* token,
                  uint32_t tokenLen);
// The same loop with the key's own requests B0, which carry no token; any
// refusal ends with 1.
uint32_t FpEnrollNoToken(const Carriage& carriage, FpProgress* progress, bool watchCancel);
uint32_t FpCancelEnrollment(const Carriage& carriage);
uint32_t FpEnumerate(const Carriage& carriage, BlkFpEnumInfoTag* list, const uint8_t* token, uint32_t tokenLen);
uint32_t FpRemove(const Carriage& carriage, uint8_t index, const uint8_t* token, uint32_t tokenLen);
uint32_t FpRename(const Carriage& carriage, uint8_t index, const char* name, const uint8_t* token, uint32_t tokenLen);
uint32_t FpRetries(const Carriage& carriage, uint32_t* retries);
// A 32-byte (or 16-byte) token with the credential-management permission, by
// finger. cancel (may be NULL) is polled while a card answers 91 00.
uint32_t FpUvToken(const Carriage& carriage, uint8_t* token, uint32_t* tokenLen, std::atomic<uint8_t>* cancel);

// Vendor mode: the list APDU 80 57 00 80 and its records (L, index, L - 1
// name bytes). An empty name reads as "Fingerprint" and two digits.
uint32_t FpVendorList(const Carriage& carriage, BlkFpEnumInfoTag* list);
void FpParseVendorList(const uint8_t* data, uint32_t len, BlkFpEnumInfoTag* list);
uint32_t FpVendorSensorInfo(const Carriage& carriage, uint32_t* a, uint32_t* b, int* c);
uint32_t FpVendorVerify(const Carriage& carriage, uint32_t* extra);
uint32_t FpVendorRename(const Carriage& carriage, uint8_t index, const char* name);
// With a token, a block proves it: HMAC-SHA-256 under the token's first 16
// bytes over a fresh 32-byte challenge, cut to 16 bytes.
uint32_t FpVendorEnroll(const Carriage& carriage, uint8_t index, const char* alias, const uint8_t* token,
                        uint32_t tokenLen, bool hostChallenge);
uint32_t FpVendorDelete(const Carriage& carriage, uint8_t index, const uint8_t* token, uint32_t tokenLen,
                        bool hostChallenge);

// 32 random bytes: from the key (GET CHALLENGE), or from the host's
// generator where the key's own card interface is used.
uint32_t GetChallenge(const Carriage& carriage, bool fromHost, uint8_t out[32]);

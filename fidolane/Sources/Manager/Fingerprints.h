// Fingerprints in CTAP mode: the biometric-enrollment command (0x40) under
// the caller's PIN token, and the user-verification token by finger.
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
uint32_t FpCancelEnrollment(const Carriage& carriage);
uint32_t FpEnumerate(const Carriage& carriage, BlkFpEnumInfoTag* list, const uint8_t* token, uint32_t tokenLen);
uint32_t FpRemove(const Carriage& carriage, uint8_t index, const uint8_t* token, uint32_t tokenLen);
uint32_t FpRename(const Carriage& carriage, uint8_t index, const char* name, const uint8_t* token, uint32_t tokenLen);
uint32_t FpRetries(const Carriage& carriage, uint32_t* retries);
// A 32-byte (or 16-byte) token with the credential-management permission, by
// finger. cancel (may be NULL) is polled while a card answers 91 00.
uint32_t FpUvToken(const Carriage& carriage, uint8_t* token, uint32_t* tokenLen, std::atomic<uint8_t>* cancel);

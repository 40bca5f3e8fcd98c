// The OTP account record: built for add and delete, read from the list and
// code replies into the caller's entries. Every length from the key is
// bounded by the field it fills.
#pragma once
#include <stdint.h>

#include "OtpTransport.h"
#include "fidolane_abi.h"

constexpr uint32_t kOtpMaxText = 64;     // name and issuer characters
constexpr uint32_t kOtpMaxSecret = 64;   // secret bytes
constexpr uint32_t kOtpMaxCode = sizeof(((BlkAccInfoTag*)nullptr)->m_szOtp) - 1;
constexpr uint32_t kOtpMaxEntries = sizeof(((BlkEnumAccInfoTag*)nullptr)->m_accounts) /
                                    sizeof(BlkAccInfoTag);

// The caller's account fields of an add.
struct OtpAccountSpec {
    const char* name = nullptr;
    const char* issuer = nullptr;  // NULL: none
    int type = 1;                  // 1 TOTP, else HOTP
    int alg = 1;                   // 1 SHA-1, 2 SHA-256
    int period = 30;
    int digits = 6;
    int needTouch = 0;
};

// The argument checks of an add, in order; KY_FIDO_ERR_PARAM on the first failure.
uint32_t OtpCheckAccountSpec(const OtpAccountSpec& spec);
// Base32 or hex text to the secret: 1 to 64 bytes, every character used.
uint32_t OtpDecodeBase32Secret(const char* text, OtpBytes* secret);
uint32_t OtpDecodeHexSecret(const char* text, OtpBytes* secret);

// The record of an add (spec checked first) and of a delete (no secret).
uint32_t OtpBuildAddRecord(const OtpAccountSpec& spec, const OtpBytes& secret, OtpBytes* record);
uint32_t OtpBuildDeleteRecord(const char* name, const char* issuer, OtpBytes* record);
// issuer length, issuer, name length, name: the account reference of the code commands.
uint32_t OtpAppendAccountRef(const char* name, const char* issuer, OtpBytes* out);

// Reads one record of avail bytes at p into work (cleared first). withCode:
// the tail is always present (code reply); otherwise only for a TOTP record
// without touch (list). Returns the bytes consumed, or 0 when the record runs
// past avail or a length exceeds its field.
uint32_t ParseAccountRecord(BlkAccInfoTag* work, const uint8_t* p, uint32_t avail, bool withCode = false);
// Copies the parsed fields; nextFlag, forbidden and countdown stay.
void StoreAccountEntry(BlkAccInfoTag* entry, const BlkAccInfoTag& work);

// Parses a whole list into entries (room for kOtpMaxEntries), stopping after
// the last entry. truncated: the data was cut by the list area, so a partial
// last record ends the list quietly. *count receives the entries filled.
// KY_FIDO_ERR_RESPONSE for a malformed record.
uint32_t OtpParseAccountList(const uint8_t* data, uint32_t len, bool truncated, BlkAccInfoTag* entries,
                             int32_t* count);

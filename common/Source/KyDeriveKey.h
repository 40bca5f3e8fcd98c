// The 24-byte key derivation shared by the log file and the config archive.
#pragma once
#include <stdint.h>

// The salt text that stored archives and log files are derived with.
#define KY_DERIVE_KEY_SALT "Pq7ZetrunaLox"
#define KY_DERIVE_KEY_SIZE 24u

// Needs inLen >= 16 (only the first 16 bytes count) and *outLen >= 24; writes
// 24 bytes, sets *outLen to 24 and returns 1; otherwise returns 0.
int KyDeriveKey(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);
// The same derivation with another salt text (hashed with its NUL).
int KyDeriveKeyWithSalt(const char* salt, const uint8_t* in, uint32_t inLen, uint8_t* out,
                        uint32_t* outLen);

// Base32 (RFC 4648 alphabet) for HOTP seeds and OTP secrets.
#pragma once
#include <stdint.h>

// Exactly 32 bytes in, 56 characters ("====" last) and a NUL out (57 bytes).
void Base32Encode(const uint8_t* in, char* out);

// Decodes textLen characters (lower-case letters count as upper-case ones)
// into out, writing at most *count bytes and a NUL after them, so out holds
// *count + 1 bytes. *count receives the bytes written. Decoding stops silently
// at the first character that cannot be used. Returns true only when every
// character was used (valid padding included) and no byte was dropped for
// want of room: callers that must not write a truncated value test that.
bool Base32Decode(const char* text, uint32_t textLen, uint8_t* out, uint32_t* count);

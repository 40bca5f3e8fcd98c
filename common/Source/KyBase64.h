// Base64 encoding (RFC 4648). The library has no decoder.
#pragma once
#include <stdint.h>

// Standard alphabet with "=" padding, NUL-terminated, no line breaks. Returns
// the text length, or 0 when an argument is missing or outSize is below
// ((len + 2) / 3) * 4 + 1.
uint32_t KyBase64Encode(const uint8_t* data, uint32_t len, char* outText, uint32_t outSize);
// The same with a caller's 64-character alphabet; pad 0 leaves out the "=".
uint32_t KyBase64EncodeEx(const uint8_t* data, uint32_t len, const char* alphabet, int pad,
                          char* outText, uint32_t outSize);

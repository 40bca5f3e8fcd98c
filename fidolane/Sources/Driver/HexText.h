// Hexadecimal text in the three forms the managers use.
#pragma once
#include <stdint.h>

// 2*count upper-case digits and a NUL; out holds 2*count + 1 bytes.
void BytesToHexText(const uint8_t* data, uint32_t count, char* out);
// Pairs of characters up to the NUL (or outCap bytes); a non-hex character
// counts as 0 and a single last character is a high nibble. Returns the count.
uint32_t HexTextToBytesLoose(const char* text, uint8_t* out, uint32_t outCap);
// The first four characters (fewer when the text ends sooner) as a 16-bit
// number, non-hex characters counting as 0.
uint16_t ParseHex16(const char* text);
// Strict: n pairs of hex digits into n bytes; 0, or -1 at the first bad pair
// (the pairs before it are already written).
int HexTextToBytes(uint8_t* out, const char* text, uint32_t n);

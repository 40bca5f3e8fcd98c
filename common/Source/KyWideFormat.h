// printf-style formatting into UTF-16 text (used by KyWcsVPrintf).
#pragma once
#include <stdarg.h>
#include <stdint.h>

// Conversions as printf, except: %s and %ls take a char16_t string, %hs an
// 8-bit (UTF-8) string, %c and %lc a char16_t, %hc an 8-bit character; %n is
// refused. Writes at most size - 1 units and a NUL (size must be > 0).
// Returns 1 when the whole text fitted, 0 when it was cut short or the format
// or an argument could not be converted.
int KyFormatUtf16(char16_t* buf, uint32_t size, const char16_t* format, va_list args);

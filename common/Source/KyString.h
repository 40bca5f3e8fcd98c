// Comparisons, hex and code-page conversion.
#pragma once
#include <stdint.h>
#include "KyResult.h"

int KyStrCmp(const char* a, const char* b);
int KyWcsCmp(const char16_t* a, const char16_t* b);
int KyStrICmp(const char* a, const char* b);
int KyWcsICmp(const char16_t* a, const char16_t* b);
int KyMemCmp(const void* a, uint32_t aLen, const void* b, uint32_t bLen);
int KyMemICmp(const void* a, uint32_t aLen, const void* b, uint32_t bLen);

// hexLen may be (uint32_t)-1 for NUL-terminated text.
KyResult KyHexToBin(const char* hex, uint32_t hexLen, uint8_t* out, uint32_t* outLen);
KyResult KyBinToHex(const uint8_t* data, uint32_t len, char* out, uint32_t* outLen);
uint32_t KyHexToBinRaw(const char* hex, uint8_t* out);
void KyBinToHexRaw(const uint8_t* data, uint32_t len, char* out);

// Code pages: 0 the ANSI code page (UTF-8 here), 54936 GB18030, 950 Big5, 65001 UTF-8.
#define KY_CP_ANSI    0u
#define KY_CP_GB18030 54936u
#define KY_CP_BIG5    950u
#define KY_CP_UTF8    65001u
// Lengths are in units of the output (bytes or UTF-16 characters), NUL included.
KyResult KyAnsiToWide(const char* text, char16_t* wide, uint32_t* wideLen);
#if KY_BUILD_FIDOLANE
KyResult KyWideToAnsi(const char16_t* wide, char* text, uint32_t* textLen);
#endif
KyResult KyWideToMultiByte(const char16_t* wide, uint32_t codePage, char* out, int32_t* outLen);
KyResult KyMultiByteToWide(const char* text, uint32_t codePage, char16_t* wide, int32_t* wideLen);
KyResult KyConvertCodePage(const char* text, uint32_t fromCodePage, uint32_t toCodePage,
                           char* out, uint32_t* outLen);

// Bounded string functions that log every refusal. Wide text is UTF-16.
#pragma once
#include <stdarg.h>
#include <stdint.h>
#include "KyResult.h"

int KyStrCopy(char* dest, uint32_t cchDest, const char* src);
int KyWcsCopy(char16_t* dest, uint32_t cchDest, const char16_t* src);
int KyStrCat(char* dest, uint32_t cchDest, const char* src);
int KyStrVPrintf(char* buf, uint32_t size, const char* format, va_list argList);
// UTF-16 formatting: %s and %ls take a char16_t string, %hs an 8-bit string,
// %c a char16_t (promoted to int); everything else as printf.
int KyWcsVPrintf(char16_t* buf, uint32_t size, const char16_t* format, va_list argList);
int KySprintf(char* buf, uint32_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
uint32_t KyStrLen(const char* s);
uint32_t KyWcsLen(const char16_t* s);
char* KyStrTok(char* s, const char* delimiters, char** cursor);

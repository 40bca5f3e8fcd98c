// Bounded string functions. Each refusal is logged with its reason; the
// destination is NUL-terminated whenever it is usable.
#include "KySafeStr.h"
#include "KyRefusal.h"
#include "KyWideFormat.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <type_traits>

namespace {

// Copies, joins, formats and splits strings in caller-supplied buffers whose sizes count
// characters, not bytes. The copying, joining and formatting functions return 1 for success and 0
// for a refusal, which they log. The narrow and wide copies share templates that receive the
// public function's name, so the log names the function the caller used. Text that does not fit is
// cut by the copying and joining functions, yet still reported as 0.
const char kBadParams[] = "paramters are invalid";

// Stops at max, so a source without a terminator is not read beyond that many characters.
template <typename C>
size_t BoundedLen(const C* s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

// Copies up to cchDest - 1 characters; false when the source did not fit.
template <typename C>
bool CopyBounded(C* dest, uint32_t cchDest, const C* src)
{
    size_t n = BoundedLen(src, cchDest);
    // n equal to cchDest means no terminator was found in range. With cchDest 4, "abc" fits, while
    // "abcd" is cut to "abc" and gives false.
    bool fits = n < cchDest;
    if (!fits) n = cchDest - 1;
    memmove(dest, src, n * sizeof(C));
    dest[n] = 0;
    return fits;
}

template <typename C>
int CopyString(C* dest, uint32_t cchDest, const C* src, const char* func)
{
    if (!dest || cchDest == 0 || !src) {
        if (dest && cchDest) dest[0] = 0;
        KyLog(KY_LOG_REFUSAL, __FILE__, __LINE__, "%s failed due to %s", func, kBadParams);
        return 0;
    }
    if (!CopyBounded(dest, cchDest, src)) {
        KyLog(KY_LOG_REFUSAL, __FILE__, __LINE__, "%s failed due to %s", func, "srclen > (cchDest-1)");
        return 0;
    }
    return 1;
}

// On ABIs where va_list is a pointer, a NULL list can be passed and is refused.
template <typename T>
bool IsNullArgList(T list)
{
    // The comparison must be compiled only for pointer types; a va_list that is a struct could not
    // be compared with nullptr.
    if constexpr (std::is_pointer_v<T>) return list == nullptr;
    else return false;
}

} // namespace

int KyStrCopy(char* dest, uint32_t cchDest, const char* src)
{
    return CopyString(dest, cchDest, src, __func__);
}

int KyWcsCopy(char16_t* dest, uint32_t cchDest, const char16_t* src)
{
    return CopyString(dest, cchDest, src, __func__);
}

int KyStrCat(char* dest, uint32_t cchDest, const char* src)
{
    // Unlike the copy functions, this leaves dest untouched when refusing.
    if (!dest || cchDest == 0 || !src) {
        KY_LOG_REFUSED(kBadParams);
        return 0;
    }
    if (!*src) return 1;
    size_t dstLen = BoundedLen(dest, cchDest);
    // dest has no terminator within its size, so there is no place to append.
    if (dstLen >= cchDest) {
        KY_LOG_REFUSED("cchDest <= dstlen");
        return 0;
    }
    // The remaining size includes the terminator: "hello" in a buffer of 8 leaves 3, room for two
    // more characters.
    if (!CopyBounded(dest + dstLen, static_cast<uint32_t>(cchDest - dstLen), src)) {
        KY_LOG_REFUSED("srclen > (cchDest - dstlen - 1)");
        return 0;
    }
    return 1;
}

int KyStrVPrintf(char* buf, uint32_t size, const char* format, va_list argList)
{
    if (!buf || size == 0 || !format) {
        if (buf && size) buf[0] = 0;
        KY_LOG_REFUSED(kBadParams);
        return 0;
    }
    if (IsNullArgList(argList)) {
        buf[0] = 0;
        KY_LOG_REFUSED("argList is NULL");
        return 0;
    }
    // Formatting consumes the list, so a copy is used and the caller's argList stays usable.
    va_list args;
    va_copy(args, argList);
    int n = vsnprintf(buf, size, format, args);
    va_end(args);
    if (n < 0 || static_cast<uint32_t>(n) >= size) {
        // After an error the buffer's content is unspecified and is emptied; text that was merely
        // cut is terminated and kept.
        if (n < 0) buf[0] = 0;
        KY_LOG_REFUSED("buffer may be too small");
        return 0;
    }
    return 1;
}

int KyWcsVPrintf(char16_t* buf, uint32_t size, const char16_t* format, va_list argList)
{
    if (!buf || size == 0 || !format) {
        if (buf && size) buf[0] = 0;
        KY_LOG_REFUSED(kBadParams);
        return 0;
    }
    if (IsNullArgList(argList)) {
        buf[0] = 0;
        KY_LOG_REFUSED("argList is NULL");
        return 0;
    }
    if (!KyFormatUtf16(buf, size, format, argList)) {
        KY_LOG_REFUSED("buffer may be too small");
        return 0;
    }
    return 1;
}

int KySprintf(char* buf, uint32_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int ok = KyStrVPrintf(buf, size, format, args);
    va_end(args);
    return ok;
}

uint32_t KyStrLen(const char* s)
{
    return s ? static_cast<uint32_t>(strlen(s)) : 0;
}

uint32_t KyWcsLen(const char16_t* s)
{
    return s ? static_cast<uint32_t>(std::char_traits<char16_t>::length(s)) : 0;
}

char* KyStrTok(char* s, const char* delimiters, char** cursor)
{
    if (!cursor) return nullptr;
    if (!s) s = *cursor;
    if (!s) return nullptr;

    // One bit per byte value, 32 * 8 = 256 in all. A comma, 0x2C or 44, is bit 4 of map[5].
    uint8_t map[32] = {1};  // bit 0: the NUL byte always ends a token
    for (const unsigned char* d = reinterpret_cast<const unsigned char*>(delimiters); d && *d; ++d)
        map[*d >> 3] = static_cast<uint8_t>(map[*d >> 3] | (1u << (*d & 7)));
    auto isDelimiter = [&map](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return (map[u >> 3] >> (u & 7)) & 1;
    };

    while (*s && isDelimiter(*s)) ++s;
    if (!*s) {
        *cursor = s;
        return nullptr;
    }
    char* token = s;
    while (!isDelimiter(*s)) ++s;
    // The cursor moves past the delimiter but not past the string's own terminator. For "a,,b" the
    // calls give "a", "b" and then null, since runs of delimiters are skipped.
    if (*s) *s++ = '\0';
    *cursor = s;
    return token;
}

// Comparisons that accept NULL, hex text, and code-page conversion.
#include "KyString.h"
#include "KyCommon.h"

#include <errno.h>
#include <iconv.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// ---- comparisons ----

namespace {

// Compares text and raw bytes with null taken as empty, turns hex into bytes and back, and
// converts between the accepted code pages and UTF-16. Code-page work goes through Convert, which
// runs iconv into a scratch buffer and reports the size needed. ToWide and FromWide fix the UTF-16
// side of it, and the Finish functions turn the outcome into a Windows-style or library result and
// update the caller's length. Functions with an output length answer a null buffer with the size
// needed, so a caller can ask first and convert second, as KyConvertCodePage does.
template <typename C>
int Sign(C a, C b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The C run-time's case folding in the "C" locale: only A-Z.
unsigned Lower(unsigned c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
unsigned Upper(unsigned c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

// U is the unsigned type a character is read through. The result is -1, 0 or 1 for an exact
// comparison, but the difference of the folded characters when foldCase is set, so callers should
// rely on its sign only.
template <typename U, typename C>
int CompareText(const C* a, const C* b, bool foldCase)
{
    static const C kEmpty[1] = {0};
    if (!a) a = kEmpty;
    if (!b) b = kEmpty;
    for (;; ++a, ++b) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and sort
        // before ASCII instead of after it.
        unsigned ca = static_cast<U>(*a), cb = static_cast<U>(*b);
        if (foldCase) {
            ca = Lower(ca);
            cb = Lower(cb);
            // "a" against "C" gives 97 - 99 = -2 here, while the exact comparison gives 1 because
            // 97 is above 67.
            if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
        } else if (ca != cb) {
            return Sign(ca, cb);
        }
        // Both characters are equal at this point, so a zero ends both strings. A shorter string
        // has already left the loop, as its NUL differs from the other's character.
        if (!ca) return 0;
    }
}

// The difference of two 32-bit lengths may not fit an int: 3000000000 against 1 is 2999999999 and
// is cut to INT_MAX, which keeps the sign right.
int LengthDifference(uint32_t aLen, uint32_t bLen)
{
    int64_t d = int64_t(aLen) - int64_t(bLen);
    if (d > INT_MAX) return INT_MAX;
    if (d < INT_MIN) return INT_MIN;
    return static_cast<int>(d);
}

int CompareBytes(const void* a, uint32_t aLen, const void* b, uint32_t bLen, bool foldCase)
{
    // A null pointer counts as empty whatever its length says, and a zero length counts as empty
    // whatever the pointer. Two empty inputs are equal, and an empty one sorts first.
    bool aEmpty = !a || aLen == 0, bEmpty = !b || bLen == 0;
    if (aEmpty && bEmpty) return 0;
    if (aEmpty) return -1;
    if (bEmpty) return 1;
    const uint8_t* pa = static_cast<const uint8_t*>(a);
    const uint8_t* pb = static_cast<const uint8_t*>(b);
    uint32_t n = aLen < bLen ? aLen : bLen;
    for (uint32_t i = 0; i < n; ++i) {
        bool equal = foldCase ? Upper(pa[i]) == Upper(pb[i]) : pa[i] == pb[i];
        if (!equal) return int(pa[i]) - int(pb[i]);
    }
    // The common part is equal, so the longer input sorts last: lengths 3 and 5 give -2.
    return LengthDifference(aLen, bLen);
}

} // namespace

int KyStrCmp(const char* a, const char* b) { return CompareText<unsigned char>(a, b, false); }
int KyWcsCmp(const char16_t* a, const char16_t* b) { return CompareText<char16_t>(a, b, false); }
int KyStrICmp(const char* a, const char* b) { return CompareText<unsigned char>(a, b, true); }
int KyWcsICmp(const char16_t* a, const char16_t* b) { return CompareText<char16_t>(a, b, true); }

int KyMemCmp(const void* a, uint32_t aLen, const void* b, uint32_t bLen)
{
    return CompareBytes(a, aLen, b, bLen, false);
}

int KyMemICmp(const void* a, uint32_t aLen, const void* b, uint32_t bLen)
{
    return CompareBytes(a, aLen, b, bLen, true);
}

// ---- hex ----

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// 0-15, or -1 for a character that is not a hex digit.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes the high half of each byte first, so 0x3C becomes "3C". out needs 2 * len + 1 bytes, as
// the NUL is written even for len 0.
void ToHex(const uint8_t* data, uint32_t len, char* out)
{
    for (uint32_t i = 0; i < len; ++i) {
        out[2 * i] = kHexDigits[data[i] >> 4];
        out[2 * i + 1] = kHexDigits[data[i] & 0x0F];
    }
    out[2 * size_t(len)] = '\0';
}

} // namespace

KyResult KyHexToBin(const char* hex, uint32_t hexLen, uint8_t* out, uint32_t* outLen)
{
    if (!hex || !outLen) return KYR_BAD_PARAM;
    // This length means that hex ends at its NUL and is to be measured here.
    if (hexLen == 0xFFFFFFFFu) {
        size_t n = strlen(hex);
        if (n >= 0xFFFFFFFFu) return KYR_DATA_TOO_LONG;
        hexLen = static_cast<uint32_t>(n);
    }
    if (hexLen == 0) return KYR_BAD_PARAM;
    // Two digits make one byte, so an odd count is refused rather than padded as KyHexToBinRaw
    // does.
    if (hexLen % 2) return KYR_BAD_DATA;
    uint32_t needed = hexLen / 2;
    // The size follows from the length alone; the digits are not checked until there is a buffer
    // to write to.
    if (!out) {
        *outLen = needed;
        return KY_OK;
    }
    if (*outLen < needed) {
        *outLen = needed;
        return KYR_BUFFER_TOO_SMALL;
    }
    for (uint32_t i = 0; i < needed; ++i) {
        int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
        // On a bad digit *outLen tells how many bytes were completed: "12G4" leaves 0x12 in out
        // and sets it to 1.
        if (hi < 0 || lo < 0) {
            *outLen = i;
            return KYR_BAD_DATA;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    *outLen = needed;
    return KY_OK;
}

KyResult KyBinToHex(const uint8_t* data, uint32_t len, char* out, uint32_t* outLen)
{
    if (!data || len == 0 || !outLen) return KYR_BAD_PARAM;
    // 0x7FFFFFFF is the longest input accepted, as twice that plus the NUL is exactly 0xFFFFFFFF.
    if (len > (0xFFFFFFFFu - 1) / 2) return KYR_DATA_TOO_LONG;
    // Counts the NUL, so 3 bytes need 7 characters, and the same figure is returned on success.
    uint32_t needed = 2 * len + 1;
    if (!out) {
        *outLen = needed;
        return KY_OK;
    }
    if (*outLen < needed) {
        *outLen = needed;
        return KYR_BUFFER_TOO_SMALL;
    }
    ToHex(data, len, out);
    *outLen = needed;
    return KY_OK;
}

// The lenient form: a character that is not a hex digit counts as 0, so "G1" gives 0x01. hex must
// not be null, and out must have room for half the digits, rounded up.
uint32_t KyHexToBinRaw(const char* hex, uint8_t* out)
{
    size_t n = strlen(hex);
    for (size_t i = 0; i < n; i += 2) {
        int hi = HexValue(hex[i]);
        // An odd last digit becomes the high half of its byte: "ABC" gives AB C0 and a return
        // value of 2.
        int lo = i + 1 < n ? HexValue(hex[i + 1]) : 0;
        out[i / 2] = static_cast<uint8_t>((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
    }
    return static_cast<uint32_t>((n + 1) / 2);
}

// No checks and no size returned: the caller provides 2 * len + 1 characters.
void KyBinToHexRaw(const uint8_t* data, uint32_t len, char* out)
{
    ToHex(data, len, out);
}

// ---- code pages ----

namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const char kUtf16[] = "UTF-16LE";
#else
const char kUtf16[] = "UTF-16BE";
#endif

// iconv name of a code page the library accepts; NULL for any other.
const char* CharsetOf(uint32_t codePage)
{
    switch (codePage) {
    case KY_CP_ANSI: return "UTF-8";  // the ANSI code page of this platform
    case KY_CP_UTF8: return "UTF-8";
    case KY_CP_GB18030: return "GB18030";
    case KY_CP_BIG5: return "CP950";
    default: return nullptr;
    }
}

// Outcome of one conversion, kept apart from result codes because LibraryCode and WindowsCode map
// it to two different sets.
enum class Conv { kOk, kShort, kInvalid, kNoMemory };

// Converts all of `in` (its NUL included by the caller) strictly: a character
// without a mapping or a malformed sequence is kInvalid. With out NULL only the
// size is computed. `outBytes` receives the bytes needed.
Conv Convert(const char* to, const char* from, const void* in, size_t inBytes, void* out,
             size_t outCap, size_t* outBytes)
{
    iconv_t cd = iconv_open(to, from);
    // *outBytes is not written on this return or when malloc fails, so callers start it at 0.
    if (cd == reinterpret_cast<iconv_t>(-1)) return Conv::kInvalid;
    // No supported conversion makes more than 4 output bytes from one input byte
    // (one UTF-16 unit becomes at most 4 bytes; one input byte at most one unit).
    size_t scratchCap = inBytes * 4 + 4;
    char* scratch = static_cast<char*>(malloc(scratchCap));
    if (!scratch) {
        iconv_close(cd);
        return Conv::kNoMemory;
    }
    char* src = const_cast<char*>(static_cast<const char*>(in));
    size_t srcLeft = inBytes;
    char* dst = scratch;
    size_t dstLeft = scratchCap;
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    // A null input makes iconv write whatever its conversion state still holds; it is skipped when
    // the text itself failed.
    if (rc != static_cast<size_t>(-1)) rc = iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    iconv_close(cd);

    Conv result = Conv::kOk;
    // out is written only when the whole result fits, so a short buffer stays untouched while the
    // needed size is still reported.
    size_t produced = scratchCap - dstLeft;
    if (rc == static_cast<size_t>(-1)) result = Conv::kInvalid;
    else if (out && outCap < produced) result = Conv::kShort;
    else if (out) memcpy(out, scratch, produced);
    *outBytes = produced;
    // Wipes the whole scratch buffer, converted text included, before the memory goes back to the
    // heap.
    OPENSSL_cleanse(scratch, scratchCap);
    free(scratch);
    return result;
}

// Counts UTF-16 units up to the NUL, so a surrogate pair counts as two; s must not be null.
size_t WideLen(const char16_t* s) { return std::char_traits<char16_t>::length(s); }

KyResult LibraryCode(Conv c)
{
    switch (c) {
    case Conv::kOk: return KY_OK;
    case Conv::kShort: return KYR_BUFFER_TOO_SMALL;
    case Conv::kNoMemory: return KYR_NO_MEMORY;
    default: return KYR_BAD_DATA;
    }
}

KyResult WindowsCode(Conv c)
{
    switch (c) {
    case Conv::kOk: return KY_OK;
    case Conv::kShort: return KY_WIN_INSUFFICIENT_BUFFER;
    case Conv::kNoMemory: return KY_WIN_NOT_ENOUGH_MEMORY;
    default: return KY_WIN_NO_UNICODE_TRANSLATION;
    }
}

// Multi-byte text (NUL included) to UTF-16; lengths in UTF-16 units.
Conv ToWide(const char* text, const char* charset, char16_t* wide, uint64_t cap, uint64_t* units)
{
    size_t bytes = 0;
    // The + 1 converts the NUL with the text, so the output is terminated and the size includes
    // it: "AB" gives 6 bytes, or 3 units. cap is in units and is turned into bytes for Convert.
    Conv c = Convert(kUtf16, charset, text, strlen(text) + 1, wide, cap * sizeof(char16_t), &bytes);
    *units = bytes / sizeof(char16_t);
    return c;
}

// UTF-16 text (NUL included) to multi-byte; lengths in bytes.
Conv FromWide(const char16_t* wide, const char* charset, char* out, uint64_t cap, uint64_t* bytes)
{
    size_t n = 0;
    Conv c = Convert(charset, kUtf16, wide, (WideLen(wide) + 1) * sizeof(char16_t), out, cap, &n);
    *bytes = n;
    return c;
}

// Length in/out for the Windows-style wrappers: a NULL buffer asks for the size.
KyResult FinishWindows(Conv c, uint64_t needed, uint32_t* len)
{
    // Both a finished conversion and a short buffer report the size; on a failed conversion *len
    // keeps the caller's value.
    if ((c == Conv::kOk || c == Conv::kShort) && needed <= 0xFFFFFFFFu)
        *len = static_cast<uint32_t>(needed);
    return WindowsCode(c);
}

KyResult FinishLibrary(Conv c, uint64_t needed, int32_t* len)
{
    // The length is a signed 32-bit number here, so a larger result is refused before the cast
    // could make it negative.
    if (needed > INT32_MAX) return KYR_DATA_TOO_LONG;
    if (c == Conv::kOk || c == Conv::kShort) *len = static_cast<int32_t>(needed);
    return LibraryCode(c);
}

} // namespace

KyResult KyAnsiToWide(const char* text, char16_t* wide, uint32_t* wideLen)
{
    if (!text || !wideLen) return KY_WIN_INVALID_PARAMETER;
    uint64_t units = 0;
    // A null buffer passes capacity 0, so whatever *wideLen holds is then ignored. Unlike
    // KyMultiByteToWide, an empty text is accepted and gives one unit, the NUL.
    Conv c = ToWide(text, CharsetOf(KY_CP_ANSI), wide, wide ? *wideLen : 0, &units);
    return FinishWindows(c, units, wideLen);
}

#if KY_BUILD_FIDOLANE
KyResult KyWideToAnsi(const char16_t* wide, char* text, uint32_t* textLen)
{
    if (!wide || !textLen) return KY_WIN_INVALID_PARAMETER;
    uint64_t bytes = 0;
    Conv c = FromWide(wide, CharsetOf(KY_CP_ANSI), text, text ? *textLen : 0, &bytes);
    return FinishWindows(c, bytes, textLen);
}
#endif

KyResult KyWideToMultiByte(const char16_t* wide, uint32_t codePage, char* out, int32_t* outLen)
{
    const char* charset = CharsetOf(codePage);
    // The signed length is checked for negatives first, because the cast to uint64_t below would
    // turn one into a huge capacity.
    if (!wide || !*wide || !charset || !outLen || *outLen < 0) return KYR_BAD_PARAM;
    uint64_t bytes = 0;
    Conv c = FromWide(wide, charset, out, out ? uint64_t(*outLen) : 0, &bytes);
    return FinishLibrary(c, bytes, outLen);
}

KyResult KyMultiByteToWide(const char* text, uint32_t codePage, char16_t* wide, int32_t* wideLen)
{
    const char* charset = CharsetOf(codePage);
    if (!text || !*text || !charset || !wideLen || *wideLen < 0) return KYR_BAD_PARAM;
    uint64_t units = 0;
    Conv c = ToWide(text, charset, wide, wide ? uint64_t(*wideLen) : 0, &units);
    return FinishLibrary(c, units, wideLen);
}

KyResult KyConvertCodePage(const char* text, uint32_t fromCodePage, uint32_t toCodePage,
                           char* out, uint32_t* outLen)
{
    if (!CharsetOf(fromCodePage) || !CharsetOf(toCodePage) || !text || !*text || !outLen)
        return KYR_BAD_PARAM;
    // Identical code pages are copied without a check of the text. KY_CP_ANSI and KY_CP_UTF8 are
    // different numbers, so that pair still goes through UTF-16 and is validated.
    if (fromCodePage == toCodePage) return KyCopyStringOut(text, KyStrLen(text), out, outLen);

    // The first pass only counts the units, NUL included, so the buffer below is exactly large
    // enough for the second pass.
    int32_t units = 0;
    KyResult r = KyMultiByteToWide(text, fromCodePage, nullptr, &units);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    char16_t* wide = static_cast<char16_t*>(calloc(static_cast<size_t>(units), sizeof(char16_t)));
    if (!wide) {
        KY_LOG_RESULT(KYR_NO_MEMORY);
        return KYR_NO_MEMORY;
    }
    r = KyMultiByteToWide(text, fromCodePage, wide, &units);
    if (r == KY_OK) {
        // The inner call takes a signed capacity and refuses negative ones, so a capacity above
        // INT32_MAX is cut to that value.
        int32_t cap = *outLen > INT32_MAX ? INT32_MAX : static_cast<int32_t>(*outLen);
        r = KyWideToMultiByte(wide, toCodePage, out, &cap);
        // cap now holds the size needed, which the caller gets for a short buffer and for a null
        // out as well.
        if (r == KY_OK || r == KYR_BUFFER_TOO_SMALL) *outLen = static_cast<uint32_t>(cap);
    }
    if (r != KY_OK) KY_LOG_RESULT(r);
    OPENSSL_cleanse(wide, static_cast<size_t>(units) * sizeof(char16_t));
    free(wide);
    return r;
}

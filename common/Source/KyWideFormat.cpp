// A small UTF-16 printf: walks the format, hands each numeric conversion with
// its flags, width, precision and length modifier to snprintf, and does the
// string and character conversions itself.
#include "KyWideFormat.h"
#include "KyString.h"

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <string>

namespace {

// Bounded writer; remembers when something did not fit.
struct Out16 {
    char16_t* buf;
    uint32_t size;
    uint32_t pos = 0;
    bool truncated = false;

    void Put(char16_t c)
    {
        // One unit is kept back for the closing NUL: with size 4, three units are stored. Once
        // full, pos stays put and every later unit is dropped.
        if (pos + 1 < size) buf[pos++] = c;
        else truncated = true;
    }
    void Put(const char16_t* s, size_t n)
    {
        for (size_t i = 0; i < n; ++i) Put(s[i]);
    }
    void PutAscii(const char* s, size_t n)
    {
        // Going through unsigned char keeps bytes from 0x80 up from being sign-extended, so 0xE9
        // becomes 0x00E9 and not 0xFFE9.
        for (size_t i = 0; i < n; ++i) Put(static_cast<char16_t>(static_cast<unsigned char>(s[i])));
    }
    void Pad(int n)
    {
        for (int i = 0; i < n; ++i) Put(u' ');
    }
};

// va_list is an array type on some ABIs; a struct lets helpers share one cursor.
struct Args {
    va_list ap;
};

// One parsed conversion. -1 means that no width or precision was given. The '-' flag is held in
// left, not in flags, because a negative '*' width sets it too.
struct Spec {
    std::string flags;
    bool left = false;
    int width = -1;
    int precision = -1;
    std::string length;  // "", "hh", "h", "l", "ll", "L", "j", "z", "t"
    char conv = 0;
};

bool IsAscii(char16_t c) { return c > 0 && c < 0x80; }

// Consumes all digits but stops adding them once the value reaches 100000, so the result stays
// below 1000000: 1234567 reads as 123456. No digits at all give 0, which makes "%.f" a precision
// of 0.
int ReadNumber(const char16_t*& f)
{
    long v = 0;
    while (*f >= u'0' && *f <= u'9') {
        if (v < 100000) v = v * 10 + (*f - u'0');
        ++f;
    }
    return static_cast<int>(v);
}

// Parses flags, width, precision, length and conversion after the '%'.
bool ParseSpec(const char16_t*& f, Args& a, Spec& s)
{
    // A leading '0' is taken here as a flag, so "%08d" leaves just the 8 for the width.
    while (*f == u'-' || *f == u'+' || *f == u' ' || *f == u'#' || *f == u'0' || *f == u'\'') {
        if (*f == u'-') s.left = true;
        else s.flags += static_cast<char>(*f);
        ++f;
    }
    if (*f == u'*') {
        ++f;
        s.width = va_arg(a.ap, int);
        if (s.width < 0) {
            s.left = true;
            // INT_MIN has no positive counterpart in int, so it is clamped rather than negated.
            s.width = s.width == INT_MIN ? INT_MAX : -s.width;
        }
    } else if (*f >= u'0' && *f <= u'9') {
        s.width = ReadNumber(f);
    }
    if (*f == u'.') {
        ++f;
        if (*f == u'*') {
            ++f;
            int p = va_arg(a.ap, int);
            // A negative '*' precision counts as none given, as in printf.
            s.precision = p < 0 ? -1 : p;
        } else {
            s.precision = ReadNumber(f);
        }
    }
    // Two-letter modifiers come first; otherwise "hh" would match as "h" and leave the second h to
    // be taken as the conversion. The comparison stops reading at the first mismatch, so it does
    // not run past the format's NUL.
    static const char* const kLengths[] = {"hh", "ll", "h", "l", "L", "j", "z", "t"};
    for (const char* len : kLengths) {
        size_t n = strlen(len);
        bool match = true;
        for (size_t i = 0; i < n; ++i) match = match && f[i] == static_cast<char16_t>(len[i]);
        if (match) {
            s.length = len;
            f += n;
            break;
        }
    }
    // A NUL fails this test, so a format that ends inside a conversion, such as "50%", is refused
    // before f can move past the end.
    if (!IsAscii(*f)) return false;
    s.conv = static_cast<char>(*f++);
    return true;
}

// Rebuilds the conversion for snprintf with any '*' already replaced by its number, so a single
// value is left to pass. Example: "%*d" with width -6 becomes "%-6d".
std::string NarrowSpec(const Spec& s)
{
    std::string out = "%";
    if (s.left) out += '-';
    out += s.flags;
    if (s.width >= 0) out += std::to_string(s.width);
    if (s.precision >= 0) out += "." + std::to_string(s.precision);
    out += s.length;
    out += s.conv;
    return out;
}

// T must be the type that the length and conversion in s tell snprintf to expect; the Format
// functions below pick it to match.
template <typename T>
bool PutFormatted(Out16& o, const Spec& s, T value)
{
    std::string spec = NarrowSpec(s);
    char small[128];
    int n = snprintf(small, sizeof small, spec.c_str(), value);
    if (n < 0) return false;
    // snprintf returns the full length even when the text was cut, so 127 characters fit in small,
    // while 128 or more are formatted again into a block of exactly n + 1.
    if (static_cast<size_t>(n) < sizeof small) {
        o.PutAscii(small, static_cast<size_t>(n));
        return true;
    }
    char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (!big) return false;
    snprintf(big, static_cast<size_t>(n) + 1, spec.c_str(), value);
    o.PutAscii(big, static_cast<size_t>(n));
    free(big);
    return true;
}

// The type read must match the modifier, or the shared cursor would be wrong for the arguments
// that follow. Types shorter than int arrive promoted, so h and hh read an int and leave the
// narrowing to snprintf.
bool FormatSigned(Out16& o, const Spec& s, Args& a)
{
    const std::string& l = s.length;
    if (l.empty() || l == "h" || l == "hh") return PutFormatted(o, s, va_arg(a.ap, int));
    if (l == "l") return PutFormatted(o, s, va_arg(a.ap, long));
    if (l == "ll") return PutFormatted(o, s, va_arg(a.ap, long long));
    if (l == "j") return PutFormatted(o, s, va_arg(a.ap, intmax_t));
    if (l == "z") return PutFormatted(o, s, va_arg(a.ap, ssize_t));
    if (l == "t") return PutFormatted(o, s, va_arg(a.ap, ptrdiff_t));
    return false;
}

bool FormatUnsigned(Out16& o, const Spec& s, Args& a)
{
    const std::string& l = s.length;
    if (l.empty() || l == "h" || l == "hh") return PutFormatted(o, s, va_arg(a.ap, unsigned));
    if (l == "l") return PutFormatted(o, s, va_arg(a.ap, unsigned long));
    if (l == "ll") return PutFormatted(o, s, va_arg(a.ap, unsigned long long));
    if (l == "j") return PutFormatted(o, s, va_arg(a.ap, uintmax_t));
    if (l == "z") return PutFormatted(o, s, va_arg(a.ap, size_t));
    if (l == "t") return PutFormatted(o, s, va_arg(a.ap, ptrdiff_t));
    return false;
}

bool FormatFloat(Out16& o, const Spec& s, Args& a)
{
    // A float arrives promoted to double, and l changes nothing for these conversions.
    if (s.length.empty() || s.length == "l") return PutFormatted(o, s, va_arg(a.ap, double));
    if (s.length == "L") return PutFormatted(o, s, va_arg(a.ap, long double));
    return false;
}

// Text conversions: precision bounds the characters taken, width pads with spaces.
void PutPadded(Out16& o, const Spec& s, const char16_t* text, size_t n)
{
    // An absent width is -1 and so never pads. A text longer than the width is written whole.
    int pad = s.width > static_cast<int>(n) ? s.width - static_cast<int>(n) : 0;
    if (!s.left) o.Pad(pad);
    o.Put(text, n);
    if (s.left) o.Pad(pad);
}

bool FormatWideString(Out16& o, const Spec& s, const char16_t* str)
{
    // A null string still obeys precision and width: "%.3s" prints "(nu". The precision test runs
    // before str[n] is read, so a text without a NUL works if the precision bounds it.
    if (!str) str = u"(null)";
    size_t n = 0;
    while ((s.precision < 0 || n < static_cast<size_t>(s.precision)) && str[n]) ++n;
    PutPadded(o, s, str, n);
    return true;
}

bool FormatNarrowString(Out16& o, const Spec& s, const char* str)
{
    if (!str) str = "(null)";
    if (!*str) {
        PutPadded(o, s, u"", 0);
        return true;
    }
    // The first conversion call asks only for the size and the second fills the block.
    int32_t units = 0;
    if (KyMultiByteToWide(str, KY_CP_ANSI, nullptr, &units) != 0 || units <= 0) return false;
    char16_t* wide = static_cast<char16_t*>(malloc(static_cast<size_t>(units) * sizeof(char16_t)));
    if (!wide) return false;
    bool ok = KyMultiByteToWide(str, KY_CP_ANSI, wide, &units) == 0;
    if (ok) {
        size_t n = static_cast<size_t>(units) - 1;  // without the NUL
        // Precision counts UTF-16 units after conversion, not bytes of the source, and the source
        // has to end in NUL even when a precision is given.
        if (s.precision >= 0 && n > static_cast<size_t>(s.precision)) n = static_cast<size_t>(s.precision);
        PutPadded(o, s, wide, n);
    }
    free(wide);
    return ok;
}

bool FormatChar(Out16& o, const Spec& s, Args& a)
{
    int v = va_arg(a.ap, int);
    // With h only the low byte counts and is widened unsigned; otherwise the low 16 bits are the
    // unit.
    char16_t c = s.length == "h" ? static_cast<char16_t>(static_cast<unsigned char>(v))
                                 : static_cast<char16_t>(v);
    PutPadded(o, s, &c, 1);
    return true;
}

bool FormatOne(Out16& o, const Spec& s, Args& a)
{
    switch (s.conv) {
    case 'd': case 'i':
        return FormatSigned(o, s, a);
    case 'u': case 'o': case 'x': case 'X':
        return FormatUnsigned(o, s, a);
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        return FormatFloat(o, s, a);
    case 'p':
        // A length modifier on p fails before the argument is read.
        return s.length.empty() && PutFormatted(o, s, va_arg(a.ap, void*));
    case 'c':
        if (s.length.empty() || s.length == "l" || s.length == "h") return FormatChar(o, s, a);
        return false;
    case 's':
        if (s.length == "h") return FormatNarrowString(o, s, va_arg(a.ap, const char*));
        if (s.length.empty() || s.length == "l")
            return FormatWideString(o, s, va_arg(a.ap, const char16_t*));
        return false;
    case '%':
        // Flags and width have no effect here: "%5%" writes a single percent sign.
        o.Put(u'%');
        return true;
    default:  // %n (writes through a pointer) and unknown conversions
        return false;
    }
}

} // namespace

int KyFormatUtf16(char16_t* buf, uint32_t size, const char16_t* format, va_list args)
{
    Out16 o{buf, size};
    Args a;
    // Works on a copy, so the caller's own list is not advanced and still has to be ended by the
    // caller.
    va_copy(a.ap, args);
    bool ok = true;
    // Only a bad conversion ends the loop early. Running out of room does not: the rest is still
    // walked, with its output dropped.
    for (const char16_t* f = format; *f && ok;) {
        if (*f != u'%') {
            o.Put(*f++);
            continue;
        }
        ++f;
        Spec s;
        ok = ParseSpec(f, a, s) && FormatOne(o, s, a);
    }
    va_end(a.ap);
    // Put keeps pos at size - 1 or less, so the NUL fits. Text written before a failure stays in
    // the buffer, terminated, although 0 is returned.
    buf[o.pos] = 0;
    return ok && !o.truncated ? 1 : 0;
}

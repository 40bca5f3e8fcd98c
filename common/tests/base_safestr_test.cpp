// Bounded copies, concatenation, formatting (8-bit and UTF-16) and the tokenizer.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdarg.h>
#include <string.h>

#include <string>

#include "KyCommon.h"

namespace {

std::string Narrow(const std::u16string& s)  // test helper for messages only
{
    std::string out;
    // Units from 0x80 up become '?', so the result is plain ASCII.
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// cchDest counts the terminator, so 4 leaves room for three characters. ok is the return value: 1
// when all was copied, 0 when text was cut.
struct CopyCase {
    uint32_t cchDest;
    const char* src;
    const char* expected;
    int ok;
};

TEST(KyStrCopy, TruncatesToTheBufferAndReportsIt)
{
    const CopyCase cases[] = {
        {4, "abcdef", "abc", 0},  // six characters into four: abc, refused
        {4, "abc", "abc", 1},
        {4, "abcd", "abc", 0},
        {1, "a", "", 0},
        {4, "", "", 1},
    };
    for (const auto& c : cases) {
        // The real buffer is larger than any cchDest in the table, so dest[cchDest] can be read to
        // detect an overrun.
        char dest[8];
        memset(dest, '#', sizeof dest);
        EXPECT_EQ(KyStrCopy(dest, c.cchDest, c.src), c.ok) << c.src << " into " << c.cchDest;
        EXPECT_STREQ(dest, c.expected);
        EXPECT_EQ(dest[c.cchDest], '#') << "nothing written past cchDest";

        char16_t wdest[8];
        // Widening char by char gives correct UTF-16 only because the sources are ASCII.
        std::u16string wsrc(c.src, c.src + strlen(c.src));
        EXPECT_EQ(KyWcsCopy(wdest, c.cchDest, wsrc.c_str()), c.ok);
        EXPECT_EQ(std::u16string(wdest), std::u16string(c.expected, c.expected + strlen(c.expected)));
    }
}

TEST(KyStrCopy, BadArguments)
{
    char dest[4] = {'x', 'x', 'x', 0};
    EXPECT_EQ(KyStrCopy(dest, 4, nullptr), 0);
    EXPECT_STREQ(dest, "") << "a usable destination is left terminated";
    EXPECT_EQ(KyStrCopy(nullptr, 4, "a"), 0);
    // The call with a NULL source emptied dest, so it gets a visible value again; otherwise a
    // write with cchDest 0 would go unnoticed.
    dest[0] = 'x';
    EXPECT_EQ(KyStrCopy(dest, 0, "a"), 0);
    EXPECT_EQ(dest[0], 'x');
    EXPECT_EQ(KyWcsCopy(nullptr, 4, u"a"), 0);
}

struct CatCase {
    const char* dest;
    uint32_t cchDest;
    const char* src;
    const char* expected;
    int ok;
};

TEST(KyStrCat, AppendsWhatFits)
{
    // cchDest is the size of the whole buffer, not the free space. "ab" in 5 leaves 5 - 2 - 1 = 2,
    // so "cde" adds "cd" and returns 0.
    const CatCase cases[] = {
        {"ab", 5, "cd", "abcd", 1},
        {"ab", 5, "cde", "abcd", 0},
        {"ab", 5, "", "ab", 1},
        {"abcd", 5, "x", "abcd", 0},
        {"", 3, "xyz", "xy", 0},
    };
    for (const auto& c : cases) {
        char dest[8];
        memset(dest, '#', sizeof dest);
        strcpy(dest, c.dest);
        EXPECT_EQ(KyStrCat(dest, c.cchDest, c.src), c.ok) << c.dest << "+" << c.src;
        EXPECT_STREQ(dest, c.expected);
    }
}

TEST(KyStrCat, UnterminatedDestinationAndBadArguments)
{
    char dest[4] = {'a', 'b', 'c', 'd'};
    // All four bytes are text, so there is no place to append. The bytes stay as they were, and no
    // terminator is forced in.
    EXPECT_EQ(KyStrCat(dest, 4, "x"), 0);
    EXPECT_EQ(std::string(dest, 4), "abcd");
    EXPECT_EQ(KyStrCat(dest, 4, ""), 1) << "an empty source succeeds before the length check";
    EXPECT_EQ(KyStrCat(nullptr, 4, "x"), 0);
    EXPECT_EQ(KyStrCat(dest, 0, "x"), 0);
    EXPECT_EQ(KyStrCat(dest, 4, nullptr), 0);
}

TEST(KySprintf, FormatsAndReportsTruncation)
{
    char buf[8];
    EXPECT_EQ(KySprintf(buf, sizeof buf, "%s-%02d", "ab", 7), 1);
    EXPECT_STREQ(buf, "ab-07");
    EXPECT_EQ(KySprintf(buf, 4, "%s", "abcdef"), 0);
    EXPECT_STREQ(buf, "abc") << "the truncated text stays in the buffer";
    // Three characters and the terminator fill the 4 bytes exactly, which is not a truncation.
    EXPECT_EQ(KySprintf(buf, 4, "abc"), 1);
    EXPECT_EQ(KySprintf(nullptr, 4, "abc"), 0);
    EXPECT_EQ(KySprintf(buf, 0, "abc"), 0);
}

// Passes its variable arguments on as the va_list that KyWcsVPrintf expects.
int WPrintf(char16_t* buf, uint32_t size, const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    int ok = KyWcsVPrintf(buf, size, format, args);
    va_end(args);
    return ok;
}

TEST(KyWcsVPrintf, NumericConversionsWithFlagsWidthAndLengthModifiers)
{
    char16_t buf[128];
    ASSERT_EQ(WPrintf(buf, 128, u"%d|%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42, 42), 1);
    EXPECT_EQ(std::u16string(buf), u"42|   42|42   |00042|+42| 42");

    // The length modifier cuts the value: 300 - 256 = 44 for %hhd and 70000 - 65536 = 4464 for
    // %hd. Each argument must also be fetched with its own size, or the ones after it would be
    // misread.
    ASSERT_EQ(WPrintf(buf, 128, u"%hhd %hd %ld %lld %zu %jd %td", 300, 70000, -5L, 1LL << 40,
                      static_cast<size_t>(7), static_cast<intmax_t>(-1), static_cast<ptrdiff_t>(-2)),
              1);
    EXPECT_EQ(std::u16string(buf), u"44 4464 -5 1099511627776 7 -1 -2");

    // %hhu turns 257 into 1. The expected %lu text takes unsigned long as 64 bits wide.
    ASSERT_EQ(WPrintf(buf, 128, u"%x %X %#o %#x %lu %llu %hhu", 255u, 255u, 8u, 26u, ULONG_MAX,
                      ULLONG_MAX, 257u),
              1);
    EXPECT_EQ(std::u16string(buf),
              u"ff FF 010 0x1a 18446744073709551615 18446744073709551615 1");

    // -1.005 has no exact binary form; the stored value is slightly nearer to zero, so two
    // decimals give -1.00 and not -1.01.
    ASSERT_EQ(WPrintf(buf, 128, u"%.3f %e %Lg %8.2f", 3.14159, 1e10, 0.5L, -1.005), 1);
    EXPECT_EQ(std::u16string(buf), u"3.142 1.000000e+10 0.5    -1.00");

    // Each star takes an int from the arguments before the value itself. A negative width, here
    // -3, means left-justified in 3 columns.
    ASSERT_EQ(WPrintf(buf, 128, u"%*d|%-*d|%.*d|%*d", 4, 7, 3, 8, 3, 5, -3, 9), 1);
    EXPECT_EQ(std::u16string(buf), u"   7|8  |005|9  ");
}

TEST(KyWcsVPrintf, StringAndCharacterConversionsUseUtf16)
{
    char16_t buf[64];
    // %s and %ls take UTF-16 text, %hs takes 8-bit text. A precision limits how much is read,
    // whether written out (.2) or passed as an argument (.*).
    ASSERT_EQ(WPrintf(buf, 64, u"%s|%ls|%hs|%5s|%-5s|%.2s|%.*s", u"ab", u"cd", "ef", u"x", u"y",
                      u"wxyz", 1, u"pq"),
              1);
    EXPECT_EQ(std::u16string(buf), u"ab|cd|ef|    x|y    |wx|p");

    // The six bytes for %hs are UTF-8 and become two characters. U+20000 lies outside the 16-bit
    // range, so its surrogate pair must come through whole.
    ASSERT_EQ(WPrintf(buf, 64, u"%hs/%s/%c%c%hc", "\xE4\xB8\xAD\xE6\x96\x87", u"\U00020000", u'中',
                      u'A', 'z'),
              1);
    EXPECT_EQ(std::u16string(buf), u"中文/\U00020000/中Az");

    // A NULL string prints as (null), while an empty one adds nothing after the space.
    ASSERT_EQ(WPrintf(buf, 64, u"100%% %s %hs", static_cast<const char16_t*>(nullptr), ""), 1);
    EXPECT_EQ(std::u16string(buf), u"100% (null) ");
}

TEST(KyWcsVPrintf, TruncationAndRefusals)
{
    char16_t buf[8];
    EXPECT_EQ(WPrintf(buf, 4, u"%s", u"abcdef"), 0);
    EXPECT_EQ(std::u16string(buf), u"abc");
    EXPECT_EQ(WPrintf(buf, 4, u"a%dc", 1), 1);
    EXPECT_EQ(std::u16string(buf), u"a1c");
    // Numbers are cut like text: 12345 leaves 123 in the buffer, and only the return value 0 tells
    // that digits are missing.
    EXPECT_EQ(WPrintf(buf, 4, u"%d", 12345), 0);
    EXPECT_EQ(std::u16string(buf), u"123");

    int n = 0;
    // %n would write through the pointer, so n must still be 0 afterwards.
    EXPECT_EQ(WPrintf(buf, 8, u"ab%n", &n), 0) << "%n is refused";
    EXPECT_EQ(n, 0);
    // C3 opens a two-byte sequence, but 28 is not a continuation byte.
    EXPECT_EQ(WPrintf(buf, 8, u"%hs", "\xC3\x28"), 0) << "invalid UTF-8 is refused: " << Narrow(buf);
    EXPECT_EQ(WPrintf(nullptr, 8, u"x"), 0);
    EXPECT_EQ(WPrintf(buf, 0, u"x"), 0);
    EXPECT_EQ(WPrintf(buf, 8, nullptr), 0);
}

TEST(KyStrLen, CountsAndAcceptsNull)
{
    EXPECT_EQ(KyStrLen("abc"), 3u);
    EXPECT_EQ(KyStrLen(nullptr), 0u);
    EXPECT_EQ(KyWcsLen(u"中文x"), 3u);
    EXPECT_EQ(KyWcsLen(nullptr), 0u);
}

TEST(KyStrTok, SplitsOnTheDelimiterSetAndResumesFromTheCursor)
{
    // The literal is split because \xFF followed directly by c would be read as one longer hex
    // escape. 0xFF is also a delimiter here, which checks bytes that are negative where char is
    // signed.
    char text[] = ",, a,b;;\xFF" "c\xFF";
    char* cursor = nullptr;
    const char* delims = " ,;\xFF";
    // Leading delimiters are skipped and runs such as ";;" count as one, so no empty tokens come
    // back. Only the first call passes the text; later ones pass NULL and go on from the cursor.
    EXPECT_STREQ(KyStrTok(text, delims, &cursor), "a");
    EXPECT_STREQ(KyStrTok(nullptr, delims, &cursor), "b");
    EXPECT_STREQ(KyStrTok(nullptr, delims, &cursor), "c");
    EXPECT_EQ(KyStrTok(nullptr, delims, &cursor), nullptr);
    // Once the text is used up, further calls keep returning NULL.
    EXPECT_EQ(KyStrTok(nullptr, delims, &cursor), nullptr);

    char only[] = ";;;";
    cursor = nullptr;
    EXPECT_EQ(KyStrTok(only, ";", &cursor), nullptr);
    cursor = nullptr;
    EXPECT_EQ(KyStrTok(nullptr, ";", &cursor), nullptr) << "no text and no cursor";

    char two[] = "x=1";
    cursor = nullptr;
    EXPECT_STREQ(KyStrTok(two, "=", &cursor), "x");
    // After the first token the rest can be used directly, for example to split a name from its
    // value.
    EXPECT_STREQ(cursor, "1") << "the cursor is left after the delimiter";
}

} // namespace

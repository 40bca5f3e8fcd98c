// Code-page conversion with known byte sequences from the GB18030, Big5
// (code page 950) and Unicode tables.
#include <gtest/gtest.h>

#include <string>

#include "KyCommon.h"

namespace {

// This and the next two strings spell the same two characters, so each can serve as the expected
// result of converting another.
const char kUtf8Zhongwen[] = "\xE4\xB8\xAD\xE6\x96\x87";       // U+4E2D U+6587
const char kGbZhongwen[] = "\xD6\xD0\xCE\xC4";
const char kBig5Zhongwen[] = "\xA4\xA4\xA4\xE5";
const char kUtf8Ext[] = "\xF0\xA0\x80\x80";                    // U+20000
const char kGbExt[] = "\x95\x32\x82\x36";                      // its GB18030 four-byte form
const char kBig5Euro[] = "\xA3\xE1";                           // U+20AC in code page 950

// bytes and text are the same string in two forms. Both KnownAnswers tests use every row, one in
// each direction, so a new row must convert back to exactly the bytes it came from.
struct KnownAnswer {
    const char* name;
    uint32_t codePage;
    const char* bytes;
    std::u16string text;
};

// U+20000 is one character but two UTF-16 units, so its text has size 2. New rows must fit the
// 16-element buffers of the tests, NUL included.
const KnownAnswer kAnswers[] = {
    {"UTF-8", KY_CP_UTF8, kUtf8Zhongwen, u"中文"},
    {"ANSI is UTF-8", KY_CP_ANSI, kUtf8Zhongwen, u"中文"},
    {"UTF-8 supplementary", KY_CP_UTF8, kUtf8Ext, u"\U00020000"},
    {"GB18030", KY_CP_GB18030, kGbZhongwen, u"中文"},
    {"GB18030 four-byte", KY_CP_GB18030, kGbExt, u"\U00020000"},
    {"GB18030 mixed", KY_CP_GB18030, "A\xD6\xD0z", u"A中z"},
    {"Big5", KY_CP_BIG5, kBig5Zhongwen, u"中文"},
    {"Big5 euro", KY_CP_BIG5, kBig5Euro, u"€"},
};

TEST(KyMultiByteToWide, KnownAnswers)
{
    for (const auto& k : kAnswers) {
        int32_t units = 0;
        // A null buffer asks only for the size; the count passed in may then be 0.
        ASSERT_EQ(KyMultiByteToWide(k.bytes, k.codePage, nullptr, &units), KY_OK) << k.name;
        EXPECT_EQ(units, static_cast<int32_t>(k.text.size() + 1)) << k.name << ": NUL counted";
        char16_t wide[16];
        // The count goes in as the buffer's capacity and comes back as the units written, NUL
        // included, so it has to be set again before each call.
        units = 16;
        ASSERT_EQ(KyMultiByteToWide(k.bytes, k.codePage, wide, &units), KY_OK) << k.name;
        EXPECT_EQ(std::u16string(wide), k.text) << k.name;
        EXPECT_EQ(units, static_cast<int32_t>(k.text.size() + 1)) << k.name;
    }
}

TEST(KyWideToMultiByte, KnownAnswers)
{
    for (const auto& k : kAnswers) {
        int32_t bytes = 0;
        ASSERT_EQ(KyWideToMultiByte(k.text.c_str(), k.codePage, nullptr, &bytes), KY_OK) << k.name;
        // Bytes are counted here, not characters: the GB18030 form of U+20000 takes 4, so 5 are
        // reported with the NUL.
        EXPECT_EQ(bytes, static_cast<int32_t>(strlen(k.bytes) + 1)) << k.name;
        char out[16];
        bytes = 16;
        ASSERT_EQ(KyWideToMultiByte(k.text.c_str(), k.codePage, out, &bytes), KY_OK) << k.name;
        EXPECT_STREQ(out, k.bytes) << k.name;
    }
}

TEST(KyMultiByteToWide, ShortBufferAndRefusals)
{
    char16_t wide[3];
    int32_t units = 2;
    // Two units would hold the characters but not the NUL. The call fails as a whole and reports
    // the 3 units needed.
    EXPECT_EQ(KyMultiByteToWide(kUtf8Zhongwen, KY_CP_UTF8, wide, &units), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(units, 3);
    units = 3;
    EXPECT_EQ(KyMultiByteToWide("", KY_CP_UTF8, wide, &units), KYR_BAD_PARAM);
    EXPECT_EQ(KyMultiByteToWide(nullptr, KY_CP_UTF8, wide, &units), KYR_BAD_PARAM);
    EXPECT_EQ(KyMultiByteToWide("a", 936, wide, &units), KYR_BAD_PARAM) << "only four code pages";
    EXPECT_EQ(KyMultiByteToWide("a", KY_CP_UTF8, wide, nullptr), KYR_BAD_PARAM);
    units = -1;
    EXPECT_EQ(KyMultiByteToWide("a", KY_CP_UTF8, wide, &units), KYR_BAD_PARAM);
    units = 3;
    // 0xC3 starts a two-byte sequence, but 0x28 is no continuation byte. The count is reset first
    // so that a short buffer cannot be the cause of the failure.
    EXPECT_EQ(KyMultiByteToWide("\xC3\x28", KY_CP_UTF8, wide, &units), KYR_BAD_DATA);
    units = 3;
    EXPECT_EQ(KyMultiByteToWide("\xED\xA0\x80", KY_CP_UTF8, wide, &units), KYR_BAD_DATA)
        << "an encoded surrogate is not UTF-8";
    units = 3;
    EXPECT_EQ(KyMultiByteToWide("\xA4", KY_CP_BIG5, wide, &units), KYR_BAD_DATA) << "cut-off pair";
}

TEST(KyWideToMultiByte, ShortBufferUnmappedAndRefusals)
{
    char out[8];
    int32_t bytes = 4;
    // Two double-byte characters fill the 4 bytes exactly, leaving no room for the NUL, so 5 is
    // reported.
    EXPECT_EQ(KyWideToMultiByte(u"中文", KY_CP_GB18030, out, &bytes), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(bytes, 5);
    bytes = 8;
    EXPECT_EQ(KyWideToMultiByte(u"们", KY_CP_BIG5, out, &bytes), KYR_BAD_DATA)
        << "a simplified character has no Big5 code";
    bytes = 8;
    EXPECT_EQ(KyWideToMultiByte(u"a\xD800", KY_CP_UTF8, out, &bytes), KYR_BAD_DATA)
        << "unpaired surrogate";
    EXPECT_EQ(KyWideToMultiByte(u"", KY_CP_UTF8, out, &bytes), KYR_BAD_PARAM);
    EXPECT_EQ(KyWideToMultiByte(u"a", 1252, out, &bytes), KYR_BAD_PARAM);
    bytes = -5;
    EXPECT_EQ(KyWideToMultiByte(u"a", KY_CP_UTF8, out, &bytes), KYR_BAD_PARAM);
}

TEST(KyWideToMultiByte, Gb18030RoundTripsTheBasicPlane)
{
    // Every character outside the surrogates and the private-use area (whose
    // GB18030 mappings moved between editions of the standard).
    std::u16string all;
    // The loop starts at 1 because a zero would end the string early. The counter is wider than 16
    // bits; a char16_t would wrap from 0xFFFF to 0 and never end the loop. 0xD800 to 0xF8FF covers
    // the surrogates and the private-use area, which adjoin.
    for (char32_t c = 1; c <= 0xFFFF; ++c)
        if (c < 0xD800 || c > 0xF8FF) all += static_cast<char16_t>(c);
    int32_t bytes = 0;
    ASSERT_EQ(KyWideToMultiByte(all.c_str(), KY_CP_GB18030, nullptr, &bytes), KY_OK);
    // The measured size includes the NUL, so the string is one longer than the text and the
    // terminator lands inside it.
    std::string gb(static_cast<size_t>(bytes), '\0');
    ASSERT_EQ(KyWideToMultiByte(all.c_str(), KY_CP_GB18030, gb.data(), &bytes), KY_OK);
    int32_t units = static_cast<int32_t>(all.size() + 1);
    std::u16string back(static_cast<size_t>(units), u'\0');
    ASSERT_EQ(KyMultiByteToWide(gb.c_str(), KY_CP_GB18030, back.data(), &units), KY_OK);
    // Drops the NUL that the count includes; otherwise back would be one unit longer than all and
    // the comparison would fail.
    back.resize(static_cast<size_t>(units) - 1);
    EXPECT_TRUE(back == all);
}

TEST(KyConvertCodePage, BetweenCodePages)
{
    char out[16];
    uint32_t len = 0;
    ASSERT_EQ(KyConvertCodePage(kGbZhongwen, KY_CP_GB18030, KY_CP_BIG5, nullptr, &len), KY_OK);
    EXPECT_EQ(len, 5u);
    // One byte short of the 4 text bytes plus NUL; the needed length comes back as it does from
    // the size query above.
    len = 4;
    EXPECT_EQ(KyConvertCodePage(kGbZhongwen, KY_CP_GB18030, KY_CP_BIG5, out, &len),
              KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
    len = sizeof out;
    ASSERT_EQ(KyConvertCodePage(kGbZhongwen, KY_CP_GB18030, KY_CP_BIG5, out, &len), KY_OK);
    EXPECT_STREQ(out, kBig5Zhongwen);
    EXPECT_EQ(len, 5u);
    len = sizeof out;
    ASSERT_EQ(KyConvertCodePage(kBig5Zhongwen, KY_CP_BIG5, KY_CP_UTF8, out, &len), KY_OK);
    EXPECT_STREQ(out, kUtf8Zhongwen);

    // Equal code pages copy the bytes as they are, even ones that would not convert.
    len = sizeof out;
    ASSERT_EQ(KyConvertCodePage("\xFF\xFE", KY_CP_UTF8, KY_CP_UTF8, out, &len), KY_OK);
    EXPECT_STREQ(out, "\xFF\xFE");
    EXPECT_EQ(len, 3u);

    len = sizeof out;
    // The same bytes are refused once the code pages differ, because now they must be decoded, and
    // neither 0xFF nor 0xFE can occur in UTF-8.
    EXPECT_EQ(KyConvertCodePage("\xFF\xFE", KY_CP_UTF8, KY_CP_GB18030, out, &len), KYR_BAD_DATA);
    EXPECT_EQ(KyConvertCodePage("", KY_CP_UTF8, KY_CP_GB18030, out, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyConvertCodePage("a", 936, KY_CP_UTF8, out, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyConvertCodePage("a", KY_CP_UTF8, 936, out, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyConvertCodePage("a", KY_CP_UTF8, KY_CP_GB18030, out, nullptr), KYR_BAD_PARAM);
}

// The Windows-style wrappers answer with Windows error codes.
TEST(KyAnsiToWide, WindowsErrorCodes)
{
    char16_t wide[4];
    uint32_t units = 0;
    ASSERT_EQ(KyAnsiToWide(kUtf8Zhongwen, nullptr, &units), KY_OK);
    EXPECT_EQ(units, 3u);
    units = 4;
    ASSERT_EQ(KyAnsiToWide(kUtf8Zhongwen, wide, &units), KY_OK);
    EXPECT_EQ(std::u16string(wide), u"中文");
    EXPECT_EQ(units, 3u);
    units = 1;
    // Unlike KyMultiByteToWide, which refuses an empty text with KYR_BAD_PARAM, this wrapper
    // converts it and counts 1.
    ASSERT_EQ(KyAnsiToWide("", wide, &units), KY_OK) << "an empty text is just the NUL";
    EXPECT_EQ(units, 1u);
    units = 2;
    EXPECT_EQ(KyAnsiToWide(kUtf8Zhongwen, wide, &units), KY_WIN_INSUFFICIENT_BUFFER);
    EXPECT_EQ(units, 3u);
    units = 4;
    EXPECT_EQ(KyAnsiToWide("\xC3\x28", wide, &units), KY_WIN_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(KyAnsiToWide(nullptr, wide, &units), KY_WIN_INVALID_PARAMETER);
    EXPECT_EQ(KyAnsiToWide("a", wide, nullptr), KY_WIN_INVALID_PARAMETER);
}

#if KY_BUILD_FIDOLANE
// Built only when KY_BUILD_FIDOLANE is set. Each of the two characters takes 3 bytes in UTF-8, so
// the full length is 2 * 3 + 1 = 7, and a buffer of 6 is too small by just the NUL.
TEST(KyWideToAnsi, WindowsErrorCodes)
{
    char text[8];
    uint32_t len = 0;
    ASSERT_EQ(KyWideToAnsi(u"中文", nullptr, &len), KY_OK);
    EXPECT_EQ(len, 7u);
    len = sizeof text;
    ASSERT_EQ(KyWideToAnsi(u"中文", text, &len), KY_OK);
    EXPECT_STREQ(text, kUtf8Zhongwen);
    len = 6;
    EXPECT_EQ(KyWideToAnsi(u"中文", text, &len), KY_WIN_INSUFFICIENT_BUFFER);
    EXPECT_EQ(len, 7u);
    len = sizeof text;
    // A low surrogate with no high one before it has no UTF-8 form.
    EXPECT_EQ(KyWideToAnsi(u"\xDC00", text, &len), KY_WIN_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(KyWideToAnsi(nullptr, text, &len), KY_WIN_INVALID_PARAMETER);
}
#endif

} // namespace

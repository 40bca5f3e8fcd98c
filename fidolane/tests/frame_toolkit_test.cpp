// Byte buffer, status words, padding and hexadecimal text.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "Driver/ByteBuffer.h"
#include "Driver/HexText.h"
#include "fidolane_abi.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The data pointer decides here, not the length, because ByteBufferFreeData leaves the old length
// beside a null pointer and a range built from that pair would be invalid.
Bytes Contents(const ByteBuffer& b) { return b.data ? Bytes(b.data, b.data + b.length) : Bytes(); }

TEST(ByteBuffer, AppendsGrowTheBufferInOrder)
{
    ByteBuffer b;
    const uint8_t tail[] = {3, 4, 5};
    ByteBufferAppendByte(&b, 1);
    ByteBufferAppendByte(&b, 2);
    ByteBufferAppend(&b, tail, sizeof tail);
    ByteBuffer other;
    ByteBufferAppendByte(&other, 6);
    ByteBufferAppendBuffer(&b, &other);
    EXPECT_EQ(Contents(b), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(b.length, 6u);
    EXPECT_FALSE(b.failed);
    ByteBufferClear(&b);
    ByteBufferClear(&other);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.data, nullptr);
}

TEST(ByteBuffer, ClearedAndFreedBuffersCanBeUsedAgain)
{
    ByteBuffer b;
    ByteBufferAppendByte(&b, 9);
    ByteBufferFreeData(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.length, 1u);  // length kept
    // Clear puts the kept length of 1 back to zero, so the append that follows yields {7} alone.
    ByteBufferClear(&b);
    ByteBufferAppendByte(&b, 7);
    EXPECT_EQ(Contents(b), Bytes{7});
    ByteBufferClear(&b);
}

TEST(ByteBuffer, CopyReplacesTheDestination)
{
    ByteBuffer src, dst;
    const uint8_t a[] = {1, 2, 3};
    const uint8_t old[] = {9, 9};
    ByteBufferAppend(&src, a, sizeof a);
    ByteBufferAppend(&dst, old, sizeof old);
    ByteBufferCopy(&src, &dst);
    EXPECT_EQ(Contents(dst), (Bytes{1, 2, 3}));
    // Different pointers show that the copy has its own storage, which is why both buffers are
    // cleared separately below.
    EXPECT_NE(dst.data, src.data);
    ByteBufferClear(&src);
    ByteBufferClear(&dst);
}

TEST(ByteBuffer, PutU16IsBigEndianAndStaysInside)
{
    ByteBuffer b;
    const uint8_t zeros[4] = {};
    ByteBufferAppend(&b, zeros, sizeof zeros);
    ByteBufferPutU16(&b, 1, 0xA1B2);
    EXPECT_EQ(Contents(b), (Bytes{0, 0xA1, 0xB2, 0}));
    // Offset 3 would need bytes 3 and 4 of a four-byte buffer. The whole write is dropped, so even
    // byte 3, which does exist, keeps its zero.
    ByteBufferPutU16(&b, 3, 0xFFFF);  // would write past the end
    EXPECT_EQ(Contents(b), (Bytes{0, 0xA1, 0xB2, 0}));
    ByteBufferClear(&b);
}

TEST(ByteBuffer, FindTable)
{
    ByteBuffer b;
    const uint8_t data[] = {0x03, 0x50, 0x11, 0x03, 0x50, 0x22};
    ByteBufferAppend(&b, data, sizeof data);
    struct Case {
        // The first match wins: 03 50 occurs at 0 and again at 3, and 0 is expected. An empty
        // pattern matches at 0, and seven bytes cannot fit into the six-byte buffer.
        Bytes pattern;
        int offset;  // -1: absent
    } cases[] = {
        {{0x03, 0x50}, 0}, {{0x50, 0x22}, 4}, {{0x22}, 5}, {{}, 0}, {{0x50, 0x23}, -1}, {Bytes(7, 0x03), -1},
    };
    for (const Case& c : cases) {
        // 99 is not a valid offset here, so a match that failed to store its offset would show.
        uint32_t offset = 99;
        // An empty vector may return a null data pointer, and a null pattern is a separate case
        // tested below, so the empty pattern gets a real address with size 0.
        const uint8_t* p = ByteBufferFind(&b, c.pattern.empty() ? data : c.pattern.data(),
                                          static_cast<uint32_t>(c.pattern.size()), &offset);
        if (c.offset < 0) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(offset, static_cast<uint32_t>(c.offset));
            EXPECT_EQ(p, b.data + c.offset);
        }
    }
    EXPECT_EQ(ByteBufferFind(&b, nullptr, 1, nullptr), nullptr);
    ByteBuffer small;
    // The two bytes are a prefix of the three-byte pattern, so a search that ran past the buffer's
    // end could be taken for a match.
    ByteBufferAppend(&small, data, 2);
    EXPECT_EQ(ByteBufferFind(&small, data, 3, nullptr), nullptr);
    ByteBufferClear(&small);
    ByteBufferClear(&b);
}

TEST(SwToResult, LooksAtTheLastTwoBytes)
{
    const uint8_t ok[] = {0x6D, 0x00, 0x90, 0x00};       // data that starts like a status word
    const uint8_t notFound[] = {0x90, 0x00, 0x6A, 0x82};
    const uint8_t bare[] = {0x90, 0x00};
    EXPECT_EQ(SwToResult(ok, sizeof ok), 0u);
    // The error code keeps the status word in its low half: 6A 82 becomes E061 6A82.
    EXPECT_EQ(SwToResult(notFound, sizeof notFound), 0xE0616A82u);
    EXPECT_EQ(SwToResult(bare, sizeof bare), 0u);
    EXPECT_EQ(SwToResult(bare, 1), KY_FIDO_ERR_RESPONSE);
    EXPECT_EQ(SwToResult(nullptr, 2), KY_FIDO_ERR_RESPONSE);
}

TEST(PadTo16, Pkcs7Table)
{
    // The padding is 16 - length % 16, so a full block gets another whole block: 16 grows to 32
    // with sixteen bytes of 16, and 20 grows to 32 with twelve bytes of 12.
    struct Case {
        uint16_t length;
        uint8_t pad;
    } cases[] = {{16, 16}, {20, 12}, {0, 16}, {15, 1}, {31, 1}, {33, 15}};
    for (const Case& c : cases) {
        uint8_t data[64];
        memset(data, 0xEE, sizeof data);
        uint16_t length = c.length;
        PadTo16(&length, data);
        EXPECT_EQ(length, c.length + c.pad) << c.length;
        EXPECT_EQ(length % 16, 0);
        for (int i = 0; i < c.pad; ++i) EXPECT_EQ(data[c.length + i], c.pad);
        EXPECT_EQ(data[length], 0xEE) << "wrote past the padding";
    }
}

TEST(HexText, BytesToHexTextIsUpperCaseAndTerminated)
{
    const uint8_t data[] = {0x00, 0x1a, 0xFF, 0x68};
    // Four bytes give eight digits and a terminator, nine in all. The fill with 'x' makes a
    // missing terminator visible.
    char out[9];
    memset(out, 'x', sizeof out);
    BytesToHexText(data, sizeof data, out);
    EXPECT_STREQ(out, "001AFF68");
}

TEST(HexText, LooseConversionTable)
{
    // A character that is not a hexadecimal digit counts as 0 instead of ending the conversion,
    // and an odd last digit becomes the high half of its byte: "1A2" gives 1A 20.
    struct Case {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"1A2", {0x1A, 0x20}}, {"zz", {0x00}}, {"aBcD", {0xAB, 0xCD}}, {"", {}}, {"0g", {0x00}},
    };
    for (const Case& c : cases) {
        uint8_t out[8] = {};
        uint32_t n = HexTextToBytesLoose(c.text, out, sizeof out);
        EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.text;
    }
    uint8_t small[1];
    // The output size limits the conversion: one byte is written and counted, and the other two
    // pairs are left out.
    EXPECT_EQ(HexTextToBytesLoose("AABBCC", small, sizeof small), 1u);
}

TEST(HexText, ParseHex16Table)
{
    // Four positions are read. A bad or missing digit counts as 0 in its own place, so "12x4" is
    // 1204 and "12" is 1200, and text after the fourth digit is ignored.
    struct Case {
        const char* text;
        uint16_t value;
    } cases[] = {{"1234", 0x1234}, {"abCD", 0xABCD}, {"12x4", 0x1204}, {"7a6b&pid", 0x7A6B}, {"12", 0x1200}, {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(ParseHex16(c.text), c.value) << c.text;
}

TEST(HexText, StrictConversionStopsAtTheFirstBadPair)
{
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // The count is in output bytes, not characters: 3 uses six digits, and the fourth byte keeps
    // its EE.
    EXPECT_EQ(HexTextToBytes(out, "0aFf10", 3), 0);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x0A, 0xFF, 0x10, 0xEE}));
    uint8_t partial[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(HexTextToBytes(partial, "12g456", 3), -1);
    EXPECT_EQ(partial[0], 0x12);   // pairs before the bad one are written
    EXPECT_EQ(partial[2], 0xEE);
    uint8_t none = 0xEE;
    // With a count of 0 the text is not judged, so even "zz" succeeds and nothing is written.
    EXPECT_EQ(HexTextToBytes(&none, "zz", 0), 0);
    EXPECT_EQ(none, 0xEE);
    EXPECT_EQ(HexTextToBytes(&none, "1", 1), -1);  // a half pair is not a pair
}

} // namespace

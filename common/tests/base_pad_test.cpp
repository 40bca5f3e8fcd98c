// Block padding and unpadding: every type, both directions, the edge cases,
// and round trips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KyCommon.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Rep(uint8_t v, size_t n) { return Bytes(n, v); }
// Takes the first part by value and appends to that copy, so calls can be nested to build a block
// from several pieces.
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes Seq(size_t n)  // n non-zero bytes that never read as padding
{
    Bytes b(n);
    // The values run from 0x11 to 0x70 and then start again, so the data holds neither 0x00 nor
    // 0x80, the bytes that unpadding looks for as separator, filler or marker.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x11 + i % 0x60);
    return b;
}

// One padding call. out is compared only when expected is KY_OK, so refusal rows leave it empty.
struct PadCase {
    const char* name;
    KyPadType type;
    uint32_t blockLen;
    Bytes in;
    KyResult expected;
    Bytes out;
};

TEST(KyPadData, KnownOutputs)
{
    // Types 1 and 2 spend 3 bytes on framing and need at least 8 padding bytes: with 2 data bytes,
    // a block of 13 fits and 12 leaves only 7. Type 9 takes any number, even none (5 = 3 + 2).
    // PKCS#5 always adds something, so 8 bytes in blocks of 8 become 16, and a count of 256 is
    // stored as 0x00. Type 128 adds nothing to a full block.
    const PadCase cases[] = {
        {"zero fill", 0, 4, {1, 2}, KY_OK, {0, 0, 1, 2}},
        {"zero fill, no data", 0, 3, {}, KY_OK, {0, 0, 0}},
        {"zero fill, data too long", 0, 2, {1, 2, 3}, KYR_BAD_PARAM, {}},
        {"block type 1", 1, 13, {0xAA, 0xBB}, KY_OK, Cat(Cat({0, 1}, Rep(0xFF, 8)), {0, 0xAA, 0xBB})},
        {"block type 1, seven padding bytes", 1, 12, {0xAA, 0xBB}, KYR_BAD_PARAM, {}},
        {"block type 2, seven padding bytes", 2, 12, {0xAA, 0xBB}, KYR_BAD_PARAM, {}},
        {"block type 9", 9, 6, {0xAA}, KY_OK, {0, 9, 0xFF, 0xFF, 0, 0xAA}},
        {"block type 9, empty padding string", 9, 5, {0xAA, 0xBB}, KY_OK, {0, 9, 0, 0xAA, 0xBB}},
        {"block type 1, no room", 1, 4, {1, 2}, KYR_BAD_PARAM, {}},
        {"block type 1, block below 4", 1, 3, {1}, KYR_BAD_PARAM, {}},
        {"block type 1, no data", 1, 8, {}, KYR_BAD_PARAM, {}},
        {"PKCS#5 full block", 5, 8, Seq(8), KY_OK, Cat(Seq(8), Rep(8, 8))},
        {"PKCS#5 partial block", 5, 8, Seq(5), KY_OK, Cat(Seq(5), Rep(3, 3))},
        {"PKCS#5 no data", 5, 8, {}, KY_OK, Rep(8, 8)},
        {"PKCS#5 block 1", 5, 1, Seq(2), KY_OK, Cat(Seq(2), {1})},
        {"PKCS#5 block 256 keeps the low 8 bits", 5, 256, {}, KY_OK, Rep(0, 256)},
        {"PKCS#5 block over 256", 5, 257, Seq(1), KYR_BAD_PARAM, {}},
        {"ISO 7816 full block unchanged", 128, 16, Seq(16), KY_OK, Seq(16)},
        {"ISO 7816 no data", 128, 16, {}, KY_OK, Cat({0x80}, Rep(0, 15))},
        {"ISO 7816 one short", 128, 4, Seq(3), KY_OK, Cat(Seq(3), {0x80})},
        {"ISO 7816 partial", 128, 4, Seq(5), KY_OK, Cat(Seq(5), {0x80, 0, 0})},
        {"unknown type", 3, 8, Seq(2), KYR_BAD_PARAM, {}},
        {"block 0", 5, 0, Seq(2), KYR_BAD_PARAM, {}},
    };
    for (const auto& c : cases) {
        // The largest padding in the table is 256 bytes, so 300 spare ones always leave an
        // untouched EE after the output for the overrun check.
        Bytes out(c.in.size() + 300, 0xEE);
        uint32_t outLen = 0xDEAD;
        // Rows without data pass NULL with length 0, which is accepted. NULL with a length of 1 is
        // refused, as the check after the loop shows.
        KyResult r = KyPadData(c.in.empty() ? nullptr : c.in.data(), static_cast<uint32_t>(c.in.size()),
                               c.type, c.blockLen, out.data(), &outLen);
        ASSERT_EQ(r, c.expected) << c.name;
        if (r != KY_OK) continue;
        EXPECT_EQ(outLen, c.out.size()) << c.name;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.out.size()), c.out) << c.name;
        EXPECT_EQ(out[c.out.size()], 0xEE) << c.name << ": nothing past the output";

        uint32_t lenOnly = 0;
        EXPECT_EQ(KyPadData(c.in.empty() ? nullptr : c.in.data(), static_cast<uint32_t>(c.in.size()),
                            c.type, c.blockLen, nullptr, &lenOnly),
                  KY_OK)
            << c.name;
        EXPECT_EQ(lenOnly, c.out.size()) << c.name << ": a NULL output computes the length";
    }
    uint8_t one = 1;
    EXPECT_EQ(KyPadData(nullptr, 1, 5, 8, &one, nullptr), KYR_BAD_PARAM) << "NULL data with a length";
}

TEST(KyPadData, BlockType2HasRandomNonZeroPadding)
{
    const Bytes data = {0xAA, 0xBB, 0xCC};
    // With 3 data bytes in a block of 64, the layout is 00 02, then 58 random bytes at 2 to 59,
    // the zero separator at 60 and the data at 61 to 63.
    Bytes a(64), b(64);
    uint32_t len = 0;
    ASSERT_EQ(KyPadData(data.data(), 3, 2, 64, a.data(), &len), KY_OK);
    EXPECT_EQ(len, 64u);
    // The length pointer may be NULL when padding.
    ASSERT_EQ(KyPadData(data.data(), 3, 2, 64, b.data(), nullptr), KY_OK);
    for (const Bytes* p : {&a, &b}) {
        const Bytes& o = *p;
        EXPECT_EQ(o[0], 0x00);
        EXPECT_EQ(o[1], 0x02);
        // A zero among these bytes would be taken as the separator when unpadding, and the rest of
        // the padding would come back as data.
        for (size_t i = 2; i < 60; ++i) EXPECT_NE(o[i], 0x00) << "padding byte " << i;
        EXPECT_EQ(o[60], 0x00);
        EXPECT_EQ(Bytes(o.begin() + 61, o.end()), data);
    }
    // Equal data must still give different padding on each call; two random runs of 58 bytes do
    // not match by chance in practice.
    EXPECT_NE(Bytes(a.begin() + 2, a.begin() + 60), Bytes(b.begin() + 2, b.begin() + 60));
}

TEST(KyPadData, InPlace)
{
    // Input and output are the same buffer. Types 0, 1 and 2 put the data at the end of the block,
    // so the 5 bytes must move from offset 0 to 11 before the front is filled. For types 1 and 2
    // those 11 bytes are exactly the framing and the minimum of 8 padding bytes.
    for (KyPadType type : {5u, 128u, 0u, 1u, 2u}) {
        Bytes buf(32, 0);
        Bytes data = Seq(5);
        std::copy(data.begin(), data.end(), buf.begin());
        uint32_t len = 0;
        ASSERT_EQ(KyPadData(buf.data(), 5, type, 16, buf.data(), &len), KY_OK) << type;
        Bytes back(32);
        // Unpadding can read this length as the capacity of the output, as the size-query test for
        // type 128 shows, so it starts at 32 and not at 0.
        uint32_t backLen = static_cast<uint32_t>(back.size());
        ASSERT_EQ(KyUnpadData(buf.data(), len, type, 16, back.data(), &backLen), KY_OK) << type;
        EXPECT_EQ(Bytes(back.begin(), back.begin() + backLen), data) << type;
    }
}

// The reverse of PadCase: in is the padded block and data is what should be left of it. data
// counts only for rows that expect KY_OK.
struct UnpadCase {
    const char* name;
    KyPadType type;
    uint32_t blockLen;
    Bytes in;
    KyResult expected;
    Bytes data;
};

TEST(KyUnpadData, KnownInputs)
{
    // A wrong length, block size or type gives KYR_BAD_PARAM; wrong content in a well-sized input
    // gives KYR_BAD_DATA. Zero fill drops only the leading zeros, so 0 1 0 2 gives 1 0 2. For
    // PKCS#5 the last byte is the count and must not exceed the block: five bytes of 05 are
    // refused with blocks of 4. All counted bytes must agree, so 2 3 3 fails.
    const UnpadCase cases[] = {
        {"zero fill", 0, 4, {0, 0, 1, 2}, KY_OK, {1, 2}},
        {"zero fill, inner zeros kept", 0, 4, {0, 1, 0, 2}, KY_OK, {1, 0, 2}},
        {"zero fill, all-zero block", 0, 4, {0, 0, 0, 0}, KY_OK, {}},
        {"zero fill, length not the block", 0, 4, {0, 1, 2}, KYR_BAD_PARAM, {}},
        {"type 1", 1, 13, Cat(Cat({0, 1}, Rep(0xFF, 8)), {0, 0xAA, 0xBB}), KY_OK, {0xAA, 0xBB}},
        {"type 1, no padding bytes", 1, 4, {0, 1, 0, 0xAA}, KYR_BAD_DATA, {}},
        {"type 1, seven padding bytes", 1, 12, Cat(Cat({0, 1}, Rep(0xFF, 7)), {0, 0xAA, 0xBB}), KYR_BAD_DATA, {}},
        {"type 9, no padding bytes", 9, 4, {0, 9, 0, 0xAA}, KY_OK, {0xAA}},
        {"type 9", 9, 5, {0, 9, 0xFF, 0, 0xCC}, KY_OK, {0xCC}},
        {"type 1, first byte", 1, 4, {1, 1, 0, 0xAA}, KYR_BAD_DATA, {}},
        {"type 1, wrong type byte", 1, 4, {0, 2, 0, 0xAA}, KYR_BAD_DATA, {}},
        {"type 9 is not type 1", 9, 4, {0, 1, 0, 0xAA}, KYR_BAD_DATA, {}},
        {"type 1, no separator", 1, 6, {0, 1, 0xFF, 0xFF, 0xFF, 0xFF}, KYR_BAD_DATA, {}},
        {"type 1, separator as last byte", 1, 6, {0, 1, 0xFF, 0xFF, 0xFF, 0}, KYR_BAD_DATA, {}},
        {"type 1, other padding byte", 1, 6, {0, 1, 0xFF, 0xFE, 0, 0xAA}, KYR_BAD_DATA, {}},
        {"type 1, block below 4", 1, 3, {0, 1, 0}, KYR_BAD_PARAM, {}},
        {"type 1, length not the block", 1, 8, {0, 1, 0, 0xAA}, KYR_BAD_PARAM, {}},
        {"type 2", 2, 12, Cat(Cat({0, 2}, Rep(0x11, 8)), {0, 0xAA}), KY_OK, {0xAA}},
        {"type 2, seven padding bytes", 2, 11, Cat(Cat({0, 2}, Rep(0x11, 7)), {0, 0xAA}), KYR_BAD_DATA, {}},
        {"type 2, no zero", 2, 6, {0, 2, 0x11, 0x22, 0x33, 0x44}, KYR_BAD_DATA, {}},
        {"type 2, zero only at the end", 2, 6, {0, 2, 0x11, 0x22, 0x33, 0}, KYR_BAD_DATA, {}},
        {"PKCS#5", 5, 8, Cat(Seq(5), Rep(3, 3)), KY_OK, Seq(5)},
        {"PKCS#5 full block of padding", 5, 8, Rep(8, 8), KY_OK, {}},
        {"PKCS#5 two blocks", 5, 4, Cat(Seq(6), {2, 2}), KY_OK, Seq(6)},
        {"PKCS#5 last byte 0", 5, 8, Cat(Seq(7), {0}), KYR_BAD_DATA, {}},
        {"PKCS#5 last byte over the block", 5, 8, Cat(Seq(7), {9}), KYR_BAD_DATA, {}},
        {"PKCS#5 over the block with room before", 5, 4, Cat(Seq(3), Rep(5, 5)), KYR_BAD_DATA, {}},
        {"PKCS#5 inconsistent", 5, 8, Cat(Seq(5), {2, 3, 3}), KYR_BAD_DATA, {}},
        {"PKCS#5 not a multiple", 5, 8, Cat(Seq(4), Rep(3, 3)), KYR_BAD_PARAM, {}},
        {"unknown type", 7, 4, {1, 2, 3, 4}, KYR_BAD_PARAM, {}},
        {"block 0", 5, 0, {1}, KYR_BAD_PARAM, {}},
    };
    for (const auto& c : cases) {
        Bytes out(c.in.size() + 8, 0xEE);
        // A start value that no row expects shows that the call really stored a length.
        uint32_t outLen = 0xDEAD;
        KyResult r = KyUnpadData(c.in.data(), static_cast<uint32_t>(c.in.size()), c.type,
                                 c.blockLen, out.data(), &outLen);
        ASSERT_EQ(r, c.expected) << c.name;
        if (r != KY_OK) continue;
        EXPECT_EQ(outLen, c.data.size()) << c.name;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.data.size()), c.data) << c.name;

        // With a NULL output the length starts at 0 and the call still succeeds, so 0 is not taken
        // for a buffer that is too small.
        uint32_t lenOnly = 0;
        EXPECT_EQ(KyUnpadData(c.in.data(), static_cast<uint32_t>(c.in.size()), c.type, c.blockLen,
                              nullptr, &lenOnly),
                  KY_OK)
            << c.name;
        EXPECT_EQ(lenOnly, c.data.size()) << c.name;
    }
    uint8_t x = 0;
    EXPECT_EQ(KyUnpadData(nullptr, 4, 5, 4, &x, nullptr), KYR_BAD_PARAM);
    // Empty input is refused here, although padding accepts empty data: a padded PKCS#5 message is
    // at least one block long.
    EXPECT_EQ(KyUnpadData(&x, 0, 5, 4, &x, nullptr), KYR_BAD_PARAM);
}

TEST(KyUnpadData, Iso7816)
{
    struct Case {
        const char* name;
        uint32_t blockLen;
        Bytes in;
        KyResult expected;
        Bytes data;
    };
    // The marker is looked for behind the trailing zeros. If the last non-zero byte is not 0x80,
    // as in AA BB 01 00, the input counts as unpadded and comes back whole. A zero run longer than
    // padding can make, such as 7 with blocks of 4, is an error instead.
    const Case cases[] = {
        {"marker and zeros", 4, Cat(Seq(5), {0x80, 0, 0}), KY_OK, Seq(5)},
        {"marker last", 4, Cat(Seq(3), {0x80}), KY_OK, Seq(3)},
        {"a whole block of padding", 4, {0x80, 0, 0, 0}, KY_OK, {}},
        {"ends 01 00: no padding was added", 4, {0xAA, 0xBB, 0x01, 0x00}, KY_OK, {0xAA, 0xBB, 0x01, 0x00}},
        {"no trailing zeros: whole", 4, Seq(8), KY_OK, Seq(8)},
        {"all zero", 4, Rep(0, 8), KYR_BAD_DATA, {}},
        {"more zeros than a block", 4, Cat({0xAA}, Rep(0, 7)), KYR_BAD_DATA, {}},
        {"not a multiple", 4, Seq(6), KYR_BAD_PARAM, {}},
    };
    for (const auto& c : cases) {
        Bytes out(16, 0xEE);
        // For type 128 this is the real capacity; 16 is enough because the longest result in the
        // table has 8 bytes.
        uint32_t len = static_cast<uint32_t>(out.size());
        ASSERT_EQ(KyUnpadData(c.in.data(), static_cast<uint32_t>(c.in.size()), 128, c.blockLen,
                              out.data(), &len),
                  c.expected)
            << c.name;
        if (c.expected != KY_OK) continue;
        EXPECT_EQ(len, c.data.size()) << c.name;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), c.data) << c.name;
    }
}

TEST(KyUnpadData, Iso7816FollowsTheSizeQueryRule)
{
    const Bytes in = Cat(Seq(5), {0x80, 0, 0});
    uint8_t out[8];
    uint32_t len = 0;
    EXPECT_EQ(KyUnpadData(in.data(), 8, 128, 4, nullptr, &len), KY_OK);
    EXPECT_EQ(len, 5u);
    memset(out, 0xEE, sizeof out);
    // One less than the 5 data bytes. The refusal must report 5 and leave the buffer as it was.
    len = 4;
    EXPECT_EQ(KyUnpadData(in.data(), 8, 128, 4, out, &len), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(out[0], 0xEE);
    // Unlike KyPadData, this call needs the length pointer, since the capacity arrives through it.
    EXPECT_EQ(KyUnpadData(in.data(), 8, 128, 4, out, nullptr), KYR_BAD_PARAM);
}

TEST(KyPadding, RoundTrips)
{
    struct Type {
        KyPadType type;
        uint32_t blockLen;
        uint32_t maxLen;  // the longest data the type pads into one call
    };
    // The limits come from the framing: 32 - 3 - 8 = 21 for types 1 and 2, 32 - 3 = 29 for type 9,
    // and the block itself for type 0. Types 5 and 128 may span blocks, so 40 and 520 cross
    // several block boundaries.
    const Type types[] = {{0, 16, 16}, {1, 32, 21}, {9, 32, 29}, {2, 32, 21},
                          {5, 8, 40}, {5, 16, 40}, {5, 255, 520}, {5, 256, 520},
                          {128, 8, 40}, {128, 16, 40}};
    for (const auto& t : types) {
        // These types start at one byte, since padding refuses empty data for block type 1.
        uint32_t minLen = t.type == 1 || t.type == 2 || t.type == 9 ? 1 : 0;
        for (uint32_t n = minLen; n <= t.maxLen; ++n) {
            if (t.type == 0 && n == 0) continue;  // nothing distinguishes empty data from zeros
            Bytes data = Seq(n);
            // Padding adds at most one whole block, so n + blockLen would be enough; the 64 is
            // slack.
            Bytes padded(n + t.blockLen + 64);
            uint32_t padLen = 0;
            ASSERT_EQ(KyPadData(data.data(), n, t.type, t.blockLen, padded.data(), &padLen), KY_OK)
                << t.type << "/" << n;
            EXPECT_EQ(padLen % t.blockLen, 0u) << t.type << "/" << n;
            // One byte more than the padded length, which covers even type 128 returning a full
            // block unchanged.
            Bytes back(padLen + 1);
            uint32_t backLen = padLen + 1;
            // With blocks of 256 and n = 0, 256 or 512, the padding is 256 bytes of 0x00.
            // Unpadding must then read a last byte of 0 as 256, although it refuses that byte for
            // blocks of 8.
            ASSERT_EQ(KyUnpadData(padded.data(), padLen, t.type, t.blockLen, back.data(), &backLen), KY_OK)
                << t.type << "/" << n;
            EXPECT_EQ(Bytes(back.begin(), back.begin() + backLen), data) << t.type << "/" << n;
        }
    }
}

} // namespace

// Memory helpers, buffer hand-out under the size-query rule, GUID text.
#include <gtest/gtest.h>
#include <algorithm>

#include <regex>
#include <string>
#include <vector>

#include "KyCommon.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One row per call. destLen is the length told to the function, while the real buffer is 4 bytes
// in every row, so no row may claim more than 4. destAfter stays empty where the destination is
// NULL, because nothing is compared then.
struct MemCpyCase {
    const char* name;
    bool destNull;
    uint32_t destLen;
    bool srcNull;
    uint32_t count;
    KyResult expected;
    Bytes destAfter;  // the 4-byte destination afterwards (it starts as EE EE EE EE)
};

TEST(KyMemCpy, Table)
{
    // The NULL source row claims 3 of the 4 bytes: three become zero and the fourth stays EE, so
    // the fill follows destLen and not count, which is 2. A count of 0 succeeds even with a NULL
    // destination.
    const MemCpyCase cases[] = {
        {"count 0 with NULL destination", true, 4, false, 0, KY_OK, {}},
        {"count 0 touches nothing", false, 4, false, 0, KY_OK, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"NULL destination", true, 4, false, 2, KYR_BAD_PARAM, {}},
        {"NULL source zero-fills destLen bytes", false, 3, true, 2, KYR_BAD_DATA, {0, 0, 0, 0xEE}},
        {"short destination zero-filled", false, 4, false, 5, KYR_DATA_TOO_LONG, {0, 0, 0, 0}},
        {"copies count bytes", false, 4, false, 3, KY_OK, {1, 2, 3, 0xEE}},
    };
    const uint8_t src[5] = {1, 2, 3, 4, 5};
    for (const auto& c : cases) {
        Bytes dest(4, 0xEE);
        uint8_t* d = c.destNull ? nullptr : dest.data();
        const uint8_t* s = c.srcNull ? nullptr : src;
        EXPECT_EQ(KyMemCpy(d, c.destLen, s, c.count), c.expected) << c.name;
        if (d) {
            EXPECT_EQ(dest, c.destAfter) << c.name;
        }
        // The same row drives KySafeMemCpy on a fresh buffer, since the first call has already
        // changed dest. It answers 1 where KyMemCpy gives KY_OK and 0 for each refusal.
        Bytes again(4, 0xEE);
        EXPECT_EQ(KySafeMemCpy(d ? again.data() : nullptr, c.destLen, s, c.count),
                  c.expected == KY_OK ? 1 : 0)
            << c.name;
    }
}

TEST(KyMemCpy, OverlappingRangesCopyAsIfThroughATemporary)
{
    uint8_t b[6] = {1, 2, 3, 4, 5, 6};
    // Source b[0..3] and destination b[2..5] share two bytes. A plain front-to-back copy would
    // overwrite 3 and 4 before reading them and end in 1 2 1 2 1 2.
    ASSERT_EQ(KyMemCpy(b + 2, 4, b, 4), KY_OK);
    EXPECT_EQ(Bytes(b, b + 6), (Bytes{1, 2, 1, 2, 3, 4}));
    uint8_t c[6] = {1, 2, 3, 4, 5, 6};
    // Now the destination lies below the source, where a back-to-front copy would go wrong.
    // KyMemMove reports success as 1, not as KY_OK.
    ASSERT_EQ(KyMemMove(c, 6, c + 2, 4), 1);
    EXPECT_EQ(Bytes(c, c + 6), (Bytes{3, 4, 5, 6, 5, 6}));
}

TEST(KyMemMove, RefusalsAndCountZero)
{
    uint8_t d[2] = {9, 9};
    const uint8_t s[3] = {1, 2, 3};
    // A count of 0 succeeds even with both pointers NULL, so it has to be decided before the
    // pointer checks.
    EXPECT_EQ(KyMemMove(nullptr, 0, nullptr, 0), 1);
    EXPECT_EQ(KyMemMove(nullptr, 2, s, 1), 0);
    EXPECT_EQ(KyMemMove(d, 2, nullptr, 1), 0);
    // Three bytes do not fit in two. Unlike KyMemCpy, which zero-fills a short destination, the
    // move leaves the old bytes in place.
    EXPECT_EQ(KyMemMove(d, 2, s, 3), 0);
    EXPECT_EQ(Bytes(d, d + 2), (Bytes{9, 9})) << "a refused move writes nothing";
}

TEST(KyMemHelpers, SetZeroReverseXor)
{
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(KyMemSet(b, 0x5A, 3), KY_OK);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x5A, 0x5A, 0x5A, 4}));
    EXPECT_EQ(KyMemSet(nullptr, 1, 3), KY_OK);
    EXPECT_EQ(KySecureZero(b, 4), KY_OK);
    EXPECT_EQ(Bytes(b, b + 4), Bytes(4, 0));

    // Exactly the given bytes, at any length and alignment.
    for (uint32_t len : {1u, 7u, 16u, 33u, 4096u, 6144u}) {
        for (uint32_t at : {0u, 1u, 3u}) {
            // The 8 spare bytes cover the largest offset, 3, and leave at least 5 guard bytes
            // behind the range. Comparing the whole vector catches a write on either side.
            Bytes big(len + 8, 0xA5);
            EXPECT_EQ(KySecureZero(big.data() + at, len), KY_OK);
            Bytes want(len + 8, 0xA5);
            std::fill(want.begin() + at, want.begin() + at + len, 0);
            EXPECT_EQ(big, want) << "length " << len << " at " << at;
        }
    }

    uint8_t r[5] = {1, 2, 3, 4, 5};
    KyReverseBytes(r, 5);
    EXPECT_EQ(Bytes(r, r + 5), (Bytes{5, 4, 3, 2, 1}));
    // This works on the result of the first reversal: 5 4 3 2 becomes 2 3 4 5, and the fifth byte,
    // outside the length, stays 1.
    KyReverseBytes(r, 4);
    EXPECT_EQ(Bytes(r, r + 5), (Bytes{2, 3, 4, 5, 1}));
    KyReverseBytes(nullptr, 3);

    uint8_t out[3] = {0, 0, 0};
    const uint8_t in[3] = {7, 8, 9};
    KyReverseCopy(in, out, 3);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{9, 8, 7}));
    KyReverseCopy(in, nullptr, 3);

    uint8_t x[3] = {0xFF, 0x0F, 0x00};
    // The second argument is both operand and result: 07^FF = F8, 08^0F = 07, 09^00 = 09.
    KyXorBuffer(in, x, 3);
    EXPECT_EQ(Bytes(x, x + 3), (Bytes{0xF8, 0x07, 0x09}));
    KyXorBuffer(nullptr, x, 3);
    EXPECT_EQ(Bytes(x, x + 3), (Bytes{0xF8, 0x07, 0x09}));
}

TEST(KyBufAlloc, CopyZeroFillAndFree)
{
    const uint8_t src[3] = {1, 2, 3};
    uint8_t* copy = nullptr;
    ASSERT_EQ(KyBufAlloc(&copy, src, 3), KY_OK);
    EXPECT_EQ(Bytes(copy, copy + 3), (Bytes{1, 2, 3}));
    uint8_t* zeros = nullptr;
    // A NULL source is no error here; it asks for a zeroed buffer of the given length.
    ASSERT_EQ(KyBufAlloc(&zeros, nullptr, 5), KY_OK);
    EXPECT_EQ(Bytes(zeros, zeros + 5), Bytes(5, 0));
    // The free takes the address of the pointer so that it can set it to NULL, which is what makes
    // the repeated free below harmless.
    KyBufFree(&copy);
    KyBufFree(&zeros);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(zeros, nullptr);
    KyBufFree(&copy);  // freeing a cleared pointer is fine
    KyBufFree(nullptr);
    EXPECT_EQ(KyBufAlloc(nullptr, src, 3), KYR_BAD_PARAM);
}

// The size-query rule, through each hand-out function.
struct CopyOutCase {
    const char* name;
    bool outNull;
    uint32_t outLenIn;
    KyResult expected;
    uint32_t outLenAfter;
    bool written;
};

TEST(SizeQueryRule, CopyStringOutReportsTextLengthPlusOne)
{
    // The text has 3 characters, so each row ends with 4, even the one that offers 9: the call
    // reports the size needed, not the capacity.
    const CopyOutCase cases[] = {
        {"size query", true, 0, KY_OK, 4, false},
        {"short buffer", false, 3, KYR_BUFFER_TOO_SMALL, 4, false},
        {"exact buffer", false, 4, KY_OK, 4, true},
        {"larger buffer", false, 9, KY_OK, 4, true},
    };
    for (const auto& c : cases) {
        char out[10];
        memset(out, '#', sizeof out);
        uint32_t len = c.outLenIn;
        // The length 3 cuts the source in the middle, so the terminator after "abc" has to be
        // added by the function; it cannot come from the source.
        EXPECT_EQ(KyCopyStringOut("abcXYZ", 3, c.outNull ? nullptr : out, &len), c.expected) << c.name;
        EXPECT_EQ(len, c.outLenAfter) << c.name;
        if (c.written) {
            EXPECT_STREQ(out, "abc") << c.name;
        } else {
            EXPECT_EQ(out[0], '#') << c.name << ": nothing written";
        }
    }
    EXPECT_EQ(KyCopyStringOut("abc", 3, nullptr, nullptr), KYR_BAD_PARAM);
}

TEST(SizeQueryRule, CopyBytesAndArrayOut)
{
    const uint8_t src[4] = {1, 2, 3, 4};
    uint8_t out[4] = {0};
    uint32_t len = 0;
    EXPECT_EQ(KyCopyBytesOut(src, 4, nullptr, &len), KY_OK);
    EXPECT_EQ(len, 4u);
    len = 3;
    EXPECT_EQ(KyCopyBytesOut(src, 4, out, &len), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(Bytes(out, out + 4), Bytes(4, 0));
    // len is not set again here: the refused call left the needed size, 4, in it, and that value
    // serves as the capacity of the retry.
    EXPECT_EQ(KyCopyBytesOut(src, 4, out, &len), KY_OK);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(KyCopyBytesOut(src, 4, out, nullptr), KYR_BAD_PARAM);

    // Counted in elements: two 16-bit elements.
    const uint16_t elems[2] = {0x1111, 0x2222};
    uint16_t outElems[2] = {0, 0};
    uint32_t count = 0;
    // The last argument is the element size in bytes, while count goes in and out as a number of
    // elements: 2, not 4.
    EXPECT_EQ(KyCopyArrayOut(elems, 2, nullptr, &count, 2), KY_OK);
    EXPECT_EQ(count, 2u);
    count = 1;
    EXPECT_EQ(KyCopyArrayOut(elems, 2, outElems, &count, 2), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(KyCopyArrayOut(elems, 2, outElems, &count, 2), KY_OK);
    EXPECT_EQ(outElems[1], 0x2222);
    EXPECT_EQ(KyCopyArrayOut(elems, 2, outElems, &count, 0), KYR_BAD_PARAM);
}

TEST(KyCreateGuidString, ShortBufferStaysZero)
{
    char out[36];
    memset(out, 'x', sizeof out);
    // The text is 36 characters and needs 37 bytes with its terminator. One byte short gives an
    // all-zero buffer, not a cut GUID.
    KyCreateGuidString(out, sizeof out);
    EXPECT_EQ(std::string(out, sizeof out), std::string(36, '\0'));
}

TEST(KyCreateGuidString, LowerCaseVersion4TextAndZeroTail)
{
    char a[40], b[40];
    memset(a, 'x', sizeof a);
    KyCreateGuidString(a, sizeof a);
    KyCreateGuidString(b, sizeof b);
    // The fixed 4 is the version digit, and 8, 9, a or b opens the fourth group because the top
    // two bits there are the variant, binary 10.
    static const std::regex kGuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(std::string(a), kGuid)) << a;
    // Bytes 36 to 39 are the terminator and the unused rest; they held 'x' before the call, so the
    // function clears the whole buffer.
    EXPECT_EQ(std::string(a + 36, 4), std::string(4, '\0'));
    EXPECT_STRNE(a, b);
}

} // namespace

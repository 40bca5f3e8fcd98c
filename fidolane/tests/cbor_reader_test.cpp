// The CBOR reader every reply parser uses: values, keys, and replies that lie
// about their lengths or nest without end.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Manager/CborReader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An empty vector gives a reader of length 0, whose data pointer may be null.
CborReader Of(const Bytes& b) { return CborReader(b.data(), static_cast<uint32_t>(b.size())); }

// The map head is read once, which leaves r at the first key. Each lookup then works on a copy of
// r, because reading moves a reader forward and the keys are not asked for in map order.
TEST(CborReader, ReadsTheValuesOfAMapByKey)
{
    // {1: 2, 3: -25, -2: h'0102', "id": "ab", 7: [true, false]}
    const Bytes map = {0xA5, 0x01, 0x02, 0x03, 0x38, 0x18, 0x21, 0x42, 0x01, 0x02, 0x62, 'i', 'd', 0x62,
                       'a',  'b',  0x07, 0x82, 0xF5, 0xF4};
    uint32_t entries = 0;
    CborReader r = Of(map);
    ASSERT_TRUE(r.Map(&entries));
    EXPECT_EQ(entries, 5u);

    int64_t alg = 0;
    CborReader at = r;
    // The value 0x38 0x18 is a negative integer with argument 24, so it reads as -1 - 24 = -25.
    ASSERT_TRUE(at.FindKey(entries, 3));
    ASSERT_TRUE(at.Int(&alg));
    EXPECT_EQ(alg, -25);

    const uint8_t* data = nullptr;
    uint32_t len = 0;
    at = r;
    ASSERT_TRUE(at.FindKey(entries, -2));
    ASSERT_TRUE(at.Bytes(&data, &len));
    EXPECT_EQ(Bytes(data, data + len), (Bytes{0x01, 0x02}));

    at = r;
    ASSERT_TRUE(at.FindKey(entries, "id"));
    // The refused read runs on a temporary copy, so at still stands on the text for String below.
    EXPECT_FALSE(CborReader(at).Bytes(&data, &len)) << "a text is not a byte string";
    ASSERT_TRUE(at.String(&data, &len));
    EXPECT_EQ(Bytes(data, data + len), (Bytes{'a', 'b'}));

    uint32_t items = 0;
    bool first = false, second = true;
    at = r;
    ASSERT_TRUE(at.FindKey(entries, 7));
    ASSERT_TRUE(at.Array(&items));
    EXPECT_EQ(items, 2u);
    // The left operand runs first and takes 0xF5, then the right takes 0xF4. Both variables start
    // with the opposite value, so an output left unwritten would show.
    ASSERT_TRUE(at.Bool(&first) && at.Bool(&second));
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(at.AtEnd());

    at = r;
    EXPECT_FALSE(at.FindKey(entries, 9));
    at = r;
    EXPECT_FALSE(at.FindKey(entries, "name"));
}

TEST(CborReader, RefusesLengthsAndCountsPastTheEnd)
{
    const Bytes broken[] = {
        {0x58, 0x10, 0x01, 0x02, 0x03},                          // 16 bytes announced, 3 there
        {0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // a 64-bit length
        {0x59, 0x01},                                            // a head cut off
        {0xA5, 0x01},                                            // five entries, one byte
        {0x9A, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},                    // four thousand million items
        {0x5F, 0x41, 0x00, 0xFF},                                // indefinite length
        {0x1C},                                                  // a reserved head
        {},
    };
    for (const Bytes& b : broken) {
        CborReader r = Of(b);
        EXPECT_FALSE(r.Skip()) << testing::PrintToString(b);
        const uint8_t* data;
        uint32_t n;
        EXPECT_FALSE(Of(b).Bytes(&data, &n));
        // The count must be refused at the head, before a caller loops on it: 0xA5 promises five
        // entries, at least ten bytes, and one byte follows.
        EXPECT_FALSE(Of(b).Map(&n));
        EXPECT_FALSE(Of(b).Array(&n));
    }
}

TEST(CborReader, NestingBeyondTheLimitIsRefused)
{
    auto nested = [](int depth) {
        Bytes b(depth, 0x81);  // [[[...0...]]]
        b.push_back(0x00);
        return b;
    };
    const Bytes shallow = nested(8), deep = nested(40), tags = Bytes(40, 0xC6);
    CborReader ok = Of(shallow);
    EXPECT_TRUE(ok.Skip());
    EXPECT_TRUE(ok.AtEnd());
    EXPECT_FALSE(Of(deep).Skip());
    EXPECT_FALSE(Of(tags).Skip()) << "tags count as nesting";
    // A key search skips what it passes over with the same limit.
    Bytes map(2 + deep.size() + 2);  // {1: deep, 2: 5}
    // With deep at 41 bytes, the map has 45: deep fills 2 to 42, key 2 sits at 43 and its value at
    // 44.
    map[0] = 0xA2;
    map[1] = 0x01;
    std::copy(deep.begin(), deep.end(), map.begin() + 2);
    map[2 + deep.size()] = 0x02;
    map[3 + deep.size()] = 0x05;
    CborReader r = Of(map);
    uint32_t entries;
    ASSERT_TRUE(r.Map(&entries));
    // Key 2 is present, but reaching it means skipping the value of key 1, so that failed skip
    // must end the search.
    EXPECT_FALSE(r.FindKey(entries, 2));
}

}  // namespace

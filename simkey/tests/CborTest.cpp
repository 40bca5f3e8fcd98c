/*
 * Checks the CBOR encoder and decoder against fixed hex strings, along with insertion and lookup
 * in map values. Values are built in memory, encoded and compared as hex text; in the other
 * direction hex is turned into bytes and decoded into a result that carries a value or an error
 * code. The failure tests compare the exact code, so they settle which rule applies to an input
 * and not just that it is refused.
 */
#include "core/Cbor.h"

#include <gtest/gtest.h>

namespace simkey {
namespace {

// Dereferences the result of fromHex without a check, so pass only well-formed hex literals. Some
// tables below put spaces between bytes, which relies on fromHex skipping them.
Bytes hex(const std::string& h) { return *fromHex(h); }

struct Vector {
    CborValue value;
    const char* encoded;
};

// Examples from RFC 8949, Appendix A (the ones in the types CTAP uses).
TEST(Cbor, EncodesAndDecodesTheRfcExamples) {
    // Each row is used both ways, so it must be the shortest encoding of its value. For example 23
    // still fits in the first byte (17), while 24 needs an argument byte (18 18). A negative n is
    // stored as -1 - n, so -100 becomes 99, which is 38 63.
    std::vector<Vector> vectors = {
        {CborValue::uint(0), "00"},
        {CborValue::uint(23), "17"},
        {CborValue::uint(24), "1818"},
        {CborValue::uint(100), "1864"},
        {CborValue::uint(1000), "1903e8"},
        {CborValue::uint(1000000), "1a000f4240"},
        {CborValue::uint(1000000000000ull), "1b000000e8d4a51000"},
        {CborValue::uint(18446744073709551615ull), "1bffffffffffffffff"},
        {CborValue::integer(-1), "20"},
        {CborValue::integer(-10), "29"},
        {CborValue::integer(-100), "3863"},
        {CborValue::integer(-1000), "3903e7"},
        {CborValue::boolean(false), "f4"},
        {CborValue::boolean(true), "f5"},
        {CborValue::null(), "f6"},
        {CborValue::undefined(), "f7"},
        {CborValue::bytes({}), "40"},
        {CborValue::bytes({1, 2, 3, 4}), "4401020304"},
        {CborValue::text(""), "60"},
        {CborValue::text("a"), "6161"},
        {CborValue::text("IETF"), "6449455446"},
        {CborValue::text("\xc3\xbc"), "62c3bc"},
        {CborValue::array(), "80"},
        {CborValue::array({CborValue::uint(1), CborValue::uint(2), CborValue::uint(3)}), "83010203"},
        {CborValue::array({CborValue::uint(1), CborValue::array({CborValue::uint(2), CborValue::uint(3)}),
                           CborValue::array({CborValue::uint(4), CborValue::uint(5)})}),
         "8301820203820405"},
        {CborValue::map(), "a0"},
        {CborValue::map({{CborValue::uint(1), CborValue::uint(2)}, {CborValue::uint(3), CborValue::uint(4)}}),
         "a201020304"},
        {CborValue::map({{CborValue::text("a"), CborValue::uint(1)},
                         {CborValue::text("b"), CborValue::array({CborValue::uint(2), CborValue::uint(3)})}}),
         "a26161016162820203"},
    };
    for (const auto& v : vectors) {
        // Both sides go through toHex because the table is written in lower case and toHex gives
        // upper case.
        EXPECT_EQ(toHex(cborEncode(v.value)), toHex(hex(v.encoded))) << v.encoded;
        auto d = cborDecode(hex(v.encoded));
        // Must stop the test here: the next line dereferences the value.
        ASSERT_TRUE(d.value) << v.encoded;
        EXPECT_TRUE(*d.value == v.value) << v.encoded;
    }
}

TEST(Cbor, MapsAreWrittenInCtapCanonicalOrder) {
    // Keys sort by encoded length first, then bytewise: 1, 3, -1, -2, "id", "type", "name".
    CborValue m = CborValue::map();
    m.set("name", CborValue::uint(0));
    m.set(-2, CborValue::uint(0));
    m.set("id", CborValue::uint(0));
    m.set(3, CborValue::uint(0));
    m.set(-1, CborValue::uint(0));
    m.set(1, CborValue::uint(0));
    m.set("type", CborValue::uint(0));
    // A7 opens a map of seven pairs, each with the value 00. The keys were set in mixed order and
    // come out as 01, 03, 20 (-1), 21 (-2), 62 6964, 64 6E616D65, 64 74797065. "name" and "type"
    // are equally long, so their first differing byte, 6E against 74, decides.
    EXPECT_EQ(toHex(cborEncode(m)), "A7010003002000210062696400646E616D6500647479706500");
}

TEST(Cbor, RejectsMalformedInput) {
    struct Case {
        const char* hex;
        CborError error;
    };
    // The head of an item promises what must follow: 83 announces three items, so two are too few.
    // The integer 3b with eight ff bytes would be -1 - (2^64 - 1) = -2^64, which no int64_t holds.
    // The array head 9b claims 2^64 - 1 items and has to end as Truncated, so the decoder can't
    // reserve room for a count before it has seen the items.
    const Case cases[] = {
        {"", CborError::Truncated},
        {"18", CborError::Truncated},            // argument byte missing
        {"4401", CborError::Truncated},          // byte string cut short
        {"83 01 02", CborError::Truncated},      // array with a missing item
        {"a2 01 02 03", CborError::Truncated},   // map with a missing value
        {"5f 41 00 ff", CborError::Unsupported}, // indefinite length
        {"c1 00", CborError::Unsupported},       // tag
        {"f9 3c 00", CborError::Unsupported},    // half float
        {"1c", CborError::Malformed},            // reserved additional info
        {"a2 01 02 01 03", CborError::DuplicateKey},
        {"01 02", CborError::TrailingBytes},
        {"3b ff ff ff ff ff ff ff ff", CborError::Unsupported},  // below INT64_MIN
        {"9b ff ff ff ff ff ff ff ff", CborError::Truncated},    // absurd count
    };
    for (const auto& c : cases) {
        auto d = cborDecode(hex(c.hex));
        EXPECT_FALSE(d.value) << c.hex;
        // Compared as int so that a failure prints the two codes as numbers.
        EXPECT_EQ(int(d.error), int(c.error)) << c.hex;
    }
}

// Map keys are the same key when their canonical encodings are equal, so a
// key that is a map counts whatever order its entries come in.
TEST(Cbor, MapKeysAreComparedByTheirCanonicalEncoding) {
    // {{1: 2, 3: 4}: 0, {3: 4, 1: 2}: 1}
    auto d = cborDecode(hex("a2 a2 01 02 03 04 00 a2 03 04 01 02 01"));
    EXPECT_FALSE(d.value);
    EXPECT_EQ(int(d.error), int(CborError::DuplicateKey));

    CborValue inOrder = CborValue::map({{CborValue::uint(1), CborValue::uint(2)}, {CborValue::uint(3), CborValue::uint(4)}});
    CborValue reversed = CborValue::map({{CborValue::uint(3), CborValue::uint(4)}, {CborValue::uint(1), CborValue::uint(2)}});
    CborValue m = CborValue::map();
    m.set(inOrder, CborValue::uint(0));
    // Setting an equal key replaces the value and adds no entry. The encoding checked below
    // therefore is A1, the key A2 01 02 03 04, then 01 from this second call.
    m.set(reversed, CborValue::uint(1));
    ASSERT_EQ(m.entries().size(), 1u);
    // What the encoder writes, the decoder takes back.
    EXPECT_EQ(toHex(cborEncode(m)), "A1A20102030401");
    // With two equal keys in the map, this decode would fail with DuplicateKey.
    auto back = cborDecode(cborEncode(m));
    ASSERT_TRUE(back.value);
    EXPECT_EQ(back.value->entries().size(), 1u);
}

TEST(Cbor, NestingHasADepthLimit) {
    Bytes deep(100, 0x81);  // [[[[...
    // Each 0x81 is an array of one item, so the final 00 completes the input. Without it the bytes
    // would also be truncated, and the test could not tell which check had fired.
    deep.push_back(0x00);
    auto d = cborDecode(deep);
    EXPECT_FALSE(d.value);
    EXPECT_EQ(int(d.error), int(CborError::TooDeep));
    Bytes shallow(10, 0x81);
    shallow.push_back(0x00);
    // Ten levels must be accepted and a hundred refused; the tests leave the exact limit between
    // them open.
    EXPECT_TRUE(cborDecode(shallow).value);
}

TEST(Cbor, FindLooksUpIntegerAndTextKeys) {
    // Decodes to {1: "a", -1: true, "id": h'010203'}: 20 is the key -1, f5 is true and 43 starts a
    // byte string of three.
    auto d = cborDecode(hex("a3 01 61 61 20 f5 62 69 64 43 01 02 03"));
    ASSERT_TRUE(d.value);
    ASSERT_TRUE(d.value->find(1));
    EXPECT_EQ(d.value->find(1)->asText(), "a");
    ASSERT_TRUE(d.value->find(-1));
    EXPECT_TRUE(d.value->find(-1)->asBool());
    ASSERT_TRUE(d.value->find(std::string("id")));
    EXPECT_EQ(d.value->find(std::string("id"))->asBytes(), (Bytes{1, 2, 3}));
    // A missing key gives a null pointer and no error, which is why each lookup above is asserted
    // before it is dereferenced.
    EXPECT_EQ(d.value->find(2), nullptr);
}

}  // namespace
}  // namespace simkey

// Base32: RFC 4648 test vectors, vectors made with an independent encoder,
// and the completeness answer that seed and secret writes rely on.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "Driver/Base32.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

struct Decoded {
    Bytes bytes;
    bool complete;
};

Decoded Decode(const std::string& text, uint32_t capacity = 4095)
{
    Bytes out(capacity + 1, 0xEE);
    uint32_t count = capacity;
    bool complete = Base32Decode(text.data(), static_cast<uint32_t>(text.size()), out.data(), &count);
    EXPECT_LE(count, capacity);
    EXPECT_EQ(out[count], 0) << "a zero byte follows the bytes written";
    return {Bytes(out.begin(), out.begin() + count), complete};
}

Bytes Text(const char* s) { return Bytes(s, s + strlen(s)); }

// RFC 4648 section 10, padded and unpadded.
TEST(Base32Decode, Rfc4648Vectors)
{
    struct Case {
        const char* padded;
        const char* plain;
    } cases[] = {{"", ""}, {"MY======", "f"}, {"MZXQ====", "fo"}, {"MZXW6===", "foo"}, {"MZXW6YQ=", "foob"},
                 {"MZXW6YTB", "fooba"}, {"MZXW6YTBOI======", "foobar"}};
    for (const Case& c : cases) {
        Decoded padded = Decode(c.padded);
        EXPECT_EQ(padded.bytes, Text(c.plain)) << c.padded;
        EXPECT_TRUE(padded.complete) << c.padded;
        std::string bare = std::string(c.padded).substr(0, std::string(c.padded).find('='));
        Decoded unpadded = Decode(bare);
        EXPECT_EQ(unpadded.bytes, Text(c.plain)) << bare;
        EXPECT_TRUE(unpadded.complete) << bare;
    }
}

TEST(Base32Decode, LowerCaseDecodesLikeUpperCase)
{
    Decoded lower = Decode("mzxw6ytboi");
    EXPECT_EQ(lower.bytes, Text("foobar"));
    EXPECT_TRUE(lower.complete);
    EXPECT_EQ(Decode("MzXw6YtBoI======").bytes, Text("foobar"));
}

TEST(Base32Decode, IncompleteTextTable)
{
    struct Case {
        const char* text;
        const char* decodedPrefix;  // what is decoded before the decoding stops
    } cases[] = {
        {"MZXW6YTBO", "fooba"},      // one character left over
        {"MZX", "f"},                // a tail of three makes one byte and a dangling character
        {"MZXW6Y", "foo"},           // a tail of six
        {"M", ""},
        {"MZXW6=AA", "foo"},         // "=" followed by a letter ends it like a bad character
        {"M=======", ""},            // "=" where no padding may stand
        {"MZX=====", "f"},
        {"MZXW6YTBOI=", "foobar"},   // padding in a group that is not the last eight
        {"MZ XW6YTB", "f"},
        {"MZXW6YTB1AAAAAAA", "fooba"},  // 1 is not in the alphabet
    };
    for (const Case& c : cases) {
        Decoded d = Decode(c.text);
        EXPECT_EQ(d.bytes, Text(c.decodedPrefix)) << c.text;
        EXPECT_FALSE(d.complete) << c.text;
    }
}

TEST(Base32Decode, CapacityBoundsTheOutput)
{
    std::string text(64, 'A');  // 40 bytes
    Decoded d = Decode(text, 4);
    EXPECT_EQ(d.bytes, Bytes(4, 0));
    EXPECT_FALSE(d.complete) << "bytes were dropped";
    Decoded whole = Decode(text, 40);
    EXPECT_EQ(whole.bytes.size(), 40u);
    EXPECT_TRUE(whole.complete);
}

// Vectors made with Python's base64.b32encode, an independent implementation.
TEST(Base32, EncodeAndDecodeAgreeWithAnIndependentEncoder)
{
    struct Case {
        const char* hex;
        const char* base32;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ===="},
        {"ffeeddccbbaa99887766554433221100f0e1d2c3b4a5968778695a4b3c2d1e0f",
         "77XN3TF3VKMYQ53GKVCDGIQRADYODUWDWSSZNB3YNFNEWPBNDYHQ===="},
    };
    for (const Case& c : cases) {
        Bytes in = FromHex(c.hex);
        char out[57];
        memset(out, 'x', sizeof out);
        Base32Encode(in.data(), out);
        EXPECT_STREQ(out, c.base32);
        Decoded back = Decode(c.base32);
        EXPECT_EQ(back.bytes, in);
        EXPECT_TRUE(back.complete);
    }
    Decoded forty = Decode("AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPSAIJCEMSCKJRH");
    Bytes expected;
    for (int i = 0; i < 40; ++i) expected.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(forty.bytes, expected);
}

TEST(Base32Encode, ZeroBytes)
{
    uint8_t zeros[32] = {};
    char out[57];
    Base32Encode(zeros, out);
    EXPECT_EQ(std::string(out), std::string(52, 'A') + "====");
}

} // namespace

// Comparisons that accept NULL, and hex text (checked against OpenSSL's own hex code).
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "KyCommon.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the library's NULL-tolerant string and memory comparisons and its hex conversions, mostly
// from tables of inputs and exact results. One row drives both the case-sensitive and the
// case-folding function, and the string rows are also widened and sent through the UTF-16
// variants, so narrow and wide results have to agree. The hex tests take the size-checked
// functions first, with their size query and refusals, then the raw ones that take no output size.
// Random data is also converted in both directions against OpenSSL.
struct StrCmpCase {
    const char* a;
    const char* b;
    int cmp;   // exact result of KyStrCmp
    int icmp;  // sign of KyStrICmp
};

// Needed for the case-insensitive string functions, whose rows fix only the sign; KyStrCmp and
// KyWcsCmp are compared without it because their exact value matters.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Maps each byte to one UTF-16 unit and decodes nothing. NULL gives an empty string, so a caller
// that wants to test a NULL wide argument has to pass nullptr itself.
std::u16string Widen(const char* s)
{
    std::u16string w;
    // The step through unsigned char keeps "\x80" at 0x0080; where char is signed, a direct cast
    // would give 0xFF80.
    for (; s && *s; ++s) w += static_cast<char16_t>(static_cast<unsigned char>(*s));
    return w;
}

TEST(KyStrCmp, TableWithNullAsEmpty)
{
    const StrCmpCase cases[] = {
        {nullptr, "", 0, 0},
        {nullptr, nullptr, 0, 0},
        {"a", nullptr, 1, 1},
        {nullptr, "a", -1, -1},
        {"a", "z", -1, -1},  // -1, not the character difference
        {"abc", "abd", -1, -1},
        {"abc", "ab", 1, 1},
        {"\x80", "a", 1, 1},  // characters compare unsigned
        {"ABC", "abc", -1, 0},
        {"a", "B", 1, -1},
        {"[", "a", -1, -1},  // folding is to lower case: '[' sorts before 'a'
        {"\xC4", "\xE4", -1, -1},  // only A-Z fold
    };
    for (const auto& c : cases) {
        std::string label = std::string(c.a ? c.a : "NULL") + " vs " + (c.b ? c.b : "NULL");
        EXPECT_EQ(KyStrCmp(c.a, c.b), c.cmp) << label;
        EXPECT_EQ(Sign(KyStrICmp(c.a, c.b)), c.icmp) << label;
        std::u16string wa = Widen(c.a), wb = Widen(c.b);
        // Widen has turned NULL into an empty string by now, so the NULL is taken from the narrow
        // pointer again.
        EXPECT_EQ(KyWcsCmp(c.a ? wa.c_str() : nullptr, c.b ? wb.c_str() : nullptr), c.cmp) << label;
        EXPECT_EQ(Sign(KyWcsICmp(c.a ? wa.c_str() : nullptr, c.b ? wb.c_str() : nullptr)), c.icmp) << label;
    }
    // As signed 16-bit values this would be -1 against 97 and the result would turn negative.
    EXPECT_EQ(KyWcsCmp(u"\xFFFF", u"a"), 1) << "UTF-16 units compare unsigned";
}

// Lengths are explicit, so a buffer may be NULL when its length is 0. Both results are exact
// differences, not just signs.
struct MemCmpCase {
    const char* name;
    const char* a;
    uint32_t aLen;
    const char* b;
    uint32_t bLen;
    int cmp;
    int icmp;
};

TEST(KyMemCmp, EmptyBuffersThenBytesThenLengths)
{
    // "a" against "abcd" runs out of bytes to compare and gives 1 - 4 = -3. "Ab" against "aC"
    // without case passes over the first pair as equal, then returns the raw 'b' - 'C' = 98 - 67 =
    // 31, although the folded letters would give -1.
    const MemCmpCase cases[] = {
        {"both empty", nullptr, 0, nullptr, 0, 0, 0},
        {"length 0 is empty", "x", 0, "", 0, 0, 0},
        {"empty first", nullptr, 0, "a", 1, -1, -1},
        {"empty second", "a", 1, nullptr, 0, 1, 1},
        {"longer first", "ab", 2, "a", 1, 1, 1},
        {"length difference", "a", 1, "abcd", 4, -3, -3},
        {"byte difference", "abc", 3, "abd", 3, -1, -1},
        {"unsigned bytes", "\x01", 1, "\xFF", 1, 1 - 255, 1 - 255},
        {"case only", "ABC", 3, "abc", 3, 'A' - 'a', 0},
        {"raw difference where cases differ", "Ab", 2, "aC", 2, 'A' - 'a', 'b' - 'C'},
        {"raw difference, not the folded order", "a", 1, "B", 1, 'a' - 'B', 'a' - 'B'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KyMemCmp(c.a, c.aLen, c.b, c.bLen), c.cmp) << c.name;
        EXPECT_EQ(KyMemICmp(c.a, c.aLen, c.b, c.bLen), c.icmp) << c.name;
    }
}

struct HexCase {
    // A hexLen of 0xFFFFFFFF means that the text ends at its NUL.
    const char* hex;
    uint32_t hexLen;
    KyResult expected;
    Bytes bytes;  // the bytes written (for a failure: those before the bad pair)
};

TEST(KyHexToBin, Table)
{
    const HexCase cases[] = {
        {"0a1B", 4, KY_OK, {0x0A, 0x1B}},
        {"0a1B", 0xFFFFFFFFu, KY_OK, {0x0A, 0x1B}},
        {"ffFF00zz", 6, KY_OK, {0xFF, 0xFF, 0x00}},  // only hexLen characters are read
        {"0G", 2, KYR_BAD_DATA, {}},
        {"00zz", 4, KYR_BAD_DATA, {0x00}},
        {"abc", 3, KYR_BAD_DATA, {}},
        {"ab", 0, KYR_BAD_PARAM, {}},
        {"", 0xFFFFFFFFu, KYR_BAD_PARAM, {}},
    };
    for (const auto& c : cases) {
        uint8_t out[8];
        memset(out, 0xEE, sizeof out);
        uint32_t len = sizeof out;
        EXPECT_EQ(KyHexToBin(c.hex, c.hexLen, out, &len), c.expected) << c.hex;
        // Length and bytes are compared on success and for an even-length text with a bad pair:
        // "00zz" has to report 1 byte, 0x00. For "abc" and the parameter errors only the return
        // code counts.
        bool decoded = c.expected == KY_OK || (c.expected == KYR_BAD_DATA && c.hexLen % 2 == 0);
        if (decoded) {
            EXPECT_EQ(len, c.bytes.size()) << c.hex;
            EXPECT_EQ(Bytes(out, out + c.bytes.size()), c.bytes) << c.hex;
        }
    }
}

TEST(KyHexToBin, SizeQueryAndBadArguments)
{
    uint8_t out[2];
    uint32_t len = 0;
    EXPECT_EQ(KyHexToBin("a1b2", 4, nullptr, &len), KY_OK);
    EXPECT_EQ(len, 2u);
    // One byte less than the two needed; the refusal has to put the needed size back into len.
    len = 1;
    EXPECT_EQ(KyHexToBin("a1b2", 4, out, &len), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(KyHexToBin(nullptr, 4, out, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyHexToBin("a1b2", 4, out, nullptr), KYR_BAD_PARAM);
}

TEST(KyBinToHex, UpperCaseWithNulCounted)
{
    const uint8_t data[2] = {0x00, 0xAB};
    char out[8];
    uint32_t len = 0;
    EXPECT_EQ(KyBinToHex(data, 2, nullptr, &len), KY_OK);
    EXPECT_EQ(len, 5u);
    // Four characters hold the digits but not the NUL.
    len = 4;
    EXPECT_EQ(KyBinToHex(data, 2, out, &len), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
    len = sizeof out;
    ASSERT_EQ(KyBinToHex(data, 2, out, &len), KY_OK);
    EXPECT_EQ(len, 5u);
    EXPECT_STREQ(out, "00AB");
    EXPECT_EQ(KyBinToHex(nullptr, 2, out, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyBinToHex(data, 0, out, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyBinToHex(data, 2, out, nullptr), KYR_BAD_PARAM);
}

TEST(KyBinToHex, AgreesWithOpenSslBothWays)
{
    uint8_t data[97];
    ASSERT_EQ(RAND_bytes(data, sizeof data), 1);
    char peer[2 * sizeof data + 1];
    size_t peerLen = 0;
    // The '\0' separator makes OpenSSL write the digits without anything between them, 2 * 97 + 1
    // = 195 characters with the NUL.
    ASSERT_EQ(OPENSSL_buf2hexstr_ex(peer, sizeof peer, &peerLen, data, sizeof data, '\0'), 1);

    char ours[2 * sizeof data + 1];
    uint32_t len = sizeof ours;
    ASSERT_EQ(KyBinToHex(data, sizeof data, ours, &len), KY_OK);
    EXPECT_STREQ(ours, peer);

    uint8_t back[sizeof data];
    len = sizeof back;
    ASSERT_EQ(KyHexToBin(peer, 0xFFFFFFFFu, back, &len), KY_OK);
    EXPECT_EQ(Bytes(back, back + len), Bytes(data, data + sizeof data));
}

TEST(KyHexRaw, NoChecks)
{
    uint8_t out[4] = {0};
    EXPECT_EQ(KyHexToBinRaw("abc", out), 2u);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0xAB, 0xC0})) << "an odd last digit is a high nibble";
    EXPECT_EQ(KyHexToBinRaw("zz1g", out), 2u);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0x00, 0x10})) << "non-hex characters count as 0";

    const uint8_t data[3] = {0x01, 0xEF, 0x7A};
    char text[8];
    // The fill leaves no NUL in the buffer, so the string comparison passes only if the call
    // writes one after the six digits.
    memset(text, '#', sizeof text);
    KyBinToHexRaw(data, 3, text);
    EXPECT_STREQ(text, "01EF7A");
}

} // namespace

// The secure channel's pure functions against vectors computed once with the
// openssl command line (enc -aes-256-ecb / -aes-256-cbc for the CBC-MAC,
// dgst -sha256 for the derivation), under
//   encryption key 000102..1f, MAC key f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff,
//   key index 05.
#include <gtest/gtest.h>

#include <string.h>

#include "KyCommon.h"
#include "MiniResult.h"
#include "ScriptedDevice.h"
#include "SecureMessaging.h"

using namespace ViZevuDorera;
using pivtest::Hex;
using Bytes = std::vector<uint8_t>;

namespace {

// A context as it stands after a key exchange, so wrapping and unwrapping run without a card. The
// two keys differ, so mixing them up changes the results.
SmContext TestContext()
{
    SmContext ctx{};
    ctx.established = 1;
    Bytes enc = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    Bytes mac = Hex("f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff");
    memcpy(ctx.encKey, enc.data(), 32);
    memcpy(ctx.macKey, mac.data(), 32);
    ctx.keyIndex = 0x05;
    return ctx;
}

class SmTest : public ::testing::Test {
protected:
    void SetUp() override { KyCommonInit(); }
    void TearDown() override { KyCommonFinal(); }
};

// A wrapped command is an 11-byte header, the ciphertext and a 4-byte MAC. The header's length
// field counts what follows it: 2 zero bytes, key index, padding count, ciphertext and MAC. For
// the 5-byte command that is 2 + 1 + 1 + 16 + 4 = 24, or 18 hex; for the 16-byte one it is 40, or
// 28 hex.
TEST_F(SmTest, WrapVectors)
{
    struct Case {
        const char* apdu;
        const char* wrapped;
    } cases[] = {
        // 5 bytes: padded to 16 (count 0B), 31 bytes in all, data length 00 18.
        {"8004000000", "80310100 000018 0000 05 0b 2290219f3e45eec1aa7beb77a8d4176b fcdaf810"},
        // 16 bytes: a whole block of padding (count 10), 32 bytes of ciphertext.
        {"803a0000000009010203040506070809",
         "80310100 000028 0000 05 10 a90a162cc606cefeaba5c088a0123a11e620f52fe75bbe87ab758c0624943d8b 4ae4acde"},
    };
    SmContext ctx = TestContext();
    for (const Case& c : cases) {
        Bytes apdu = Hex(c.apdu), out(KY_SM_WRAP_MAX);
        // Room on the way in, bytes written on the way out; out is cut to it before the
        // comparison.
        uint32_t len = uint32_t(out.size());
        ASSERT_EQ(SmWrap(ctx, apdu.data(), uint32_t(apdu.size()), out.data(), &len), 0u) << c.apdu;
        out.resize(len);
        EXPECT_EQ(out, Hex(c.wrapped)) << c.apdu;
    }
}

TEST_F(SmTest, WrappedCommandBeyondTheLimitIsRefusedWithItsSize)
{
    SmContext ctx = TestContext();
    Bytes apdu(KY_SM_WRAP_MAX, 0x11), out(KY_SM_WRAP_MAX);
    uint32_t len = uint32_t(out.size());
    EXPECT_EQ(SmWrap(ctx, apdu.data(), uint32_t(apdu.size()), out.data(), &len), KY_ERR_BUFFER_TOO_SMALL);
    // Header, plaintext, padding and MAC. The 16 is a whole block of padding, which is right only
    // while KY_SM_WRAP_MAX is a multiple of 16.
    EXPECT_EQ(len, 11u + KY_SM_WRAP_MAX + 16 + 4);
}

// The last 4 bytes of an answer are the MAC, and what precedes them must be one or more whole
// 16-byte blocks. The inner status word is taken off the data and becomes the result: 9000 gives
// 0, another one is put into KY_ERR_CARD_SW.
TEST_F(SmTest, UnwrapTable)
{
    struct Case {
        const char* what;
        const char* answer;
        KyResult result;
        // An empty string expects length 0; a null pointer expects out to be left alone.
        const char* data;  // what out holds afterwards
    } cases[] = {
        {"data and 9000", "c68411dd481fb87e747ff4cd43c3a9d4 72b8baea", 0, "0102030405"},
        {"inner status 6A82, no data", "501e567b0a77b935cc4bcf27edd2b9d9 70323d75", KY_ERR_CARD_SW | 0x6A82, ""},
        {"one bit of the MAC", "c68411dd481fb87e747ff4cd43c3a9d4 72b8baeb", KY_ERR_BAD_DATA, nullptr},
        {"one bit of the ciphertext", "c68411dd481fb87e747ff4cd43c3a9d5 72b8baea", KY_ERR_BAD_DATA, nullptr},
        {"padding count beyond the plaintext", "34d6ccf5d4f8884adc2a0634e8c50200 a0c40a32", KY_ERR_BAD_DATA,
         nullptr},
        {"no whole block", "c68411dd481fb87e747ff4cd43c3a9d400 72b8baea", KY_ERR_BAD_DATA, nullptr},
        {"MAC alone", "72b8baea", KY_ERR_BAD_DATA, nullptr},
    };
    SmContext ctx = TestContext();
    for (const Case& c : cases) {
        // The EE fill shows up a write into out, even of a single byte.
        Bytes answer = Hex(c.answer), out(64, 0xEE);
        uint32_t len = uint32_t(out.size());
        EXPECT_EQ(SmUnwrap(ctx, answer.data(), uint32_t(answer.size()), out.data(), &len), c.result) << c.what;
        if (c.data) {
            Bytes data = Hex(c.data);
            // Has to stop the test on a mismatch, since the comparison below relies on the length
            // being right.
            ASSERT_EQ(len, data.size()) << c.what;
            EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin())) << c.what;
        } else {
            EXPECT_EQ(out, Bytes(64, 0xEE)) << c.what << ": out was written";
        }
    }
}

TEST_F(SmTest, UnwrappedDataThatDoesNotFitIsRefused)
{
    SmContext ctx = TestContext();
    // The first answer of the table above, which holds 5 data bytes, with room for 4. The size
    // needed is reported and no part of the data is handed over.
    Bytes answer = Hex("c68411dd481fb87e747ff4cd43c3a9d4 72b8baea"), out(4, 0xEE);
    uint32_t len = uint32_t(out.size());
    EXPECT_EQ(SmUnwrap(ctx, answer.data(), uint32_t(answer.size()), out.data(), &len), KY_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(out, Bytes(4, 0xEE));
}

TEST_F(SmTest, KeyDerivationVector)
{
    Bytes z = Hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    Bytes field = Hex("dee7036955");
    Bytes host = Hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
                     "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf");
    Bytes card = Hex("505152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f"
                     "707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f");
    Bytes data = Hex("aabbccdd");
    uint8_t enc[32], mac[32];
    // Only the card data carries a length (4). The other inputs are bare pointers of fixed size:
    // 32 bytes for z, 5 for field and 64 each for host and card. Swapped arguments would still
    // compile, and this vector is what catches them.
    ASSERT_EQ(SmDeriveKeys(z.data(), field.data(), host.data(), data.data(), 4, card.data(), enc, mac), 0u);
    EXPECT_EQ(Bytes(enc, enc + 32), Hex("1d245f2cacc3d64fb3a9c87ecc943d8cbc57b5da9d15a44302dccf3bc59ab487"));
    EXPECT_EQ(Bytes(mac, mac + 32), Hex("7601739fec503965da81e5de57db8843b28a74fbd41e7dca2f949425eb622988"));
}

TEST_F(SmTest, KeyExchangeCommandAndAnswers)
{
    Bytes field = Hex("84d2bfbf96"), point(64);
    // Ascending bytes, so a shifted or reversed point would not compare equal.
    for (int i = 0; i < 64; ++i) point[i] = uint8_t(i);
    uint8_t cmd[KY_SM_EXCHANGE_CMD_LEN];
    SmBuildKeyExchange(field.data(), point.data(), cmd);
    // The length 47 hex is 71: 5 field bytes, the bytes 01 and 11, and the 64-byte point. With the
    // 7 bytes up to the length, the command is 78 bytes long.
    Bytes expected = Hex("80310000000047 84d2bfbf96 01 11");
    expected.insert(expected.end(), point.begin(), point.end());
    EXPECT_EQ(Bytes(cmd, cmd + sizeof cmd), expected);

    // Lays out the count n, the card data, a 64-byte point and the key index, for n + 66 bytes in
    // all when dataLen is n and extra is 1. Each part has its own fill value, so a wrong offset is
    // noticed.
    auto answerOf = [](uint8_t n, uint32_t dataLen, uint32_t extra) {
        Bytes a{n};
        a.insert(a.end(), dataLen, 0xCD);
        a.insert(a.end(), 64, 0x04);
        a.insert(a.end(), extra, 0x07);
        return a;
    };
    // Two separate rules are tried. n must lie in 1 to 32: the rows for 0 and 33 have the right
    // total length (66 and 99) and are still refused. The length must be exactly n + 66: with n =
    // 4 that is 70, so 69 and 71 fail.
    struct Case {
        const char* what;
        Bytes answer;
        KyResult result;
    } cases[] = {
        {"n = 1", answerOf(1, 1, 1), 0},
        {"n = 0: 66 bytes", answerOf(0, 0, 1), KY_ERR_BAD_DATA},
        {"n = 32", answerOf(32, 32, 1), 0},
        {"n = 33", answerOf(33, 33, 1), KY_ERR_BAD_DATA},
        {"one byte short of n + 66", answerOf(4, 4, 0), KY_ERR_BAD_DATA},
        {"one byte beyond n + 66", answerOf(4, 4, 2), KY_ERR_BAD_DATA},
        {"66 bytes", Bytes(66, 0), KY_ERR_BAD_DATA},
    };
    for (const Case& c : cases) {
        SmExchangeAnswer parsed{};
        EXPECT_EQ(SmParseKeyExchange(c.answer.data(), uint32_t(c.answer.size()), &parsed), c.result) << c.what;
        // A refused answer promises nothing about the parsed fields.
        if (c.result) continue;
        EXPECT_EQ(parsed.cardDataLen, c.answer[0]) << c.what;
        // Compares addresses, not contents: cardPoint points into the answer, so the answer's
        // buffer must outlive the parsed result. For n = 32 the point starts at offset 33.
        EXPECT_EQ(parsed.cardPoint, c.answer.data() + 1 + c.answer[0]) << c.what;
        EXPECT_EQ(parsed.keyIndex, 0x07) << c.what;
    }
}

}  // namespace

#include "apdu/ApduRouter.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "TestKey.h"

namespace simkey {
namespace {

Bytes hex(const std::string& h) { return *fromHex(h); }

// An applet that answers with a reply of a chosen size and records what it got.
class EchoApplet : public Applet {
public:
    const Bytes& aid() const override {
        static const Bytes kAid{0xD0, 0x01, 0x02, 0x03, 0x04};
        return kAid;
    }
    Bytes selectResponse() const override { return {0xAA}; }
    Bytes process(const CommandApdu& cmd) override {
        last = cmd;
        Bytes data(replySize);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
        return withSw(data, replySw);
    }
    CommandApdu last;
    size_t replySize = 0;
    uint16_t replySw = 0x9000;
};

TEST(ApduParse, ShortAndExtendedCases) {
    struct Case {
        const char* hex;
        bool valid;
        size_t lc;
        bool hasLe;
        uint32_t ne;
        bool extended;
    };
    const Case cases[] = {
        {"00A40400", true, 0, false, 0, false},                  // case 1
        {"00B0000010", true, 0, true, 16, false},                // case 2
        {"00B0000000", true, 0, true, 256, false},               // Le 00 = 256
        {"00A4040002AABB", true, 2, false, 0, false},            // case 3
        {"00A4040002AABB00", true, 2, true, 256, false},         // case 4
        {"00B00000000100", true, 0, true, 256, true},            // case 2 extended
        {"00B00000000000", true, 0, true, 65536, true},          // Le 0000 = 65536
        {"00DA00000000020102", true, 2, false, 0, true},         // case 3 extended
        {"00DA000000000201020000", true, 2, true, 65536, true},  // case 4 extended
        {"00A404", false, 0, false, 0, false},                                       // too short
        {"00A4040002AA", false, 0, false, 0, false},                                 // Lc larger than data
        {"00A4040002AABBCCDD", false, 0, false, 0, false},                           // data longer than Lc + Le
        {"00A404000000", false, 0, false, 0, false},                                 // extended header cut
        {"00DA00000000030102", false, 0, false, 0, false},                           // extended Lc too large
        {"00DA0000000000", true, 0, true, 65536, true},          // case 2E with Le 0000
        {"00DA000000000001", false, 0, false, 0, false},                             // extended Lc 0 with data
    };
    for (const auto& c : cases) {
        auto a = parseApdu(hex(c.hex));
        ASSERT_EQ(a.has_value(), c.valid) << c.hex;
        if (!a) continue;
        EXPECT_EQ(a->data.size(), c.lc) << c.hex;
        EXPECT_EQ(a->hasLe, c.hasLe) << c.hex;
        EXPECT_EQ(a->ne, c.ne) << c.hex;
        EXPECT_EQ(a->extended, c.extended) << c.hex;
    }
}

class RouterTest : public ::testing::Test {
protected:
    EchoApplet echo;
    ApduRouter router{{&echo}, nullptr};
    Bytes selectEcho() { return router.transmit(hex("00A4040005D001020304")); }
};

TEST_F(RouterTest, NothingSelectedAnswersUnknownCommand) {
    EXPECT_EQ(toHex(router.transmit(hex("80C5030000"))), "6D00");
}

TEST_F(RouterTest, SelectByAid) {
    EXPECT_EQ(toHex(router.transmit(hex("00A4040003D00102"))), "6A82");
    EXPECT_EQ(toHex(selectEcho()), "AA9000");
    EXPECT_EQ(router.selected(), &echo);
}

TEST_F(RouterTest, BadLengthsAnswer6700) {
    selectEcho();
    EXPECT_EQ(toHex(router.transmit(hex("8010000005AABB"))), "6700");
    EXPECT_EQ(toHex(router.transmit(hex("80"))), "6700");
}

TEST_F(RouterTest, LongReplyComesIn61xxChunksThroughGetResponse) {
    selectEcho();
    echo.replySize = 600;
    echo.replySw = 0x6A80;  // the final status word survives the chaining
    Bytes all;
    Bytes r = router.transmit(hex("8010000001AA"));
    ASSERT_EQ(r.size(), 258u);
    EXPECT_EQ(toHex(Bytes(r.end() - 2, r.end())), "6100");  // 256 or more left
    all.insert(all.end(), r.begin(), r.end() - 2);
    r = router.transmit(hex("80C0000000"));  // the host's GET RESPONSE class 80
    ASSERT_EQ(r.size(), 258u);
    EXPECT_EQ(toHex(Bytes(r.end() - 2, r.end())), "6158");  // 88 left
    all.insert(all.end(), r.begin(), r.end() - 2);
    r = router.transmit(hex("00C0000058"));
    ASSERT_EQ(r.size(), 90u);
    EXPECT_EQ(toHex(Bytes(r.end() - 2, r.end())), "6A80");
    all.insert(all.end(), r.begin(), r.end() - 2);
    ASSERT_EQ(all.size(), 600u);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], uint8_t(i));
    EXPECT_EQ(toHex(router.transmit(hex("00C0000000"))), "6985");  // nothing left
}

TEST_F(RouterTest, ExtendedLeTakesTheWholeReply) {
    selectEcho();
    echo.replySize = 300;
    Bytes cmd = hex("80100000");
    cmd.insert(cmd.end(), {0x00, 0x01, 0x2C});
    cmd.insert(cmd.end(), 300, 0x5A);
    cmd.insert(cmd.end(), {0x00, 0x00});
    Bytes r = router.transmit(cmd);
    ASSERT_EQ(r.size(), 302u);
    EXPECT_EQ(toHex(Bytes(r.end() - 2, r.end())), "9000");
    EXPECT_EQ(echo.last.data.size(), 300u);
}

TEST_F(RouterTest, CommandChainingJoinsTheData) {
    selectEcho();
    EXPECT_EQ(toHex(router.transmit(hex("9010000002AABB"))), "9000");
    EXPECT_EQ(toHex(router.transmit(hex("9010000001CC"))), "9000");
    EXPECT_EQ(toHex(router.transmit(hex("8010000001DD"))), "9000");
    EXPECT_EQ(toHex(echo.last.data), "AABBCCDD");
    EXPECT_EQ(echo.last.cla, 0x80);
    // A chain that changes instruction half-way is refused.
    EXPECT_EQ(toHex(router.transmit(hex("9010000001AA"))), "9000");
    EXPECT_EQ(toHex(router.transmit(hex("8011000001BB"))), "6883");
}

TEST_F(RouterTest, ResetDropsSelectionAndPendingReply) {
    selectEcho();
    echo.replySize = 300;
    router.transmit(hex("8010000001AA"));
    router.reset();
    EXPECT_EQ(router.selected(), nullptr);
    EXPECT_EQ(toHex(router.transmit(hex("00C0000000"))), "6985");
}

// The real applets behind the key's smart-card interfaces.
TEST(KeyApplets, FidoAndVendorAppletsCarryCtap2) {
    auto key = test::makeKey();
    for (Interface i : {Interface::KeyCcid, Interface::NfcReader}) {
        EXPECT_EQ(toHex(key->transmitApdu(i, hex("801000000104"))), "6D00") << interfaceName(i);
        EXPECT_EQ(toHex(key->transmitApdu(i, hex("00A4040008A0000006472F0001"))), "4649444F5F325F309000");
        Bytes r = key->transmitApdu(i, hex("80100000010400"));
        ASSERT_GE(r.size(), 3u);
        EXPECT_EQ(r[0], 0x00);  // CTAP status
        EXPECT_EQ(toHex(key->transmitApdu(i, hex("00A4040008F00000014F747001"))), "9000");
        r = key->transmitApdu(i, hex("80C5030000000104"));  // extended form the host uses for long commands
        EXPECT_EQ(toHex(Bytes(r.end() - 2, r.end())), "9000");
        EXPECT_EQ(r[0], 0x00);
        // The vendor applet answers the settings read: ten bytes and 90 00.
        EXPECT_EQ(key->transmitApdu(i, hex("80C502000A00000000000000000000")).size(), 12u);
        EXPECT_EQ(toHex(key->transmitApdu(i, hex("80C50300"))), "6700");
    }
    // The vendor interfaces start with the vendor applet selected.
    Bytes r = key->transmitApdu(Interface::VendorHid, hex("80C50300010400"));
    EXPECT_EQ(r[0], 0x00);
}

// Through the tunnel the fingerprint requests come only in the extended form
// (00 and two length bytes); the PIN requests keep their one-byte length. The
// NFC binding carries both with one byte.
TEST(KeyApplets, TunnelTakesFingerprintRequestsOnlyExtended) {
    const struct {
        const char* c;
        bool extendedOnly;
    } rows[] = {
        {"40A201010203", true},              // cancelCurrentEnrollment
        {"40A40101020404010540", true},      // enumerateEnrollments, an empty auth
        {"B0A301010201" "03A103194E20", true},  // enrolment without a token
        {"06A201010207", true},              // getUVRetries
        {"06A3010102060904", true},          // the token by finger (no key: refused by status)
        {"06A201010202", false},             // getKeyAgreement
        {"06A201010201", false},             // getPINRetries
        {"04", false},                       // getInfo
    };
    auto key = test::makeKey();
    key->presence().setAutoTouch(true);  // enrolment steps take their finger at once
    auto lc = [](const Bytes& c, bool extended) {
        char buf[8];
        snprintf(buf, sizeof buf, extended ? "00%04X" : "%02X", unsigned(c.size()));
        return std::string(buf);
    };
    for (const auto& row : rows) {
        Bytes c = hex(row.c);
        Bytes r = key->transmitApdu(Interface::VendorHid, hex("80C50300" + lc(c, false) + row.c));
        EXPECT_EQ(toHex(Bytes(r.end() - 2, r.end())), row.extendedOnly ? "6700" : "9000") << row.c;
        if (row.extendedOnly) {
            EXPECT_EQ(r.size(), 2u) << row.c;
        }
        r = key->transmitApdu(Interface::VendorHid, hex("80C50300" + lc(c, true) + row.c));
        EXPECT_EQ(toHex(Bytes(r.end() - 2, r.end())), "9000") << row.c;
        EXPECT_GT(r.size(), 2u) << "a CTAP status at least: " << row.c;
    }
    ASSERT_EQ(toHex(key->transmitApdu(Interface::NfcReader, hex("00A4040008A0000006472F0001"))),
              "4649444F5F325F309000");
    for (const auto& row : rows) {
        Bytes c = hex(row.c);
        Bytes r = key->transmitApdu(Interface::NfcReader, hex("80100000" + lc(c, false) + row.c));
        ASSERT_GE(r.size(), 2u);
        EXPECT_NE(toHex(Bytes(r.end() - 2, r.end())), "6700") << row.c;
    }
}

TEST(KeyApplets, ForcedStatusWordAnswersOnce) {
    auto key = test::makeKey();
    key->faults().forceStatusWord(0x6982, 1);
    EXPECT_EQ(toHex(key->transmitApdu(Interface::KeyCcid, hex("00A4040008A0000006472F0001"))), "6982");
    EXPECT_EQ(toHex(key->transmitApdu(Interface::KeyCcid, hex("00A4040008A0000006472F0001"))), "4649444F5F325F309000");
}

}  // namespace
}  // namespace simkey

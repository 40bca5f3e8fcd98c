// The vendor commands of the key's card side, on every interface that
// carries APDUs, in both applets.
#include <gtest/gtest.h>

#include "TestKey.h"
#include "apdu/VendorCommands.h"

namespace simkey {
namespace {

// The text must be valid hex, since the result is dereferenced directly. Several literals below
// contain spaces between fields.
Bytes hex(const std::string& h) { return *fromHex(h); }

const Bytes kSelectFido = hex("00A4040008A0000006472F0001");
const Bytes kSelectVendor = hex("00A4040008F00000014F747001");
const Bytes kSettings = hex("80C502000A00000000000000000000");
// The literals join in the middle of a byte: 1 and 2 form Lc 12, which is 18 bytes, the tag D1,
// the length 10 and 16 zeros.
const Bytes kSerial = hex("803300001" "2D110" "00000000000000000000000000000000");
const Bytes kUserId = hex("8033000002BB00");

// Needs at least two bytes; 90 00 at the end gives 0x9000.
uint16_t swOf(const Bytes& r) { return uint16_t(r[r.size() - 2] << 8 | r.back()); }
Bytes dataOf(const Bytes& r) { return Bytes(r.begin(), r.end() - 2); }

struct Place {
    Interface iface;
    const Bytes* select;  // nullptr: the interface's default applet
};

class VendorCommandsTest : public ::testing::TestWithParam<Place> {
protected:
    // Each test gets a new key. If the selection fails, ASSERT ends SetUp and gtest skips the test
    // body.
    void SetUp() override {
        key_ = test::makeKey(cfg_);
        if (GetParam().select) {
            ASSERT_EQ(swOf(send(*GetParam().select)), 0x9000);
        }
    }
    Bytes send(const Bytes& apdu) { return key_->transmitApdu(GetParam().iface, apdu); }

    DeviceConfig cfg_ = test::testConfig();
    std::unique_ptr<SimKey> key_;
};

TEST_P(VendorCommandsTest, SettingsDescribeTheKey) {
    Bytes r = send(kSettings);
    ASSERT_EQ(swOf(r), 0x9000);
    Bytes d = dataOf(r);
    ASSERT_EQ(d.size(), 10u);
    EXPECT_EQ(d[0], 0x00) << "every interface on";
    EXPECT_EQ(d[1], 0x1C) << "OTP keyboard, sensor, NFC; no PIN";
    EXPECT_EQ(readU32(&d[2]), kVendorModelCode);
    EXPECT_EQ(uint32_t(d[6]) << 16 | uint32_t(d[7]) << 8 | d[8], cfg_.firmwareVersion);
    EXPECT_EQ(d[9], 0x13) << "OTP feature, CTAP 2.1, switchable smart-card interface";
    // The settings follow the key's current state: switching off CTAP 2.1 clears bit 02, so 13
    // becomes 11.
    key_->setFido21(false);
    EXPECT_EQ(dataOf(send(kSettings))[9], 0x11);
}

TEST_P(VendorCommandsTest, SerialAndUserId) {
    Bytes r = send(kSerial);
    ASSERT_EQ(swOf(r), 0x9000);
    Bytes d = dataOf(r);
    ASSERT_GE(d.size(), 2u);
    EXPECT_EQ(d[0], 0xD1);
    EXPECT_EQ(std::string(d.begin() + 2, d.end()), cfg_.serial);
    EXPECT_EQ(d[1], cfg_.serial.size());

    r = send(kUserId);
    ASSERT_EQ(swOf(r), 0x9000);
    d = dataOf(r);
    ASSERT_EQ(d.size(), 25u);
    // Nine bytes precede the user id, so the 25 bytes leave 16 for it. The command below returns
    // the same id without those nine.
    EXPECT_EQ(Bytes(d.begin() + 9, d.end()), cfg_.userId);

    r = send(hex("80C5020A10FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"));
    ASSERT_EQ(swOf(r), 0x9000);
    EXPECT_EQ(dataOf(r), cfg_.userId);
}

TEST_P(VendorCommandsTest, ComplexPinRuleAndItsMinimumLength) {
    // Without data the command reads: the first byte follows the rule, 00 or 01, and the second
    // stays 01. With data it writes, and the single byte is a status, 02 for a refused value.
    EXPECT_EQ(send(hex("80C5020A00")), hex("00019000"));
    EXPECT_EQ(send(hex("80C5020A0101")), hex("009000"));
    EXPECT_EQ(send(hex("80C5020A00")), hex("01019000"));
    EXPECT_EQ(send(hex("80C5020A0102")), hex("029000")) << "only 0 and 1";
    EXPECT_EQ(send(hex("80C5020A0100")), hex("009000"));
    EXPECT_EQ(send(hex("80C5020A00")), hex("00019000"));
    // The minimum length goes to the authenticator, whose status answers.
    EXPECT_EQ(send(hex("80C5020A080DA20103 02A10108")), hex("009000"));
    // The payload is CTAP's authenticatorConfig, 0D, with the CBOR map {1: 3, 2: {1: 8}}, which
    // sets the minimum to 8. The next request asks for 6 and gets CTAP status 37, a PIN policy
    // violation.
    EXPECT_EQ(key_->stateSnapshot().minPinLength, 8u);
    EXPECT_EQ(send(hex("80C5020A080DA20103 02A10106")), hex("379000")) << "never lowered";
}

TEST_P(VendorCommandsTest, OtherClass80CommandsAreStillUnknown) {
    // Known instructions with an unknown tag, CC for BB, or an unknown P2, 0B for 0A, answer 6D00
    // like unknown instructions.
    EXPECT_EQ(swOf(send(hex("8033000002CC00"))), 0x6D00);
    EXPECT_EQ(swOf(send(hex("80C5020B00"))), 0x6D00);
}

TEST_P(VendorCommandsTest, FingerprintList) {
    EXPECT_EQ(send(hex("8057008002 0000")), hex("6A83")) << "nothing enrolled";
    PersistentState state = *factoryState(cfg_);
    state.fingers = {{2, "left"}, {5, ""}};
    // The new key object knows nothing of the earlier selection, so the applet is selected again.
    key_ = std::make_unique<SimKey>(cfg_, state);
    if (GetParam().select) send(*GetParam().select);
    // Each entry is a length, the finger's index and its name, the length counting index and name:
    // 05 02 "left" is 1 + 4 bytes, and the unnamed finger 5 is 01 05.
    EXPECT_EQ(send(hex("8057008002 0000")), hex("05026C656674 0105 9000"));

    // Sensor: 10 templates, 5 tries left, present.
    EXPECT_EQ(send(hex("8057010004 00000100")), hex("000A 0005 01 9000"));
    // Lc 14 is 20 bytes: four ending in the finger's index, then the name filled with zeros to 16.
    // The stored name comes back without the zeros, and index 9, not enrolled, gives 6A83.
    EXPECT_EQ(send(hex("80570B0114 00000105 6E6577206E616D65 0000000000000000")), hex("9000"));
    EXPECT_EQ(send(hex("80570B0114 00000109 6E6577206E616D65 0000000000000000")), hex("6A83"));
    EXPECT_EQ(key_->stateSnapshot().fingers[1].name, "new name");
    EXPECT_EQ(send(hex("8057040114 00000102 00112233445566778899AABBCCDDEEFF")), hex("9000"));
    // Finger 2 was deleted by the command before, so naming it again finds nothing.
    EXPECT_EQ(send(hex("8057040104 00000102")), hex("6A83"));
    ASSERT_EQ(key_->stateSnapshot().fingers.size(), 1u);
    EXPECT_EQ(key_->stateSnapshot().fingers[0].index, 5);
}

// The NFC reader runs twice, once for each applet, while the two HID interfaces need no selection.
INSTANTIATE_TEST_SUITE_P(Interfaces, VendorCommandsTest,
                         ::testing::Values(Place{Interface::VendorHid, nullptr}, Place{Interface::FidoHid, nullptr},
                                           Place{Interface::KeyCcid, &kSelectVendor},
                                           Place{Interface::NfcReader, &kSelectVendor},
                                           Place{Interface::NfcReader, &kSelectFido}));

}  // namespace
}  // namespace simkey

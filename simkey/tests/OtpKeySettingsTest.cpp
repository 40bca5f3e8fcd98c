// The OTP applet's view of the key as a whole: the settings read fed by the
// OTP and keyboard state, the status query in its short form, the
// fingerprint-verification setting's refusals, and which sessions the
// external reader's field takes with it.
#include <gtest/gtest.h>

#include "OtpTestHost.h"
#include "TestKey.h"

namespace simkey::test {
namespace {

// SELECT by name with an eight-byte applet name. The tests send it on the reader interface before
// other commands, and again after a reset of that interface.
const Bytes kSelectVendorApplet = *fromHex("00A4040008F00000014F747001");

class OtpKeySettingsTest : public ::testing::Test {
protected:
    // P2 0x00 with ten bytes of data reads the settings, and ten bytes come back. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value, so a test runs on
    // after a failure here.
    Bytes settings() {
        OtpReply r = host.vendor(0x02, 0x00, Bytes(10, 0));
        EXPECT_EQ(r.sw, 0x9000);
        EXPECT_EQ(r.data.size(), 10u);
        return r.data;
    }
    // P2 picks the setting and the single data byte is its new value.
    uint16_t setting(uint8_t p2, uint8_t value) { return host.vendor(0x02, p2, {value}).sw; }

    std::unique_ptr<SimKey> key = makeKey();
    OtpTestHost host{*key};
};

TEST_F(OtpKeySettingsTest, SettingsReadFollowsTheKeyboardState) {
    Bytes s = settings();
    EXPECT_EQ(s[0], 0x00);
    // The mask 0x81 covers two bits at once: one for auto-enter being off, one for a stored seed.
    EXPECT_EQ(s[1] & 0x81, 0x00) << "auto-enter on, no seed";
    EXPECT_EQ(s[9] & 0x48, 0x00);

    ASSERT_EQ(setting(0x01, 0x05), 0x9000);
    ASSERT_EQ(setting(0x02, 0x01), 0x9000);
    ASSERT_EQ(setting(0x06, 0x01), 0x9000);
    // Seed payload: flags 0, length 4, then the four seed bytes.
    Bytes payload{0x00, 0x04, 1, 2, 3, 4};
    ASSERT_EQ(host.vendor(0x00, 0x00, host.plainBody(payload, Bytes(16, 0))).sw, 0x9000);
    s = settings();
    EXPECT_EQ(s[0], 0x05);
    EXPECT_EQ(s[1] & 0x81, 0x81);
    EXPECT_EQ(s[9] & 0x08, 0x08);

    ASSERT_EQ(setting(0x02, 0x00), 0x9000);
    ASSERT_EQ(setting(0x06, 0x00), 0x9000);
    // Flags 0 and length 0 delete the seed, so both bits under 0x81 have to clear again.
    ASSERT_EQ(host.vendor(0x00, 0x00, host.plainBody({0x00, 0x00}, Bytes(16, 0))).sw, 0x9000);
    s = settings();
    EXPECT_EQ(s[1] & 0x81, 0x00);
    EXPECT_EQ(s[9] & 0x08, 0x00);
}

TEST_F(OtpKeySettingsTest, StatusQueryTakesALoneLengthByte) {
    host.handshake();
    ASSERT_EQ(host.setPassword("pw-1234").sw, 0x9000);
    const uint8_t tries = uint8_t(key->config().otpMaxPasswordTries);
    // After the four header bytes the lone 04 is the length wanted, not the start of data. The
    // reply holds algorithm 7, tries left, password length (7 for "pw-1234") and maximum tries.
    OtpReply r = host.send(*fromHex("80C5050404"));
    ASSERT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data, (Bytes{0x07, tries, 7, tries}));
    // Lc 00 alone still asks for the fingerprint state.
    r = host.send(*fromHex("80C5050400"));
    ASSERT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data, (Bytes{0x00, uint8_t(key->config().maxUvRetries)}));
}

TEST_F(OtpKeySettingsTest, FingerprintVerificationSettingWantsAChallengeAndAToken) {
    const Bytes e(16, 0x11);
    Bytes data = e;
    data.push_back(0x01);
    EXPECT_EQ(host.vendor(0x02, 0x07, data).sw, 0x6985) << "no challenge";
    OtpReply ch = host.send(*fromHex("0084000010"));
    ASSERT_EQ(ch.sw, 0x9000);
    ASSERT_EQ(ch.data.size(), 16u);
    EXPECT_EQ(host.vendor(0x02, 0x07, data).sw, 0x6985) << "no PIN token issued";
    // The length is judged before the token: there is still no token here, yet the answer is
    // 0x6700 and not 0x6985.
    EXPECT_EQ(host.vendor(0x02, 0x07, e).sw, 0x6700) << "state byte missing";
    EXPECT_FALSE(key->stateSnapshot().otp.fingerprintVerify);
}

TEST_F(OtpKeySettingsTest, TheReaderFieldTakesOnlyItsOwnSession) {
    host.handshake();
    ASSERT_EQ(host.setPassword("pw-1234").sw, 0x9000);
    key->resetSession(Interface::NfcReader);
    EXPECT_EQ(host.verifyPassword("pw-1234").sw, 0x9000) << "a key on USB keeps its session";

    // The password belongs to the key and not to an interface, so this host proves the one set
    // over USB instead of setting its own.
    OtpTestHost nfc(*key, Interface::NfcReader);
    ASSERT_EQ(nfc.send(kSelectVendorApplet).sw, 0x9000);
    nfc.handshake();
    ASSERT_EQ(nfc.verifyPassword("pw-1234").sw, 0x9000);
    key->resetSession(Interface::NfcReader);
    // Selected again so that the refusal below comes from the missing session and not from an
    // unselected applet.
    ASSERT_EQ(nfc.send(kSelectVendorApplet).sw, 0x9000);
    // The challenge of a proof needs a session.
    EXPECT_EQ(nfc.vendor(0x05, 0x04, Bytes(0x29, 0)).sw, 0x6985) << "the field took the session";
}

}  // namespace
}  // namespace simkey::test

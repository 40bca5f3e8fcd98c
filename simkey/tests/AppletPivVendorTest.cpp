// The PIV applet's vendor commands (device information, random, vendor
// information, default credentials) with their test controls, the busy
// card, and the fingerprint reference 96.
#include <fstream>
#include <sstream>

#include "PivTestHelpers.h"

namespace simkey::test {
namespace {

using PivVendor = PivFixture;

// Device information: "PIV", version 02 01, device code 20 25 09 04, two
// unused and two kept words, total and free memory, the serial with its length.
TEST_F(PivVendor, DeviceInformation) {
    Bytes info = dataOf(card_->send("005C000000"));
    ASSERT_GE(info.size(), 40u);
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 9), hex("504956020120250904"));
    const uint8_t n = info[23];
    ASSERT_LE(n, 16);
    ASSERT_GE(info.size(), 24u + n);
    EXPECT_EQ(std::string(info.begin() + 24, info.begin() + 24 + n), cfg_.serial.substr(0, 16));
    EXPECT_EQ(readU32(info.data() + 15), 65536u);
    EXPECT_LT(readU32(info.data() + 19), 65536u);
    EXPECT_EQ(card_->sw("005C010000"), 0x6A86);

    // The control replaces the first bytes; the rest stays.
    key_->setPivDeviceInfoPrefix(hex("505152"));
    Bytes changed = dataOf(card_->send("005C000000"));
    EXPECT_EQ(Bytes(changed.begin(), changed.begin() + 9), hex("505152020120250904"));
    EXPECT_EQ(Bytes(changed.begin() + 9, changed.end()), Bytes(info.begin() + 9, info.end()));
}

TEST_F(PivVendor, RandomBytes) {
    const struct {
        const char* apdu;
        uint16_t sw;
        size_t length;
    } cases[] = {
        {"00E8000002008000", 0x9000, 128},
        {"00E800000302002C00", 0x9000, 44},  // the count after a 02 length byte
        {"00E80000020001", 0x9000, 1},
        {"00E80000020000", 0x6A80, 0},
        {"00E80000020101", 0x6A80, 0},  // more than one answer holds
        {"00E800000180", 0x6700, 0},
        {"00E8010002008000", 0x6A86, 0},
    };
    for (const auto& c : cases) {
        Bytes r = card_->send(c.apdu);
        EXPECT_EQ(swOf(r), c.sw) << c.apdu;
        EXPECT_EQ(dataOf(r).size(), c.length) << c.apdu;
    }
    EXPECT_NE(dataOf(card_->send("00E8000002002000")), dataOf(card_->send("00E8000002002000")));
}

// 80 33 00 00 02 BB 00: bytes 9 to 24 of the reply are the vendor
// information, whose bytes 6 and 7 are 02 04; D1 asks for the serial.
TEST_F(PivVendor, VendorInformationBesideTheAppletSwitch) {
    Bytes r = card_->send("80330000 02BB00");
    ASSERT_EQ(swOf(r), 0x9000);
    Bytes d = dataOf(r);
    ASSERT_EQ(d.size(), 25u);
    EXPECT_EQ(d[0], 0xBB);
    EXPECT_EQ(d[1], 23);
    EXPECT_EQ(Bytes(d.begin() + 15, d.begin() + 17), hex("0204"));
    Bytes serial = dataOf(card_->send("8033000012D110" "00000000000000000000000000000000"));
    EXPECT_EQ(std::string(serial.begin() + 2, serial.end()), cfg_.serial);
    EXPECT_EQ(card_->sw("8033000002CC00"), 0x6A80);
    // The applet switch's own 80 33 commands still answer beside it.
    EXPECT_EQ(card_->send("8033FB0100"), hex("009000"));
}

// 00 CB A6 D3: nine header bytes (those of the device information), then
// PIN, PUK and management key, each as tag, one length byte and value.
TEST_F(PivVendor, DefaultCredentials) {
    Bytes r = card_->send("00CBA6D30100");
    ASSERT_EQ(swOf(r), 0x9000);
    Bytes d = dataOf(r);
    ASSERT_GE(d.size(), 9u);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 9), hex("504956020120250904"));
    Bytes rest(d.begin() + 9, d.end());
    EXPECT_EQ(rest, cat({hex("8006"), hex("313233343536"), hex("8108"), hex("3132333435363738"), hex("9B18"),
                         cfg_.pivManagementKey}));
    key_->setPivDefaultCredentials(false);
    EXPECT_EQ(card_->sw("00CBA6D30100"), 0x6A86);
    key_->setPivDefaultCredentials(true);
    EXPECT_EQ(card_->sw("00CBA6D30100"), 0x9000);
}

// RESET restores the PIN, PUK, management key and algorithm, and clears the keys.
TEST_F(PivVendor, ResetRestoresCredentialsAndClearsKeys) {
    ASSERT_EQ(authenticate(), 0x9000);
    ASSERT_EQ(card_->sw("0047009A05AC03800111"), 0x9000);
    ASSERT_EQ(card_->sw("0024008010313233343536FFFF3938373635343332"), 0x9000);
    ASSERT_EQ(card_->sw("00240081103132333435363738" "3837363534333231"), 0x9000);
    ASSERT_EQ(card_->sw(cat({hex("00FFFFFF13" "089B10"), Bytes(16, 0x42)})), 0x9000);
    ASSERT_EQ(card_->sw("00FB000000"), 0x9000);
    EXPECT_EQ(card_->sw("00F7009A00"), 0x6A82);
    EXPECT_EQ(dataOf(card_->send("00F7009B00")), hex("010103 02020101 050101"));
    EXPECT_EQ(dataOf(card_->send("00F7008000")), hex("0101FF 050101 06020303"));
    EXPECT_EQ(dataOf(card_->send("00F7008100")), hex("0101FF 050101 06020303"));
    EXPECT_EQ(authenticate(), 0x9000);
}

// "busy N": the next command answers 9060 N times, also to each
// 00 C0 00 00 00 the host sends while it waits, then its reply.
TEST_F(PivVendor, BusyCardAnswers9060ThenItsReply) {
    key_->setBusy(3);
    EXPECT_EQ(card_->send("00200080"), hex("9060"));
    EXPECT_EQ(card_->send("00C0000000"), hex("9060"));
    EXPECT_EQ(card_->send("00C0000000"), hex("9060"));
    EXPECT_EQ(card_->send("00C0000000"), hex("63C3"));
    EXPECT_EQ(card_->sw("00200080"), 0x63C3);  // once only

    // A command that changes state is carried out once, behind the busy answers.
    key_->setBusy(1);
    EXPECT_EQ(card_->send(kDefaultPin), hex("9060"));
    EXPECT_EQ(card_->send("00C0000000"), hex("9000"));
    EXPECT_EQ(card_->sw("00200080"), 0x9000);
}

class PivFingers : public PivFixture {
protected:
    void SetUp() override {
        cfg_ = testConfig();
        auto state = factoryState(cfg_);
        ASSERT_TRUE(state);
        state->fingers.push_back(EnrolledFinger{1, "thumb"});
        key_ = std::make_unique<SimKey>(cfg_, *state);
        card_ = std::make_unique<Card>(*key_, Interface::KeyCcid);
        ASSERT_EQ(card_->sw(kSelectPiv), 0x9000);
    }
    Bytes poll() { return card_->send("8011000000"); }
};

TEST_F(PivFingers, MatchGivesSessionDataThatStandsForThePin) {
    EXPECT_EQ(card_->send("0020009600"), hex("019000"));  // one finger enrolled
    EXPECT_EQ(card_->send("0020009602" "0100"), hex("9100"));
    EXPECT_EQ(poll(), hex("9100"));  // no finger yet
    key_->presence().post(UserEvent::FingerMatch);
    Bytes r = poll();
    ASSERT_EQ(swOf(r), 0x9000);
    const Bytes session = dataOf(r);
    ASSERT_EQ(session.size(), 16u);
    EXPECT_EQ(card_->sw("00200080"), 0x9000);  // counts as a PIN verification
    EXPECT_EQ(poll(), hex("6985"));            // nothing runs any more

    ASSERT_EQ(card_->sw("0020FF80"), 0x9000);
    Bytes wrong = session;
    wrong[0] ^= 1;
    EXPECT_EQ(card_->sw(cat({hex("0020009612" "0410"), wrong})), 0x6300);
    EXPECT_EQ(card_->sw("00200080"), 0x63C3);
    EXPECT_EQ(card_->sw(cat({hex("0020009612" "0410"), session})), 0x9000);
    EXPECT_EQ(card_->sw("00200080"), 0x9000);

    key_->resetSession(Interface::KeyCcid);  // the card reset ends the session data too
    ASSERT_EQ(card_->sw(kSelectPiv), 0x9000);
    EXPECT_EQ(card_->sw(cat({hex("0020009612" "0410"), session})), 0x6300);
}

TEST_F(PivFingers, MismatchAndCancel) {
    EXPECT_EQ(card_->send("00200096020100"), hex("9100"));
    key_->presence().post(UserEvent::FingerMismatch);
    EXPECT_EQ(poll(), hex("6300"));
    EXPECT_EQ(card_->sw("00200080"), 0x63C3);

    EXPECT_EQ(card_->send("00200096020100"), hex("9100"));
    EXPECT_EQ(card_->send("8057050000"), hex("9000"));
    key_->presence().post(UserEvent::FingerMatch);
    EXPECT_EQ(poll(), hex("6985"));
    EXPECT_EQ(card_->send("8057050000"), hex("9000"));  // nothing to cancel is no error
    key_->presence().clear();

    EXPECT_EQ(card_->sw("0020009603010100"), 0x6A80);  // start carries no value
    EXPECT_EQ(card_->sw("00200096020101"), 0x6A80);    // length past the data
    EXPECT_EQ(card_->sw("0020009602" "0500"), 0x6A80);
    EXPECT_EQ(card_->sw("002001960201 00"), 0x6A86);
}

// 80 F7 00 96: reference present, enrolled fingers, state; the state is set
// with the PIN (03 09, state, padded PIN) and kept in the state file.
TEST_F(PivFingers, BiometricStateIsSetWithThePin) {
    EXPECT_EQ(card_->send("80F7009600"), hex("0101009000"));
    EXPECT_EQ(card_->sw("002000960B0309" "01" "313131313131FFFF"), 0x63C2);
    EXPECT_EQ(card_->send("80F7009600"), hex("0101009000"));
    EXPECT_EQ(card_->sw("002000960B0309" "02" "313233343536FFFF"), 0x6A80);
    EXPECT_EQ(card_->sw("002000960B0309" "01" "313233343536FFFF"), 0x9000);
    EXPECT_EQ(card_->send("80F7009600"), hex("0101019000"));
    EXPECT_EQ(card_->sw("00200080"), 0x9000);  // the PIN was verified on the way
    EXPECT_EQ(key_->stateSnapshot().piv.bioState, 1);
    EXPECT_EQ(card_->sw("80F7009500"), 0x6A88);
}

TEST_F(PivVendor, NoFingerNoBiometricReference) {
    EXPECT_EQ(card_->send("0020009600"), hex("009000"));
    EXPECT_EQ(card_->send("80F7009600"), hex("0000009000"));
    EXPECT_EQ(card_->sw("00200096020100"), 0x6A88);
}

}  // namespace
}  // namespace simkey::test

namespace simkey::test {
namespace {

std::string readText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The key's own file with its [piv] section replaced.
std::string keyFileWith(const TempDir& dir, const std::string& management, const std::string& piv) {
    std::string text = readText(SIMKEY_TEST_KEY_CONF);
    text = text.substr(0, text.find("[piv]"));
    const std::string from = "piv_management_key = ";
    size_t at = text.find(from);
    text.replace(at, text.find('\n', at) - at, from + management);
    const std::string path = dir.path() + "/simkey.conf";
    std::ofstream(path) << text << "[piv]\n" << piv;
    return path;
}

TEST(PivConfigFile, FactoryValuesComeFromThePivSection) {
    DeviceConfig shipped = testConfig();
    EXPECT_EQ(shipped.piv.pin, "123456");
    EXPECT_EQ(shipped.piv.managementAlgorithm, 0x03);
    EXPECT_EQ(shipped.piv.version, 0x0201);
    EXPECT_EQ(shipped.piv.deviceCode, 0x20250904u);
    EXPECT_EQ(shipped.piv.vendorInfo[6], 0x02);
    EXPECT_EQ(shipped.piv.vendorInfo[7], 0x04);

    TempDir dir;
    const std::string aes = "000102030405060708090A0B0C0D0E0F";
    const std::string path = keyFileWith(dir, aes,
                                         "pin = 24681357\npuk = 87654321\nmanagement_algorithm = 0x08\n"
                                         "pin_tries = 5\npuk_tries = 4\nversion = 0x0305\ndevice_code = 0x01020304\n"
                                         "serial = PIV-TEST-1\nguid = 00112233445566778899AABBCCDDEEFF\n"
                                         "vendor_info = 000000000000020400000000000000AA\nmemory = 4096\n");
    DeviceConfig cfg;
    std::string error;
    ASSERT_TRUE(loadDeviceConfig(SIMKEY_TEST_CONF, path, cfg, &error)) << error;
    SimKey key(cfg);
    Card card(key, Interface::KeyCcid);
    ASSERT_EQ(card.sw(kSelectPiv), 0x9000);
    EXPECT_EQ(dataOf(card.send("00F7008000")), hex("0101FF 050101 06020505"));
    EXPECT_EQ(dataOf(card.send("00F7008100")), hex("0101FF 050101 06020404"));
    EXPECT_EQ(dataOf(card.send("00F7009B00")), hex("010108 02020101 050101"));
    EXPECT_EQ(card.sw("00200080083234363831333537"), 0x9000);
    Bytes info = dataOf(card.send("005C000000"));
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 9), hex("504956030501020304"));
    EXPECT_EQ(readU32(info.data() + 15), 4096u);
    EXPECT_EQ(std::string(info.begin() + 24, info.begin() + 24 + info[23]), "PIV-TEST-1");
    Bytes chuid = dataOf(card.send("00CB3FFF055C035FC10200"));
    auto inner = findTag(chuid, 0x53);
    ASSERT_TRUE(inner);
    EXPECT_EQ(findTag(*inner, 0x34), hex("00112233445566778899AABBCCDDEEFF"));
    Bytes vendor = dataOf(card.send("8033000002BB00"));
    EXPECT_EQ(Bytes(vendor.begin() + 9, vendor.end()), hex("000000000000020400000000000000AA"));
    Bytes defaults = dataOf(card.send("00CBA6D30100"));
    EXPECT_EQ(Bytes(defaults.begin() + 9, defaults.end()),
              cat({hex("8008"), hex("3234363831333537"), hex("8108"), hex("3837363534333231"), hex("9B10"), hex(aes)}));
}

TEST(PivConfigFile, OutOfRangeValuesAreRefused) {
    TempDir dir;
    const std::string tdes = "A73C5E91D248B60F6AC1E357298D14BF93E62A7C5D38F2C4";
    const struct {
        std::string management, piv;
    } cases[] = {
        {tdes, "pin = 12345\n"},
        {tdes, "puk = 123456789\n"},
        {tdes, "pin_tries = 0\n"},
        {tdes, "puk_tries = 16\n"},
        {tdes, "management_algorithm = 0x08\n"},  // a 24-byte key for AES-128
        {tdes, "management_algorithm = 0x09\n"},
        {tdes, "serial = 01234567890123456\n"},
        {tdes, "guid = 0011\n"},
        {tdes, "memory = 100\n"},
    };
    for (const auto& c : cases) {
        DeviceConfig cfg;
        std::string error;
        EXPECT_FALSE(loadDeviceConfig(SIMKEY_TEST_CONF, keyFileWith(dir, c.management, c.piv), cfg, &error)) << c.piv;
    }
    DeviceConfig cfg;
    std::string error;
    EXPECT_TRUE(loadDeviceConfig(SIMKEY_TEST_CONF, keyFileWith(dir, tdes, "pin = 654321\n"), cfg, &error)) << error;
    EXPECT_EQ(cfg.piv.pin, "654321");
    EXPECT_EQ(cfg.piv.puk, "12345678");  // what the section leaves out keeps its default
}

}  // namespace
}  // namespace simkey::test

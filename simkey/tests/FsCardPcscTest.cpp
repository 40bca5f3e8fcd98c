// The file-system card through a private pcscd: its own reader and ATR, its
// applet, and its controls.
#include <gtest/gtest.h>
#include <winscard.h>

#include <fstream>
#include <string>
#include <vector>

#include "FsTestHost.h"
#include "SimkeyFixture.h"

namespace {

using simkey::Bytes;
using simkey::test::cat;
using simkey::test::hex;
using simkey::test::SmHost;
using simkey::test::swOf;
using simkey::toHex;
using simkey::test::dataOf;

Bytes ext(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
    Bytes out{0x80, ins, p1, p2, 0x00, uint8_t(data.size() >> 8), uint8_t(data.size())};
    simkey::append(out, data);
    return out;
}
Bytes u16(uint16_t v) { return Bytes{uint8_t(v >> 8), uint8_t(v)}; }
Bytes u32(uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// One value of the device file ("section.name"), as the fixture reads it.
std::string deviceValue(const std::string& path, const std::string& section, const std::string& name) {
    // A file that cannot be opened yields no lines, so the result is the same empty string as for
    // a missing entry.
    std::ifstream in(path);
    std::string line, current;
    while (std::getline(in, line)) {
        // Everything from the first # is dropped, so a value cannot contain that character.
        // Without a #, find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        // For "[reader]" the bracket is found at 7, so six characters are taken from position 1.
        if (!line.empty() && line.front() == '[') current = line.substr(1, line.find(']') - 1);
        const size_t eq = line.find('=');
        if (current != section || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // If the key is all blanks, find_last_not_of returns npos, and npos + 1 wraps to 0, which
        // clears the string. Leading blanks stay, so a key has to start its line to match.
        key.erase(key.find_last_not_of(" \t") + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        if (key == name) return value;
    }
    return "";
}

class FsCardPcscTest : public ::testing::Test {
protected:
    // Starts one environment for the whole suite; release hands ownership to the static pointer,
    // and the suite's teardown deletes it. If the start fails, the assertion in SetUp stops each
    // test before it uses the pointer.
    static void SetUpTestSuite() {
        std::string error;
        kytest::SimkeyOptions options;
        options.hid = false;
        options.fsCard = true;
        env_ = kytest::SimkeyFixture::start(options, &error).release();
        ASSERT_NE(env_, nullptr) << error;
    }
    static void TearDownTestSuite() {
        delete env_;
        env_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(env_, nullptr);
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
        ASSERT_EQ(SCardConnect(ctx_, env_->fsReader().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                               &card_, &protocol_),
                  SCARD_S_SUCCESS);
    }
    // Runs even when an assertion in SetUp failed, hence the checks for handles that were never
    // opened. Leaving the card as it is means that disconnecting does not itself reset it between
    // tests.
    void TearDown() override {
        if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        if (ctx_) SCardReleaseContext(ctx_);
    }

    Bytes transmit(const Bytes& apdu) {
        // Larger than the longest extended answer, 65536 data bytes plus the status word. The
        // length passed in is the capacity and comes back as the number of bytes received.
        Bytes reply(66000);
        DWORD len = DWORD(reply.size());
        // The send header has to match the protocol negotiated at connect or reconnect.
        const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        LONG r = SCardTransmit(card_, pci, apdu.data(), DWORD(apdu.size()), nullptr, reply.data(), &len);
        EXPECT_EQ(r, SCARD_S_SUCCESS);
        // A failed transmit gives an empty reply, not stale buffer contents.
        reply.resize(r == SCARD_S_SUCCESS ? len : 0);
        return reply;
    }

    static kytest::SimkeyFixture* env_;
    SCARDCONTEXT ctx_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
};

kytest::SimkeyFixture* FsCardPcscTest::env_ = nullptr;

TEST_F(FsCardPcscTest, TheCardSitsInItsOwnReaderWithItsAtr) {
    const std::string name = deviceValue(env_->configPath(), "reader", "fs_reader_name");
    ASSERT_FALSE(name.empty());
    // pcscd appends the reader index and slot to the configured name.
    EXPECT_EQ(env_->fsReader(), name + " 00 00");
    EXPECT_NE(env_->fsReader(), env_->keyReader());
    char reader[256];
    DWORD readerLen = sizeof reader, state = 0, protocol = 0, atrLen = 64;
    Bytes atr(64);
    ASSERT_EQ(SCardStatus(card_, reader, &readerLen, &state, &protocol, atr.data(), &atrLen), SCARD_S_SUCCESS);
    atr.resize(atrLen);
    EXPECT_EQ(toHex(atr), deviceValue(env_->configPath(), "reader", "fs_atr"));
    uint8_t check = 0;  // T=1 is offered, so the check byte makes the XOR of T0..TCK zero
    for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
    EXPECT_EQ(check, 0);
}

TEST_F(FsCardPcscTest, ThePlainSelectAndTheCardsCommands) {
    EXPECT_EQ(toHex(transmit(hex("00A4040008F0000003434E4701"))), "9000");
    // Only this applet: the PIV applet is not on this card.
    EXPECT_EQ(toHex(transmit(hex("00A4040009A00000030800001000"))), "6A82");
    // GET INFO: 288 bytes, the first 256 and then 61 20.
    Bytes info = transmit(hex("8004000000"));
    // 256 data bytes and the status word. The 20 in 6120 is hexadecimal for the 32 bytes still
    // waiting, which the next command fetches.
    ASSERT_EQ(info.size(), 258u);
    EXPECT_EQ(toHex(Bytes(info.end() - 2, info.end())), "6120");
    Bytes rest = transmit(hex("00C0000020"));
    ASSERT_EQ(rest.size(), 34u);
    EXPECT_EQ(toHex(Bytes(rest.end() - 2, rest.end())), "9000");
    // A key exchange with another opening field: 6A80 (an extended command of 78 bytes).
    Bytes exchange = hex("80310000000047" "0000000000" "0111");
    // The header is 7 bytes and the data 0x47, or 71: 5 for the opening field, 2 fixed bytes and
    // 64 for the public key. The literal covers the first 14, and resize fills the key with 01.
    exchange.resize(78, 0x01);
    EXPECT_EQ(toHex(transmit(exchange)), "6A80");
    // A wrapped command without a session.
    EXPECT_EQ(toHex(transmit(hex("80310100000018" "0000050b2290219f3e45eec1aa7beb77a8d4176bcfccc070"))), "6FD8");
}

TEST_F(FsCardPcscTest, ControlsShowAndResetTheCard) {
    const std::string status = env_->control("fs-status");
    // rfind at position 0 is a prefix test, so the number of applications may vary.
    EXPECT_EQ(status.rfind("OK session=0 applications=", 0), 0u) << status;
    EXPECT_EQ(env_->control("fs-drop-session"), "OK");
    EXPECT_EQ(env_->control("fs-sm optional"), "OK");
    EXPECT_EQ(env_->control("fs-sm required"), "OK");
    EXPECT_EQ(env_->control("reset-card fs"), "OK");
    // The applet is selected from power-up.
    EXPECT_EQ(toHex(transmit(hex("80140001000002FFFF"))), "6982");
    // Clearing first means that the entry found below was logged after this point and not by an
    // earlier test.
    ASSERT_EQ(env_->control("log-clear"), "OK");
    transmit(hex("00A4040008F0000003434E4701"));
    EXPECT_NE(env_->control("log").find("fs-card"), std::string::npos);
}

// The host's way over the reader: a session, an application, a wrapped write
// far larger than a short APDU, a reset between wrapped commands.
TEST_F(FsCardPcscTest, SecureMessagingThroughTheReader) {
    const std::string key = env_->keyConfigPath();
    auto field = [&](const char* name) { return hex(deviceValue(key, "xtoken", name)); };
    SmHost sm([this](const Bytes& a) { return transmit(a); }, field("sm_open_field"), field("sm_derivation_field"));
    ASSERT_TRUE(sm.exchange());
    EXPECT_NE(env_->control("fs-status").find("session=" + std::to_string(sm.index())), std::string::npos);
    Bytes name(32, 0);
    const std::string appName = "DaZezeZeruruRev";
    std::copy(appName.begin(), appName.end(), name.begin());
    const Bytes pin = simkey::test::pinValue("12345678");
    // The creation record goes through the session, with the same PIN value in both PIN fields.
    // The open that follows is sent in plain.
    ASSERT_EQ(sm.sw(ext(0x20, 0, 0,
                        cat({field("app_record_head"), name, pin, Bytes(8, 0), u32(10), pin, Bytes(8, 0), u32(10), u32(17),
                             Bytes(2, 0), u16(0xFFFF)}))),
              0x9000);
    Bytes opened = transmit(ext(0x26, 0, 0, Bytes(appName.begin(), appName.end())));
    ASSERT_EQ(opened.size(), 12u);
    const uint16_t app = simkey::readU16(opened.data() + 8);
    Bytes path(32, 0);
    path[0] = 'f';
    // Creation takes the path zero-filled to 32 bytes, while the write and read commands below
    // give its length and then just the name. The file is created with size 0, and 3000 bytes are
    // then written to it.
    ASSERT_EQ(swOf(transmit(ext(0x30, uint8_t(app >> 8), uint8_t(app), cat({path, u32(0), u32(0xFFFFFFFF), u32(7)})))),
              0x9000);
    Bytes data(3000);
    // The pattern repeats only every 256 bytes, since 13 is odd, so a chunk read back at most
    // wrong offsets would not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
    Bytes write = ext(0x3A, 0, 0, cat({u16(app), u16(0), u16(1), Bytes{'f'}, u16(uint16_t(data.size())), data}));
    // The command is 7 + 9 + 3000 = 3016 bytes, padded to 3024; with 7 header, 4 prefix and 4 MAC
    // bytes it is 3039. Wrapping changes no session state, so this extra call does not disturb the
    // send below.
    ASSERT_GT(sm.wrap(write).size(), 3000u);
    EXPECT_EQ(sm.sw(write), 0x9000);
    Bytes read;
    uint16_t status = 0;
    do {
        // Each round asks for the bytes after those already collected, with length 0, and 6A9E is
        // taken to mean that more follows.
        Bytes r = transmit(ext(0x38, 0, 0, cat({u16(app), u16(uint16_t(read.size())), u16(0), u16(1), Bytes{'f'}})));
        status = swOf(r);
        simkey::append(read, dataOf(r));
    } while (status == 0x6A9E && read.size() < data.size());
    EXPECT_EQ(status, 0x9000);
    EXPECT_EQ(read, data);
    // A reset between wrapped commands: 6FD8, then a new session works.
    ASSERT_TRUE(env_->resetCard(env_->fsReader()));
    // After a reset from outside, PC/SC refuses transmits on the old handle until it is
    // reconnected. This also refreshes the protocol that transmit uses.
    ASSERT_EQ(SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol_),
              SCARD_S_SUCCESS);
    // The host object still holds the old keys. With no inner answer to unwrap, it passes on the
    // outer status word.
    EXPECT_EQ(sm.sw(ext(0x14, 0, 1, u16(app))), 0x6FD8);
    ASSERT_TRUE(sm.exchange());
    // The two leading 0A bytes are the 10 tries set at creation, so the application has outlived
    // the reset.
    EXPECT_EQ(toHex(sm.send(ext(0x14, 0, 1, u16(app)))), "0A0A01009000");
    EXPECT_EQ(swOf(transmit(ext(0x24, 0, 0, Bytes(appName.begin(), appName.end())))), 0x9000);
}

}  // namespace

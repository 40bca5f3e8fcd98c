// The file-system card through a private pcscd: its own reader and ATR, its
// applet, and its controls.
#include <gtest/gtest.h>
#include <winscard.h>

#include <fstream>
#include <string>
#include <vector>

#include "SimkeyFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const Bytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) s += {d[x >> 4], d[x & 15]};
    return s;
}

// One value of the device file ("section.name"), as the fixture reads it.
std::string deviceValue(const std::string& path, const std::string& section, const std::string& name) {
    std::ifstream in(path);
    std::string line, current;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        if (!line.empty() && line.front() == '[') current = line.substr(1, line.find(']') - 1);
        const size_t eq = line.find('=');
        if (current != section || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        key.erase(key.find_last_not_of(" \t") + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        if (key == name) return value;
    }
    return "";
}

class FsCardPcscTest : public ::testing::Test {
protected:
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
    void TearDown() override {
        if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        if (ctx_) SCardReleaseContext(ctx_);
    }

    Bytes transmit(const Bytes& apdu) {
        Bytes reply(66000);
        DWORD len = DWORD(reply.size());
        const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        LONG r = SCardTransmit(card_, pci, apdu.data(), DWORD(apdu.size()), nullptr, reply.data(), &len);
        EXPECT_EQ(r, SCARD_S_SUCCESS);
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
    ASSERT_EQ(info.size(), 258u);
    EXPECT_EQ(toHex(Bytes(info.end() - 2, info.end())), "6120");
    Bytes rest = transmit(hex("00C0000020"));
    ASSERT_EQ(rest.size(), 34u);
    EXPECT_EQ(toHex(Bytes(rest.end() - 2, rest.end())), "9000");
    // A key exchange with another opening field: 6A80 (an extended command of 78 bytes).
    Bytes exchange = hex("80310000000047" "0000000000" "0111");
    exchange.resize(78, 0x01);
    EXPECT_EQ(toHex(transmit(exchange)), "6A80");
    // A wrapped command without a session.
    EXPECT_EQ(toHex(transmit(hex("80310100000018" "0000050b2290219f3e45eec1aa7beb77a8d4176bcfccc070"))), "6FD8");
}

TEST_F(FsCardPcscTest, ControlsShowAndResetTheCard) {
    const std::string status = env_->control("fs-status");
    EXPECT_EQ(status.rfind("OK session=0 applications=", 0), 0u) << status;
    EXPECT_EQ(env_->control("fs-drop-session"), "OK");
    EXPECT_EQ(env_->control("fs-sm optional"), "OK");
    EXPECT_EQ(env_->control("fs-sm required"), "OK");
    EXPECT_EQ(env_->control("reset-card fs"), "OK");
    // The applet is selected from power-up.
    EXPECT_EQ(toHex(transmit(hex("80140001000002FFFF"))), "6982");
    ASSERT_EQ(env_->control("log-clear"), "OK");
    transmit(hex("00A4040008F0000003434E4701"));
    EXPECT_NE(env_->control("log").find("fs-card"), std::string::npos);
}

}  // namespace

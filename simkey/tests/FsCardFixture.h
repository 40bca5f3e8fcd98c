// The file-system card in process for the applet tests: a key, its card
// session and a host with a secure-messaging session, plus the commands the
// tests build on.
#pragma once

#include <gtest/gtest.h>

#include "FsTestHost.h"

namespace simkey::test {

inline const std::string kAppName = "DaZezeZeruruRev";
inline const std::string kSoPin = "87654321", kUserPin = "12345678";

// Builds an extended-length command: a zero byte, then the data length in two bytes, high byte
// first. 36 bytes of data give 00 00 24 after P2. No Le is appended, and the length field holds at
// most 65535.
inline Bytes ext(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
    Bytes out{0x80, ins, p1, p2, 0x00, uint8_t(data.size() >> 8), uint8_t(data.size())};
    append(out, data);
    return out;
}

inline Bytes u16(uint16_t v) { return Bytes{uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes u32(uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The cast to unsigned char matters because std::tolower is undefined for negative char values.
inline std::string hx(const Bytes& b) {
    std::string s = toHex(b);
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class FsCard : public ::testing::Test {
protected:
    // The order matters: the card is built on the key, and the host's lambda reaches the card
    // through card_. The applet is selected in plain before the key exchange.
    void SetUp() override {
        cfg_ = testConfig();
        key_ = makeKey(cfg_);
        card_ = std::make_unique<Card>(*key_, Interface::FsCard);
        sm_ = std::make_unique<SmHost>([this](const Bytes& a) { return card_->send(a); }, cfg_.fs.exchangeField,
                                       cfg_.fs.derivationField);
        ASSERT_EQ(card_->sw("00A4040008F0000003434E4701"), 0x9000);
        ASSERT_TRUE(sm_->exchange());
    }

    // The name is zero-filled to 32 bytes so that the fields after it keep their offsets; the try
    // counters go in as four bytes each.
    Bytes record(const std::string& so, const std::string& user, uint32_t soTries = 10, uint32_t userTries = 10) {
        Bytes name = text(kAppName);
        name.resize(32, 0);
        return cat({cfg_.fs.appRecordHead, name, pinValue(so), Bytes(8, 0), u32(soTries), pinValue(user), Bytes(8, 0),
                    u32(userTries), u32(17), Bytes(2, 0), u16(0xFFFF)});
    }
    uint16_t createApp() { return sm_->sw(ext(0x20, 0, 0, record(kSoPin, kUserPin))); }
    // A good answer is 10 data bytes plus the status word, 12 in all, and the application number
    // is the last two data bytes. Another length gives 0.
    uint16_t openApp() {
        Bytes r = card_->send(ext(0x26, 0, 0, text(kAppName)));
        EXPECT_EQ(swOf(r), 0x9000);
        return r.size() == 12 ? readU16(r.data() + 8) : 0;
    }
    uint16_t formatted() {
        EXPECT_EQ(createApp(), 0x9000);
        return openApp();
    }
    // The challenge is fetched anew for each attempt, and the PIN goes out only as a cryptogram
    // over those 8 bytes, one 3DES block.
    uint16_t verify(uint16_t app, uint8_t ref, const std::string& pin) {
        Bytes challenge = dataOf(sm_->send("80500000000008"));
        EXPECT_EQ(challenge.size(), 8u);
        return sm_->sw(ext(0x18, 0, ref, cat({u16(app), pinCryptogram(pin, challenge)})));
    }
    Bytes pinState(uint16_t app, uint8_t ref) { return sm_->send(ext(0x14, 0, ref, u16(app))); }
    uint16_t createFile(uint16_t app, const std::string& path, uint32_t size, uint32_t ac) {
        Bytes p = text(path);
        p.resize(32, 0);
        return card_->sw(ext(0x30, uint8_t(app >> 8), uint8_t(app), cat({p, u32(size), u32(0xFFFFFFFF), u32(ac)})));
    }
    // The offset is split: bits 16 to 23 go in P2 and the low 16 bits in the data, so 0x012345
    // becomes P2 01 and 23 45.
    Bytes readBinary(uint16_t app, const std::string& path, uint32_t offset, uint16_t len) {
        return card_->send(ext(0x38, 0, uint8_t(offset >> 16),
                               cat({u16(app), u16(uint16_t(offset)), u16(len), u16(uint16_t(path.size())), text(path)})));
    }
    uint16_t updateBinary(uint16_t app, const std::string& path, uint32_t offset, const Bytes& data, bool more = false) {
        return card_->sw(ext(0x3A, more ? 1 : 0, uint8_t(offset >> 16),
                             cat({u16(app), u16(uint16_t(offset)), u16(uint16_t(path.size())), text(path),
                                  u16(uint16_t(data.size())), data})));
    }

    // Members are destroyed in reverse order, so the host goes before the card it sends to, and
    // the card before its key.
    DeviceConfig cfg_;
    std::unique_ptr<SimKey> key_;
    std::unique_ptr<Card> card_;
    std::unique_ptr<SmHost> sm_;
};

}  // namespace simkey::test

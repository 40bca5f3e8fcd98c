// The key's smart-card side through a private pcscd and pcsc-lite: the key's
// own reader and the external (NFC) reader, both applets, chaining, bad input,
// removal and reset. Also covers the daemon and its control socket.
#include <gtest/gtest.h>
#include <winscard.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SimkeyFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits at a time; a last unpaired digit is dropped.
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

// A reply too short for a status word gives an empty string, so a comparison fails cleanly instead
// of reading before the start.
std::string sw(const Bytes& r) { return r.size() < 2 ? "" : toHex(Bytes(r.end() - 2, r.end())); }

// One PC/SC connection with its own context, both released in the destructor. The connect result
// is stored, not asserted, so a test can check it or retry with a new Card.
class Card {
public:
    explicit Card(const std::string& reader) {
        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
        // Shared mode lets a test open a second Card on a reader while the first is still open.
        // Both protocols are offered, and protocol_ receives the one chosen.
        rv_ = SCardConnect(ctx_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                           &protocol_);
    }
    ~Card() {
        // The card is left as it is, without a reset. card_ stays 0 when the connect failed, and
        // then there is nothing to disconnect.
        if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        SCardReleaseContext(ctx_);
    }
    LONG connected() const { return rv_; }

    // One exchange; *rv gets the PC/SC result.
    Bytes transmit(const Bytes& apdu, LONG* rv = nullptr) {
        // The largest extended reply is 65536 data bytes plus the status word, which fits.
        Bytes reply(66000);
        DWORD len = DWORD(reply.size());
        // The header passed to SCardTransmit has to match the protocol agreed at connect time.
        const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        LONG r = SCardTransmit(card_, pci, apdu.data(), DWORD(apdu.size()), nullptr, reply.data(), &len);
        if (rv) *rv = r;
        // A failed exchange returns no bytes, so sw() gives an empty string and the caller's
        // status check fails.
        reply.resize(r == SCARD_S_SUCCESS ? len : 0);
        return reply;
    }

    // The host's way: 61xx answered with 80 C0 00 00 xx until the end.
    Bytes transmitAll(const Bytes& apdu) {
        Bytes r = transmit(apdu);
        Bytes all;
        // Each 61xx is stripped and its xx becomes the length asked for next. The final reply is
        // added with its status word, so sw() works on the joined result. A failed exchange gives
        // an empty r and ends the loop.
        while (r.size() >= 2 && r[r.size() - 2] == 0x61) {
            all.insert(all.end(), r.begin(), r.end() - 2);
            r = transmit({0x80, 0xC0, 0x00, 0x00, r.back()});
        }
        all.insert(all.end(), r.begin(), r.end());
        return all;
    }

    Bytes atr() {
        char name[256];
        DWORD nameLen = sizeof name, state = 0, protocol = 0, atrLen = 64;
        Bytes atr(64);
        SCardStatus(card_, name, &nameLen, &state, &protocol, atr.data(), &atrLen);
        // The call overwrites atrLen with the real length, and the buffer is cut to it.
        atr.resize(atrLen);
        return atr;
    }

private:
    SCARDCONTEXT ctx_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
    LONG rv_ = 0;
};

// All tests in the suite share one running environment, so a change made through the control
// socket outlives the test that made it. Tests that alter the key therefore put it back before
// they end.
class PcscTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        // Ownership moves to the static pointer, and TearDownTestSuite() deletes it.
        env_ = kytest::SimkeyFixture::start({}, &error).release();
        ASSERT_NE(env_, nullptr) << error;
    }
    static void TearDownTestSuite() {
        delete env_;
        env_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(env_, nullptr);
        // A fault left armed by one test would otherwise strike the next.
        env_->control("clear-faults");
    }
    static kytest::SimkeyFixture* env_;
};

kytest::SimkeyFixture* PcscTest::env_ = nullptr;

TEST_F(PcscTest, ReadersCarryTheConfiguredNames) {
    // rfind with position 0 returns 0 just when the name starts with this text.
    EXPECT_EQ(env_->keyReader().rfind("Kyvantis FIDO2 Security Key(", 0), 0u);
    // The last seven characters are compared, so whatever stands between the brackets is free to
    // vary.
    EXPECT_EQ(env_->keyReader().substr(env_->keyReader().size() - 7), ") 00 00");
    EXPECT_NE(env_->nfcReader().find("Reader"), std::string::npos);
    Card key(env_->keyReader());
    ASSERT_EQ(key.connected(), SCARD_S_SUCCESS);
    Bytes atr = key.atr();
    ASSERT_GE(atr.size(), 4u);
    uint8_t check = 0;  // T=1 is offered, so the check byte makes the XOR of T0..TCK zero
    // Starts at 1 because the first ATR byte, TS, is not covered by the check byte.
    for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
    EXPECT_EQ(check, 0);
}

TEST_F(PcscTest, BothAppletsAnswerOnBothReaders) {
    for (const std::string& reader : {env_->keyReader(), env_->nfcReader()}) {
        Card card(reader);
        ASSERT_EQ(card.connected(), SCARD_S_SUCCESS) << reader;
        EXPECT_EQ(toHex(card.transmit(hex("00A4040008A0000006472F0001"))), "4649444F5F325F309000") << reader;
        // getInfo in the NFC binding: longer than one short reply, so it arrives in pieces.
        Bytes info = card.transmitAll(hex("80100000010400"));
        EXPECT_EQ(sw(info), "9000") << reader;
        // A short reply ends at 256 data bytes plus the status word, so more than 258 bytes shows
        // that the pieces were joined.
        ASSERT_GT(info.size(), 258u) << reader;
        EXPECT_EQ(info[0], 0x00);
        EXPECT_NE(toHex(info).find("684649444F5F325F31"), std::string::npos);  // FIDO_2_1
        EXPECT_EQ(toHex(card.transmit(hex("00A4040008F00000014F747001"))), "9000") << reader;
        // The vendor tunnel: getKeyAgreement, 80 bytes of CBOR after the status byte.
        Bytes ka = card.transmit(hex("80C503000606A201010202"));
        // One status byte, 80 bytes of CBOR and the two-byte status word make 83.
        ASSERT_EQ(ka.size(), 83u) << reader;
        EXPECT_EQ(toHex(Bytes(ka.begin(), ka.begin() + 14)), "00A101A501020338182001215820");
        EXPECT_EQ(sw(ka), "9000");
    }
}

TEST_F(PcscTest, ExtendedApdusPassWhole) {
    Card card(env_->keyReader());
    ASSERT_EQ(card.connected(), SCARD_S_SUCCESS);
    ASSERT_EQ(sw(card.transmit(hex("00A4040008A0000006472F0001"))), "9000");
    // A 300-byte PING-like command: a CBOR byte string the authenticator reads whole.
    Bytes apdu = hex("80100000");
    // Command 01, then a one-entry map whose key 01 holds a byte string; 59 01 22 announces 290
    // bytes. If the tail were lost on the way, the string would end short of that length.
    Bytes ctap = {0x01, 0xA1, 0x01, 0x59, 0x01, 0x22};
    ctap.resize(ctap.size() + 290, 0xEE);
    // Six header bytes and 290 of filler make 296, so the extended Lc is 00 01 28.
    apdu.insert(apdu.end(), {0x00, uint8_t(ctap.size() >> 8), uint8_t(ctap.size())});
    apdu.insert(apdu.end(), ctap.begin(), ctap.end());
    // The extended Le of 00 00 asks for as much as the card will return.
    apdu.insert(apdu.end(), {0x00, 0x00});
    EXPECT_EQ(toHex(card.transmit(apdu)), "149000");  // parsed to the end: only members are missing
    // The getInfo command in extended form: Lc 00 00 01, the byte 04, then Le 00 00.
    Bytes info = card.transmit(hex("8010000000000104" "0000"));
    EXPECT_EQ(sw(info), "9000");
    EXPECT_GT(info.size(), 258u);  // one piece, no 61xx
}

TEST_F(PcscTest, BadApdusGetStatusWords) {
    Card card(env_->nfcReader());
    ASSERT_EQ(card.connected(), SCARD_S_SUCCESS);
    struct Case {
        const char* apdu;
        const char* sw;
    };
    // The rows run in order on one connection and depend on it: the first needs no applet
    // selected, and the fourth selects the one that answers the rows after it.
    const Case cases[] = {
        {"80100000", "6D00"},                      // nothing selected yet
        {"00A4040008A000000647", "6700"},          // Lc larger than the data
        {"00A4040005A000000000", "6A82"},          // unknown applet
        {"00A4040008A0000006472F0001", "9000"},
        {"8010000005AABB", "6700"},
        {"80100000", "6700"},                      // NFCCTAP_MSG without a command
        {"80EE0000", "6D00"},                      // unknown instruction
        {"00C0000000", "6985"},                    // nothing to get
    };
    for (const auto& c : cases) EXPECT_EQ(sw(card.transmit(hex(c.apdu))), c.sw) << c.apdu;
}

TEST_F(PcscTest, ForcedStatusWordAndRemoval) {
    Card card(env_->keyReader());
    ASSERT_EQ(card.connected(), SCARD_S_SUCCESS);
    // The 1 limits this to a single command: the first select gets 6982, and the same select right
    // after it gets 9000.
    ASSERT_EQ(env_->control("force-sw 6982 1"), "OK");
    EXPECT_EQ(toHex(card.transmit(hex("00A4040008F00000014F747001"))), "6982");
    EXPECT_EQ(toHex(card.transmit(hex("00A4040008F00000014F747001"))), "9000");

    ASSERT_EQ(env_->control("remove"), "OK");
    EXPECT_TRUE(env_->waitForCard(env_->keyReader(), false));
    LONG rv = 0;
    // The old handle must report a PC/SC error, not a status word, since no card is there to
    // answer.
    card.transmit(hex("00A4040008F00000014F747001"), &rv);
    EXPECT_NE(rv, SCARD_S_SUCCESS);
    // The later tests use the same key, so it goes back in, and both readers must see it again.
    ASSERT_EQ(env_->control("insert"), "OK");
    EXPECT_TRUE(env_->waitForCard(env_->keyReader(), true));
    EXPECT_TRUE(env_->waitForCard(env_->nfcReader(), true));
}

// A held command is not answered until released and never runs (the wire
// log shows the commands the card ran); the held one gets 6F00.
TEST_F(PcscTest, HeldCommandRunsNeverAndAnswersOnRelease) {
    Card card(env_->keyReader());
    ASSERT_EQ(card.connected(), SCARD_S_SUCCESS);
    // Other tests send these same selects, so an old log entry could satisfy or break the searches
    // at the end.
    ASSERT_EQ(env_->control("log-clear"), "OK");
    // The 1 is how many commands pass before one is held: the first select is answered, the second
    // waits.
    ASSERT_EQ(env_->control("hold key-ccid 1"), "OK");
    EXPECT_EQ(env_->control("held 0"), "ERR nothing held");
    EXPECT_EQ(sw(card.transmit(hex("00A4040008A0000006472F0001"))), "9000");
    std::string heldAnswer;
    // transmit() blocks until the release, so it needs its own thread. heldAnswer is read only
    // after join(), which keeps the two threads from touching it together.
    std::thread sender([&] { heldAnswer = toHex(card.transmit(hex("00A4040008F00000014F747001"))); });
    // Confirms that the command has arrived before the release is sent.
    EXPECT_EQ(env_->control("held 20000"), "OK");
    EXPECT_EQ(env_->control("release"), "OK");
    sender.join();
    EXPECT_EQ(heldAnswer, "6F00");
    const std::string log = env_->control("log");
    EXPECT_NE(log.find("key-ccid > 00A4040008A0000006472F0001"), std::string::npos) << log;
    EXPECT_EQ(log.find("00A4040008F00000014F747001"), std::string::npos) << log;
}

TEST_F(PcscTest, ResetDropsTheSelection) {
    Card card(env_->nfcReader());
    ASSERT_EQ(card.connected(), SCARD_S_SUCCESS);
    ASSERT_EQ(sw(card.transmit(hex("00A4040008A0000006472F0001"))), "9000");
    ASSERT_TRUE(env_->resetCard(env_->nfcReader()));
    LONG rv = 0;
    card.transmit(hex("80100000010400"), &rv);
    // PC/SC reports the reset to a connection that was open before it. The command did not get an
    // answer there, so a new connection is used to look at the card's state.
    EXPECT_EQ(rv, LONG(SCARD_W_RESET_CARD));
    Card fresh(env_->nfcReader());
    ASSERT_EQ(fresh.connected(), SCARD_S_SUCCESS);
    EXPECT_EQ(sw(fresh.transmit(hex("80100000010400"))), "6D00");  // the applet must be selected again
}

TEST_F(PcscTest, ControlSocketAndWireLog) {
    EXPECT_EQ(env_->control("log-clear"), "OK");
    Card card(env_->keyReader());
    ASSERT_EQ(card.connected(), SCARD_S_SUCCESS);
    card.transmit(hex("00A4040008A0000006472F0001"));
    std::string log = env_->control("log");
    // The log comes back in one reply behind an OK prefix, so entries are searched for anywhere in
    // the text.
    EXPECT_EQ(log.rfind("OK ", 0), 0u);
    EXPECT_NE(log.find("key-ccid > 00A4040008A0000006472F0001"), std::string::npos) << log;
    EXPECT_NE(log.find("key-ccid < 4649444F5F325F309000"), std::string::npos) << log;
    EXPECT_EQ(env_->control("finger match"), "OK");
    EXPECT_EQ(env_->control("pending"), "OK 1");
    // Unknown names and malformed values must be answered with an error; just the ERR prefix is
    // compared, leaving the wording free.
    EXPECT_EQ(env_->control("fault no-such-fault").rfind("ERR", 0), 0u);
    EXPECT_EQ(env_->control("force-sw zz").rfind("ERR", 0), 0u);
    EXPECT_EQ(env_->control("status").rfind("OK present=1 pin=0", 0), 0u);
}

TEST_F(PcscTest, MuteCardDropsOffAndComesBack) {
    Card card(env_->keyReader());
    ASSERT_EQ(card.connected(), SCARD_S_SUCCESS);
    ASSERT_EQ(env_->control("fault card-mute 1"), "OK");
    LONG rv = 0;
    Bytes r = card.transmit(hex("00A4040008A0000006472F0001"), &rv);
    // Either outcome counts as silence: an error from PC/SC, or success with no bytes.
    EXPECT_TRUE(rv != SCARD_S_SUCCESS || r.empty()) << toHex(r);  // no answer from the card
    // The card is back in the reader a moment later and answers again.
    bool answered = false;
    // Up to 100 tries with a pause of 100 ms, about ten seconds plus the exchanges. Each try opens
    // a new Card because the first handle may not survive the card dropping out.
    for (int i = 0; i < 100 && !answered; ++i) {
        Card again(env_->keyReader());
        answered = again.connected() == SCARD_S_SUCCESS &&
                   sw(again.transmit(hex("00A4040008A0000006472F0001"))) == "9000";
        if (!answered) usleep(100000);
    }
    EXPECT_TRUE(answered);
}

}  // namespace

namespace {

// The PIV controls of the daemon reach the card: "busy N", "piv-defaults"
// and "piv-devinfo".
TEST_F(PcscTest, PivControlsReachTheCard) {
    Card card(env_->keyReader());
    ASSERT_EQ(card.connected(), SCARD_S_SUCCESS);
    ASSERT_EQ(sw(card.transmit(hex("00A4040009A0000003080000100000"))), "9000");

    // Two answers are replaced by 9060: the VERIFY and the first GET RESPONSE get it, and the
    // second GET RESPONSE returns the VERIFY's own result, 63C3, which means three tries left.
    ASSERT_EQ(env_->control("busy 2"), "OK");
    EXPECT_EQ(sw(card.transmit(hex("00200080"))), "9060");
    EXPECT_EQ(sw(card.transmit(hex("00C0000000"))), "9060");
    EXPECT_EQ(sw(card.transmit(hex("00C0000000"))), "63C3");

    Bytes defaults = card.transmit(hex("00CBA6D30100"));
    EXPECT_EQ(sw(defaults), "9000");
    // Nine header bytes and the status word, the least that the slice below needs.
    ASSERT_GE(defaults.size(), 11u);
    EXPECT_EQ(toHex(Bytes(defaults.begin(), defaults.begin() + 9)), "504956020120250904");
    // Switching the defaults off turns the same query into 6A86; switching them on again restores
    // the answer for later tests.
    ASSERT_EQ(env_->control("piv-defaults off"), "OK");
    EXPECT_EQ(sw(card.transmit(hex("00CBA6D30100"))), "6A86");
    ASSERT_EQ(env_->control("piv-defaults on"), "OK");
    EXPECT_EQ(sw(card.transmit(hex("00CBA6D30100"))), "9000");

    // Three bytes replace just the start of the header: 504956 becomes 4B4B4B and the other six
    // bytes stay as before.
    ASSERT_EQ(env_->control("piv-devinfo 4B4B4B"), "OK");
    Bytes info = card.transmit(hex("005C000000"));
    EXPECT_EQ(toHex(Bytes(info.begin(), info.begin() + 9)), "4B4B4B0201202509" "04");
    // An odd number of digits does not form whole bytes and must be refused.
    EXPECT_NE(env_->control("piv-devinfo 4B4"), "OK");
    EXPECT_NE(env_->control("piv-devinfo 00112233445566778899"), "OK");  // more than the nine header bytes
    EXPECT_NE(env_->control("busy x"), "OK");
    // Puts the usual header start back, since the key is shared by the suite.
    ASSERT_EQ(env_->control("piv-devinfo 504956"), "OK");
}

}  // namespace

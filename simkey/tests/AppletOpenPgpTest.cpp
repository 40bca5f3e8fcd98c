// The minimal OpenPGP card application: PW3 counted down to blocked, then
// TERMINATE DF and ACTIVATE FILE bringing it back in its factory state.
#include <gtest/gtest.h>

#include "AppletTestHelpers.h"

namespace simkey::test {
namespace {

const char kSelect[] = "00A4040006D27600012401";
const char kBadPw3[] = "0020008310FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
const char kPw3[] = "002000830831323334353637" "38";
const char kPw1[] = "0020008206313233343536";
const char kTerminate[] = "00E60000";
const char kActivate[] = "00440000";

class OpenPgpCard : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = makeKey();
        card_ = std::make_unique<Card>(*key_, Interface::KeyCcid);
        ASSERT_EQ(card_->sw(kSelect), 0x9000);
    }
    // VERIFY PW3 with sixteen FF bytes up to 20 times until 6983, as the reset does.
    std::vector<uint16_t> blockPw3() {
        std::vector<uint16_t> seen;
        for (int i = 0; i < 20 && (seen.empty() || seen.back() != 0x6983); ++i) seen.push_back(card_->sw(kBadPw3));
        return seen;
    }
    std::unique_ptr<SimKey> key_;
    std::unique_ptr<Card> card_;
};

TEST_F(OpenPgpCard, WrongPw3CountsDownToBlocked) {
    EXPECT_EQ(card_->sw("00200083"), 0x63C3);
    EXPECT_EQ(blockPw3(), (std::vector<uint16_t>{0x6982, 0x6982, 0x6982, 0x6983}));
    EXPECT_EQ(card_->sw("00200083"), 0x63C0);
    EXPECT_EQ(card_->sw(kPw3), 0x6983);  // blocked: the right one fails too
    EXPECT_EQ(card_->sw(kPw1), 0x9000);  // PW1 counts apart
}

TEST_F(OpenPgpCard, RightPw3RestoresTriesAndCanBeDropped) {
    EXPECT_EQ(card_->sw(kBadPw3), 0x6982);
    EXPECT_EQ(card_->sw("00200083"), 0x63C2);
    EXPECT_EQ(card_->sw(kPw3), 0x9000);
    EXPECT_EQ(card_->sw("00200083"), 0x9000);
    EXPECT_EQ(card_->sw("0020FF83"), 0x9000);
    EXPECT_EQ(card_->sw("00200083"), 0x63C3);
    EXPECT_EQ(card_->sw("00200084"), 0x6A86);
}

TEST_F(OpenPgpCard, TerminateNeedsPw3VerifiedOrBlocked) {
    EXPECT_EQ(card_->sw(kTerminate), 0x6982);
    EXPECT_EQ(card_->sw(kPw1), 0x9000);
    EXPECT_EQ(card_->sw(kTerminate), 0x6982);  // PW1 is not enough
    EXPECT_EQ(card_->sw(kPw3), 0x9000);
    EXPECT_EQ(card_->sw(kTerminate), 0x9000);
}

TEST_F(OpenPgpCard, ActivateAfterTerminateGivesFactoryState) {
    blockPw3();
    ASSERT_EQ(card_->sw(kTerminate), 0x9000);
    // Terminated: nothing but ACTIVATE FILE is served.
    EXPECT_EQ(card_->sw(kPw3), 0x6285);
    EXPECT_EQ(card_->sw(kTerminate), 0x6285);
    ASSERT_EQ(card_->sw(kActivate), 0x9000);
    EXPECT_EQ(card_->sw("00200083"), 0x63C3);
    EXPECT_EQ(card_->sw("00200081"), 0x63C3);
    EXPECT_EQ(card_->sw(kPw3), 0x9000);
}

TEST_F(OpenPgpCard, ActivateOnAnActiveApplicationChangesNothing) {
    blockPw3();
    EXPECT_EQ(card_->sw(kActivate), 0x9000);
    EXPECT_EQ(card_->sw("00200083"), 0x63C0);
}

// The library's sequence, framed by the class-EE frames, over the FIDO HID
// interface (where the library's vendor frame lands) and the key's own reader.
TEST(OpenPgpReset, LibrarySequenceResetsTheApplication) {
    for (Interface iface : {Interface::KeyCcid, Interface::FidoHid, Interface::NfcReader}) {
        SCOPED_TRACE(interfaceName(iface));
        auto key = makeKey();
        Card card(*key, iface);
        ASSERT_EQ(card.sw(kSelect), 0x9000);
        ASSERT_EQ(card.sw(kBadPw3), 0x6982);  // a used card: one try gone

        EXPECT_EQ(card.sw("EEEEEEEE084B59434F53080201"), 0x9000);
        EXPECT_EQ(card.sw(kSelect), 0x9000);
        int tries = 0;
        while (tries < 20 && card.sw(kBadPw3) != 0x6983) ++tries;
        EXPECT_EQ(tries, 2);
        EXPECT_EQ(card.sw(kTerminate), 0x9000);
        EXPECT_EQ(card.sw(kActivate), 0x9000);
        EXPECT_EQ(card.sw("EEEEEEEE074B59434F530800"), 0x9000);

        EXPECT_EQ(card.sw("00200083"), 0x63C3);
        EXPECT_EQ(card.sw(kPw3), 0x9000);
    }
}

}  // namespace
}  // namespace simkey::test

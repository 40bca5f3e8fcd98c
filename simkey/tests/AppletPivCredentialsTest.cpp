// The PIV applet's credentials: VERIFY forms, CHANGE REFERENCE DATA, RESET
// RETRY COUNTER, the management key's status, logout, change and unblock
// forms, their metadata, and how long a verification lasts.
#include <iterator>
#include <random>

#include "PivTestHelpers.h"

namespace simkey::test {
namespace {

const char kPinStatus[] = "00200080";
const char kPinMetadata[] = "00F7008000";

struct Step {
    const char* apdu;
    uint16_t sw;
    const char* data;  // expected reply data, or nullptr when not checked
};

void runSteps(Card& card, std::initializer_list<Step> steps) {
    for (const Step& s : steps) {
        Bytes r = card.send(s.apdu);
        EXPECT_EQ(swOf(r), s.sw) << s.apdu;
        if (s.data) {
            EXPECT_EQ(dataOf(r), hex(s.data)) << s.apdu;
        }
    }
}

using PivCredentials = PivFixture;

TEST_F(PivCredentials, PinAndPukStatusVerifyAndLogout) {
    runSteps(*card_, {
                         {"00200080", 0x63C3, nullptr},
                         {"0020008000", 0x63C3, nullptr},  // header and an empty Le
                         {"00200081", 0x63C3, nullptr},
                         {kDefaultPin, 0x9000, nullptr},
                         {"00200080", 0x9000, nullptr},
                         {"0020FF80", 0x9000, nullptr},
                         {"00200080", 0x63C3, nullptr},
                         {"00200081083132333435363738FF", 0x9000, nullptr},  // with an Le byte
                         {"0020FF81", 0x9000, nullptr},
                         {"002000810831323334353637FF", 0x63C2, nullptr},  // PUK 1234567: wrong
                         {"00200081083132333435363738", 0x9000, nullptr},
                         {"00200082", 0x6A88, nullptr},
                         {"00200180", 0x6A86, nullptr},
                         {"0020FF80023132", 0x6700, nullptr},
                         {"00FD000000", 0x6D00, nullptr},  // not an instruction of the applet
                         {"8020008000", 0x6D00, nullptr},
                         {"A0200080", 0x6E00, nullptr},
                         {"002000800431323334", 0x6A80, nullptr},  // not eight bytes: no try lost
                         {"00200080", 0x63C3, nullptr},
                     });
}

TEST_F(PivCredentials, ChangeReferenceDataAndResetRetryCounter) {
    runSteps(*card_, {
                         // A wrong old PIN costs a try; a new PIN of five digits is refused untried.
                         {"0024008010313131313131FFFF393939393939FFFF", 0x63C2, nullptr},
                         {"0024008010313233343536FFFF3939393939FFFFFF", 0x6A80, nullptr},
                         {"0024008010313233343536FFFF393939393939FF39", 0x6A80, nullptr},  // not padding
                         {kPinStatus, 0x63C2, nullptr},
                         {"0024008010313233343536FFFF3938373635343332", 0x9000, nullptr},
                         {kPinStatus, 0x9000, nullptr},  // the change verifies
                         {kDefaultPin, 0x63C2, nullptr},
                         {"00200080083938373635343332", 0x9000, nullptr},
                         // The PUK changes the same way.
                         {"00240081103132333435363738" "3837363534333231", 0x9000, nullptr},
                         // RESET RETRY COUNTER: a wrong PUK costs one of its tries.
                         {"002C0080103132333435363738" "313131313131FFFF", 0x63C2, nullptr},
                         {"002C0080103837363534333231" "313131313131FFFF", 0x9000, nullptr},
                         {kPinStatus, 0x63C3, nullptr},  // all tries back, not verified
                         {"0020008008313131313131FFFF", 0x9000, nullptr},
                         {"002C0081103837363534333231" "313131313131FFFF", 0x6A88, nullptr},
                         {"002C008008" "3837363534333231", 0x6A80, nullptr},
                     });
}

TEST_F(PivCredentials, BlockedPinIsUnblockedByThePuk) {
    for (int i = 0; i < 3; ++i) card_->send("0020008008FFFFFFFFFFFFFFFF");
    runSteps(*card_, {
                         {kPinStatus, 0x6983, nullptr},
                         {kDefaultPin, 0x6983, nullptr},
                         {"0024008010313233343536FFFF3938373635343332", 0x6983, nullptr},
                         {"002C0080103132333435363738" "353535353535FFFF", 0x9000, nullptr},
                         {"0020008008353535353535FFFF", 0x9000, nullptr},
                     });
}

// Metadata of 80 and 81: 01 FF, 05 default flag, 06 tries left and allowed;
// of 9B: 01 algorithm, 02 policies, 05 default flag.
TEST_F(PivCredentials, MetadataFollowsTriesAndChanges) {
    runSteps(*card_, {
                         {kPinMetadata, 0x9000, "0101FF050101060203 03"},
                         {"00F7008100", 0x9000, "0101FF050101060203 03"},
                         {"00F7009B00", 0x9000, "010103 02020101 050101"},
                         {"0020008008FFFFFFFFFFFFFFFF", 0x63C2, nullptr},
                         {kPinMetadata, 0x9000, "0101FF050101060202 03"},
                         {"0024008010313233343536FFFF3938373635343332", 0x9000, nullptr},
                         {kPinMetadata, 0x9000, "0101FF050100060203 03"},
                         {"00F7009A00", 0x6A82, nullptr},  // an empty key slot
                         {"00F7009900", 0x6A88, nullptr},
                         {"00F7019B00", 0x6A86, nullptr},
                     });
}

TEST_F(PivCredentials, ManagementKeyStatusLogoutAndVendorFlag) {
    runSteps(*card_, {
                         {"00EE010000", 0x9000, "00"},
                         {"00EE000000", 0x9000, ""},  // logout with nothing authenticated
                         {"00EE020000", 0x9000, "00"},
                         {"00EE030000", 0x6A86, nullptr},
                     });
    ASSERT_EQ(authenticate(), 0x9000);
    runSteps(*card_, {
                         {"00EE010000", 0x9000, "01"},
                         {"00EE000000", 0x9000, ""},
                         {"00EE010000", 0x9000, "00"},
                     });
}

// 00 FF FF FF: a new key and algorithm, after the old key's authentication.
TEST_F(PivCredentials, ManagementKeyAndAlgorithmChange) {
    const Bytes aes = hex("000102030405060708090A0B0C0D0E0F");
    const Bytes set = cat({hex("00FFFFFF13" "089B10"), aes});
    EXPECT_EQ(card_->sw(set), 0x6982);
    ASSERT_EQ(authenticate(), 0x9000);
    EXPECT_EQ(card_->sw(cat({hex("00FFFFFF13" "089B18"), aes})), 0x6A80);  // length says 24
    EXPECT_EQ(card_->sw(cat({hex("00FFFFFF13" "099B10"), aes})), 0x6A80);  // no such algorithm
    EXPECT_EQ(card_->sw(cat({hex("00FFFFFF13" "089C10"), aes})), 0x6A80);
    EXPECT_EQ(card_->sw(set), 0x9000);
    EXPECT_EQ(dataOf(card_->send("00F7009B00")), hex("010108 02020101 050100"));

    // The old 3DES form is refused now; AES-128 answers.
    EXPECT_EQ(card_->sw("0087039B047C028100"), 0x6A86);
    Bytes d = dataOf(card_->send("0087089B047C02810000"));
    ASSERT_EQ(d.size(), 20u);
    Bytes answer = hostCipher(EVP_aes_128_ecb(), aes, Bytes(d.begin() + 4, d.end()), true);
    EXPECT_EQ(card_->sw(cat({hex("0087089B147C128210"), answer})), 0x9000);
}

// 00 EB 00 00: 80 the answer to the card's challenge, 8F the new PIN.
TEST_F(PivCredentials, UnblockWithTheManagementKey) {
    for (int i = 0; i < 3; ++i) card_->send("0020008008FFFFFFFFFFFFFFFF");
    auto unblock = [&](const Bytes& key, const char* newPin) {
        Bytes d = dataOf(card_->send("0087039B047C02810000"));
        Bytes answer = d.size() == 12 ? hostCipher(EVP_des_ede3_ecb(), key, Bytes(d.begin() + 4, d.end()), true)
                                      : Bytes(8);
        Bytes body = cat({hex("8008"), answer, hex("8F08"), hex(newPin)});
        return card_->sw(cat({hex("00EB0000"), {uint8_t(body.size())}, body}));
    };
    Bytes wrongKey = cfg_.pivManagementKey;
    wrongKey[0] ^= 0x02;
    EXPECT_EQ(unblock(wrongKey, "363636363636FFFF"), 0x6982);
    EXPECT_EQ(card_->sw(kPinStatus), 0x6983);
    EXPECT_EQ(unblock(cfg_.pivManagementKey, "3636FFFFFFFFFFFF"), 0x6A80);  // too short a PIN
    EXPECT_EQ(card_->sw("00EB00000A" "8008" "0000000000000000"), 0x6A80);  // no 8F
    EXPECT_EQ(unblock(cfg_.pivManagementKey, "363636363636FFFF"), 0x9000);
    EXPECT_EQ(card_->sw("0020008008363636363636FFFF"), 0x9000);
    // Without a challenge issued there is nothing to answer.
    EXPECT_EQ(card_->sw("00EB000014" "8008" "0000000000000000" "8F08373737373737FFFF"), 0x6982);
    EXPECT_EQ(card_->sw("0020008008363636363636FFFF"), 0x9000);
}

// Verification states survive a new SELECT and end with a card reset.
TEST_F(PivCredentials, VerificationSurvivesSelectAndEndsWithCardReset) {
    ASSERT_EQ(verifyPin(), 0x9000);
    ASSERT_EQ(authenticate(), 0x9000);
    ASSERT_EQ(card_->sw("00A4040009A0000003080000100000"), 0x9000);  // OpenSC's partial AID
    EXPECT_EQ(card_->sw(kPinStatus), 0x9000);
    EXPECT_EQ(dataOf(card_->send("00EE010000")), hex("01"));

    // Each interface is a card session of its own: a reset elsewhere, or a
    // PIV session there, leaves this one as it is.
    Card nfc(*key_, Interface::NfcReader);
    ASSERT_EQ(nfc.sw(kSelectPiv), 0x9000);
    EXPECT_EQ(nfc.sw(kPinStatus), 0x63C3);
    key_->resetSession(Interface::NfcReader);
    EXPECT_EQ(card_->sw(kPinStatus), 0x9000);
    EXPECT_EQ(dataOf(card_->send("00EE010000")), hex("01"));

    key_->resetSession(Interface::KeyCcid);
    ASSERT_EQ(card_->sw(kSelectPiv), 0x9000);
    EXPECT_EQ(card_->sw(kPinStatus), 0x63C3);
    EXPECT_EQ(dataOf(card_->send("00EE010000")), hex("00"));
    EXPECT_EQ(card_->sw("0087039B0C7C0A82080000000000000000"), 0x6982);  // no challenge pending

    ASSERT_EQ(verifyPin(), 0x9000);
    key_->powerCycle();
    ASSERT_EQ(card_->sw(kSelectPiv), 0x9000);
    EXPECT_EQ(card_->sw(kPinStatus), 0x63C3);
}

TEST_F(PivCredentials, SelectByAPartialAid) {
    const struct {
        const char* apdu;
        uint16_t sw;
    } cases[] = {
        {"00A4040005A000000308", 0x9000},
        {"00A4040009A00000030800001000", 0x9000},
        {"00A4040004A0000003", 0x6A82},  // shorter than five bytes
        {"00A4040009A00000030800001001", 0x6A82},  // not a prefix
        {"00A404000CA0000003080000100001000000", 0x6A82},  // longer than the AID
    };
    for (const auto& c : cases) EXPECT_EQ(card_->sw(c.apdu), c.sw) << c.apdu;
}

// Commands of every instruction the applet knows, with random parameters and
// data: each gets a status word and nothing more happens (run under the
// sanitizers too).
TEST_F(PivCredentials, RandomCommandsGetStatusWords) {
    ASSERT_EQ(authenticate(), 0x9000);
    ASSERT_EQ(verifyPin(), 0x9000);
    const uint8_t instructions[] = {0x20, 0x24, 0x2C, 0x87, 0xEF, 0xEE, 0xFF, 0xEB, 0xF7, 0x47, 0xFE,
                                    0xDB, 0xCB, 0xE9, 0x5C, 0xE8, 0x33, 0x11, 0x57};
    std::mt19937 rng(20);
    auto byte = [&] { return uint8_t(rng() & 0xFF); };
    for (int i = 0; i < 3000; ++i) {
        const uint8_t ins = instructions[rng() % std::size(instructions)];
        Bytes data(rng() % 40);
        for (uint8_t& b : data) b = byte();
        if (!data.empty() && rng() % 2) data[0] = uint8_t(0x7C + rng() % 0x40);  // now and then a template
        const uint8_t p2 = rng() % 3 ? uint8_t(0x80 + rng() % 0x20) : byte();
        Bytes apdu{uint8_t(ins == 0x33 || ins == 0x11 || ins == 0x57 ? 0x80 : 0x00), ins, uint8_t(rng() % 4 ? 0 : byte()),
                   p2};
        if (!data.empty()) {
            apdu.push_back(uint8_t(data.size()));
            append(apdu, data);
        }
        Bytes r = card_->send(apdu);
        ASSERT_GE(r.size(), 2u) << toHex(apdu);
        EXPECT_NE(swOf(r), 0x0000) << toHex(apdu);
    }
    // Still the same card: the factory management key authenticates (no RESET is among them).
    EXPECT_EQ(authenticate(), 0x9000);
}

}  // namespace
}  // namespace simkey::test

// The file-system card's applet in process: its secure messaging against
// vectors computed once with the openssl command line, its command set, PINs,
// access conditions, files, and bad input.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "FsCardFixture.h"
#include "applets/FsSecureChannel.h"

namespace simkey::test {
namespace {

// ---- Secure messaging against fixed vectors ----
// Keys 00..1F (encryption) and 20..3F (MAC), key index 05; the expected bytes
// were computed with `openssl enc -aes-256-ecb/-aes-256-cbc -nopad` and
// `openssl dgst -sha256`.
struct SmVectors : ::testing::Test {
    // The order is encryption key, MAC key, key index. The index is the third byte of a wrapped
    // command's data and must match for the command to be accepted.
    fssm::Keys keys{hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                    hex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"), 0x05};
};

TEST_F(SmVectors, AFiveByteCommandIsOneBlockWithElevenPaddingBytes) {
    // 80 31 01 00, 00 00 18 (24 = 16 + 8), 00 00, index, padding 0B, cipher, MAC: 31 bytes.
    const Bytes wrapped = hex("80310100000018" "0000050b" "2290219f3e45eec1aa7beb77a8d4176b" "cfccc070");
    ASSERT_EQ(wrapped.size(), 31u);
    // The first 7 bytes are the header and the extended length; unwrapCommand takes the 24 bytes
    // after them: 4 of prefix, 16 of ciphertext and 4 of MAC.
    fssm::Unwrapped u = fssm::unwrapCommand(&keys, Bytes(wrapped.begin() + 7, wrapped.end()));
    EXPECT_EQ(u.sw, 0x9000);
    EXPECT_EQ(hx(u.apdu), "8004000000");
}

TEST_F(SmVectors, ASixteenByteCommandGainsAWholeBlock) {
    // The command already fills a block, so 16 padding bytes follow and the prefix ends in 10. The
    // data is 4 + 32 + 4 = 40 bytes.
    const Bytes data = hex("00000510" "f5df4ab721bb794a00a32cdb88da43afe620f52fe75bbe87ab758c0624943d8b" "57a2b397");
    fssm::Unwrapped u = fssm::unwrapCommand(&keys, data);
    EXPECT_EQ(u.sw, 0x9000);
    EXPECT_EQ(hx(u.apdu), "800200000b4142434445464748494a4b");
}

TEST_F(SmVectors, TheAnswerIsPaddedAndMacedOverItsCiphertextAlone) {
    // p = 09 || 0A 0A 01 00 || 90 00 || 80 00*8
    EXPECT_EQ(hx(fssm::wrapAnswer(keys, hex("0a0a01009000"))), "51119432955b9bd6f655712320614386" "ecafbdb2");
}

TEST_F(SmVectors, KeyDerivation) {
    // Each input is filled with its own byte value, so swapping two of them in the derivation
    // would change the result.
    const Bytes z(32, 0x11), host(64, 0x22), cardData(16, 0x33), card(64, 0x44);
    EXPECT_EQ(hx(fssm::deriveKey(1, z, hex("dee7036955"), host, cardData, card)),
              "3d35ef743d502fdfc4a1cb9086c058dcc0171665ce50c3f099808185b67e1850");
    // Only the first argument differs from the call above, and it alone must lead to a different
    // key.
    EXPECT_EQ(hx(fssm::deriveKey(2, z, hex("dee7036955"), host, cardData, card)),
              "9ac05c4c3586d1bd3fe82587a8a502020d4364ae939c23a6998fe8729ccc166b");
}

TEST_F(SmVectors, BrokenCommandsAreRefused) {
    // The data of the five-byte command above, without its header. Each broken copy differs from
    // it in one place.
    const Bytes good = hex("0000050b" "2290219f3e45eec1aa7beb77a8d4176b" "cfccc070");
    struct Case {
        const char* what;
        Bytes data;
        const fssm::Keys* session;
        uint16_t sw;
    };
    Bytes macBit = good, cipherBit = good, otherIndex = good, badPad = good;
    macBit.back() ^= 0x01;
    // Index 4 is the first ciphertext byte, right after the 4-byte prefix.
    cipherBit[4] ^= 0x80;
    otherIndex[2] = 0x06;
    badPad[3] = 0x0C;  // the padding is eleven bytes
    const Case cases[] = {
        {"one MAC bit", macBit, &keys, 0x6988},
        {"one ciphertext bit", cipherBit, &keys, 0x6988},
        {"another key index", otherIndex, &keys, 0x6FD8},
        {"no session", good, nullptr, 0x6FD8},
        {"wrong padding count", badPad, &keys, 0x6988},
        {"not whole blocks", Bytes(good.begin(), good.end() - 1), &keys, 0x6700},
        {"too short", hex("00000500cfccc070"), &keys, 0x6700},
    };
    // A failed MAC and a wrong padding count share 6988, while a missing session and a foreign key
    // index share 6FD8; a caller cannot tell the two cases of a pair apart by the status.
    for (const Case& c : cases) EXPECT_EQ(fssm::unwrapCommand(c.session, c.data).sw, c.sw) << c.what;
}

// ---- The applet through the key ----
TEST_F(FsCard, EveryCommandOfTheTableIsKnown) {
    const uint8_t instructions[] = {0x04, 0x02, 0x50, 0x10, 0x20, 0x24, 0x26, 0x14, 0x18, 0x16, 0x1A, 0x1C,
                                    0x30, 0x32, 0x36, 0x34, 0x38, 0x3A, 0x40, 0x42, 0x48, 0x4A, 0x79, 0x54,
                                    0x70, 0x88, 0x56, 0x58, 0x74, 0x82, 0xA0, 0xC4, 0xAC, 0xB0, 0xB2};
    for (uint8_t ins : instructions) {
        // The commands have no body and mostly fail. Any status except 6D00 will do, because only
        // the dispatch on the instruction is tested here, inside the channel and plain.
        EXPECT_NE(sm_->sw(Bytes{0x80, ins, 0x00, 0x00}), 0x6D00) << int(ins);
        EXPECT_NE(card_->sw(Bytes{0x80, ins, 0x00, 0x00}), 0x6D00) << int(ins);
    }
    // These go out plain. The wrapped vector among them was made with the fixed test keys and not
    // with this session's, hence 6FD8.
    const struct {
        const char* apdu;
        uint16_t sw;
    } cases[] = {
        {"80EE0000", 0x6D00},                // unknown instruction
        {"00040000", 0x6E00},                // wrong class
        {"8004010000", 0x6A86},              // GET INFO with P1 01
        {"80310200", 0x6A86},                // secure messaging P1 02
        {"8031000000000100", 0x6700},        // a key exchange of one byte
        {"80310100000018" "0000050b2290219f3e45eec1aa7beb77a8d4176bcfccc070", 0x6FD8},  // old keys
        {"80140001000002FFFF", 0x6982},      // an SM command sent plain
        {"80100004000020" "0000000000000000000000000000000000000000000000000000000000000000", 0x6A86},
        {"80500000000020", 0x9000},          // a plain challenge (device authentication)
        {"00A4040008F0000003434E4702", 0x6A82},
    };
    for (const auto& c : cases) EXPECT_EQ(card_->sw(c.apdu), c.sw) << c.apdu;
}

TEST_F(FsCard, GetInfoIsTheConfiguredRecord) {
    // The label is set first so that the record has a known value at offset 132.
    ASSERT_EQ(card_->sw(Bytes{0x80, 0x02, 0x00, 0x00, 0x05, 'L', 'a', 'b', 'e', 'l'}), 0x9000);
    Bytes r = card_->send("8004000000");
    // 288 bytes: the first 256, then 61 20.
    ASSERT_EQ(swOf(r), 0x6120);
    Bytes info = dataOf(r);
    // GET RESPONSE asks for 20 hex, the 32 bytes that 61 20 announced: 256 + 32 = 288.
    append(info, dataOf(card_->send("00C0000020")));
    ASSERT_EQ(info.size(), 288u);
    // Compares only as many characters as the configured name has; what fills the rest of the
    // field is not checked.
    EXPECT_EQ(std::string(info.begin() + 4, info.begin() + 4 + long(cfg_.fs.manufacturer.size())), cfg_.fs.manufacturer);
    EXPECT_EQ(std::string(info.begin() + 132, info.begin() + 137), "Label");
    // The serial takes the whole field of 32 characters, 164 to 195.
    EXPECT_EQ(std::string(info.begin() + 164, info.begin() + 196), cfg_.fs.serial);
    EXPECT_EQ(readU32(info.data() + 216), cfg_.fs.memory);
    EXPECT_EQ(readU16(info.data() + 224), cfg_.fs.maxApduData);
    // Inside the channel the whole record comes in one answer.
    Bytes wrapped = sm_->send("8004000000");
    EXPECT_EQ(swOf(wrapped), 0x9000);
    EXPECT_EQ(dataOf(wrapped), info);
}

TEST_F(FsCard, SecureMessagingSessionRules) {
    // A one-bit MAC error: 6988, and the session goes on.
    Bytes cmd = sm_->wrap(hex("8004000000"));
    cmd.back() ^= 0x01;
    EXPECT_EQ(card_->sw(cmd), 0x6988);
    EXPECT_EQ(sm_->sw("8004000000"), 0x9000);
    // The control ends the session: 6FD8 until a new exchange.
    key_->fsDropSession();
    // The host still wraps with its old keys, so the refusal comes from the card, which no longer
    // has a session.
    EXPECT_EQ(sm_->sw("8004000000"), 0x6FD8);
    ASSERT_TRUE(sm_->exchange());
    EXPECT_EQ(sm_->sw("8004000000"), 0x9000);
    // A reset ends it too.
    key_->resetSession(Interface::FsCard);
    EXPECT_EQ(sm_->sw("8004000000"), 0x6FD8);
    // A wrapped key exchange is not allowed.
    ASSERT_TRUE(sm_->exchange());
    EXPECT_EQ(sm_->sw("80310000"), 0x6985);
}

TEST_F(FsCard, SmCommandsSentPlainNeedTheKnob) {
    const uint16_t app = formatted();
    // P2 picks the PIN: 0 is the security officer's, 1 the user's.
    const Bytes state = ext(0x14, 0, 1, u16(app));
    EXPECT_EQ(card_->sw(state), 0x6982);
    key_->setFsSmRequired(false);
    // Four bytes before the status word: retry limit, tries left, 01 while the PIN is still the
    // initial one, and 01 while its owner is logged in.
    EXPECT_EQ(hx(card_->send(state)), "0a0a01009000");
}

TEST_F(FsCard, ApplicationRecordAndHandles) {
    Bytes badHead = record(kSoPin, kUserPin);
    // One changed bit in the record's first byte, which belongs to its fixed head, is enough for a
    // refusal.
    badHead[0] ^= 1;
    EXPECT_EQ(sm_->sw(ext(0x20, 0, 0, badHead)), 0x6A80);
    EXPECT_EQ(sm_->sw(ext(0x20, 0, 0, record(kSoPin, kUserPin, 16, 10))), 0x6A80);
    EXPECT_EQ(sm_->sw(ext(0x20, 0, 0, Bytes(127, 0))), 0x6700);
    // Nothing has been created yet, so all the refusals above must have left no application
    // behind.
    EXPECT_EQ(card_->sw(ext(0x26, 0, 0, text(kAppName))), 0x6A88);
    ASSERT_EQ(createApp(), 0x9000);
    EXPECT_EQ(createApp(), 0x6A89);
    const uint16_t app = openApp();
    EXPECT_NE(app, 0);
    // Handles survive a reset; the PINs still have to be changed.
    key_->resetSession(Interface::FsCard);
    ASSERT_TRUE(sm_->exchange());
    EXPECT_EQ(openApp(), app);
    EXPECT_EQ(hx(pinState(app, 0)), "0a0a01009000");
    // An unknown handle gives 6A88, while a PIN number other than 0 and 1 gives 6A86 in the next
    // check.
    EXPECT_EQ(sm_->sw(ext(0x14, 0, 1, u16(uint16_t(app + 100)))), 0x6A88);
    EXPECT_EQ(sm_->sw(ext(0x14, 0, 2, u16(app))), 0x6A86);
    EXPECT_EQ(card_->sw(ext(0x24, 0, 0, text(kAppName))), 0x9000);
    EXPECT_EQ(card_->sw(ext(0x24, 0, 0, text(kAppName))), 0x6A88);
    // One character over the limit of 32 is bad data, not a name that was not found.
    EXPECT_EQ(card_->sw(ext(0x24, 0, 0, Bytes(33, 'A'))), 0x6A80);
}

TEST_F(FsCard, PinTriesCountDownToBlocked) {
    const uint16_t app = formatted();
    // The low digit of 63Cx is the number of tries left, here 9 of 10.
    EXPECT_EQ(verify(app, 1, "00000000"), 0x63C9);
    EXPECT_EQ(hx(pinState(app, 1)), "0a0901009000");
    EXPECT_EQ(verify(app, 1, kUserPin), 0x9000);
    // A correct PIN restores the full count as well as logging in.
    EXPECT_EQ(hx(pinState(app, 1)), "0a0a01019000");
    // A VERIFY without a fresh challenge is refused and costs nothing.
    EXPECT_EQ(sm_->sw(ext(0x18, 0, 1, cat({u16(app), Bytes(8, 0)}))), 0x6985);
    // Ten wrong tries from 63C9 down to 63C0. The first one still leaves 9, which shows that the
    // VERIFY without a challenge took nothing.
    for (int left = 9; left >= 0; --left) EXPECT_EQ(verify(app, 1, "00000000"), 0x63C0 | left);
    // Once no tries are left, even the right PIN is refused, with 6983 in place of 63Cx.
    EXPECT_EQ(verify(app, 1, kUserPin), 0x6983);
    EXPECT_EQ(hx(pinState(app, 1)), "0a0001009000");
    // The security officer sets a new user PIN (1A) and unblocks it.
    Bytes challenge = dataOf(sm_->send("80500000000008"));
    Bytes newValue = cat({pinValue("11112222"), Bytes(8, 0)});
    // The proof is made with the security officer's PIN although the user's PIN is being set. The
    // last byte is the new retry limit, 5.
    EXPECT_EQ(sm_->sw(ext(0x1A, 0, 0, cat({u16(app), pinCryptogram(kSoPin, challenge), newValue, Bytes{0x05}}))),
              0x9000);
    // Limit 5, all five tries back, no longer the initial PIN, and nobody logged in by the change
    // itself.
    EXPECT_EQ(hx(pinState(app, 1)), "0505" "0000" "9000");
    EXPECT_EQ(verify(app, 1, "11112222"), 0x9000);
    // The user changes it with a retry limit of 0: the limit stays.
    challenge = dataOf(sm_->send("80500000000008"));
    newValue = cat({pinValue("33334444"), Bytes(8, 0)});
    EXPECT_EQ(
        sm_->sw(ext(0x16, 0, 1, cat({u16(app), pinCryptogram("11112222", challenge), newValue, Bytes{0x00}}))),
        0x9000);
    // The limit is still 5, and the user stays logged in after changing the PIN.
    EXPECT_EQ(hx(pinState(app, 1)), "0505" "0001" "9000");
    EXPECT_EQ(verify(app, 1, "33334444"), 0x9000);
    // The SO PIN is still to be changed; logout and reset end logins.
    EXPECT_EQ(verify(app, 0, kSoPin), 0x9000);
    EXPECT_EQ(hx(pinState(app, 0)), "0a0a01019000");
    EXPECT_EQ(card_->sw(ext(0x1C, 0, 0, u16(app))), 0x9000);
    EXPECT_EQ(hx(pinState(app, 0)), "0a0a01009000");
    key_->resetSession(Interface::FsCard);
    ASSERT_TRUE(sm_->exchange());
    EXPECT_EQ(hx(pinState(app, 1)), "050500009000");
}

// Read and write rights of each access condition, for each login.
TEST_F(FsCard, AccessConditions) {
    const uint16_t app = formatted();
    // The values serve as indexes into read and write below, so their order must match the
    // columns: none, user, security officer.
    enum Login { None, User, So };
    struct Case {
        uint32_t ac;
        bool read[3];
        bool write[3];
    };
    const Case cases[] = {
        {1, {true, true, true}, {false, true, true}}, {2, {true, true, true}, {false, true, true}},
        {3, {true, true, true}, {false, false, true}}, {5, {false, true, false}, {false, true, false}},
        {6, {false, false, true}, {false, false, true}}, {7, {true, true, true}, {true, true, true}},
        {8, {false, true, false}, {false, true, false}},
    };
    for (const Case& c : cases) ASSERT_EQ(createFile(app, "f" + std::to_string(c.ac), 4, c.ac), 0x9000);
    // The last value has a valid low part with the top bit set, so the card must check all 32 bits
    // of the condition.
    for (uint32_t bad : {0u, 4u, 9u, 0x80000001u}) EXPECT_EQ(createFile(app, "bad", 4, bad), 0x6A80) << bad;
    for (Login login : {None, User, So}) {
        // Logins add up within a session, so each round starts from a reset and makes only its
        // own.
        key_->resetSession(Interface::FsCard);
        ASSERT_TRUE(sm_->exchange());
        if (login != None) {
            ASSERT_EQ(verify(app, login == User ? 1 : 0, login == User ? kUserPin : kSoPin), 0x9000);
        }
        for (const Case& c : cases) {
            const std::string path = "f" + std::to_string(c.ac);
            EXPECT_EQ(swOf(readBinary(app, path, 0, 0)), c.read[login] ? 0x9000 : 0x6982) << path << " " << login;
            // Writes as many bytes as the file was created with. A refused write must give 6982,
            // like a refused read.
            EXPECT_EQ(updateBinary(app, path, 0, Bytes{1, 2, 3, 4}), c.write[login] ? 0x9000 : 0x6982)
                << path << " " << login;
        }
    }
    // Deleting is writing.
    key_->resetSession(Interface::FsCard);
    // f3 may be written only by the security officer, and nobody is logged in after the reset; f7
    // may be written by anyone.
    EXPECT_EQ(card_->sw(ext(0x32, uint8_t(app >> 8), uint8_t(app), text("f3"))), 0x6982);
    EXPECT_EQ(card_->sw(ext(0x32, uint8_t(app >> 8), uint8_t(app), text("f7"))), 0x9000);
}

TEST_F(FsCard, FilesGrowAndReadInPieces) {
    const uint16_t app = formatted();
    // The slash at the end of the name makes it a directory.
    ASSERT_EQ(createFile(app, "mscp/", 0, 1), 0x9000);
    EXPECT_EQ(createFile(app, "nodir/x", 4, 1), 0x6A93);
    ASSERT_EQ(createFile(app, "mscp/cmapfile", 86, 7), 0x9000);
    // A file or directory that exists: 6A92, and the existing one stays.
    EXPECT_EQ(createFile(app, "mscp/cmapfile", 90, 7), 0x6A92);
    EXPECT_EQ(createFile(app, "mscp/", 0, 1), 0x6A92);
    const std::string path = "mscp/cmapfile";
    // The created size until written; a write with P1 00 sets the end.
    Bytes info = card_->send(ext(0x36, uint8_t(app >> 8), uint8_t(app), text(path)));
    // 56 hex is 86, the size given at creation; the access condition 7 stands in the last four
    // bytes.
    EXPECT_EQ(hx(info), "00000056" "ffffffff" "00000007" "9000");
    Bytes content(2500);
    // The pattern repeats every 256 bytes and the pieces are 1000 long, so a piece written at the
    // wrong offset would not match: byte 0 is 00, byte 1000 is 58 hex.
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7);
    const size_t piece = 1000;
    for (size_t at = 0; at < content.size(); at += piece) {
        // The pieces are 1000, 1000 and 500 bytes. The last argument says that more follows and is
        // false only for the third piece, which sets the file's end at 2500.
        const size_t n = std::min(piece, content.size() - at);
        ASSERT_EQ(updateBinary(app, path, uint32_t(at), Bytes(content.begin() + long(at), content.begin() + long(at + n)),
                               at + n < content.size()),
                  0x9000);
    }
    // Length 0: pieces of maxApduData, 6A9E while more follows.
    Bytes read;
    uint16_t status = 0;
    do {
        // The offset is the number of bytes read so far. With a maxApduData of 1024 the answers
        // would hold 1024, 1024 and 452 bytes.
        Bytes r = readBinary(app, path, uint32_t(read.size()), 0);
        status = swOf(r);
        ASSERT_TRUE(status == 0x9000 || status == 0x6A9E) << std::hex << status;
        ASSERT_LE(dataOf(r).size(), cfg_.fs.maxApduData);
        append(read, dataOf(r));
    } while (status == 0x6A9E);
    EXPECT_EQ(read, content);
    // Three bytes are left at offset 2497, so a request for 8 returns those 3.
    EXPECT_EQ(hx(dataOf(readBinary(app, path, 2497, 8))), hx(Bytes(content.end() - 3, content.end())));
    // A shorter last write replaces the content.
    ASSERT_EQ(updateBinary(app, path, 0, Bytes{9, 9}), 0x9000);
    EXPECT_EQ(hx(readBinary(app, path, 0, 0)), "09099000");
    // The listing; a directory that holds a file is refused with 6A8E and
    // keeps it, an empty one goes.
    const Bytes listing = cat({text("mscp/"), Bytes{0}, text("mscp/cmapfile"), Bytes{0, 0}});
    EXPECT_EQ(dataOf(card_->send(Bytes{0x80, 0x34, uint8_t(app >> 8), uint8_t(app), 0, 0, 0})), listing);
    // The directory has access condition 1, so deleting it needs a login; the file inside has 7
    // and would not.
    ASSERT_EQ(verify(app, 1, kUserPin), 0x9000);
    EXPECT_EQ(card_->sw(ext(0x32, uint8_t(app >> 8), uint8_t(app), text("mscp/"))), 0x6A8E);
    EXPECT_EQ(dataOf(card_->send(Bytes{0x80, 0x34, uint8_t(app >> 8), uint8_t(app), 0, 0, 0})), listing);
    EXPECT_EQ(hx(readBinary(app, path, 0, 0)), "09099000");
    EXPECT_EQ(card_->sw(ext(0x32, uint8_t(app >> 8), uint8_t(app), text(path))), 0x9000);
    EXPECT_EQ(card_->sw(ext(0x32, uint8_t(app >> 8), uint8_t(app), text("mscp/"))), 0x9000);
    EXPECT_EQ(hx(card_->send(Bytes{0x80, 0x34, uint8_t(app >> 8), uint8_t(app), 0, 0, 0})), "009000");
}

TEST_F(FsCard, BadFileCommands) {
    const uint16_t app = formatted();
    ASSERT_EQ(createFile(app, "f", 4, 7), 0x9000);
    const std::string longPath(33, 'a');
    // The apdu field holds the card's answer, not a command: the commands are sent while the table
    // is being built, and the loop only compares status words.
    const struct {
        const char* what;
        Bytes apdu;
        uint16_t sw;
    } cases[] = {
        {"unknown handle", readBinary(uint16_t(app + 1), "f", 0, 0), 0x6A88},
        {"no such file", readBinary(app, "g", 0, 0), 0x6A93},
        {"path over 32 bytes", readBinary(app, longPath, 0, 0), 0x6A80},
        {"offset past the end", readBinary(app, "f", 5, 0), 0x6B00},
        {"more than a piece", readBinary(app, "f", 0, uint16_t(cfg_.fs.maxApduData + 1)), 0x6700},
        {"path longer than the body",
         card_->send(ext(0x38, 0, 0, cat({u16(app), u16(0), u16(0), u16(9), text("f")}))), 0x6700},
        {"READ BINARY P1 01", card_->send(ext(0x38, 1, 0, cat({u16(app), u16(0), u16(0), u16(1), text("f")}))), 0x6A86},
        {"UPDATE BINARY P1 02",
         card_->send(ext(0x3A, 2, 0, cat({u16(app), u16(0), u16(1), text("f"), u16(1), Bytes{1}}))), 0x6A86},
        {"file info of a missing file", card_->send(ext(0x36, uint8_t(app >> 8), uint8_t(app), text("g"))), 0x6A93},
        {"delete of a long path", card_->send(ext(0x32, uint8_t(app >> 8), uint8_t(app), text(longPath))), 0x6A80},
        {"enumeration with data", card_->send(ext(0x34, uint8_t(app >> 8), uint8_t(app), Bytes{1})), 0x6700},
    };
    for (const auto& c : cases) EXPECT_EQ(swOf(c.apdu), c.sw) << c.what;
    // A file may not grow past the card's memory.
    Bytes big(cfg_.fs.maxApduData, 0x55);
    uint16_t status = 0x9000;
    // The bound on at ends the loop even if no write is refused, and the check after it then fails
    // on 9000.
    for (uint32_t at = 0; status == 0x9000 && at <= cfg_.fs.memory; at += uint32_t(big.size()))
        status = updateBinary(app, "f", at, big, true);
    EXPECT_EQ(status, 0x6A84);
}

TEST_F(FsCard, DeviceAuthentication) {
    // Fetches a fresh 32-byte challenge and returns it encrypted with the given key. The length is
    // checked because the command's fixed header announces 20 hex, 32 bytes.
    auto authenticate = [&](const Bytes& key) {
        Bytes challenge = dataOf(card_->send("80500000000020"));
        EXPECT_EQ(challenge.size(), 32u);
        return card_->sw(cat({hex("80100003000020"), hostCipher(EVP_aes_256_ecb(), key, challenge, true)}));
    };
    // Must come before the first use of authenticate, while no challenge has been issued.
    EXPECT_EQ(card_->sw(cat({hex("80100003000020"), Bytes(32, 0)})), 0x6985);  // no challenge
    // A wrong key costs nothing lasting: the next attempt, with a new challenge and the right key,
    // succeeds.
    EXPECT_EQ(authenticate(Bytes(32, 0x42)), 0x6300);
    EXPECT_EQ(authenticate(cfg_.fs.deviceAuthKey), 0x9000);
}

TEST_F(FsCard, DeviceAuthenticationGuardsApplicationsWhenAsked) {
    // SetUp has already built the key from the old configuration, so the key, the card and the
    // channel host are all built again.
    cfg_.fs.deviceAuthForApplications = true;
    key_ = makeKey(cfg_);
    card_ = std::make_unique<Card>(*key_, Interface::FsCard);
    // The lambda captures this and reads card_ on each call, so the host talks to the card that
    // was just made.
    sm_ = std::make_unique<SmHost>([this](const Bytes& a) { return card_->send(a); }, cfg_.fs.exchangeField,
                                   cfg_.fs.derivationField);
    ASSERT_EQ(card_->sw("00A4040008F0000003434E4701"), 0x9000);
    ASSERT_TRUE(sm_->exchange());
    // The channel is open, so this refusal is about the missing device authentication; the same
    // call succeeds after it.
    EXPECT_EQ(createApp(), 0x6982);
    Bytes challenge = dataOf(card_->send("80500000000020"));
    ASSERT_EQ(card_->sw(cat({hex("80100003000020"), hostCipher(EVP_aes_256_ecb(), cfg_.fs.deviceAuthKey, challenge, true)})),
              0x9000);
    EXPECT_EQ(createApp(), 0x9000);
    key_->resetSession(Interface::FsCard);  // the authentication ends with the reset
    EXPECT_EQ(card_->sw(ext(0x24, 0, 0, text(kAppName))), 0x6982);
}

TEST_F(FsCard, StateSurvivesTheStateFile) {
    const uint16_t app = formatted();
    ASSERT_EQ(createFile(app, "cardid", 16, 3), 0x9000);
    // A round trip through the stored form, so a field that the encoding loses would be missing
    // from the second key.
    auto loaded = stateFromCbor(stateToCbor(key_->stateSnapshot()));
    ASSERT_TRUE(loaded);
    // A second key from the loaded state. It shares nothing with the first except the
    // configuration, so the handle and the file must come from the state.
    SimKey again(cfg_, *loaded);
    Card card(again, Interface::FsCard);
    ASSERT_EQ(card.sw("00A4040008F0000003434E4701"), 0x9000);
    Bytes r = card.send(ext(0x26, 0, 0, text(kAppName)));
    // Ten bytes of data and the status word; the application handle is at offset 8.
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(readU16(r.data() + 8), app);
    // Size 10 hex for 16 bytes, and access condition 3, as created above.
    EXPECT_EQ(hx(card.send(ext(0x36, uint8_t(app >> 8), uint8_t(app), text("cardid")))),
              "00000010ffffffff000000039000");
}

// Commands of every instruction, plain and wrapped, with random parameters
// and data: each gets a status word and nothing more happens (run under the
// sanitizers too).
TEST_F(FsCard, RandomCommandsGetStatusWords) {
    const uint16_t app = formatted();
    ASSERT_EQ(verify(app, 1, kUserPin), 0x9000);
    const uint8_t instructions[] = {0x04, 0x02, 0x50, 0x10, 0x20, 0x24, 0x26, 0x14, 0x18, 0x16, 0x1A, 0x1C,
                                    0x30, 0x32, 0x36, 0x34, 0x38, 0x3A, 0x40, 0x42, 0x48, 0x4A, 0x79, 0x54,
                                    0x70, 0x88, 0x56, 0x58, 0x74, 0x82, 0xA0, 0xC4, 0xAC, 0xB0, 0xB2, 0x31};
    // The fixed seed gives the same commands on every run, so a failure can be repeated.
    std::mt19937 rng(26);
    auto byte = [&] { return uint8_t(rng() & 0xFF); };
    for (int i = 0; i < 3000; ++i) {
        const uint8_t ins = instructions[rng() % std::size(instructions)];
        // At most 59 bytes, which fits the one-byte length of the short form below.
        Bytes data(rng() % 60);
        for (uint8_t& b : data) b = byte();
        // Now and then the application's handle where most bodies start.
        if (data.size() >= 2 && rng() % 2) data[0] = uint8_t(app >> 8), data[1] = uint8_t(app);
        // Two times in three the parameter is 0, 1 or 2, so that many commands get past the
        // parameter check; otherwise it can be any byte.
        const uint8_t p1 = rng() % 3 ? uint8_t(rng() % 3) : byte(), p2 = rng() % 3 ? uint8_t(rng() % 3) : byte();
        Bytes apdu = rng() % 2 ? ext(ins, p1, p2, data) : cat({Bytes{0x80, ins, p1, p2, uint8_t(data.size())}, data});
        // These two create and delete applications, and a random hit would spoil the handle check
        // at the end.
        if (ins == 0x20 || ins == 0x24) continue;  // keep the application
        Bytes r = rng() % 2 ? sm_->send(apdu) : card_->send(apdu);
        // Stops here on a shorter answer, because swOf needs two bytes.
        ASSERT_GE(r.size(), 2u) << toHex(apdu);
        EXPECT_NE(swOf(r), 0x0000) << toHex(apdu);
    }
    // Still the same card.
    ASSERT_TRUE(sm_->exchange());
    EXPECT_EQ(openApp(), app);
}

}  // namespace
}  // namespace simkey::test

namespace simkey::test {
namespace {

// The key's own file with one [xtoken] line replaced.
std::string keyFileWithXToken(const TempDir& dir, const std::string& name, const std::string& value) {
    std::ifstream in(SIMKEY_TEST_KEY_CONF);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    // The search for the name starts at the section, so an equal name in an earlier section is not
    // touched.
    const size_t section = s.find("[xtoken]");
    // The newline in front ties the match to the start of a line; otherwise the name could match
    // the end of a longer one.
    const size_t at = s.find("\n" + name + " = ", section);
    EXPECT_NE(at, std::string::npos) << name;
    // Replaces from just after the newline up to the next one, so both line breaks stay and only
    // this line changes.
    if (at != std::string::npos) s.replace(at + 1, s.find('\n', at + 1) - at - 1, name + " = " + value);
    const std::string path = dir.path() + "/simkey.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the path is returned. Each call overwrites the file from the one before.
    std::ofstream(path) << s;
    return path;
}

TEST(FsConfigFile, TheSectionIsReadAndRangeChecked) {
    DeviceConfig shipped = testConfig();
    EXPECT_EQ(toHex(shipped.fs.deviceAuthKey), "271F4C4D424C6C6A07CFE0FC630C28CE79A50755EEDD83F91379F50A8748218A");
    EXPECT_EQ(toHex(shipped.fs.appRecordHead), "F187E1B4BBD69577A8410BF8278EE23F");
    EXPECT_EQ(toHex(shipped.fs.exchangeField), "84D2BFBF96");
    EXPECT_EQ(toHex(shipped.fs.derivationField), "DEE7036955");
    EXPECT_EQ(shipped.fs.maxApduData, 1024);
    EXPECT_TRUE(shipped.fs.smRequired);
    EXPECT_FALSE(shipped.fs.deviceAuthForApplications);

    TempDir dir;
    // The hex values are too short or too long for their fields, and the numbers lie outside the
    // accepted range, as 255 and 4097 do for max_apdu_data.
    const struct {
        const char* name;
        const char* value;
    } bad[] = {
        {"device_auth_key", "00112233"},
        {"app_record_head", "f187e1b4bbd69577a8410bf8278ee2"},
        {"sm_open_field", "84d2bfbf"},
        {"sm_derivation_field", "dee703695500"},
        {"serial", "FS0000000000000000000000000000001"},  // 33 characters
        {"memory", "100"},
        {"max_apdu_data", "255"},
        {"max_apdu_data", "4097"},
        {"sm_required", "x"},
    };
    for (const auto& b : bad) {
        // A new object for each case, so nothing from an earlier load can carry over.
        DeviceConfig cfg;
        std::string error;
        EXPECT_FALSE(loadDeviceConfig(SIMKEY_TEST_CONF, keyFileWithXToken(dir, b.name, b.value), cfg, &error))
            << b.name << " = " << b.value;
    }
    DeviceConfig cfg;
    std::string error;
    // Shows that a file edited by the helper does load, so the refusals above come from the values
    // and not from the editing.
    ASSERT_TRUE(loadDeviceConfig(SIMKEY_TEST_CONF, keyFileWithXToken(dir, "max_apdu_data", "2048"), cfg, &error))
        << error;
    EXPECT_EQ(cfg.fs.maxApduData, 2048);
}

}  // namespace
}  // namespace simkey::test

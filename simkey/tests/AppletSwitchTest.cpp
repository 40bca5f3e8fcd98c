// The applet switches: read (80 33 FB 01), unlock (80 33 FF FF) and the
// AES-192 proof that writes them (80 33 FB 00), computed here on the host's
// side with OpenSSL; and what a switched-off applet looks like on each interface.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "AppletTestHelpers.h"

namespace simkey::test {
namespace {

// The tests send APDUs to a simulated key and compare status words, the switch byte read back, and
// the saved state. A write takes two commands in a fixed order: the unlock returns a 16-byte
// nonce, and the proof that follows must be built from that nonce. Cards are thin handles onto one
// interface, so the switch byte belongs to the key, and a value written through one Card is
// visible through another. The later tests carry the byte through the state file, the state
// listener and the CBOR form.
const char kRead[] = "8033FB010100";
const char kSelectPiv[] = "00A404000BA000000308000010000100";
const char kSelectPgp[] = "00A4040006D27600012401";

// The host's write: unlock, then E1 = AES-192(K, N) and
// E2 = AES-192-CBC(K, IV = N, S || N[0..14]).
uint16_t writeSwitches(Card& card, const Bytes& unlock, const Bytes& key, uint8_t s) {
    // The length byte 0x10 stands for the 16 bytes of the unlock value. A refused unlock ends the
    // exchange here, so its status word reaches the caller just as a refused proof would.
    Bytes reply = card.send(cat({hex("8033FFFF10"), unlock}));
    if (swOf(reply) != 0x9000) return swOf(reply);
    Bytes n = dataOf(reply);
    EXPECT_EQ(n.size(), 16u);
    // EXPECT does not stop the function, so this return keeps the iterator arithmetic below from
    // running past a shorter nonce. Zero matches no status word the tests expect.
    if (n.size() != 16) return 0;
    Bytes e1 = hostCipher(EVP_aes_192_ecb(), key, n, true);
    // One switch byte and 15 nonce bytes fill exactly one AES block, which matters because
    // hostCipher turns padding off. With s = 0x21 the block is 21 followed by N[0] to N[14].
    Bytes block = cat({{s}, Bytes(n.begin(), n.begin() + 15)});
    Bytes e2 = hostCipher(EVP_aes_192_cbc(), key, block, true, n);
    return card.sw(cat({hex("8033FB0020"), e1, e2}));
}

class SwitchCard : public ::testing::Test {
protected:
    // Each test gets a newly built key, so switches written by one test cannot leak into the next.
    void SetUp() override {
        cfg_ = testConfig();
        key_ = makeKey(cfg_);
    }
    // A good reply is three bytes, the switch byte and then the status word. An empty reply yields
    // 0xEE, which no test expects, so it cannot pass for a real state.
    uint8_t readState(Interface iface = Interface::KeyCcid) {
        Card card(*key_, iface);
        Bytes reply = card.send(kRead);
        EXPECT_EQ(swOf(reply), 0x9000);
        EXPECT_EQ(reply.size(), 3u);
        return reply.empty() ? 0xEE : reply[0];
    }
    uint16_t write(uint8_t s, Interface iface = Interface::KeyCcid) {
        Card card(*key_, iface);
        return writeSwitches(card, cfg_.appletSwitchUnlock, cfg_.appletSwitchKey, s);
    }
    DeviceConfig cfg_;
    std::unique_ptr<SimKey> key_;
};

TEST(AppletSwitchConfig, SecretsComeFromTheKeysOwnFile) {
    DeviceConfig cfg = testConfig();
    EXPECT_EQ(cfg.appletSwitchUnlock.size(), 16u);
    EXPECT_EQ(cfg.appletSwitchKey.size(), 24u);
    EXPECT_EQ(cfg.pivManagementKey.size(), 24u);

    TempDir dir;
    std::string text;
    {
        std::ifstream in(SIMKEY_TEST_KEY_CONF);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    const std::string name = "applet_switch_key = ";
    size_t at = text.find(name);
    ASSERT_NE(at, std::string::npos);
    // The 48 hex digits are the whole 24-byte key, and the 8 that replace them make 4 bytes. The
    // rest of the text stays as it was, so the load has just this entry to object to.
    text.replace(at + name.size(), 48, "00112233");  // too short for AES-192
    std::string path = dir.path() + "/bad.conf";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the loader opens the file.
    std::ofstream(path) << text;
    DeviceConfig bad;
    std::string error;
    EXPECT_FALSE(loadDeviceConfig(SIMKEY_TEST_CONF, path, bad, &error));
    EXPECT_NE(error.find("applet_switch_key"), std::string::npos) << error;
}

TEST_F(SwitchCard, FactoryStateHasEveryAppletOn) { EXPECT_EQ(readState(), 0x00); }

TEST_F(SwitchCard, WriteAndReadBackOnEveryInterface) {
    const struct {
        // Just the bits in 0x33 are kept: 0xFF & 0x33 gives 0x33, and 0xCC & 0x33 gives 0x00. A
        // write with other bits set still succeeds, so hosts learn the effective value by reading
        // back.
        uint8_t written, read;
    } cases[] = {{0x23, 0x23}, {0x10, 0x10}, {0x33, 0x33}, {0xFF, 0x33}, {0xCC, 0x00}, {0x00, 0x00}};
    for (Interface iface : {Interface::KeyCcid, Interface::NfcReader, Interface::VendorHid, Interface::FidoHid}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(interfaceName(iface)) + " " + std::to_string(c.written));
            ASSERT_EQ(write(c.written, iface), 0x9000);
            EXPECT_EQ(readState(iface), c.read);
            EXPECT_EQ(readState(Interface::KeyCcid), c.read);  // one byte for the whole key
        }
    }
}

TEST_F(SwitchCard, ReadAnswersWhateverAppletIsSelected) {
    Card card(*key_, Interface::KeyCcid);
    ASSERT_EQ(write(0x03), 0x9000);  // NFC switches only: all selectable here
    for (const char* select : {kSelectPiv, kSelectPgp, "00A4040008A0000006472F0001"}) {
        ASSERT_EQ(card.sw(select), 0x9000);
        EXPECT_EQ(card.send(kRead), hex("039000")) << select;
    }
}

TEST_F(SwitchCard, ProofWithAnotherKeyIsRefused) {
    ASSERT_EQ(write(0x21), 0x9000);
    Card card(*key_, Interface::KeyCcid);
    Bytes otherKey = cfg_.appletSwitchKey;
    // One flipped bit is enough to spoil the proof. The unlock value is still right, so the 0x6982
    // comes from the proof and not from the unlock.
    otherKey[5] ^= 0x40;
    EXPECT_EQ(writeSwitches(card, cfg_.appletSwitchUnlock, otherKey, 0x00), 0x6982);
    EXPECT_EQ(readState(), 0x21);

    // A key made with another switch key refuses the host's default proof.
    DeviceConfig differing = cfg_;
    differing.appletSwitchKey = otherKey;
    auto other = makeKey(differing);
    Card otherCard(*other, Interface::KeyCcid);
    EXPECT_EQ(writeSwitches(otherCard, cfg_.appletSwitchUnlock, cfg_.appletSwitchKey, 0x20), 0x6982);
    EXPECT_EQ(otherCard.send(kRead), hex("009000"));
}

TEST_F(SwitchCard, UnlockAndNonceRules) {
    Card card(*key_, Interface::KeyCcid);
    Bytes wrongUnlock = cfg_.appletSwitchUnlock;
    wrongUnlock[15] ^= 1;
    EXPECT_EQ(writeSwitches(card, wrongUnlock, cfg_.appletSwitchKey, 0x20), 0x6982);
    // Length 0x0F matches the 15 bytes sent, so the APDU is well formed and is refused for being
    // one byte short of an unlock value.
    EXPECT_EQ(card.sw("8033FFFF0F" + std::string(30, '0')), 0x6700);
    EXPECT_EQ(card.sw("8033FB0020" + std::string(64, '0')), 0x6985);  // no nonce asked for

    // Each unlock gives a new nonce, and a nonce serves one write.
    Bytes n1 = dataOf(card.send(cat({hex("8033FFFF10"), cfg_.appletSwitchUnlock})));
    // The second unlock replaces the first nonce, so the proof below is built from n2.
    Bytes n2 = dataOf(card.send(cat({hex("8033FFFF10"), cfg_.appletSwitchUnlock})));
    ASSERT_EQ(n1.size(), 16u);
    EXPECT_NE(n1, n2);
    Bytes e1 = hostCipher(EVP_aes_192_ecb(), cfg_.appletSwitchKey, n2, true);
    Bytes e2 = hostCipher(EVP_aes_192_cbc(), cfg_.appletSwitchKey, cat({{0x30}, Bytes(n2.begin(), n2.begin() + 15)}),
                          true, n2);
    Bytes writeCmd = cat({hex("8033FB0020"), e1, e2});
    EXPECT_EQ(card.sw(writeCmd), 0x9000);
    EXPECT_EQ(card.sw(writeCmd), 0x6985);  // replay
    EXPECT_EQ(readState(), 0x30);

    // E2 must carry the nonce it was made for.
    Bytes n3 = dataOf(card.send(cat({hex("8033FFFF10"), cfg_.appletSwitchUnlock})));
    e1 = hostCipher(EVP_aes_192_ecb(), cfg_.appletSwitchKey, n3, true);
    // E1 and the IV are right for n3, but the encrypted block carries bytes of n1. Only the check
    // of the decrypted block can refuse this.
    e2 = hostCipher(EVP_aes_192_cbc(), cfg_.appletSwitchKey, cat({{0x00}, Bytes(n1.begin(), n1.begin() + 15)}), true,
                    n3);
    EXPECT_EQ(card.sw(cat({hex("8033FB0020"), e1, e2})), 0x6982);
    EXPECT_EQ(readState(), 0x30);
}

TEST_F(SwitchCard, SwitchedOffAppletIsAbsentOnItsInterface) {
    const struct {
        uint8_t s;
        const char* select;
        // offUsb covers the three interfaces other than NfcReader. The low digit of the byte acts
        // on NFC and the high digit on USB. The last two rows show that one applet's switch leaves
        // the other applet selectable.
        bool offUsb, offNfc;
    } cases[] = {
        {0x01, kSelectPgp, false, true}, {0x02, kSelectPiv, false, true},
        {0x10, kSelectPgp, true, false}, {0x20, kSelectPiv, true, false},
        {0x20, kSelectPgp, false, false}, {0x01, kSelectPiv, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.s) + " " + c.select);
        ASSERT_EQ(write(c.s), 0x9000);
        for (Interface iface : {Interface::KeyCcid, Interface::FidoHid, Interface::VendorHid, Interface::NfcReader}) {
            const bool off = iface == Interface::NfcReader ? c.offNfc : c.offUsb;
            Card card(*key_, iface);
            EXPECT_EQ(card.sw(c.select), off ? 0x6A82 : 0x9000) << interfaceName(iface);
        }
    }
}

// The byte is part of what the key remembers: a key built on the saved state
// (as the daemon does after a restart) reads it back.
TEST_F(SwitchCard, SwitchesSurviveInTheStateFile) {
    ASSERT_EQ(write(0x21), 0x9000);
    TempDir dir;
    const std::string path = dir.path() + "/state";
    ASSERT_TRUE(saveStateFile(path, key_->stateSnapshot()));
    auto loaded = loadStateFile(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->appletSwitches, 0x21);

    // A Card refers to its key, so the one below is created after this replacement.
    key_ = std::make_unique<SimKey>(cfg_, *loaded);
    EXPECT_EQ(readState(), 0x21);
    Card card(*key_, Interface::KeyCcid);
    // 0x21 includes 0x20, which hides PIV on USB, so the restored byte is enforced and not merely
    // reported.
    EXPECT_EQ(card.sw(kSelectPiv), 0x6A82);
}

TEST_F(SwitchCard, EveryWriteReachesTheStateListener) {
    std::vector<uint8_t> seen;
    key_->setStateListener([&](const PersistentState& s) { seen.push_back(s.appletSwitches); });
    ASSERT_EQ(write(0x10), 0x9000);
    ASSERT_EQ(write(0x03), 0x9000);
    Bytes otherKey = cfg_.appletSwitchKey;
    otherKey[0] ^= 1;
    Card card(*key_, Interface::KeyCcid);
    EXPECT_EQ(writeSwitches(card, cfg_.appletSwitchUnlock, otherKey, 0x30), 0x6982);
    // The refused write adds no entry, and neither do the unlocks.
    EXPECT_EQ(seen, (std::vector<uint8_t>{0x10, 0x03}));
}

TEST(AppletSwitchState, OlderStateWithoutSwitchesHasEveryAppletOn) {
    auto state = factoryState(testConfig());
    ASSERT_TRUE(state);
    state->appletSwitches = 0x33;
    CborValue m = stateToCbor(*state);
    auto back = stateFromCbor(m);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->appletSwitches, 0x33);

    CborValue older = CborValue::map();
    // Copies every entry but the switches, so that a missing entry must load as 0x00.
    for (const auto& entry : m.entries())
        if (!(entry.first.isText() && entry.first.asText() == "appletSwitches")) older.set(entry.first, entry.second);
    auto fromOlder = stateFromCbor(older);
    ASSERT_TRUE(fromOlder);
    EXPECT_EQ(fromOlder->appletSwitches, 0x00);

    // 0x100 is the first value too big for a byte. Cutting it down would give 0x00 and silently
    // turn every applet on.
    m.set("appletSwitches", CborValue::uint(0x100));
    EXPECT_FALSE(stateFromCbor(m)) << "not a byte";
}

// Bytes 15 and 16 of the identity reply (user id bytes 6 and 7) tell the host
// that the switches can be set; the two user-id queries agree.
TEST_F(SwitchCard, IdentityReplyAnnouncesTheSwitches) {
    for (Interface iface : {Interface::KeyCcid, Interface::NfcReader, Interface::VendorHid, Interface::FidoHid}) {
        SCOPED_TRACE(interfaceName(iface));
        Card card(*key_, iface);
        ASSERT_EQ(card.sw("00A4040008A0000006472F0001"), 0x9000);
        Bytes reply = card.send("8033000002BB00");
        ASSERT_EQ(swOf(reply), 0x9000);
        // The user id fills reply bytes 9 to 24, so id byte 6 is reply byte 9 + 6 = 15.
        ASSERT_GE(reply.size(), 25u);
        EXPECT_EQ(reply[15], 0x02);
        EXPECT_EQ(reply[16], 0x04);
        Bytes alt = card.send("80C5020A10FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
        ASSERT_EQ(swOf(alt), 0x9000);
        EXPECT_EQ(dataOf(alt), Bytes(reply.begin() + 9, reply.begin() + 25));
    }
    Bytes other = cfg_.userId;
    other[6] = 0xE1;
    EXPECT_EQ(userIdAnnouncingSwitches(other), cfg_.userId) << "the configured id carries the mark";
}

}  // namespace
}  // namespace simkey::test

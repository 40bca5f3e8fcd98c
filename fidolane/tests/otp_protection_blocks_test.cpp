// The OTP protection and keyboard-seed building blocks against the simulated
// key in-process: the bodies they send (lengths, forms) and what the key makes
// of them, with the password proof cross-checked against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string.h>

#include <string>
#include <vector>

#include "Otp/OtpKeyboard.h"
#include "Otp/OtpProtection.h"
#include "fidolane_abi.h"
#include "support/OtpTestKey.h"

namespace {

using otptest::OtpTestKey;

OtpBytes Text(const std::string& s) { return OtpBytes(s.begin(), s.end()); }

// The key's transmit, keeping every command sent; change may alter a command on its way.
class Recorder {
public:
    explicit Recorder(OtpTestKey& key) : key_(key) {}
    OtpTransmit Transmit()
    {
        return [this](const uint8_t* apdu, uint32_t len, uint8_t* reply, uint32_t* replyLen, bool sensitive) {
            OtpBytes cmd(apdu, apdu + len);
            // The change runs before the command is stored, so sent holds the bytes the key really
            // received. A test that alters a command finds it in Sent in its altered form.
            if (change) change(cmd);
            sent.push_back(cmd);
            return key_.Transmit()(cmd.data(), uint32_t(cmd.size()), reply, replyLen, sensitive);
        };
    }
    // Commands 80 C5 p1 p2 sent so far.
    std::vector<OtpBytes> Sent(uint8_t p1, uint8_t p2) const
    {
        std::vector<OtpBytes> out;
        for (const OtpBytes& c : sent)
            if (c.size() >= 5 && c[0] == 0x80 && c[1] == 0xC5 && c[2] == p1 && c[3] == p2) out.push_back(c);
        return out;
    }
    std::vector<OtpBytes> sent;
    std::function<void(OtpBytes&)> change;

private:
    OtpTestKey& key_;
};

class OtpProtectionBlocksTest : public ::testing::Test {
protected:
    // Each test starts with the session already set up through rec_, so the commands of that
    // set-up are in rec_.sent before the test body runs. Counts over rec_.sent have to allow for
    // them.
    void SetUp() override { ASSERT_EQ(session_.Ensure(rec_.Transmit(), key_.Anchor()), 0u); }
    uint32_t SetPassword(const OtpBytes& pw)
    {
        return OTPSetPassword(rec_.Transmit(), session_, pw.data(), uint32_t(pw.size()));
    }
    uint32_t Prove(const OtpBytes& pw)
    {
        return OTPProvePassword(rec_.Transmit(), session_, pw.data(), uint32_t(pw.size()), nullptr);
    }
    simkey::OtpState KeyOtp() { return key_.Key().stateSnapshot().otp; }

    OtpTestKey key_;
    Recorder rec_{key_};
    OtpSession session_;
};

TEST_F(OtpProtectionBlocksTest, SetPasswordBodyGrowsByWholeBlocks)
{
    // lc is the IV of 16, the padded record and the tag of 16. For 12 bytes the record is 15 and
    // pads to 16, giving 48 or 0x30; for 13 it is 16 and takes a whole further block, giving 64 or
    // 0x40. For 60 it is 63, pads to 64 and gives 96 or 0x60.
    struct Case {
        uint32_t len;
        uint8_t lc;
    };
    // Record 3 + len bytes padded to 16 (a full block when aligned), IV and tag around it.
    const Case cases[] = {{1, 0x30}, {12, 0x30}, {13, 0x40}, {60, 0x60}};
    for (const Case& c : cases) {
        OtpTestKey fresh;
        OtpSession session;
        Recorder rec(fresh);
        ASSERT_EQ(session.Ensure(rec.Transmit(), fresh.Anchor()), 0u);
        const OtpBytes pw(c.len, 'k');
        ASSERT_EQ(OTPSetPassword(rec.Transmit(), session, pw.data(), c.len), 0u) << c.len;
        auto sets = rec.Sent(0x05, 0x05);
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0][4], c.lc) << c.len;
        EXPECT_EQ(sets[0].size(), 5u + c.lc);
        EXPECT_EQ(fresh.Key().stateSnapshot().otp.passwordLength, c.len);
    }
}

TEST_F(OtpProtectionBlocksTest, TooLongPasswordIsRefusedBeforeSending)
{
    const size_t before = rec_.sent.size();
    const OtpBytes pw(61, 'k');
    EXPECT_EQ(SetPassword(pw), 0xE0600005u);
    // The paired form has its own limit of 188. With 189 the record would be 192 bytes, pad to 208
    // and, with IV, tag and digest of 16 each, make 256, one more than a one-byte length can
    // state.
    EXPECT_EQ(OTPChangePassword(rec_.Transmit(), session_, pw.data(), 4, pw.data(), 189), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(rec_.sent.size(), before);
    EXPECT_FALSE(KeyOtp().passwordSet);
}

TEST_F(OtpProtectionBlocksTest, ChangeAndRemoveUseThePairedForm)
{
    ASSERT_EQ(SetPassword(Text("a")), 0u);
    const OtpBytes longest(188, 'n');
    ASSERT_EQ(OTPChangePassword(rec_.Transmit(), session_, (const uint8_t*)"a", 1, longest.data(), 188), 0u);
    auto changes = rec_.Sent(0x05, 0x08);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0][4], 0xF0) << "IV, 192-byte record, tag, 16-byte digest";
    EXPECT_EQ(KeyOtp().passwordLength, 188);

    // One byte of the digest changed: the tag covers it and the key refuses.
    rec_.change = [](OtpBytes& c) {
        // Only the paired command is altered, so another command sent by the same call would still
        // reach the key intact. The digest ends the body, which makes the last byte part of it.
        if (c.size() > 5 && c[2] == 0x05 && c[3] == 0x08) c.back() ^= 0x01;
    };
    EXPECT_EQ(OTPRemovePassword(rec_.Transmit(), session_, longest.data(), 188), KY_FIDO_ERR_SW | 0x6988);
    EXPECT_TRUE(KeyOtp().passwordSet);
    rec_.change = nullptr;

    ASSERT_EQ(OTPRemovePassword(rec_.Transmit(), session_, longest.data(), 188), 0u);
    // The list is read afresh because Sent returns copies. Its last entry is the removal that
    // worked, after the change and the altered removal; the 64 bytes are IV, one 16-byte block,
    // tag and digest.
    changes = rec_.Sent(0x05, 0x08);
    EXPECT_EQ(changes.back()[4], 0x40);
    EXPECT_FALSE(KeyOtp().passwordSet);
}

TEST_F(OtpProtectionBlocksTest, ProofAnswersEachChallengeInOneSession)
{
    ASSERT_EQ(SetPassword(Text("proof-pw")), 0u);
    // SetUp has set this session up already. Calling Ensure again must find it usable and send no
    // second key exchange, which the count of 05 09 commands below confirms.
    ASSERT_EQ(session_.Ensure(rec_.Transmit(), key_.Anchor()), 0u);
    EXPECT_EQ(Prove(Text("proof-pw")), 0u);
    EXPECT_EQ(Prove(Text("proof-pw")), 0u);
    EXPECT_EQ(rec_.Sent(0x05, 0x09).size(), 1u) << "one key exchange in all";
    size_t challenges = 0;
    // The 05 04 commands are told apart by their length byte: those with 0x29 are counted, each
    // comparison adding 0 or 1. Two proofs must bring two of them, so each proof has a challenge
    // of its own.
    for (const OtpBytes& c : rec_.Sent(0x05, 0x04)) challenges += c[4] == 0x29;
    EXPECT_EQ(challenges, 2u);
    auto proofs = rec_.Sent(0x05, 0x06);
    ASSERT_EQ(proofs.size(), 2u);
    EXPECT_EQ(proofs[0][4], 0x20);
    // The two right proofs leave the counter full, so this first wrong one leaves the limit less
    // one. That number is the low digit of the 63Cx status and has to be below 16 to fit there.
    const uint32_t left = key_.Key().config().otpMaxPasswordTries - 1;
    EXPECT_EQ(Prove(Text("proof-pX")), KY_FIDO_ERR_SW | 0x63C0 | left);
}

TEST(OtpPasswordProofTest, MatchesOpenSsl)
{
    const uint8_t ch[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const std::string pw = "correct horse";
    uint8_t key[32], iv[32], expected[32];
    // The AES key is all 32 bytes of the password's SHA-256. The IV is the first 16 bytes of the
    // challenge's hash, since CBC reads one block of iv and ignores the rest.
    SHA256(reinterpret_cast<const uint8_t*>(pw.data()), pw.size(), key);
    SHA256(ch, sizeof ch, iv);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected, &n, ch, sizeof ch), 1);
    EVP_CIPHER_CTX_free(ctx);
    ASSERT_EQ(n, 16);

    ASSERT_EQ(KyCommonInit(), 0u);
    uint8_t e1[16];
    ASSERT_EQ(OtpPasswordProof(ch, reinterpret_cast<const uint8_t*>(pw.data()), uint32_t(pw.size()), e1), 0u);
    EXPECT_EQ(OtpBytes(e1, e1 + 16), OtpBytes(expected, expected + 16));
}

TEST_F(OtpProtectionBlocksTest, SeedReachesTheKeyInBothForms)
{
    const OtpBytes seed = Text("12345678901234567890");
    // Plain form: device key || C, C the 22-byte payload padded to 32.
    ASSERT_EQ(OTPWriteSeedPlain(rec_.Transmit(), OtpSeedPayload(seed.data(), 20, 0x1A5)), 0u);
    auto writes = rec_.Sent(0x00, 0x00);
    ASSERT_EQ(writes.size(), 1u);
    // 64 bytes of key and 32 of C make 96, or 0x60. The payload is 2 bytes plus the 20-byte seed;
    // its flags value 0x1A5 does not fit one byte, so the flags check below shows which part is
    // kept.
    EXPECT_EQ(writes[0][4], 0x60);
    simkey::OtpState otp = KeyOtp();
    EXPECT_EQ(OtpBytes(otp.seed.begin(), otp.seed.end()), seed);
    EXPECT_EQ(otp.seedFlags, 0xA5) << "the low byte of the flags";

    // Session form once a password is set: IV || C || tag.
    ASSERT_EQ(SetPassword(Text("pw")), 0u);
    const OtpBytes other = Text("ABCDEFGHIJKLMNOPQRST");
    ASSERT_EQ(OTPWriteSeedSession(rec_.Transmit(), session_, OtpSeedPayload(other.data(), 20, 1)), 0u);
    writes = rec_.Sent(0x00, 0x00);
    // 16 for the IV, 32 for C and 16 for the tag make 64, or 0x40. The last entry is taken because
    // the plain write is still first in the list.
    EXPECT_EQ(writes.back()[4], 0x40);
    otp = KeyOtp();
    EXPECT_EQ(OtpBytes(otp.seed.begin(), otp.seed.end()), other);

    // Length 0 clears the slot.
    ASSERT_EQ(OTPWriteSeedSession(rec_.Transmit(), session_, OtpSeedPayload(nullptr, 0, 0)), 0u);
    EXPECT_TRUE(KeyOtp().seed.empty());
}

TEST(OtpSeedTextTest, KnownBytesGiveKnownText)
{
    uint8_t seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = uint8_t(i * 9 + 1);
    char text[kOtpSeedTextCapacity];
    uint32_t len = 0;
    OtpSeedText(seed, true, text, &len);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(std::string(text, 8), "010A131C");
    // Base32 by hand: the bits in groups of five, zero bits to fill the last.
    OtpSeedText(seed, false, text, &len);
    // 256 bits make 51 groups of five and one bit over, so there are 52 characters and four '='
    // signs to reach the next multiple of eight, 56.
    ASSERT_EQ(len, 56u);
    std::string bits;
    for (uint8_t b : seed)
        for (int i = 7; i >= 0; --i) bits += char('0' + ((b >> i) & 1));
    bits += "0000";
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string expected;
    // Each group of five binary digits is read as an index into the alphabet. The bytes 01 0A
    // start with 00000, 00100, 00101, so the text starts with A, E, F.
    for (size_t i = 0; i < bits.size(); i += 5) expected += alphabet[std::stoi(bits.substr(i, 5), nullptr, 2)];
    EXPECT_EQ(std::string(text, 52), expected);
    // This reads up to the NUL, so it checks the terminator too: the longer hex text was in the
    // same buffer before.
    EXPECT_EQ(std::string(text + 52), "====");
}

// Replies from a script, one per command; every command is kept.
struct ScriptedKey {
    std::vector<OtpBytes> replies;
    std::vector<OtpBytes> sent;
    OtpTransmit Transmit()
    {
        return [this](const uint8_t* apdu, uint32_t len, uint8_t* reply, uint32_t* replyLen, bool) -> uint32_t {
            sent.emplace_back(apdu, apdu + len);
            if (sent.size() > replies.size()) return 0x1000;
            const OtpBytes& r = replies[sent.size() - 1];
            std::copy(r.begin(), r.end(), reply);
            *replyLen = uint32_t(r.size());
            return 0;
        };
    }
};

TEST(OtpOpenByFingerTest, PollsWhileTheKeyWaitsForAFinger)
{
    struct Case {
        std::vector<OtpBytes> replies;
        uint32_t result;
    };
    // 91 00 means the key is still waiting and leads to another poll. 90 00 ends the call with 0,
    // while 63 00 and 69 85 end it with that status as the error. In the last case the very first
    // reply is a refusal, so no poll is sent.
    const Case cases[] = {
        {{{0x91, 0x00}, {0x91, 0x00}, {0x90, 0x00}}, 0},
        {{{0x91, 0x00}, {0x63, 0x00}}, KY_FIDO_ERR_SW | 0x6300},
        {{{0x69, 0x85}}, KY_FIDO_ERR_SW | 0x6985},
    };
    for (const Case& c : cases) {
        ScriptedKey key{c.replies, {}};
        EXPECT_EQ(OTPOpenByFinger(key.Transmit()), c.result);
        ASSERT_EQ(key.sent.size(), c.replies.size());
        EXPECT_EQ(key.sent[0], (OtpBytes{0x80, 0xC5, 0x05, 0x06, 0x01, 0x01}));
        for (size_t i = 1; i < key.sent.size(); ++i) EXPECT_EQ(key.sent[i], (OtpBytes{0x80, 0x11, 0x00, 0x00, 0x00}));
    }
}

TEST(OtpFingerVerifySettingTest, ProvesTheTokenOverTheKeysChallenge)
{
    ASSERT_EQ(KyCommonInit(), 0u);
    OtpBytes challenge(16);
    for (int i = 0; i < 16; ++i) challenge[i] = uint8_t(0xA0 + i);
    OtpBytes challengeReply = challenge;
    challengeReply.insert(challengeReply.end(), {0x90, 0x00});
    const uint8_t token[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};

    // E by OpenSSL: AES-256-CBC, zero IV, key SHA-256(token)[0..15] twice.
    uint8_t h[32], key[32], iv[16] = {}, e[16];
    SHA256(token, sizeof token, h);
    memcpy(key, h, 16);
    memcpy(key + 16, h, 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, e, &n, challenge.data(), 16), 1);
    EVP_CIPHER_CTX_free(ctx);

    // A state other than 0 goes out as 1: the 5 in the first case becomes the byte 01. The body of
    // 0x11 is 17 bytes, 16 for E and one for the state.
    struct Case {
        int state;
        uint8_t stateByte;
        OtpBytes finalReply;
        uint32_t result;
    };
    const Case cases[] = {
        {5, 0x01, {0x90, 0x00}, 0},
        {0, 0x00, {0x90, 0x00}, 0},
        {1, 0x01, {0x69, 0x82}, KY_FIDO_ERR_SW | 0x6982},  // a refusal is not success
    };
    for (const Case& c : cases) {
        ScriptedKey k{{challengeReply, c.finalReply}, {}};
        EXPECT_EQ(OTPFingerVerifySetting(k.Transmit(), token, sizeof token, c.state), c.result);
        ASSERT_EQ(k.sent.size(), 2u);
        EXPECT_EQ(k.sent[0], (OtpBytes{0x00, 0x84, 0x00, 0x00, 0x10}));
        OtpBytes expected{0x80, 0xC5, 0x02, 0x07, 0x11};
        expected.insert(expected.end(), e, e + 16);
        expected.push_back(c.stateByte);
        EXPECT_EQ(k.sent[1], expected) << c.state;
    }

    // A challenge shorter than 16 bytes ends the call before the setting is sent.
    OtpBytes shortReply(challenge.begin(), challenge.begin() + 15);
    shortReply.insert(shortReply.end(), {0x90, 0x00});
    ScriptedKey k{{shortReply}, {}};
    EXPECT_EQ(OTPFingerVerifySetting(k.Transmit(), token, sizeof token, 1), 1u);
    EXPECT_EQ(k.sent.size(), 1u);
    EXPECT_EQ(OTPFingerVerifySetting(k.Transmit(), nullptr, 32, 1), KY_FIDO_ERR_PARAM);
}

}  // namespace

// OTP protection through the exports on every device kind against the
// simulated key: the OTP password, lock, fingerprint protection and open by
// finger, and the fingerprint-verification setting proven with a FIDO PIN token.
#include <gtest/gtest.h>

#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"
#include "support/KeyConnection.h"

namespace {

using keytest::Bytes;
using keytest::Way;

// The status word goes into the low 16 bits: 0x6982 from the key comes back from the exports as
// 0xE0616982.
constexpr uint32_t kSw = 0xE0610000u;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The first two passwords have different lengths, 10 and 15 bytes, so the length the key reports
// tells which of them is set.
const Bytes kPassword = Text("otp-pass-1");
const Bytes kOtherPassword = Text("second password");
const Bytes kWrongPassword = Text("not-it");
const Bytes kFidoPin = Text("123456");

class OtpProtectionTest : public keytest::KeyConnectionTest {
protected:
    uint32_t SetPassword(const Bytes& pw) { return KyOTPSetPin(h_, pw.data(), uint32_t(pw.size())); }
    uint32_t Verify(const Bytes& pw) { return KyOTPVerifyPin(h_, pw.data(), uint32_t(pw.size())); }
    uint32_t Remove(const Bytes& pw) { return KyOTPDeletePin(h_, pw.data(), uint32_t(pw.size())); }
    uint32_t Change(const Bytes& from, const Bytes& to)
    {
        return KyOTPChangePin(h_, from.data(), uint32_t(from.size()), to.data(), uint32_t(to.size()));
    }
    uint32_t SwitchFinger(uint8_t enable, const Bytes& pw)
    {
        return KyOTPSetFpAuthState(h_, enable, pw.data(), uint32_t(pw.size()));
    }
    // A seed write needs the applet open when a password is set.
    uint32_t WriteSeed() { return KyFidoFlashSeedExt(h_, "3132333435363738393031323334353637383930", 40, 1, 0); }
    uint8_t FingerProtection()
    {
        // 0xEE is neither 0 nor 1, so an output the call never wrote cannot pass for a real state.
        // The result is checked with EXPECT because ASSERT cannot be used in a function that
        // returns a value.
        uint8_t state = 0xEE;
        EXPECT_EQ(KyOTPGetFpAuthState(h_, &state), 0u);
        return state;
    }
    uint8_t MaxTries() const { return uint8_t(config_.otpMaxPasswordTries); }
};

TEST_P(OtpProtectionTest, PasswordIsSetVerifiedChangedAndRemoved)
{
    ASSERT_EQ(PasswordState().m_u1PinLen, 0);
    ASSERT_EQ(SetPassword(kPassword), 0u);
    BlkDevInfoTag state = PasswordState();
    EXPECT_EQ(state.m_u1PinAlg, 0x07);
    EXPECT_EQ(state.m_u1PinLen, kPassword.size());
    EXPECT_EQ(state.m_u1PinRetry, MaxTries());

    EXPECT_EQ(Verify(kPassword), 0u);
    EXPECT_EQ(Change(kPassword, kOtherPassword), 0u);
    EXPECT_EQ(PasswordState().m_u1PinLen, kOtherPassword.size());
    EXPECT_EQ(Verify(kPassword), kSw | 0x63C0 | uint32_t(MaxTries() - 1)) << "the old password is gone";
    EXPECT_EQ(Verify(kOtherPassword), 0u);

    // The old password cost one try above, and the right one has been verified since. Getting the
    // limit less one again, and not less two, shows that a right password fills the counter up.
    EXPECT_EQ(Remove(kWrongPassword), kSw | 0x63C0 | uint32_t(MaxTries() - 1));
    EXPECT_EQ(PasswordState().m_u1PinLen, kOtherPassword.size()) << "a wrong proof removes nothing";
    EXPECT_EQ(Remove(kOtherPassword), 0u);
    EXPECT_EQ(PasswordState().m_u1PinLen, 0);
    // Without a password the seed goes in the plain form and needs no unlock.
    EXPECT_EQ(WriteSeed(), 0u);
}

TEST_P(OtpProtectionTest, WrongPasswordsCountDownToBlocked)
{
    ASSERT_EQ(SetPassword(kPassword), 0u);
    // left is what remains after each wrong try. With a limit of 8 the loop would make 7 tries,
    // counting 7 down to 1, and the eighth below brings the blocked status 6983 in place of 63C0.
    for (uint32_t left = MaxTries() - 1; left > 0; --left)
        ASSERT_EQ(Verify(kWrongPassword), kSw | 0x63C0 | (left & 0x0F)) << left << " tries left";
    EXPECT_EQ(Verify(kWrongPassword), kSw | 0x6983);
    EXPECT_EQ(PasswordState().m_u1PinRetry, 0);
    EXPECT_EQ(Verify(kPassword), kSw | 0x6983) << "blocked for the right password too";
}

TEST_P(OtpProtectionTest, LockClosesTheAppletUntilVerifiedAgain)
{
    ASSERT_EQ(SetPassword(kPassword), 0u);
    ASSERT_EQ(Verify(kPassword), 0u);
    // The write works while the applet is open, so the refusal after the lock comes from the lock
    // and not from the seed.
    EXPECT_EQ(WriteSeed(), 0u);
    ASSERT_EQ(KyOTPLock(h_), 0u);
    EXPECT_EQ(WriteSeed(), kSw | 0x6982);
    ASSERT_EQ(Verify(kPassword), 0u);
    EXPECT_EQ(WriteSeed(), 0u);
}

TEST_P(OtpProtectionTest, FingerprintStateReportsTheSensor)
{
    // The outputs start with odd values so that the checks can tell a written output from one left
    // alone; over a reader retries must still hold 0xAAAA.
    uint8_t presence = 0xEE;
    uint32_t retries = 0xAAAA;
    ASSERT_EQ(KyOTPGetFpState(h_, &presence, &retries), 0u);
    if (way() == Way::NfcReader) {
        EXPECT_EQ(presence, 1) << "assumed over a reader";
        EXPECT_EQ(retries, 0xAAAAu) << "left as the caller set it";
    } else {
        EXPECT_EQ(presence, 0) << "no finger enrolled";
        EXPECT_EQ(retries, config_.maxUvRetries);
    }
}

TEST_P(OtpProtectionTest, FingerprintProtectionOpensTheAppletByFinger)
{
    ASSERT_EQ(SetPassword(kPassword), 0u);
    EXPECT_EQ(FingerProtection(), 0);
    // Switching needs the password as proof, and a wrong one costs a try just as a failed verify
    // does.
    EXPECT_EQ(SwitchFinger(1, kWrongPassword), kSw | 0x63C0 | uint32_t(MaxTries() - 1));
    EXPECT_EQ(FingerProtection(), 0);
    ASSERT_EQ(SwitchFinger(1, kPassword), 0u);
    EXPECT_EQ(FingerProtection(), 1);

    ASSERT_EQ(KyOTPLock(h_), 0u);
    // The write has to fail here; otherwise the one after the finger would pass without showing
    // that the finger opened the applet.
    ASSERT_EQ(WriteSeed(), kSw | 0x6982);
    EXPECT_EQ(KyOTPFpVerify(h_), 0u) << "the key matches the finger at once";
    EXPECT_EQ(WriteSeed(), 0u);

    // A finger that does not match leaves the applet closed.
    ASSERT_EQ(KyOTPLock(h_), 0u);
    // The automatic touch has to go off first, since with it on the key matches the finger at
    // once. It comes back on afterwards, so the 6985 at the end comes from the setting and not
    // from a missing finger.
    ASSERT_EQ(key_->control("autotouch off"), "OK");
    ASSERT_EQ(key_->control("finger mismatch"), "OK");
    EXPECT_EQ(KyOTPFpVerify(h_), kSw | 0x6300);
    ASSERT_EQ(key_->control("autotouch on"), "OK");
    EXPECT_EQ(WriteSeed(), kSw | 0x6982);

    ASSERT_EQ(SwitchFinger(0, kPassword), 0u);
    EXPECT_EQ(FingerProtection(), 0);
    EXPECT_EQ(KyOTPFpVerify(h_), kSw | 0x6985) << "switched off";
}

TEST_P(OtpProtectionTest, FingerprintVerificationSettingNeedsTheFidoPinToken)
{
    ASSERT_EQ(KyFidoSetPin(h_, kFidoPin.data(), uint32_t(kFidoPin.size())), 0u);
    uint8_t token[64] = {};
    uint32_t tokenLen = sizeof token;
    ASSERT_EQ(KyFidoVerifyPin(h_, kFidoPin.data(), uint32_t(kFidoPin.size()), token, &tokenLen), 0u);
    ASSERT_GT(tokenLen, 0u);
    // The token has been obtained by this point, so over a reader it is the setting call itself
    // that refuses.
    if (way() == Way::NfcReader) {
        EXPECT_EQ(KyOTPSetFpVerifyState(h_, token, tokenLen, 1), KY_FIDO_ERR_NOT_SUPPORTED);
        return;
    }
    EXPECT_EQ(KeySettings().m_u1ForceVerify, 0);
    ASSERT_EQ(KyOTPSetFpVerifyState(h_, token, tokenLen, 5), 0u) << "any state but 0 switches it on";
    EXPECT_EQ(KeySettings().m_u1ForceVerify, 1);

    uint8_t forged[64];
    memcpy(forged, token, tokenLen);
    // One changed bit makes the token a different one. The forged call asks for 0 while the
    // setting is 1, so if it were accepted the value would change and the next check would see it.
    forged[0] ^= 0x01;
    EXPECT_EQ(KyOTPSetFpVerifyState(h_, forged, tokenLen, 0), kSw | 0x6982);
    EXPECT_EQ(KeySettings().m_u1ForceVerify, 1) << "a forged token changes nothing";

    ASSERT_EQ(KyOTPSetFpVerifyState(h_, token, tokenLen, 0), 0u);
    EXPECT_EQ(KeySettings().m_u1ForceVerify, 0);
}

// The call is a plain function pointer, so the table's lambdas capture nothing and get the handle
// as their argument. The text in what is more than a label: entries that start with "set " are
// picked out by PasswordSetRefusalsSendNothing, and renaming one takes it out of that test.
struct BadInput {
    const char* what;
    uint32_t (*call)(void* h);
    uint32_t expected;
};

// 200 bytes cover the lengths 61 and 189 in the table. 0xFFFFFFFF goes far beyond them, so that
// length has to be refused before the bytes are read.
const uint8_t kLong[200] = {'x'};

const BadInput kBadInputs[] = {
    {"set without a password", [](void* h) { return KyOTPSetPin(h, nullptr, 4); }, KY_FIDO_ERR_PARAM},
    {"set with an empty password", [](void* h) { return KyOTPSetPin(h, kLong, 0); }, KY_FIDO_ERR_PARAM},
    {"set with 61 bytes", [](void* h) { return KyOTPSetPin(h, kLong, 61); }, 0xE0600005u},
    {"set with 0xFFFFFFFF bytes", [](void* h) { return KyOTPSetPin(h, kLong, 0xFFFFFFFFu); }, 0xE0600005u},
    {"change to 189 bytes", [](void* h) { return KyOTPChangePin(h, kLong, 4, kLong, 189); }, KY_FIDO_ERR_PARAM},
    {"change to nothing", [](void* h) { return KyOTPChangePin(h, kLong, 4, nullptr, 4); }, KY_FIDO_ERR_PARAM},
    {"change from nothing", [](void* h) { return KyOTPChangePin(h, nullptr, 4, kLong, 4); }, KY_FIDO_ERR_PARAM},
    {"verify without a password", [](void* h) { return KyOTPVerifyPin(h, nullptr, 4); }, KY_FIDO_ERR_PARAM},
    {"delete without a password", [](void* h) { return KyOTPDeletePin(h, nullptr, 4); }, KY_FIDO_ERR_PARAM},
    {"finger state without presence", [](void* h) {
         uint32_t n = 0;
         return KyOTPGetFpState(h, nullptr, &n);
     }, KY_FIDO_ERR_PARAM},
    {"finger state without retries", [](void* h) {
         uint8_t p = 0;
         return KyOTPGetFpState(h, &p, nullptr);
     }, KY_FIDO_ERR_PARAM},
    {"finger protection without output", [](void* h) { return KyOTPGetFpAuthState(h, nullptr); },
     KY_FIDO_ERR_PARAM},
    {"a handle that is not open", [](void*) { return KyOTPLock(reinterpret_cast<void*>(0x5A5A)); },
     KY_FIDO_ERR_HANDLE},
};

using keytest::CommandsSent;
using keytest::Listed;

TEST_P(OtpProtectionTest, PasswordSetRefusalsSendNothing)
{
    // Refused before the OTP applet is selected or a session is set up.
    ASSERT_EQ(key_->control("log-clear"), "OK");
    for (const BadInput& c : kBadInputs) {
        if (strncmp(c.what, "set ", 4) != 0) continue;
        EXPECT_EQ(c.call(h_), c.expected) << c.what;
    }
    const std::vector<std::string> sent = CommandsSent(*key_);
    EXPECT_TRUE(sent.empty()) << "sent:" << Listed(sent);
}

TEST_P(OtpProtectionTest, MissingOrEmptyPasswordsAreRefusedBeforeTheSession)
{
    // With a password set each of these would otherwise open the OTP session first.
    ASSERT_EQ(SetPassword(kPassword), 0u);
    // The log is cleared after the password is set, so that the commands of KyOTPSetPin do not
    // count as sent by the refused calls.
    ASSERT_EQ(key_->control("log-clear"), "OK");
    const uint32_t len = uint32_t(kPassword.size());
    const uint8_t* empty = reinterpret_cast<const uint8_t*>("");
    // The calls run while this table is being filled, from top to bottom, so by the time the
    // results are compared any command they sent is already in the log.
    const struct {
        const char* what;
        uint32_t result;
    } cases[] = {
        {"change from nothing", KyOTPChangePin(h_, nullptr, len, kOtherPassword.data(), 4)},
        {"change to nothing", KyOTPChangePin(h_, kPassword.data(), len, nullptr, 4)},
        {"change from nothing to nothing", KyOTPChangePin(h_, nullptr, 0, nullptr, 0)},
        {"verify without a password", KyOTPVerifyPin(h_, nullptr, len)},
        {"verify with no bytes", KyOTPVerifyPin(h_, nullptr, 0)},
        {"delete without a password", KyOTPDeletePin(h_, nullptr, len)},
        {"change from an empty password", KyOTPChangePin(h_, empty, 0, kOtherPassword.data(), 4)},
        {"change to an empty password", KyOTPChangePin(h_, kPassword.data(), len, empty, 0)},
        {"verify an empty password", KyOTPVerifyPin(h_, empty, 0)},
        {"delete with an empty password", KyOTPDeletePin(h_, empty, 0)},
        {"delete with no bytes", KyOTPDeletePin(h_, nullptr, 0)},
        {"finger protection without a password", KyOTPSetFpAuthState(h_, 1, nullptr, len)},
        {"finger protection with no bytes", KyOTPSetFpAuthState(h_, 0, nullptr, 0)},
        {"finger protection with an empty password", KyOTPSetFpAuthState(h_, 1, empty, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, KY_FIDO_ERR_PARAM) << c.what;
    const std::vector<std::string> sent = CommandsSent(*key_);
    EXPECT_TRUE(sent.empty()) << "sent:" << Listed(sent);
    // The password is still the one set.
    EXPECT_EQ(Verify(kPassword), 0u);
}

TEST_P(OtpProtectionTest, BadInputIsRefusedAndChangesNothing)
{
    for (const BadInput& c : kBadInputs) EXPECT_EQ(c.call(h_), c.expected) << c.what;
    // No entry of the table may leave a password behind, not even a truncated one from the
    // oversized lengths.
    EXPECT_EQ(PasswordState().m_u1PinLen, 0);
    // The longest password that fits is accepted.
    const Bytes sixty(60, 'p');
    EXPECT_EQ(SetPassword(sixty), 0u);
    EXPECT_EQ(PasswordState().m_u1PinLen, 60);
    // A password of 188 bytes is reached here by a change, as a first set stops at 60.
    const Bytes longest(188, 'q');
    EXPECT_EQ(Change(sixty, longest), 0u);
    EXPECT_EQ(Verify(longest), 0u);
}

// Upper-case, two digits a byte, high half first: "Pw-" becomes 50772D. The log test uses it to
// look for passwords written as a hex dump.
std::string Hex(const Bytes& b)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t v : b) {
        out += kDigits[v >> 4];
        out += kDigits[v & 0x0F];
    }
    return out;
}

TEST_P(OtpProtectionTest, PasswordsAndSeedsNeverReachTheLog)
{
    CKyShmLogger reader;
    ASSERT_EQ(reader.Open(true), KY_OK);
    // Reads until no record is left. The line break after each message keeps the end of one and
    // the start of the next from forming a text that is in neither.
    auto drain = [&reader] {
        std::string all;
        static KyLogRecord rec;
        while (reader.Read(&rec)) all += std::string(rec.message) + "\n";
        return all;
    };
    drain();
    const Bytes secretPw = Text("Pw-7f3a9c");
    const Bytes newPw = Text("Pw-b81e04");
    ASSERT_EQ(SetPassword(secretPw), 0u);
    ASSERT_EQ(Verify(secretPw), 0u);
    ASSERT_EQ(Change(secretPw, newPw), 0u);
    char seed[65] = {};
    uint32_t seedLen = sizeof seed;
    ASSERT_EQ(KyFidoGenSeed(h_, seed, &seedLen, true), 0u);
    ASSERT_EQ(KyFidoFlashSeedExt(h_, seed, seedLen, 1, 0), 0u);
    ASSERT_EQ(Remove(newPw), 0u);
    const std::string text = drain();
    reader.Close();

    // Without this the checks below would pass on an empty text.
    EXPECT_NE(text.find("KyOTPSetPin leave"), std::string::npos) << "the log is read";
    for (const Bytes& pw : {secretPw, newPw}) {
        EXPECT_EQ(text.find(std::string(pw.begin(), pw.end())), std::string::npos);
        EXPECT_EQ(text.find(Hex(pw)), std::string::npos);
    }
    EXPECT_EQ(text.find(std::string(seed, seedLen)), std::string::npos);
    // The first 16 characters are looked for on their own because a message cut short would hide
    // from a search for the whole seed.
    EXPECT_EQ(text.find(std::string(seed, 16)), std::string::npos) << "not even part of the seed";
}

INSTANTIATE_TEST_SUITE_P(Kinds, OtpProtectionTest, ::testing::ValuesIn(keytest::kWays), keytest::WayName);

}  // namespace

// Account list, add and delete against the simulated key, in the plain form
// and in the session form with an OTP password set.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "Otp/OtpAccounts.h"
#include "Otp/OtpCodes.h"
#include "Otp/OtpTime.h"
#include "fidolane_abi.h"
#include "support/OtpTestKey.h"

namespace {

using otptest::OtpTestKey;

const char kSeed20[] = "12345678901234567890";
// Base32 of kSeed20.
const char kSeed20Base32[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The parameter chooses the form: false runs a test with plain commands, true with a session on a
// key that has an OTP password. Each test gets a new fixture and so a new simulated key, which is
// why the tests can count on an empty store.
class OtpAccountsTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // In the plain form session_ stays null, and Session() then hands nullptr to the account
        // calls, which selects plain commands.
        if (!GetParam()) return;
        session_ = std::make_unique<OtpSession>();
        // The session has to be established before SealSingle can seal the password command with
        // it.
        ASSERT_EQ(session_->Ensure(key_.Transmit(), key_.Anchor()), 0u);
        // The third byte is the number of password characters after it, six for "pw1234"; a longer
        // password needs that byte changed too.
        OtpBytes payload{0x07, 0x64, 6, 'p', 'w', '1', '2', '3', '4'};
        OtpBytes body;
        ASSERT_EQ(session_->SealSingle(payload.data(), uint32_t(payload.size()), &body), 0u);
        OtpReply reply;
        ASSERT_EQ(OtpExchange(key_.Transmit(), OtpVendorApdu(0x05, 0x05, body.data(), uint32_t(body.size()), false),
                              2048, &reply), 0u);
        // OtpExchange returning 0 says that the exchange worked; the key's own verdict is in the
        // status word, so both are checked. A failed assertion in SetUp keeps the test body from
        // running.
        ASSERT_EQ(reply.sw, 0x9000);
    }
    const OtpSession* Session() const { return session_.get(); }

    // Type 1 is TOTP and 0 is HOTP; algorithm 1 is SHA-1 and 2 is SHA-256. Every account gets the
    // same RFC seed, so that its codes can be compared with published values. If the Base32 text
    // does not decode, that error is returned and nothing is sent.
    uint32_t Add(const char* name, const char* issuer, int type, int alg, int period, int digits)
    {
        OtpAccountSpec spec;
        spec.name = name;
        spec.issuer = issuer;
        spec.type = type;
        spec.alg = alg;
        spec.period = period;
        spec.digits = digits;
        OtpBytes secret;
        uint32_t r = OtpDecodeBase32Secret(kSeed20Base32, &secret);
        return r ? r : OtpAddAccount(key_.Transmit(), Session(), spec, secret);
    }

    // The default time lies 1 second into its 30-second step (1111111111 = 37037037 * 30 + 1), far
    // from the step's end, where the host would ask for the next code.
    uint32_t List(BlkEnumAccInfoTag* list, int* count, uint64_t now = 1111111111)
    {
        return OtpReadAccounts(key_.Transmit(), Session(), now, OtpListForm{}, list, count);
    }

    OtpTestKey key_;
    std::unique_ptr<OtpSession> session_;
};

TEST_P(OtpAccountsTest, FullLifecycle)
{
    auto list = std::make_unique<BlkEnumAccInfoTag>();
    memset(list.get(), 0, sizeof *list);
    // A value no read would produce, to tell a field left alone from one set to 0. The separate
    // count starts at -1 for the same reason.
    list->m_nCount = -7;
    int count = -1;
    // Empty store: result 0, count 0, m_nCount kept, capacity read.
    ASSERT_EQ(List(list.get(), &count), 0u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list->m_nCount, -7);
    EXPECT_EQ(list->m_nMax, 50);

    // The three accounts differ in type, algorithm, period and issuer. The list returns them in
    // the order they were added, and the indexes below rely on that.
    ASSERT_EQ(Add("alice@example.com", "Example", 1, 1, 30, 8), 0u);
    ASSERT_EQ(Add("bob", nullptr, 0, 2, 0, 6), 0u);
    ASSERT_EQ(Add("carol", "Issuer", 1, 2, 300, 6), 0u);

    list->m_accounts[0].m_nCountdown = 42;  // caller's field, never written
    ASSERT_EQ(List(list.get(), &count), 0u);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(list->m_nCount, 3);
    // SHA-1, a 30-second period and 8 digits are the settings of the RFC 6238 vector, so the
    // listed code can be checked against it.
    const BlkAccInfoTag& a = list->m_accounts[0];
    EXPECT_STREQ(a.m_szName, "alice@example.com");
    EXPECT_STREQ(a.m_szIssuer, "Example");
    EXPECT_EQ(a.m_nType, 1);
    EXPECT_EQ(a.m_nAlgorithm, 1);
    EXPECT_EQ(a.m_nStep, 30);
    EXPECT_EQ(a.m_nDigits, 8);
    EXPECT_EQ(a.m_nCountdown, 42);
    // The list carries the code at the RFC 6238 time 1111111111 (no adjustment).
    EXPECT_STREQ(a.m_szOtp, "14050471");
    const BlkAccInfoTag& b = list->m_accounts[1];
    EXPECT_STREQ(b.m_szName, "bob");
    // An account added with a null issuer comes back with an empty string.
    EXPECT_STREQ(b.m_szIssuer, "");
    EXPECT_EQ(b.m_nType, 0);
    EXPECT_EQ(b.m_nAlgorithm, 2);
    EXPECT_STREQ(b.m_szOtp, "") << "HOTP accounts carry no code in the list";
    EXPECT_EQ(list->m_accounts[2].m_nStep, 300);
    EXPECT_STREQ(list->m_accounts[2].m_szName, "carol");

    ASSERT_EQ(OtpDeleteAccount(key_.Transmit(), Session(), "bob", nullptr), 0u);
    ASSERT_EQ(List(list.get(), &count), 0u);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(list->m_accounts[0].m_szName, "alice@example.com");
    // The list has no gap after a delete: carol moves from index 2 to index 1.
    EXPECT_STREQ(list->m_accounts[1].m_szName, "carol");

    // A delete of an account that is not there is the key's refusal: not found.
    EXPECT_EQ(OtpDeleteAccount(key_.Transmit(), Session(), "nobody", nullptr), KY_FIDO_ERR_SW | 0x6A83);
}

TEST_P(OtpAccountsTest, CodesOfBothKinds)
{
    ASSERT_EQ(Add("totp", "RFC", 1, 1, 30, 8), 0u);
    ASSERT_EQ(Add("hotp", "RFC", 0, 1, 0, 6), 0u);
    char code[32] = {};
    // 1234567890 is exactly 41152263 * 30, the start of a step, so the time goes to the key
    // unadjusted and the RFC 6238 value applies.
    ASSERT_EQ(OtpRefreshTotp(key_.Transmit(), Session(), 1234567890, "totp", "RFC", 30, code, sizeof code), 0u);
    EXPECT_STREQ(code, "89005924");
    ASSERT_EQ(OtpRefreshHotp(key_.Transmit(), Session(), "hotp", "RFC", code, sizeof code), 0u);
    EXPECT_STREQ(code, "755224");
    // The same call gives the next code because the key advances its counter with each one: 755224
    // is counter 0 and 287082 is counter 1. An extra refresh before these lines would shift both
    // values.
    ASSERT_EQ(OtpRefreshHotp(key_.Transmit(), Session(), "hotp", "RFC", code, sizeof code), 0u);
    EXPECT_STREQ(code, "287082");
}

TEST_P(OtpAccountsTest, ResetEmptiesTheStore)
{
    ASSERT_EQ(Add("one", nullptr, 1, 1, 30, 6), 0u);
    // Null in the plain form, hence the check before Established() below.
    OtpSession* session = session_.get();
    ASSERT_EQ(OtpResetStore(key_.Transmit(), session), 0u);
    if (session) {
        EXPECT_FALSE(session->Established()) << "a reset drops the session";
    }
    auto list = std::make_unique<BlkEnumAccInfoTag>();
    int count = -1;
    // Reads with nullptr in both forms: after the reset the session is gone, and the key must
    // answer the plain command again.
    ASSERT_EQ(OtpReadAccounts(key_.Transmit(), nullptr, 1111111111, OtpListForm{}, list.get(), &count), 0u);
    EXPECT_EQ(count, 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, OtpAccountsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Session" : "Plain"; });

// A suite of its own, so that it can be instantiated with true alone: its tests dereference
// session_, which is null in the plain form. The tests of the base suite are not repeated here.
class OtpSessionExpiryTest : public OtpAccountsTest {};

TEST_P(OtpSessionExpiryTest, ExpiredUnlockGives6982AndKeysAreKept)
{
    ASSERT_EQ(Add("acct", nullptr, 1, 1, 30, 6), 0u);
    // Moves the key's clock 301 seconds past 1700000000, after which the key no longer honours the
    // unlock made in SetUp. The account is added first, while commands are still accepted.
    key_.SetClock(1700000000 + 301);
    auto list = std::make_unique<BlkEnumAccInfoTag>();
    int count = -1;
    // The low half of the result is the key's status word 6982. The count keeps its -1, so a
    // refused read cannot be taken for an empty list.
    EXPECT_EQ(List(list.get(), &count), 0xE0616982u);
    EXPECT_EQ(count, -1);
    EXPECT_TRUE(session_->Established()) << "the library keeps its keys after 6982";
    // Adding is refused as well, so the expiry is not special to the list command.
    EXPECT_EQ(Add("other", nullptr, 1, 1, 30, 6), 0xE0616982u);
}

TEST_P(OtpSessionExpiryTest, TamperedListReplyLeavesEntriesUntouched)
{
    ASSERT_EQ(Add("acct", nullptr, 1, 1, 30, 6), 0u);
    OtpTransmit inner = key_.Transmit();
    OtpTransmit tampered = [inner](const uint8_t* apdu, uint32_t len, uint8_t* reply, uint32_t* replyLen, bool s) {
        uint32_t r = inner(apdu, len, reply, replyLen, s);
        // Flips one bit in the reply to the list request, picked out by its two parameter bytes,
        // and leaves the length as it was. Other commands and failed exchanges pass through
        // unchanged.
        if (r == 0 && apdu[2] == 0x05 && apdu[3] == 0x00) reply[20] ^= 0x01;
        return r;
    };
    auto list = std::make_unique<BlkEnumAccInfoTag>();
    // A pattern other than zero, so that even a stray write of zeros would show against the copy
    // taken next.
    memset(list.get(), 0x5A, sizeof *list);
    auto before = std::make_unique<BlkEnumAccInfoTag>(*list);
    int count = -1;
    // The key answered normally, so the error comes from the host's own check of the reply and
    // carries no status word.
    EXPECT_EQ(OtpReadAccounts(tampered, Session(), 1111111111, OtpListForm{}, list.get(), &count),
              KY_FIDO_ERR_RESPONSE);
    EXPECT_EQ(count, -1);
    // Compares the entries and, below, their count; the rest of the structure, such as the
    // capacity, is left out of the promise.
    EXPECT_EQ(memcmp(list->m_accounts, before->m_accounts, sizeof list->m_accounts), 0);
    EXPECT_EQ(list->m_nCount, before->m_nCount);
}

INSTANTIATE_TEST_SUITE_P(Session, OtpSessionExpiryTest, ::testing::Values(true));

}  // namespace

// TOTP and HOTP codes from the simulated key through the host's code
// requests: RFC 6238 and RFC 4226 vectors, and the time rules as tables.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "Otp/OtpAccounts.h"
#include "Otp/OtpCodes.h"
#include "Otp/OtpTime.h"
#include "fidolane_abi.h"
#include "support/OtpTestKey.h"

namespace {

using otptest::OtpTestKey;
using otptest::ReferenceCode;

const std::string kSeed20 = "12345678901234567890";
const std::string kSeed32 = "12345678901234567890123456789012";

class OtpCodesTest : public ::testing::Test {
protected:
    void AddAccount(const char* name, int type, int alg, const std::string& seed)
    {
        OtpAccountSpec spec;
        spec.name = name;
        spec.issuer = "RFC";
        spec.type = type;
        spec.alg = alg;
        spec.period = type == 1 ? 30 : 0;
        spec.digits = type == 1 ? 8 : 6;
        ASSERT_EQ(OtpAddAccount(key.Transmit(), nullptr, spec, OtpBytes(seed.begin(), seed.end())), 0u);
    }
    std::string Totp(const char* name, uint64_t now)
    {
        char code[32];
        memset(code, 0x7F, sizeof code);
        EXPECT_EQ(OtpRefreshTotp(key.Transmit(), nullptr, now, name, "RFC", 30, code, sizeof code), 0u);
        return std::string(code, strnlen(code, sizeof code));
    }

    OtpTestKey key;
};

// RFC 6238 Appendix B at the times the host sends unchanged (t mod 30 below 25;
// the 64-bit time of the last vector does not fit the four time bytes).
TEST_F(OtpCodesTest, TotpEqualsRfc6238ForSha1AndSha256)
{
    AddAccount("sha1", 1, 1, kSeed20);
    AddAccount("sha256", 1, 2, kSeed32);
    struct Vector {
        uint64_t time;
        const char* sha1;
        const char* sha256;
    };
    for (Vector v : {Vector{1111111111, "14050471", "67062674"}, Vector{1234567890, "89005924", "91819424"},
                     Vector{2000000000, "69279037", "90698825"}}) {
        EXPECT_EQ(Totp("sha1", v.time), v.sha1) << v.time;
        EXPECT_EQ(Totp("sha256", v.time), v.sha256) << v.time;
    }
}

// At the RFC's times 59 and 1111111109 the 25-second rule asks for the next
// step: the code is the one of time + 6, checked against OpenSSL's HMAC.
TEST_F(OtpCodesTest, TotpNearTheEndOfAStepIsTheNextStepsCode)
{
    AddAccount("sha1", 1, 1, kSeed20);
    AddAccount("sha256", 1, 2, kSeed32);
    for (uint64_t t : {uint64_t(59), uint64_t(1111111109)}) {
        EXPECT_EQ(Totp("sha1", t), ReferenceCode(EVP_sha1(), kSeed20, (t + 6) / 30, 8)) << t;
        EXPECT_EQ(Totp("sha256", t), ReferenceCode(EVP_sha256(), kSeed32, (t + 6) / 30, 8)) << t;
        EXPECT_NE(Totp("sha1", t), ReferenceCode(EVP_sha1(), kSeed20, t / 30, 8)) << t;
    }
}

TEST_F(OtpCodesTest, HotpEqualsRfc4226)
{
    AddAccount("hotp", 0, 1, kSeed20);
    const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                              "254676", "287922", "162583", "399871", "520489"};
    for (const char* want : expected) {
        char code[32] = {};
        ASSERT_EQ(OtpRefreshHotp(key.Transmit(), nullptr, "hotp", "RFC", code, sizeof code), 0u);
        EXPECT_STREQ(code, want);
    }
}

TEST(OtpTimeRules, TwentyFiveSecondRule)
{
    struct Case {
        uint64_t t, adjusted;
    };
    const uint64_t noon = 1700049600;  // 12:00:00 UTC, a multiple of 30
    for (Case c : {Case{noon, noon}, Case{noon + 24, noon + 24}, Case{noon + 25, noon + 31},
                   Case{noon + 29, noon + 35}, Case{noon + 30, noon + 30}, Case{noon + 55, noon + 61}}) {
        EXPECT_EQ(OtpAdjustedTime(c.t), c.adjusted) << c.t;
    }
}

TEST(OtpTimeRules, PeriodRule)
{
    struct Case {
        uint64_t now;
        int period;
        uint32_t result;
        uint64_t t;
    };
    const uint64_t base = 45 * 40000000ull;  // a multiple of 45 and of 30
    const Case cases[] = {
        {base + 40, 45, 0, base + 40 + 45},  // 5 seconds left of a 45-second period
        {base + 39, 45, 0, base + 39},       // 6 left
        {base + 24, 30, 0, base + 24},       // 30 and 60 never move after the first rule
        {base + 25, 30, 0, base + 31},
        {base + 25, 60, 0, base + 31},
        {base + 54, 60, 0, base + 54},       // 54 mod 30 is 24; 6 seconds left of 60
        {base + 56, 60, 0, base + 62},
        {base + 10, 0, KY_FIDO_ERR_PARAM, 0},
        {base + 10, -30, KY_FIDO_ERR_PARAM, 0},
    };
    for (const Case& c : cases) {
        uint64_t t = 0;
        EXPECT_EQ(OtpTotpRequestTime(c.now, c.period, &t), c.result) << c.now - base << "/" << c.period;
        if (c.result == 0) {
            EXPECT_EQ(t, c.t) << c.now - base << "/" << c.period;
        }
    }
}

TEST(OtpTimeRules, TimeBytesCarryTheLow32Bits)
{
    OtpBytes out;
    OtpAppendTimeBytes(0x1234567890ull, &out);
    EXPECT_EQ(out, (OtpBytes{0, 0, 0, 0, 0x34, 0x56, 0x78, 0x90}));
}

// The time that reaches the key: captured from the command.
TEST_F(OtpCodesTest, CodeRequestCarriesTheRuledTimeAndPeriodZeroSendsNothing)
{
    AddAccount("sha1", 1, 1, kSeed20);
    OtpBytes sent;
    OtpTransmit inner = key.Transmit();
    OtpTransmit capture = [&](const uint8_t* apdu, uint32_t len, uint8_t* reply, uint32_t* replyLen, bool s) {
        sent.assign(apdu, apdu + len);
        return inner(apdu, len, reply, replyLen, s);
    };
    char code[32] = {};
    const uint64_t noon = 1700049600;
    ASSERT_EQ(OtpRefreshTotp(capture, nullptr, noon + 25, "sha1", "RFC", 30, code, sizeof code), 0u);
    ASSERT_GE(sent.size(), 14u);
    OtpBytes expected;
    OtpAppendTimeBytes(noon + 31, &expected);
    EXPECT_EQ(OtpBytes(sent.begin() + 6, sent.begin() + 14), expected);

    sent.clear();
    for (int period : {0, -1}) {
        EXPECT_EQ(OtpRefreshTotp(capture, nullptr, noon, "sha1", "RFC", period, code, sizeof code),
                  KY_FIDO_ERR_PARAM);
        EXPECT_TRUE(sent.empty());
    }
}

}  // namespace

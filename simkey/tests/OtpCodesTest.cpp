// Codes of the OTP applet against the published RFC 4226 and RFC 6238 vectors.
#include <gtest/gtest.h>

#include "OtpTestHost.h"
#include "TestKey.h"

namespace simkey::test {
namespace {

// The RFC seeds are used as raw ASCII bytes through textBytes, so the first key byte is 0x31 and
// not 0x12.
const std::string kSeed20 = "12345678901234567890";
// The SHA-256 codes in the table come out only with this 32-byte seed; the 20-byte one gives other
// codes.
const std::string kSeed32 = "12345678901234567890123456789012";

// Names an account in a request as two strings, each behind its own length byte: accountRef("RFC",
// "sha1") gives 03 'R' 'F' 'C' 04 's' 'h' 'a' '1'. An empty issuer still takes its length byte 00.
Bytes accountRef(const std::string& issuer, const std::string& name) {
    Bytes out{uint8_t(issuer.size())};
    append(out, textBytes(issuer));
    out.push_back(uint8_t(name.size()));
    append(out, textBytes(name));
    return out;
}

// The code text of a Calculate TOTP reply: the tail of the record.
std::string codeOfRecord(const Bytes& rec) {
    // Skips type, algorithm, two period bytes, digits and touch. For issuer "RFC" and name "sha1",
    // pos goes from 6 to 10 to 15, where the code length 8 stands. A length position past the end
    // of the record makes at() throw.
    size_t pos = 6;
    pos += 1 + rec.at(pos);  // issuer
    pos += 1 + rec.at(pos);  // name
    size_t n = rec.at(pos);
    return std::string(rec.begin() + long(pos + 1), rec.begin() + long(pos + 1 + n));
}

class OtpCodesTest : public ::testing::Test {
protected:
    // Declared before host, which is built from *key: members are initialised in this order and
    // destroyed in reverse.
    std::unique_ptr<SimKey> key = makeKey();
    OtpTestHost host{*key};

    OtpReply totp(const std::string& issuer, const std::string& name, uint64_t t) {
        Bytes data{0x01};
        append(data, OtpTestHost::timeBytes(t));
        append(data, accountRef(issuer, name));
        return host.vendor(0x05, 0x00, data);
    }
    // The eight bytes that carry the time in totp() are zero here, because the code comes from the
    // counter kept in the key. Each code given out moves that counter, so the order of calls
    // decides which code a test sees.
    OtpReply hotp(const std::string& issuer, const std::string& name) {
        Bytes data{0x02};
        data.insert(data.end(), 8, 0x00);
        append(data, accountRef(issuer, name));
        return host.vendor(0x05, 0x00, data);
    }
};

TEST_F(OtpCodesTest, HotpFollowsRfc4226) {
    // The spec reads: type (0 HOTP, 1 TOTP), algorithm (0xC1 SHA-1, 0xC2 SHA-256), period, digits,
    // touch, issuer, name, secret.
    ASSERT_EQ(host.writeRecordPlain({0, 0xC1, 0, 6, 0, "", "rfc4226", textBytes(kSeed20)}).sw, 0x9000);
    const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                              "254676", "287922", "162583", "399871", "520489"};
    for (const char* code : expected) {
        OtpReply r = hotp("", "rfc4226");
        ASSERT_EQ(r.sw, 0x9000);
        // An HOTP reply is not a record: one byte for the number of digits, then six digits, seven
        // bytes in all.
        ASSERT_EQ(r.data.size(), 7u);
        EXPECT_EQ(r.data[0], 6);
        EXPECT_EQ(std::string(r.data.begin() + 1, r.data.end()), code);
    }
    // The counter is kept in the persistent state.
    EXPECT_EQ(key->stateSnapshot().otp.accounts.at(0).counter, 10u);
}

// Codes are kept as text so that a leading zero, as in "07081804", counts in the comparison.
struct TotpVector {
    uint64_t time;
    const char* sha1;
    const char* sha256;
};

// With a period of 30, the second and third times lie two seconds apart but in neighbouring steps:
// 1111111110 is 30 times 37037037, so the code has to change there. The last time does not fit in
// 32 bits.
const TotpVector kRfc6238[] = {
    {59, "94287082", "46119246"},
    {1111111109, "07081804", "68084774"},
    {1111111111, "14050471", "67062674"},
    {1234567890, "89005924", "91819424"},
    {2000000000, "69279037", "90698825"},
    {20000000000ull, "65353130", "77737706"},
};

TEST_F(OtpCodesTest, TotpFollowsRfc6238ForBothAlgorithms) {
    ASSERT_EQ(host.writeRecordPlain({1, 0xC1, 30, 8, 0, "RFC", "sha1", textBytes(kSeed20)}).sw, 0x9000);
    ASSERT_EQ(host.writeRecordPlain({1, 0xC2, 30, 8, 0, "RFC", "sha256", textBytes(kSeed32)}).sw, 0x9000);
    for (const auto& v : kRfc6238) {
        OtpReply r1 = totp("RFC", "sha1", v.time);
        ASSERT_EQ(r1.sw, 0x9000);
        EXPECT_EQ(codeOfRecord(r1.data), v.sha1) << v.time;
        // Type and algorithm are checked as well, since both accounts share the issuer and only
        // the name tells them apart.
        EXPECT_EQ(r1.data[0], 1);
        EXPECT_EQ(r1.data[1], 0xC1);
        OtpReply r2 = totp("RFC", "sha256", v.time);
        ASSERT_EQ(r2.sw, 0x9000);
        EXPECT_EQ(codeOfRecord(r2.data), v.sha256) << v.time;
        EXPECT_EQ(r2.data[1], 0xC2);
    }
}

TEST_F(OtpCodesTest, ListCarriesTotpCodesOnlyForUntouchedTotpAccounts) {
    ASSERT_EQ(host.writeRecordPlain({1, 0xC1, 30, 8, 0, "RFC", "sha1", textBytes(kSeed20)}).sw, 0x9000);
    ASSERT_EQ(host.writeRecordPlain({1, 0xC2, 30, 8, 1, "", "touched", textBytes(kSeed32)}).sw, 0x9000);
    ASSERT_EQ(host.writeRecordPlain({0, 0xC1, 0, 6, 0, "", "counter", textBytes(kSeed20)}).sw, 0x9000);
    Bytes data{0x03};
    append(data, OtpTestHost::timeBytes(1111111109));
    OtpReply r = host.vendorExtended(0x05, 0x00, data);
    ASSERT_EQ(r.sw, 0x9000);
    // Records in the order written: the code only in the first.
    Bytes expected{0x01, 0xC1, 0x00, 0x1E, 0x08, 0x00, 0x03, 'R', 'F', 'C', 0x04, 's', 'h', 'a', '1', 0x08};
    append(expected, textBytes("07081804"));
    // 0x00 0x1E is the period 30, high byte first, followed by digits 8, touch 1, an empty issuer
    // and a 7-byte name. The record stops after the name without even a code length, so a reader
    // must tell from the type and touch bytes whether a code follows.
    append(expected, {0x01, 0xC2, 0x00, 0x1E, 0x08, 0x01, 0x00, 0x07});
    append(expected, textBytes("touched"));
    append(expected, {0x00, 0xC1, 0x00, 0x00, 0x06, 0x00, 0x00, 0x07});
    append(expected, textBytes("counter"));
    EXPECT_EQ(toHex(r.data), toHex(expected));
    // Listing does not move the HOTP counter.
    EXPECT_EQ(key->stateSnapshot().otp.accounts.at(2).counter, 0u);
}

TEST_F(OtpCodesTest, TouchAccountsWaitForTheTouch) {
    ASSERT_EQ(host.writeRecordPlain({1, 0xC1, 30, 8, 1, "", "t", textBytes(kSeed20)}).sw, 0x9000);
    ASSERT_EQ(host.writeRecordPlain({0, 0xC1, 0, 6, 1, "", "h", textBytes(kSeed20)}).sw, 0x9000);
    // The touch is posted before the request, which then finds it waiting; the pending count of 0
    // below shows that the request used it up.
    key->presence().post(UserEvent::Touch);
    OtpReply r = totp("", "t", 59);
    ASSERT_EQ(r.sw, 0x9000);
    EXPECT_EQ(codeOfRecord(r.data), "94287082");
    EXPECT_EQ(key->presence().pending(), 0u);

    key->presence().post(UserEvent::Deny);
    EXPECT_EQ(totp("", "t", 59).sw, 0x6985);
    key->presence().post(UserEvent::Deny);
    EXPECT_EQ(hotp("", "h").sw, 0x6985);
    // A refused touch releases no code and so does not move the counter.
    EXPECT_EQ(key->stateSnapshot().otp.accounts.at(1).counter, 0u);
    key->presence().post(UserEvent::Touch);
    OtpReply h = hotp("", "h");
    ASSERT_EQ(h.sw, 0x9000);
    // This is the RFC 4226 code for count 0, so the refused request before it used up no code.
    EXPECT_EQ(std::string(h.data.begin() + 1, h.data.end()), "755224");
}

TEST_F(OtpCodesTest, CodeRequestsForMissingOrWrongKindAccounts) {
    ASSERT_EQ(host.writeRecordPlain({1, 0xC1, 30, 6, 0, "I", "n", textBytes(kSeed20)}).sw, 0x9000);
    EXPECT_EQ(totp("I", "missing", 59).sw, 0x6A83);
    EXPECT_EQ(totp("", "n", 59).sw, 0x6A83);  // the issuer is part of the account's identity
    EXPECT_EQ(hotp("I", "n").sw, 0x6985);     // a TOTP account has no HOTP code
    // A body that breaks off inside the account reference answers 0x6700, unlike a well-formed
    // reference to an unknown account, which answers 0x6A83.
    Bytes truncated{0x01};
    append(truncated, OtpTestHost::timeBytes(59));
    truncated.push_back(5);  // issuer length past the end
    EXPECT_EQ(host.vendor(0x05, 0x00, truncated).sw, 0x6700);
}

}  // namespace
}  // namespace simkey::test

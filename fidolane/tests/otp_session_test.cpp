// The OTP session against the simulated key: the signed handshake, reuse,
// the sealed forms in both directions, and refusal of a key that is not genuine.
#include <gtest/gtest.h>

#include "Otp/OtpSession.h"
#include "fidolane_abi.h"
#include "support/OtpTestKey.h"

namespace {

using otptest::OtpTestKey;

// Sets the OTP password through the session (single sealed form).
uint32_t SetPassword(const OtpTransmit& transmit, const OtpSession& session, const std::string& pw)
{
    OtpBytes payload{0x07, 0x64, uint8_t(pw.size())};
    payload.insert(payload.end(), pw.begin(), pw.end());
    OtpBytes body;
    uint32_t r = session.SealSingle(payload.data(), uint32_t(payload.size()), &body);
    if (r != 0) return r;
    OtpReply reply;
    r = OtpExchange(transmit, OtpVendorApdu(0x05, 0x05, body.data(), uint32_t(body.size()), false), 2048, &reply);
    return r == 0 ? OtpSwResult(reply.sw) : r;
}

// The key's transmit with one reply changed on its way back.
OtpTransmit Tampered(OtpTransmit inner, uint8_t p1, uint8_t p2, std::function<void(uint8_t*, uint32_t*)> change)
{
    return [=](const uint8_t* apdu, uint32_t len, uint8_t* reply, uint32_t* replyLen, bool s) {
        uint32_t r = inner(apdu, len, reply, replyLen, s);
        if (r == 0 && len >= 4 && apdu[2] == p1 && apdu[3] == p2) change(reply, replyLen);
        return r;
    };
}

TEST(OtpSessionTest, HandshakeMakesKeysTheKeyAcceptsAndIsReused)
{
    OtpTestKey key;
    OtpSession session;
    EXPECT_FALSE(session.Established());
    ASSERT_EQ(session.Ensure(key.Transmit(), key.Anchor()), 0u);
    EXPECT_TRUE(session.Established());
    EXPECT_EQ(key.Exchanges(), 2);  // status query and key exchange

    // The second operation sends nothing for the session.
    ASSERT_EQ(session.Ensure(key.Transmit(), key.Anchor()), 0u);
    EXPECT_EQ(key.Exchanges(), 2);

    // A command in the single sealed form is opened by the key.
    EXPECT_EQ(SetPassword(key.Transmit(), session, "secret-pw"), 0u);
    EXPECT_TRUE(key.Key().stateSnapshot().otp.passwordSet);
}

TEST(OtpSessionTest, SealedReplyOfTheKeyOpensAndATamperedOneIsRefused)
{
    OtpTestKey key;
    OtpSession session;
    ASSERT_EQ(session.Ensure(key.Transmit(), key.Anchor()), 0u);
    ASSERT_EQ(SetPassword(key.Transmit(), session, "pw1234"), 0u);

    // One HOTP account written in the session form; its list comes back sealed.
    OtpBytes rec{0x00, 0xC1, 0x00, 0x1E, 6, 0, 0, 1, 'a', 4, 's', 'e', 'e', 'd'};
    OtpBytes body;
    ASSERT_EQ(session.SealSingle(rec.data(), uint32_t(rec.size()), &body), 0u);
    OtpReply reply;
    ASSERT_EQ(OtpExchange(key.Transmit(), OtpVendorApdu(0x05, 0x02, body.data(), uint32_t(body.size()), true), 2048,
                          &reply), 0u);
    ASSERT_EQ(reply.sw, 0x9000);

    const OtpBytes calc{0x03, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(OtpExchange(key.Transmit(), OtpVendorApdu(0x05, 0x00, calc.data(), 9, true), 8192, &reply), 0u);
    OtpBytes data;
    ASSERT_EQ(session.OpenReply(reply, &data), 0u);
    EXPECT_EQ(data, (OtpBytes{0x00, 0xC1, 0x00, 0x1E, 6, 0, 0, 1, 'a'}));

    // One byte changed anywhere in C or the tag: refused before decryption.
    for (size_t i : {size_t(16), reply.data.size() - 1}) {
        OtpReply bad = reply;
        bad.data[i] ^= 0x01;
        OtpBytes out{0xAA};
        EXPECT_EQ(session.OpenReply(bad, &out), KY_FIDO_ERR_RESPONSE) << i;
        EXPECT_EQ(out, OtpBytes{0xAA});
    }
    OtpReply shortReply{OtpBytes(31, 0), 0x9000};
    EXPECT_EQ(session.OpenReply(shortReply, &data), KY_FIDO_ERR_RESPONSE);
    EXPECT_EQ(session.OpenReply(OtpReply{reply.data, 0x6982}, &data), 0xE0616982u);
}

TEST(OtpSessionTest, ForgedSignatureIsRefusedAndNoKeysAreMade)
{
    OtpTestKey key;
    struct Case {
        const char* what;
        size_t offset;  // byte of the exchange reply changed
    };
    for (Case c : {Case{"key half", 10}, Case{"signature r", 70}, Case{"signature s", 190}}) {
        OtpSession session;
        auto forged = Tampered(key.Transmit(), 0x05, 0x09, [&](uint8_t* reply, uint32_t*) { reply[c.offset] ^= 0x40; });
        const uint32_t r = session.Ensure(forged, key.Anchor());
        // A changed key half may be no point of the curve at all; a signature that
        // does not verify is the verifier's refusal.
        EXPECT_NE(r, 0u) << c.what;
        if (c.offset >= 64) {
            EXPECT_EQ(r, 0xE0600006u) << c.what;
        }
        EXPECT_FALSE(session.Established()) << c.what;
    }

    // A key signing with another key than the configured one.
    OtpTrustAnchor other = key.Anchor();
    other.verificationKey[131] ^= 0x01;  // still on the curve only by chance; either way refused
    OtpSession session;
    EXPECT_NE(session.Ensure(key.Transmit(), other), 0u);
    EXPECT_FALSE(session.Established());
}

TEST(OtpSessionTest, IdentityAndReplyLengthRules)
{
    OtpTestKey key;
    OtpTrustAnchor wrongId = key.Anchor();
    wrongId.keyId ^= 0x0101;
    OtpSession session;
    EXPECT_EQ(session.Ensure(key.Transmit(), wrongId), KY_FIDO_ERR_RESPONSE);
    EXPECT_EQ(key.Exchanges(), 1) << "refused before any key exchange";

    struct Case {
        uint32_t cut;
        uint32_t expected;
    };
    // Reply data of 196 bytes is whole; 195 is short.
    for (Case c : {Case{0, 0u}, Case{1, KY_FIDO_ERR_RESPONSE}}) {
        OtpSession s;
        auto cut = Tampered(key.Transmit(), 0x05, 0x09, [&](uint8_t* reply, uint32_t* len) {
            ASSERT_EQ(*len, 198u);
            // Drop c.cut data bytes and keep the status word.
            reply[196 - c.cut] = 0x90;
            reply[197 - c.cut] = 0x00;
            *len -= c.cut;
        });
        EXPECT_EQ(s.Ensure(cut, key.Anchor()), c.expected) << c.cut;
        EXPECT_EQ(s.Established(), c.expected == 0) << c.cut;
    }

    // A key that does not know the status query reads as version 0, id 0; id
    // 0 only fits version 0, so this key's exchange still proceeds.
    auto silent = Tampered(key.Transmit(), 0x05, 0x04, [](uint8_t* reply, uint32_t* len) {
        reply[0] = 0x6D;
        reply[1] = 0x00;
        *len = 2;
    });
    OtpSession v0;
    EXPECT_EQ(v0.Ensure(silent, key.Anchor()), 0u);
}

TEST(OtpSessionTest, DropZeroesKeysAndTheNextEnsureRunsTheExchange)
{
    OtpTestKey key;
    OtpSession session;
    ASSERT_EQ(session.Ensure(key.Transmit(), key.Anchor()), 0u);
    session.Drop();
    EXPECT_FALSE(session.Established());
    ASSERT_EQ(session.Ensure(key.Transmit(), key.Anchor()), 0u);
    EXPECT_EQ(key.Exchanges(), 4);
}

TEST(OtpSessionTest, ConstantTimeCompareFindsEveryDifference)
{
    uint8_t a[16] = {}, b[16] = {};
    EXPECT_TRUE(OtpEqualConstTime(a, b, 16));
    for (int i = 0; i < 16; ++i) {
        b[i] = 0x80;
        EXPECT_FALSE(OtpEqualConstTime(a, b, 16)) << i;
        b[i] = 0;
    }
}

}  // namespace

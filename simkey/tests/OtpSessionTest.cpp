// The OTP session: the signed exchange, the HKDF keys, the sealed forms, the
// password and fingerprint protection and the expiry of the unlock.
#include <gtest/gtest.h>

#include <atomic>

#include "OtpTestHost.h"
#include "TestKey.h"

namespace simkey::test {
namespace {

const Bytes kSecret = textBytes("12345678901234567890");

class OtpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The key takes its time from now, so a test moves the unlock expiry by adding seconds
        // instead of waiting.
        key->otp().setClock([this] { return now.load(); });
    }

    // Sets a password in a fresh session; the setter stays unlocked.
    void protect(const std::string& pw) {
        // The handshake comes first because the password travels under the session it makes. A
        // failed ASSERT leaves only this helper, and the calling test runs on.
        host.handshake();
        ASSERT_EQ(host.setPassword(pw).sw, 0x9000);
    }
    OtpReply listAll(uint64_t t) {
        Bytes data{0x03};
        append(data, OtpTestHost::timeBytes(t));
        return host.vendorExtended(0x05, 0x00, data);
    }
    // Four data bytes ask for four bytes of status: algorithm, tries left, password length,
    // maximum tries.
    OtpReply pinInfo() { return host.vendor(0x05, 0x04, Bytes(4, 0)); }

    // Declared before key, so that it is still alive for the clock lambda until the key is
    // destroyed.
    std::atomic<int64_t> now{1700000000};
    std::unique_ptr<SimKey> key = makeKey();
    OtpTestHost host{*key};
};

TEST_F(OtpSessionTest, HandshakeIsSignedWithTheConfiguredKeyOverHostThenKeyHalves) {
    const DeviceConfig& cfg = key->config();
    // An uncompressed P-521 point without its prefix byte: two coordinates of 66 bytes.
    ASSERT_EQ(cfg.otpVerificationKey.size(), 132u);
    Bytes raw = host.handshake();  // verifies hostKey || keyKey itself
    // The host's half has 64 bytes; the key answers with 196, its own 64-byte half and a 132-byte
    // signature.
    ASSERT_EQ(raw.size(), 64u + 196u);
    Bytes hostXY(raw.begin(), raw.begin() + 64);
    Bytes keyXY(raw.begin() + 64, raw.begin() + 128);
    Bytes sig(raw.begin() + 128, raw.end());
    // Same signature, same 64-byte halves, but swapped. As handshake() has already verified the
    // right order, a failure here can only come from the order.
    Bytes reversed = keyXY;
    append(reversed, hostXY);
    EXPECT_FALSE(ossl::verifyP521(cfg.otpVerificationKey, reversed, sig));
    // One flipped bit in the signature, over halves in the right order.
    Bytes forged = sig;
    forged[100] ^= 0x01;
    Bytes inOrder = hostXY;
    append(inOrder, keyXY);
    EXPECT_FALSE(ossl::verifyP521(cfg.otpVerificationKey, inOrder, forged));
    // Each exchange uses a new ephemeral key of the key's side.
    Bytes again = host.handshake();
    EXPECT_NE(Bytes(again.begin() + 64, again.begin() + 128), keyXY);
}

TEST_F(OtpSessionTest, StatusQueryAnswersAsLongAsAsked) {
    // The number of data bytes sent sets the form of the answer. None gives the two-byte
    // fingerprint state, four the password status, five adds the fingerprint switch, and 0x29 asks
    // for a challenge.
    OtpReply fp = host.vendor(0x05, 0x04, {});
    ASSERT_EQ(fp.sw, 0x9000);
    ASSERT_EQ(fp.data.size(), 2u);
    EXPECT_EQ(fp.data[1], key->config().maxUvRetries);
    OtpReply info = pinInfo();
    ASSERT_EQ(info.sw, 0x9000);
    EXPECT_EQ(toHex(info.data), toHex(Bytes{0x00, uint8_t(key->config().otpMaxPasswordTries), 0x00,
                                            uint8_t(key->config().otpMaxPasswordTries)}));
    EXPECT_EQ(host.vendor(0x05, 0x04, Bytes(5, 0)).data.size(), 5u);
    // The challenge needs a session to be sealed under.
    EXPECT_EQ(host.vendor(0x05, 0x04, Bytes(0x29, 0)).sw, 0x6985);
    EXPECT_EQ(host.vendor(0x05, 0x09, Bytes(63, 1)).sw, 0x6700);
    // This has the right length, unlike the 63 bytes before it, so the refusal concerns the point
    // itself and has its own status.
    EXPECT_EQ(host.vendor(0x05, 0x09, Bytes(64, 1)).sw, 0x6A80);  // not a point of the curve
}

TEST_F(OtpSessionTest, KeysDerivedByHkdfOpenTheKeysSealedReplies) {
    protect("secret-pw");
    OtpReply info = pinInfo();
    const uint8_t max = uint8_t(key->config().otpMaxPasswordTries);
    EXPECT_EQ(toHex(info.data), toHex(Bytes{0x07, max, 9, max})) << "algorithm 7, tries, length 9, maximum";
    ASSERT_EQ(host.writeRecordSealed({1, 0xC1, 30, 8, 0, "RFC", "sha1", kSecret}).sw, 0x9000);
    OtpReply list = listAll(59);
    ASSERT_EQ(list.sw, 0x9000);
    auto plain = host.unseal(list);
    ASSERT_TRUE(plain.has_value());
    // The opened reply has the same record layout as an unsealed list; sealing only wraps it. At
    // time 59 the account gives the RFC 6238 code 94287082.
    Bytes expected{0x01, 0xC1, 0x00, 0x1E, 0x08, 0x00, 0x03, 'R', 'F', 'C', 0x04, 's', 'h', 'a', '1', 0x08};
    append(expected, textBytes("94287082"));
    EXPECT_EQ(toHex(*plain), toHex(expected));
    // A reply whose tag is changed in one byte does not open.
    OtpReply bent = list;
    bent.data[bent.data.size() - 1] ^= 0x80;
    EXPECT_FALSE(host.unseal(bent).has_value());
}

TEST_F(OtpSessionTest, CommandsWithABadTagOrWrongKeysAreRefused) {
    protect("pw");
    // Sealed once and then changed in copies, so that the intact body can be sent after the two
    // bad ones.
    Bytes body = host.sealSingle(encodeOtpRecord({1, 0xC1, 30, 6, 0, "", "a", kSecret}));
    Bytes badTag = body;
    badTag[badTag.size() - 3] ^= 0x01;
    EXPECT_EQ(host.vendorExtended(0x05, 0x02, badTag).sw, 0x6988);
    Bytes badCipher = body;
    badCipher[20] ^= 0x01;
    EXPECT_EQ(host.vendorExtended(0x05, 0x02, badCipher).sw, 0x6988);
    EXPECT_TRUE(key->stateSnapshot().otp.accounts.empty());
    // The untouched body is still accepted, so a refused command neither ends the session nor
    // locks the store.
    EXPECT_EQ(host.vendorExtended(0x05, 0x02, body).sw, 0x9000);
    EXPECT_EQ(key->stateSnapshot().otp.accounts.size(), 1u);
    // The plain form is refused once a password is set.
    EXPECT_EQ(host.writeRecordPlain({1, 0xC1, 30, 6, 0, "", "b", kSecret}).sw, 0x6988);
}

TEST_F(OtpSessionTest, UnlockExpiresAndAPasswordProofRenewsIt) {
    protect("pw1234");
    ASSERT_EQ(host.writeRecordSealed({1, 0xC1, 30, 6, 0, "", "a", kSecret}).sw, 0x9000);
    const int64_t timeout = key->config().otpUnlockTimeoutS;
    ASSERT_GT(timeout, 0);
    // The unlock holds while less than the timeout has passed: with a timeout of 60, second 59 is
    // unlocked and second 60 is locked. The successful list in the last second does not extend it,
    // or the next check would pass.
    now += timeout - 1;
    EXPECT_EQ(listAll(59).sw, 0x9000);
    now += 1;
    // The status tells the cases apart: 0x6982 means locked, 0x6985 a missing session, 0x6A83 an
    // unlocked but empty store.
    EXPECT_EQ(listAll(59).sw, 0x6982);
    EXPECT_EQ(host.writeRecordSealed({1, 0xC1, 30, 6, 0, "", "b", kSecret}).sw, 0x6982);
    EXPECT_EQ(host.vendor(0x02, 0x09, {0x00}).data, Bytes{0x01});  // the expiry setting

    ASSERT_EQ(host.verifyPassword("pw1234").sw, 0x9000);
    EXPECT_EQ(listAll(59).sw, 0x9000);
    // Lock ends the unlock at once; the session stays.
    EXPECT_EQ(host.vendor(0x05, 0x06, {0x00}).sw, 0x9000);
    EXPECT_EQ(listAll(59).sw, 0x6982);
    ASSERT_EQ(host.verifyPassword("pw1234").sw, 0x9000);
    EXPECT_EQ(listAll(59).sw, 0x9000);
}

TEST_F(OtpSessionTest, NewSessionStartsLockedAndPowerLossDropsTheSession) {
    protect("pw");
    // A second handshake replaces the session, and the unlock gained by setting the password is
    // lost with the old one.
    host.handshake();
    EXPECT_EQ(listAll(59).sw, 0x6982);
    ASSERT_EQ(host.verifyPassword("pw").sw, 0x9000);
    key->powerCycle();
    // The password outlives the power loss, so the store is locked and not open, even with no
    // session to unlock it through.
    EXPECT_EQ(listAll(59).sw, 0x6982);
    EXPECT_EQ(host.vendor(0x05, 0x04, Bytes(0x29, 0)).sw, 0x6985);  // no session any more
    host.handshake();
    ASSERT_EQ(host.verifyPassword("pw").sw, 0x9000);
    EXPECT_EQ(listAll(59).sw, 0x6A83);  // unlocked, and the store is empty
}

TEST_F(OtpSessionTest, WrongPasswordsCountDownToABlock) {
    protect("right");
    const uint8_t max = uint8_t(key->config().otpMaxPasswordTries);
    OtpReply first = host.verifyPassword("wrong");
    // The low four bits of 0x63Cx carry the tries left and hold 15 at most, hence the cap. With a
    // maximum of 8, the first failure answers 0x63C7.
    EXPECT_EQ(first.sw, 0x63C0 | std::min<int>(max - 1, 15));
    EXPECT_EQ(pinInfo().data.at(1), max - 1);
    EXPECT_EQ(listAll(59).sw, 0x6982) << "a failed proof locks";
    ASSERT_EQ(host.verifyPassword("right").sw, 0x9000);
    EXPECT_EQ(pinInfo().data.at(1), max) << "a good proof restores the tries";
    // A proof without a fresh challenge is refused: one proof per challenge.
    Bytes stale(32, 0);
    EXPECT_EQ(host.vendor(0x05, 0x06, stale).sw, 0x6985);
    // The good proof above restored all tries. With a maximum of 8, seven failures leave one try,
    // and the eighth answers 0x6983.
    for (int i = 0; i < max - 1; ++i) EXPECT_NE(host.verifyPassword("wrong").sw, 0x9000);
    EXPECT_EQ(host.verifyPassword("wrong").sw, 0x6983);
    // A blocked key still hands out a challenge; the block shows at the proof. With a challenge
    // present, the same stale bytes now answer 0x6983 and not 0x6985.
    EXPECT_EQ(host.vendor(0x05, 0x04, Bytes(0x29, 0)).sw, 0x9000);
    EXPECT_EQ(host.vendor(0x05, 0x06, stale).sw, 0x6983);
    EXPECT_EQ(pinInfo().data.at(1), 0);
}

TEST_F(OtpSessionTest, ChangeAndRemoveProveTheOldPassword) {
    protect("old-password");
    EXPECT_EQ(host.setPassword("again").sw, 0x6985) << "set only while none is set";
    // The mask drops the tries left from 0x63Cx, so the check holds whatever the configured
    // maximum is.
    EXPECT_EQ(host.changePassword("not-it", "new").sw & 0xFFF0, 0x63C0);
    ASSERT_EQ(host.changePassword("old-password", "new").sw, 0x9000);
    EXPECT_EQ(pinInfo().data.at(2), 3);
    // The password replaced above no longer counts as a proof.
    EXPECT_EQ(host.removePassword("old-password").sw & 0xFFF0, 0x63C0);
    ASSERT_EQ(host.verifyPassword("new").sw, 0x9000);
    ASSERT_EQ(host.removePassword("new").sw, 0x9000);
    OtpReply after = pinInfo();
    ASSERT_EQ(after.data.size(), 4u);
    EXPECT_EQ(after.data[0], 0) << "no algorithm";
    EXPECT_EQ(after.data[2], 0) << "no password";
    // Back in the plain form.
    EXPECT_EQ(host.writeRecordPlain({1, 0xC1, 30, 6, 0, "", "a", kSecret}).sw, 0x9000);
    OtpReply list = listAll(59);
    ASSERT_EQ(list.sw, 0x9000);
    EXPECT_EQ(list.data.at(0), 0x01) << "unsealed record";
    // The password set by the longest record the host sends (60 bytes).
    ASSERT_EQ(host.setPassword(std::string(60, 'p')).sw, 0x9000);
    EXPECT_EQ(pinInfo().data.at(2), 60);
}

TEST_F(OtpSessionTest, FingerprintProtectionAndOpenByFinger) {
    protect("pw");
    EXPECT_EQ(host.vendor(0x05, 0x06, {0x01}).sw, 0x6985) << "not switched on";
    ASSERT_EQ(host.switchFingerprint("pw", 0x01).sw, 0x9000);
    EXPECT_EQ(host.vendor(0x05, 0x04, Bytes(5, 0)).data.at(4), 1);
    // Switching off needs the password too: the failed proof costs a try and leaves the switch on.
    EXPECT_EQ(host.switchFingerprint("bad", 0x00).sw & 0xFFF0, 0x63C0);
    EXPECT_EQ(host.vendor(0x05, 0x04, Bytes(5, 0)).data.at(4), 1);

    // Locked first, so that a later 0x6A83 from the list can only mean that the finger unlocked
    // the store.
    ASSERT_EQ(host.vendor(0x05, 0x06, {0x00}).sw, 0x9000);  // lock
    // The open by finger runs in two steps: the request answers 0x9100 at once, and this command
    // is then sent until the status changes. A match gives 0x9000, a mismatch 0x6300.
    const Bytes poll{0x80, 0x11, 0x00, 0x00, 0x00};
    ASSERT_EQ(host.vendor(0x05, 0x06, {0x01}).sw, 0x9100);
    EXPECT_EQ(host.send(poll).sw, 0x9100) << "no finger yet";
    key->presence().post(UserEvent::FingerMismatch);
    EXPECT_EQ(host.send(poll).sw, 0x6300);
    EXPECT_EQ(host.send(poll).sw, 0x6985) << "the wait has ended";
    EXPECT_EQ(listAll(59).sw, 0x6982);

    // A mismatch ends the wait, so another attempt has to begin with a new request.
    ASSERT_EQ(host.vendor(0x05, 0x06, {0x01}).sw, 0x9100);
    key->presence().post(UserEvent::FingerMatch);
    EXPECT_EQ(host.send(poll).sw, 0x9000);
    EXPECT_EQ(listAll(59).sw, 0x6A83) << "unlocked";

    ASSERT_EQ(host.switchFingerprint("pw", 0x00).sw, 0x9000);
    EXPECT_EQ(host.vendor(0x05, 0x04, Bytes(5, 0)).data.at(4), 0);
}

TEST_F(OtpSessionTest, ResetEmptiesTheStoreRemovesThePasswordAndEndsTheSession) {
    protect("pw");
    ASSERT_EQ(host.writeRecordSealed({1, 0xC1, 30, 6, 0, "", "a", kSecret}).sw, 0x9000);
    // The same P1 and P2 as a record write, but with a length of zero: without a record the
    // command is a reset.
    EXPECT_EQ(host.send({0x80, 0xC5, 0x05, 0x02, 0x00}).sw, 0x9000);
    EXPECT_TRUE(key->stateSnapshot().otp.accounts.empty());
    EXPECT_EQ(pinInfo().data.at(2), 0);
    EXPECT_EQ(host.vendor(0x05, 0x04, Bytes(0x29, 0)).sw, 0x6985) << "session gone";
    // With the password gone nothing is locked, so the empty store answers.
    EXPECT_EQ(listAll(59).sw, 0x6A83);
}

TEST_F(OtpSessionTest, SessionRunsOnEveryInterface) {
    const Bytes selectOtp{0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x00, 0x00, 0x01, 0x4F, 0x74, 0x70, 0x01};
    for (Interface iface : {Interface::VendorHid, Interface::FidoHid, Interface::KeyCcid, Interface::NfcReader}) {
        SCOPED_TRACE(interfaceName(iface));
        OtpTestHost h(*key, iface);
        // On the two reader interfaces the applet has to be selected first; the two HID interfaces
        // take its commands directly.
        if (iface == Interface::KeyCcid || iface == Interface::NfcReader) {
            ASSERT_EQ(h.send(selectOtp).sw, 0x9000);
        }
        h.handshake();
        // Every round writes the same issuer and name, so the later rounds replace the one
        // account.
        ASSERT_EQ(h.writeRecordPlain({1, 0xC1, 30, 6, 0, "", "x", kSecret}).sw, 0x9000);
    }
    // A session made over USB outlives a reset of either reader; the external
    // reader's field takes only a session made over it.
    protect("pw");
    key->resetSession(Interface::KeyCcid);
    EXPECT_EQ(host.vendor(0x05, 0x04, Bytes(0x29, 0)).sw, 0x9000);
    key->resetSession(Interface::NfcReader);
    EXPECT_EQ(host.vendor(0x05, 0x04, Bytes(0x29, 0)).sw, 0x9000);
    OtpTestHost nfc(*key, Interface::NfcReader);
    ASSERT_EQ(nfc.send(selectOtp).sw, 0x9000);
    nfc.handshake();
    key->resetSession(Interface::NfcReader);
    // Asked through the USB host, whose session survived the same reset a moment ago. The
    // handshake over the reader has taken that session's place, so the field now ends it for both
    // hosts.
    EXPECT_EQ(host.vendor(0x05, 0x04, Bytes(0x29, 0)).sw, 0x6985);
}

}  // namespace
}  // namespace simkey::test

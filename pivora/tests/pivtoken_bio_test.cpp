// The PIV token's fingerprint reference against the simulated key over a
// private pcscd: verification polled until the finger comes, its cancel
// from another thread, the session data that stand in for the PIN, the
// biometric state, the biometric login through the test confirmation
// library, and the app interface's biometric exports. The APDUs expected
// are written from the reference-96 command table.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "SimkeyPivToken.h"
#include "pivora_qapi.h"

using namespace ViZevuDorera;
using pivtest::Bytes;

namespace {

const uint32_t kParam = 0xE0600007u;
const uint32_t kCancelled = 0xE0603007u;
const uint32_t kCardRejects = 0xE0616300u;
const char kStart[] = "00200096020100";
const char kPoll[] = "8011000000";
const char kCancel[] = "8057050000";
// The SELECT of the PIV applet that goes before a secret in a new transaction
// (another program may have selected another applet in between).
const char kSelectPiv[] = "00A404000BA000000308000010000100";

std::string Hex(const uint8_t* p, size_t n)
{
    return pivtest::Upper(pivtest::Hex(p, uint32_t(n)));
}

class PivBioTest : public pivtest::SimkeyPivToken {
protected:
    void SetUp() override { Start({true, true}); }
    void TearDown() override
    {
        unsetenv("PIVORA_TEST_CONFIRM");
        Q_SetMiniToken(nullptr);
        pivtest::SimkeyPivToken::TearDown();
    }

    // Waits (without a time limit of its own: the test's timeout bounds it)
    // until the key has seen n polls.
    void WaitForPolls(size_t n)
    {
        while (CountSent(kPoll) < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The cancel command was sent, after the polls and as the last command.
    void ExpectCancelledAfterPolls(const std::vector<std::string>& sent, size_t polls)
    {
        ASSERT_FALSE(sent.empty());
        size_t seen = 0;
        for (const std::string& s : sent) seen += s == kPoll;
        EXPECT_GE(seen, polls);
        EXPECT_EQ(sent.back(), kCancel);
    }
};

TEST_F(PivBioTest, MatchingFingerGivesSessionDataThatStandInForThePin)
{
    CPivToken* t = Token();
    ASSERT_EQ(key_->control("finger match"), "OK");
    uint8_t session[16] = {};
    uint32_t len = 0;
    ASSERT_EQ(t->AuthFingerprint(session, &len), 0u);
    EXPECT_EQ(len, 16u);
    std::vector<std::string> sent = Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), kStart);
    EXPECT_TRUE(Contains(sent, kPoll));

    ASSERT_EQ(t->AuthSessionData(0, session, 16), 0u);
    EXPECT_EQ(Sent(), (std::vector<std::string>{kSelectPiv, "00200096120410" + Hex(session, 16)}));
    session[3] ^= 1;
    EXPECT_EQ(t->AuthSessionData(0, session, 16), kCardRejects);
}

TEST_F(PivBioTest, OtherFingerEndsWithTheCardsRefusal)
{
    ASSERT_EQ(key_->control("finger mismatch"), "OK");
    uint8_t session[16] = {};
    uint32_t len = 0;
    EXPECT_EQ(Token()->AuthFingerprint(session, &len), kCardRejects);
    EXPECT_EQ(len, 0u);
}

TEST_F(PivBioTest, CancelFromAnotherThreadAfterThreePolls)
{
    CPivToken* t = Token();
    uint32_t result = 0;
    std::thread verify([&] { result = t->AuthFingerprint(nullptr, nullptr); });
    WaitForPolls(3);
    EXPECT_EQ(t->CancelAuthFingerprint(), 0u);
    verify.join();
    EXPECT_EQ(result, kCancelled);
    ExpectCancelledAfterPolls(Sent(), 3);
    // Not running any more: the PIN callback, which waits for a running
    // verification to end, goes straight to the PIN.
    EXPECT_EQ(CPivToken::CallBackAuthPin(t, Pin().c_str()), 0u);
    std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], kSelectPiv);
    EXPECT_EQ(sent[1].compare(0, 10, "0020008008"), 0) << sent[1];
}

// Session data longer than 16 bytes: Lc counts the tag and length bytes;
// 15 bytes or fewer are a user PIN.
TEST_F(PivBioTest, SessionDataOfOtherLengths)
{
    CPivToken* t = Token();
    Bytes twenty(20);
    for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = uint8_t(0xA0 + i);
    EXPECT_EQ(t->AuthSessionData(0, twenty.data(), 20), 0xE0616A80u) << "the key takes 16 bytes only";
    EXPECT_EQ(Sent(), (std::vector<std::string>{kSelectPiv, "00200096160414" + Hex(twenty.data(), 20)}));
    EXPECT_EQ(t->AuthSessionData(0, reinterpret_cast<const uint8_t*>(Pin().data()), uint32_t(Pin().size())), 0u);
    std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], kSelectPiv);
    EXPECT_EQ(sent[1], "0020008008" + Hex(reinterpret_cast<const uint8_t*>(Pin().data()), Pin().size()) +
                           std::string(2 * (8 - Pin().size()), 'F'));
}

TEST_F(PivBioTest, BiometricStateIsSetWithThePin)
{
    CPivToken* t = Token();
    EXPECT_EQ(t->SetBiomericsAuthState(1, "123456789"), kParam);
    EXPECT_TRUE(Sent().empty()) << "refused before the card";
    EXPECT_NE(t->SetBiomericsAuthState(1, "1234"), 0u);
    EXPECT_EQ(Sent(), (std::vector<std::string>{kSelectPiv, "002000960B03090131323334FFFFFFFF"}));

    int state = -5;
    ASSERT_EQ(t->SetBiomericsAuthState(1, Pin().c_str()), 0u);
    ASSERT_EQ(t->GetBiomericsAuthState(&state), 0u);
    EXPECT_EQ(state, 1);
    EXPECT_TRUE(t->IsBiometricsEnabled());

    Sent();
    ASSERT_EQ(t->SetBiomericsAuthState(2, Pin().c_str()), 0u);
    std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], kSelectPiv);
    EXPECT_EQ(sent[1].substr(0, 16), "002000960B030900");
    ASSERT_EQ(t->GetBiomericsAuthState(&state), 0u);
    EXPECT_EQ(state, 0);
    EXPECT_FALSE(t->IsBiometricsEnabled());
}

TEST_F(PivBioTest, BiometricLoginByPinByFingerAndCancelled)
{
    CPivToken* t = Token();
    const uint8_t* data = nullptr;
    uint32_t len = 0;

    setenv("PIVORA_TEST_CONFIRM", ("pin:" + Pin()).c_str(), 1);
    ASSERT_EQ(t->AuthBiometrics(0, &data, &len), 0u);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), len), Pin()) << "the PIN is the session data";
    EXPECT_EQ(t->AuthSessionData(0, data, len), 0u);

    ASSERT_EQ(key_->control("finger match"), "OK");
    setenv("PIVORA_TEST_CONFIRM", "finger", 1);
    ASSERT_EQ(t->AuthBiometrics(0, &data, &len), 0u);
    EXPECT_EQ(len, 16u);
    Sent();
    EXPECT_EQ(t->AuthSessionData(0, data, len), 0u);
    EXPECT_EQ(Sent(), (std::vector<std::string>{kSelectPiv, "00200096120410" + Hex(data, 16)}));

    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string folder(self);
    folder.resize(folder.rfind('/'));
    void* stub = dlopen((folder + "/libpivora-confirm-test.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(stub) << "the token loaded the confirmation library";
    auto pressCancel = reinterpret_cast<void (*)()>(dlsym(stub, "ConfirmTestCancel"));
    ASSERT_TRUE(pressCancel);
    setenv("PIVORA_TEST_CONFIRM", "cancel", 1);
    uint32_t result = 0;
    std::thread login([&] { result = t->AuthBiometrics(0, &data, &len); });
    WaitForPolls(3);
    pressCancel();
    login.join();
    dlclose(stub);
    EXPECT_EQ(result, kCancelled);
    ExpectCancelledAfterPolls(Sent(), 3);

    setenv("PIVORA_TEST_CONFIRM", "closed", 1);
    EXPECT_EQ(t->AuthBiometrics(0, &data, &len), kCancelled);
}

TEST_F(PivBioTest, FingerprintExportsWriteTheHexTextOnly)
{
    char out[64];
    memset(out, 0x5A, sizeof out);
    EXPECT_EQ(Q_AuthFingerprint(out), kParam) << "no current token";
    EXPECT_EQ(Q_CancelAuthFingerprint(), kParam);
    ASSERT_EQ(Q_SetMiniToken(Token()), 0u);
    EXPECT_EQ(Q_AuthFingerprint(nullptr), kParam);

    ASSERT_EQ(key_->control("finger match"), "OK");
    ASSERT_EQ(Q_AuthFingerprint(out), 0u);
    ASSERT_EQ(strnlen(out, sizeof out), 32u);
    for (size_t i = 33; i < sizeof out; ++i) ASSERT_EQ(out[i], 0x5A) << "written past the 33 bytes at " << i;
    uint8_t session[16];
    uint32_t len = sizeof session;
    ASSERT_EQ(KyHexToBin(out, 32, session, &len), 0u);
    EXPECT_EQ(pivtest::Upper(out), std::string(out)) << "upper-case text";
    EXPECT_EQ(Token()->AuthSessionData(0, session, 16), 0u);

    uint32_t result = 0;
    Sent();
    std::thread verify([&] { result = Q_AuthFingerprint(out); });
    WaitForPolls(3);
    EXPECT_EQ(Q_CancelAuthFingerprint(), 0u);
    verify.join();
    EXPECT_EQ(result, kCancelled);

    int state = -5;
    ASSERT_EQ(Q_PivSetBiomericsAuthState(1, Pin().c_str()), 0u);
    ASSERT_EQ(Q_PivGetBiomericsAuthState(&state), 0u);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(Q_PivSetBiomericsAuthState(1, "123456789"), kParam);
}

// A key whose PIN policy asks before each use (3) signs once per
// verification, and the session data of Q_AuthFingerprint are one.
TEST_F(PivBioTest, PolicyThreeKeySignsOncePerFingerprintVerification)
{
    const uint32_t kSecurityStatus = 0xE0600014u;
    CPivToken* t = Token();
    AdminAuth();
    UserLogin();
    uint8_t index = 0;
    ASSERT_EQ(t->CntCreate("bio", &index, 0), 0u);
    KyKeyBlob pub;
    ASSERT_EQ(t->CntGenKeyPairExt(index, 1, 0x01000103, 0, 3, &pub), 0u);
    ASSERT_EQ(Q_SetMiniToken(t), 0u);

    uint8_t digest[32] = {1, 2, 3}, sig[80];
    uint32_t len = sizeof sig;
    auto sign = [&] {
        len = sizeof sig;
        return t->CntEccSign(index, 1, digest, sizeof digest, sig, &len);
    };
    auto fingerVerify = [&] {
        ASSERT_EQ(key_->control("finger match"), "OK");
        char out[33];
        ASSERT_EQ(Q_AuthFingerprint(out), 0u);
        uint8_t session[16];
        uint32_t sessionLen = sizeof session;
        ASSERT_EQ(KyHexToBin(out, 32, session, &sessionLen), 0u);
        ASSERT_EQ(t->AuthSessionData(0, session, sessionLen), 0u);
    };
    sign();  // uses up whatever verification came before
    EXPECT_EQ(sign(), kSecurityStatus) << "no verification since the last use";
    fingerVerify();
    EXPECT_EQ(sign(), 0u) << "the finger's session data stand in for the PIN";
    EXPECT_EQ(sign(), kSecurityStatus);
    fingerVerify();
    EXPECT_EQ(sign(), 0u);
}

// A card without an enrolled finger, and no confirmation library.
class PivNoBioTest : public pivtest::SimkeyPivToken {
protected:
    void SetUp() override { Start({}); }
};

TEST_F(PivNoBioTest, NoBiometricReferenceAndNoConfirmationLibrary)
{
    CPivToken* t = Token();
    int state = -5;
    ASSERT_EQ(t->GetBiomericsAuthState(&state), 0u);
    EXPECT_EQ(state, 2);
    EXPECT_FALSE(t->IsBiometricsEnabled());
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(t->AuthBiometrics(0, &data, &len), kParam);
    EXPECT_EQ(t->AuthFingerprint(nullptr, nullptr), 0xE0616A88u) << "no reference 96 to verify";
}

}  // namespace

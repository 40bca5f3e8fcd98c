// Biometric and session-PIN logins through the minidriver, on a PIV card with
// an enrolled finger and the biometric login on, with the test confirmation
// library beside the module: GENERATE_SESSION_PIN hands out the session PIN
// in a buffer of the host's allocator, a later SESSION_PIN login takes it
// back, and the session PIN never reaches the log ring.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"
#include "MdCardFixture.h"

namespace mdtest {
namespace {

using namespace kymd;

std::string HexOf(const Bytes& b)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += kDigits[v >> 4];
        s += kDigits[v & 15];
    }
    return s;
}

std::string Drain(CKyShmLogger& reader)
{
    std::string all;
    static KyLogRecord rec;
    while (reader.Read(&rec)) all += std::string(rec.message, strnlen(rec.message, sizeof rec.message)) + "\n";
    return all;
}

class MdBioTest : public MdCardTest {
protected:
    MdBioTest() { bio_ = true; }
    void TearDown() override
    {
        unsetenv("PIVORA_TEST_CONFIRM");
        MdCardTest::TearDown();
    }
    // GENERATE_SESSION_PIN: the session PIN the module handed out (freed here).
    DWORD Generate(Bytes* session, DWORD* attempts)
    {
        PBYTE out = reinterpret_cast<PBYTE>(1);  // the module clears what it does not fill
        DWORD len = 99;
        const DWORD r = host_.Call(&CARD_DATA::pfnCardAuthenticateEx, PIN_ID(ROLE_USER),
                                   DWORD(CARD_AUTHENTICATE_GENERATE_SESSION_PIN), static_cast<PBYTE>(nullptr),
                                   DWORD(0), &out, &len, attempts);
        if (r != 0) {
            EXPECT_EQ(out, nullptr) << "nothing handed out";
            EXPECT_EQ(len, 0u);
        }
        session->assign(out, out + (r == 0 && out ? len : 0));
        if (r == 0) host_.Free(out);
        return r;
    }
    DWORD SessionLogin(Bytes session)
    {
        return host_.Call(&CARD_DATA::pfnCardAuthenticateEx, PIN_ID(ROLE_USER), DWORD(CARD_AUTHENTICATE_SESSION_PIN),
                          session.data(), DWORD(session.size()), static_cast<PBYTE*>(nullptr),
                          static_cast<PDWORD>(nullptr), static_cast<PDWORD>(nullptr));
    }
    void LogOut() { ASSERT_EQ(host_.Call(&CARD_DATA::pfnCardDeauthenticateEx, PIN_SET(0x02), DWORD(0)), 0u); }
};

TEST_P(MdBioTest, AFingerGivesASessionPinThatLogsTheUserInAgain)
{
    Bytes info;
    ASSERT_EQ(host_.GetProperty(CP_CARD_PIN_INFO, &info, ROLE_USER), 0u);
    PIN_INFO pin;
    ASSERT_EQ(info.size(), sizeof pin);
    memcpy(&pin, info.data(), sizeof pin);
    EXPECT_EQ(pin.PinType, ExternalPinType) << "the biometric login is on";

    ASSERT_EQ(KyCommonInit(), 0u);
    CKyShmLogger reader;
    ASSERT_EQ(reader.Open(true), 0u);
    Drain(reader);

    setenv("PIVORA_TEST_CONFIRM", "finger", 1);
    Bytes session;
    DWORD attempts = 0;
    ASSERT_EQ(CodeText(Generate(&session, &attempts)), CodeText(0));
    EXPECT_EQ(session.size(), 16u) << "the card's session data";
    EXPECT_EQ(attempts, 6u);
    EXPECT_EQ(AuthState(), 0x02u);
    ASSERT_NO_FATAL_FAILURE(LogOut());
    EXPECT_EQ(AuthState(), 0u);
    EXPECT_EQ(CodeText(SessionLogin(session)), CodeText(0)) << "the session PIN stands in for the PIN";
    EXPECT_EQ(AuthState(), 0x02u);

    const std::string log = Drain(reader);
    reader.Close();
    KyCommonFinal();
    EXPECT_NE(log.find("pcbSessionPin=16"), std::string::npos) << "its length is logged";
    EXPECT_EQ(log.find(HexOf(session)), std::string::npos) << "the session PIN is not";
    EXPECT_EQ(MdHost::Outstanding(), 1u) << "only the context's record";
}

TEST_P(MdBioTest, APinTypedIntoTheConfirmationIsTheSessionPin)
{
    const std::string pin = conf_.at("piv.pin");
    setenv("PIVORA_TEST_CONFIRM", ("pin:" + pin).c_str(), 1);
    Bytes session;
    DWORD attempts = 0;
    ASSERT_EQ(CodeText(Generate(&session, &attempts)), CodeText(0));
    EXPECT_EQ(session, BytesOf(pin));
    EXPECT_EQ(AuthState(), 0x02u);
    ASSERT_NO_FATAL_FAILURE(LogOut());
    EXPECT_EQ(CodeText(SessionLogin(session)), CodeText(0));
    EXPECT_EQ(AuthState(), 0x02u);

    // A closed confirmation window is no login, and hands out nothing.
    ASSERT_NO_FATAL_FAILURE(LogOut());
    setenv("PIVORA_TEST_CONFIRM", "closed", 1);
    EXPECT_NE(Generate(&session, nullptr), 0u);
    EXPECT_TRUE(session.empty());
    EXPECT_EQ(AuthState(), 0u);
}

// The parent-window property reaches the confirmation library: its window is
// shown over the host's.
TEST_P(MdBioTest, TheConfirmationIsShownOverTheParentWindow)
{
    const HWND window = reinterpret_cast<HWND>(uintptr_t(0x5A5A1234));
    Bytes data(sizeof window);
    memcpy(data.data(), &window, sizeof window);
    ASSERT_EQ(CodeText(host_.SetProperty(CP_PARENT_WINDOW, data, 0)), CodeText(0));
    unsetenv("PIVORA_TEST_CONFIRM_PARENT");
    setenv("PIVORA_TEST_CONFIRM", "finger", 1);
    Bytes session;
    ASSERT_EQ(CodeText(Generate(&session, nullptr)), CodeText(0));
    const char* shownOver = getenv("PIVORA_TEST_CONFIRM_PARENT");
    ASSERT_NE(shownOver, nullptr) << "the confirmation was shown";
    char expected[32];
    snprintf(expected, sizeof expected, "%p", static_cast<void*>(window));
    EXPECT_STREQ(shownOver, expected);

    // A null window is refused, and no longer owns the confirmation.
    EXPECT_EQ(CodeText(host_.SetProperty(CP_PARENT_WINDOW, Bytes(sizeof window), 0)),
              CodeText(scard::E_INVALID_PARAMETER));
    ASSERT_NO_FATAL_FAILURE(LogOut());
    ASSERT_EQ(CodeText(Generate(&session, nullptr)), CodeText(0));
    shownOver = getenv("PIVORA_TEST_CONFIRM_PARENT");
    ASSERT_NE(shownOver, nullptr);
    snprintf(expected, sizeof expected, "%p", static_cast<void*>(nullptr));
    EXPECT_STREQ(shownOver, expected);
}

INSTANTIATE_TEST_SUITE_P(Piv, MdBioTest, ::testing::Values(TokenKind::Piv), TokenName);

}  // namespace
}  // namespace mdtest

// No PIN reaches the log ring: a wrong PIN, a PIN change and a login with the
// new PIN go through the minidriver on both cards with sentinel values, then
// the ring is drained with kylog and searched for them, as text and as hex.
#include <stdio.h>
#include <sys/wait.h>

#include "MdFixture.h"

namespace mdtest {
namespace {

using namespace kymd;

class MdLogRingTest : public MdTokenTest {
protected:
    // Everything in this process's log ring, one record a line.
    static std::string DrainRing()
    {
        FILE* p = popen((std::string(KYLOG_PROGRAM) + " 2>&1").c_str(), "r");
        if (!p) return {};
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }
    static std::string HexOf(const std::string& text, bool upper)
    {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string s;
        for (unsigned char c : text) s += {digits[c >> 4], digits[c & 15]};
        return s;
    }
    static std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
};

TEST_P(MdLogRingTest, PinsNeverReachTheLogRing)
{
    const std::string wrong = "73914682", fresh = "58270391";
    const std::string pin = Piv() ? Conf("piv.pin") : kFsUserPin;
    ASSERT_FALSE(pin.empty());
    ASSERT_TRUE(Open());
    DrainRing();

    DWORD attempts = 0;
    EXPECT_EQ(CodeText(host().AuthenticateEx(ROLE_USER, Bytes(wrong), &attempts)), CodeText(scard::W_WRONG_CHV));
    std::vector<uint8_t> oldPin = Bytes(pin), newPin = Bytes(fresh);
    DWORD left = 0;
    EXPECT_EQ(host().Call(&CARD_DATA::pfnCardChangeAuthenticatorEx, PIN_CHANGE_FLAG_CHANGEPIN, ROLE_USER,
                          oldPin.data(), DWORD(oldPin.size()), ROLE_USER, newPin.data(), DWORD(newPin.size()),
                          DWORD(0), &left),
              0u);
    EXPECT_EQ(host().AuthenticateEx(ROLE_USER, Bytes(fresh)), 0u);
    DWORD state = 0;
    EXPECT_EQ(host().GetDword(CP_CARD_AUTHENTICATED_STATE, &state), 0u);
    EXPECT_EQ(state, 0x02u);

    const std::string ring = DrainRing();
    // The ring was read: the calls are in it.
    ASSERT_NE(ring.find("CardAuthenticateEx"), std::string::npos) << ring.substr(0, 2000);
    ASSERT_NE(ring.find("CardChangeAuthenticatorEx"), std::string::npos);
    for (const std::string& secret : {wrong, fresh}) {
        for (const std::string& form : {secret, HexOf(secret, true), HexOf(secret, false)})
            EXPECT_EQ(ring.find(form), std::string::npos) << form;
    }
}

INSTANTIATE_TEST_SUITE_P(Tokens, MdLogRingTest, kBothTokens, TokenName);

}  // namespace
}  // namespace mdtest

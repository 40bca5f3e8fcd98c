// No PIN, PUK, management key or answer reaches the log ring while the
// minidriver logs roles in, changes and unblocks them: the ring is drained
// around the calls and searched for each secret, as text and as hex.
#include <string.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"
#include "MdCardFixture.h"

namespace mdtest {
namespace {

using namespace kymd;

// Two digits for each byte, high half first, with no separators: 0x5B becomes "5B" or "5b". The
// test searches for both cases, since a log line could hold a dump in either.
std::string HexOf(const Bytes& b, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// Text written into the ring since the last drain.
std::string Drain(CKyShmLogger& reader)
{
    std::string all;
    static KyLogRecord rec;
    while (reader.Read(&rec)) all += std::string(rec.message, strnlen(rec.message, sizeof rec.message)) + "\n";
    return all;
}

class MdSecretsTest : public MdCardTest {
protected:
    // The data comes in by value because the entry point takes writable pointers. Whatever the
    // call does to these buffers, the caller's vectors keep the bytes that are searched for at the
    // end.
    DWORD ChangeEx(DWORD flags, PIN_ID auth, Bytes authData, PIN_ID target, Bytes targetData)
    {
        return host_.Call(&CARD_DATA::pfnCardChangeAuthenticatorEx, flags, auth, authData.data(),
                          DWORD(authData.size()), target, targetData.data(), DWORD(targetData.size()), DWORD(0),
                          static_cast<PDWORD>(nullptr));
    }
};

TEST_P(MdSecretsTest, NoSecretReachesTheLogRing)
{
    ASSERT_EQ(KyCommonInit(), 0u);
    CKyShmLogger reader;
    ASSERT_EQ(reader.Open(true), 0u);
    // Throws away what is already in the ring, so the final search covers only what is logged from
    // here on.
    Drain(reader);

    const Bytes pin = UserPin(), newPin = BytesOf("73912864"), unblockPin = BytesOf("86420975");
    const Bytes newKey = FromHex("5B2E9F4C7A1D3E6B8C0F2A4D6E8B1C3F5A7D9E2B4C6F8A1D");
    std::vector<Bytes> secrets = {pin, newPin, unblockPin, AdminKey(), newKey};
    std::u16string user = u"user";
    DWORD attempts = 0;
    // Flipping the lowest bit of the last byte gives a PIN of the same length with one character
    // changed, '8' to '9' for instance. A refused PIN must stay out of the log as well, so it
    // joins the list.
    Bytes wrong = pin;
    wrong.back() ^= 1;
    secrets.push_back(wrong);
    EXPECT_EQ(host_.AuthenticateEx(ROLE_USER, wrong, &attempts), scard::W_WRONG_CHV);
    Bytes copy = pin;
    EXPECT_EQ(host_.Call(&CARD_DATA::pfnCardAuthenticatePin, &user[0], copy.data(), DWORD(copy.size()), &attempts), 0u);
    // From here each call relies on the state the one before it left: this change presents the PIN
    // just logged in with, and the later administrator login needs the key set below.
    EXPECT_EQ(ChangeEx(PIN_CHANGE_FLAG_CHANGEPIN, ROLE_USER, pin, ROLE_USER, newPin), 0u);
    Bytes answer = Answer();
    secrets.push_back(answer);
    EXPECT_EQ(ChangeEx(PIN_CHANGE_FLAG_UNBLOCK, ROLE_ADMIN, answer, ROLE_USER, unblockPin), 0u);
    answer = Answer();
    secrets.push_back(answer);
    EXPECT_EQ(ChangeEx(PIN_CHANGE_FLAG_CHANGEPIN, ROLE_ADMIN, answer, ROLE_ADMIN, newKey), 0u);
    // The management key is newKey since the call above, so this answer is computed with it. Each
    // answer is pushed before the variable is reused, so all three are searched for.
    answer = Answer(newKey);
    secrets.push_back(answer);
    EXPECT_EQ(host_.AuthenticateEx(ROLE_ADMIN, answer), 0u);
    if (Piv()) {
        const Bytes puk = Puk(), newPuk = BytesOf("46028153");
        secrets.push_back(puk);
        secrets.push_back(newPuk);
        // The PUK change comes first because the unblock and the login after it present newPuk.
        // The unblock also sets the user PIN back to the value the test began with.
        EXPECT_EQ(ChangeEx(PIN_CHANGE_FLAG_CHANGEPIN, ROLE_PUK, puk, ROLE_PUK, newPuk), 0u);
        EXPECT_EQ(ChangeEx(PIN_CHANGE_FLAG_UNBLOCK, ROLE_PUK, newPuk, ROLE_USER, pin), 0u);
        EXPECT_EQ(host_.AuthenticateEx(ROLE_PUK, newPuk), 0u);
    }
    const std::string log = Drain(reader);
    reader.Close();
    KyCommonFinal();

    // Without this check an empty ring would pass the searches below, because nothing can be found
    // in no text.
    EXPECT_NE(log.find("MD CardChangeAuthenticatorEx enter"), std::string::npos) << "the ring holds the module's lines";
    for (const Bytes& s : secrets) {
        // Built from the iterator range, so a key or answer with a zero byte in it keeps its full
        // length in the search.
        const std::string text(s.begin(), s.end());
        EXPECT_EQ(log.find(text), std::string::npos) << text;
        EXPECT_EQ(log.find(HexOf(s, true)), std::string::npos) << HexOf(s, true);
        EXPECT_EQ(log.find(HexOf(s, false)), std::string::npos) << HexOf(s, false);
    }
}

INSTANTIATE_TEST_SUITE_P(Tokens, MdSecretsTest, kBothTokens, TokenName);

}  // namespace
}  // namespace mdtest

// PIN and challenge authentication through the host harness, on both of the
// simulated key's cards: the road Windows takes at logon, the management-key
// challenge answered with OpenSSL, the change and unblock table, logout, and
// argument failures that reach no card (the key's wire log stays empty).
#include <string.h>

#include <string>
#include <vector>

#include "MdCardFixture.h"

namespace mdtest {
namespace {

using namespace kymd;

const DWORD kUnknownTries = 0xFFFFFFFFu;

class MdAuthTest : public MdCardTest {
protected:
    DWORD AuthPin(std::u16string user, Bytes pin, DWORD* attempts = nullptr)
    {
        return host_.Call(&CARD_DATA::pfnCardAuthenticatePin, &user[0], pin.data(), DWORD(pin.size()), attempts);
    }
    DWORD AuthEx(PIN_ID role, Bytes secret, DWORD flags = 0, DWORD* attempts = nullptr)
    {
        return host_.Call(&CARD_DATA::pfnCardAuthenticateEx, role, flags, secret.data(), DWORD(secret.size()),
                          static_cast<PBYTE*>(nullptr), static_cast<PDWORD>(nullptr), attempts);
    }
    DWORD ChangeEx(DWORD flags, PIN_ID auth, Bytes authData, PIN_ID target, Bytes targetData,
                   DWORD* attempts = nullptr)
    {
        return host_.Call(&CARD_DATA::pfnCardChangeAuthenticatorEx, flags, auth, authData.data(),
                          DWORD(authData.size()), target, targetData.data(), DWORD(targetData.size()), DWORD(0),
                          attempts);
    }
    // The file-system card's tries left for the user PIN, as the key itself tells.
    int FsUserTriesLeft()
    {
        const std::string status = key_->control("fs-status");
        const size_t at = status.find("userTries=");
        if (at == std::string::npos) return -1;
        return std::stoi(status.substr(at + 10));
    }
};

// "cardid", "cardcf", "cardapps", the container map and the user's PIN
// information, then a wrong PIN, the right one, and the admin by the
// management-key challenge.
TEST_P(MdAuthTest, TheLogonRoadReadsTheCardFilesAndLogsTheRolesIn)
{
    Bytes cardid, cardcf, cardapps, cmap, guid;
    ASSERT_EQ(CodeText(host_.ReadFile(nullptr, "cardid", &cardid)), CodeText(0));
    ASSERT_EQ(host_.GetProperty(CP_CARD_GUID, &guid), 0u);
    EXPECT_EQ(cardid.size(), 16u);
    EXPECT_EQ(cardid, guid) << "the property is the file";
    ASSERT_EQ(CodeText(host_.ReadFile(nullptr, "cardcf", &cardcf)), CodeText(0));
    EXPECT_EQ(cardcf.size(), 6u);
    ASSERT_EQ(CodeText(host_.ReadFile(nullptr, "cardapps", &cardapps)), CodeText(0));
    EXPECT_EQ(cardapps, Bytes({'m', 's', 'c', 'p', 0, 0, 0, 0}));
    ASSERT_EQ(CodeText(host_.ReadFile("mscp", "cmapfile", &cmap)), CodeText(0));
    EXPECT_EQ(cmap.size() % sizeof(CONTAINER_MAP_RECORD), 0u);

    Bytes info;
    ASSERT_EQ(host_.GetProperty(CP_CARD_PIN_INFO, &info, ROLE_USER), 0u);
    ASSERT_EQ(info.size(), sizeof(PIN_INFO));
    PIN_INFO pin;
    memcpy(&pin, info.data(), sizeof pin);
    EXPECT_EQ(pin.PinType, AlphaNumericPinType);
    EXPECT_EQ(pin.PinPurpose, PrimaryCardPin);
    EXPECT_EQ(AuthState(), 0u);

    Bytes wrong = UserPin();
    wrong.back() ^= 1;
    DWORD attempts = 0;
    EXPECT_EQ(CodeText(AuthEx(ROLE_USER, wrong, 0, &attempts)), CodeText(scard::W_WRONG_CHV));
    const int triesLeft = Piv() ? 2 : FsUserTriesLeft();  // a new PIV card has three
    EXPECT_EQ(int(attempts), triesLeft);
    EXPECT_EQ(AuthState(), 0u);
    EXPECT_EQ(CodeText(AuthEx(ROLE_USER, UserPin(), 0, &attempts)), CodeText(0));
    EXPECT_EQ(attempts, kUnknownTries);
    EXPECT_EQ(AuthState(), 0x02u) << "Authenticated State: the user";
    // "PIN Information" takes a fresh token for each role; the login is the card's and stays.
    std::vector<PIN_ID> roles = {ROLE_USER, ROLE_ADMIN};
    if (Piv()) roles.push_back(ROLE_PUK);
    for (PIN_ID role : roles) {
        Bytes roleInfo;
        EXPECT_EQ(host_.GetProperty(CP_CARD_PIN_INFO, &roleInfo, role), 0u) << "role " << role;
        EXPECT_EQ(AuthState(), 0x02u) << "after the PIN information of role " << role;
    }

    EXPECT_EQ(CodeText(AuthEx(ROLE_ADMIN, Answer(), 0, &attempts)), CodeText(0));
    EXPECT_EQ(AuthState(), 0x06u) << "the user and the admin";
    ASSERT_EQ(host_.GetProperty(CP_CARD_PIN_INFO, &info, ROLE_USER), 0u);
    EXPECT_EQ(AuthState(), 0x06u) << "after the PIN information";
    Bytes otherKey = AdminKey();
    otherKey[5] ^= 0x40;
    EXPECT_NE(AuthEx(ROLE_ADMIN, Answer(otherKey)), 0u) << "an answer made with another key";
}

// The version-4 entries: the user by name, the challenge and its answer,
// logout by name.
TEST_P(MdAuthTest, TheVersionFourEntriesLogInAndOutByName)
{
    DWORD attempts = 0;
    EXPECT_EQ(CodeText(AuthPin(u"User", UserPin(), &attempts)), CodeText(0)) << "the name's case does not matter";
    EXPECT_EQ(attempts, kUnknownTries);
    PBYTE challenge = nullptr;
    DWORD len = 0;
    ASSERT_EQ(host_.Call(&CARD_DATA::pfnCardGetChallenge, &challenge, &len), 0u);
    ASSERT_EQ(len, 8u);
    Bytes answer = TripleDesAnswer(AdminKey(), Bytes(challenge, challenge + len));
    host_.Free(challenge);
    EXPECT_EQ(CodeText(host_.Call(&CARD_DATA::pfnCardAuthenticateChallenge, answer.data(), DWORD(answer.size()),
                                  &attempts)),
              CodeText(0));
    EXPECT_EQ(AuthState(), 0x06u);
    std::u16string user = u"user", admin = u"ADMIN";
    EXPECT_EQ(host_.Call(&CARD_DATA::pfnCardDeauthenticate, &admin[0], DWORD(0)), 0u);
    EXPECT_EQ(AuthState(), 0x02u);
    EXPECT_EQ(host_.Call(&CARD_DATA::pfnCardDeauthenticate, &user[0], DWORD(0)), 0u);
    EXPECT_EQ(AuthState(), 0u);
}

// CardDeauthenticateEx(0x0E): every role of the set leaves; the file-system
// card has no PUK and is not asked to log one out.
TEST_P(MdAuthTest, DeauthenticateExLogsOutEveryRoleOfTheSet)
{
    ASSERT_EQ(AuthEx(ROLE_USER, UserPin()), 0u);
    ASSERT_EQ(AuthEx(ROLE_ADMIN, Answer()), 0u);
    ASSERT_EQ(AuthState(), 0x06u);
    Sent();
    EXPECT_EQ(CodeText(host_.Call(&CARD_DATA::pfnCardDeauthenticateEx, PIN_SET(0x0E), DWORD(0))), CodeText(0));
    const std::vector<std::string> sent = Sent();
    if (Piv()) {
        // VERIFY with P1 FF logs a reference out; the management key has its own logout.
        EXPECT_EQ(sent, (std::vector<std::string>{"0020FF80", "0020FF81", "00EE0000"}));
    } else {
        for (const std::string& apdu : sent) EXPECT_EQ(apdu.find("0020FF81"), std::string::npos) << apdu;
    }
    EXPECT_EQ(AuthState(), 0u);
    EXPECT_EQ(AuthEx(ROLE_USER, UserPin()), 0u) << "a fresh token serves the next call";
}

// One row of the change and unblock table: the call, what it answers, and
// what the card must accept afterwards.
struct ChangeRow {
    const char* what;
    bool piv, fs;      // the cards it applies to
    DWORD flags;
    PIN_ID auth;       // 2: the data is the answer made with the current admin key
    const char* authData;
    PIN_ID target;
    const char* targetData;  // text, or "key:" and 48 hex digits
    DWORD expected;
};

const char kNewKey[] = "key:5B2E9F4C7A1D3E6B8C0F2A4D6E8B1C3F5A7D9E2B4C6F8A1D";

const ChangeRow kChangeRows[] = {
    {"a new user PIN with the old one", true, true, PIN_CHANGE_FLAG_CHANGEPIN, ROLE_USER, "$pin", ROLE_USER,
     "73912864", 0},
    {"unblock needs two roles", true, true, PIN_CHANGE_FLAG_UNBLOCK, ROLE_USER, "73912864", ROLE_USER, "11111111",
     scard::E_INVALID_PARAMETER},
    {"the user cannot set the admin key", true, true, PIN_CHANGE_FLAG_CHANGEPIN, ROLE_USER, "73912864",
     ROLE_ADMIN, "11111111", scard::E_INVALID_PARAMETER},
    {"the PUK unblocks the user PIN", true, false, PIN_CHANGE_FLAG_UNBLOCK, ROLE_PUK, "$puk", ROLE_USER,
     "55667788", 0},
    {"a new PUK with the old one", true, false, PIN_CHANGE_FLAG_CHANGEPIN, ROLE_PUK, "$puk", ROLE_PUK, "46028153",
     0},
    {"the management-key answer unblocks the user PIN", true, true, PIN_CHANGE_FLAG_UNBLOCK, ROLE_ADMIN, "$answer",
     ROLE_USER, "86420975", 0},
    {"a 7-byte answer is a wrong one", true, true, PIN_CHANGE_FLAG_CHANGEPIN, ROLE_ADMIN, "1234567", ROLE_ADMIN,
     kNewKey, scard::W_WRONG_CHV},
    {"the answer sets a new management key", true, true, PIN_CHANGE_FLAG_CHANGEPIN, ROLE_ADMIN, "$answer",
     ROLE_ADMIN, kNewKey, 0},
    {"flags 3", true, true, 3, ROLE_USER, "86420975", ROLE_USER, "11111111", scard::E_INVALID_PARAMETER},
    {"role 0 authenticates nothing", true, true, PIN_CHANGE_FLAG_CHANGEPIN, ROLE_EVERYONE, "86420975", ROLE_USER,
     "11111111", scard::E_INVALID_PARAMETER},
    {"role 4 authenticates nothing", true, true, PIN_CHANGE_FLAG_CHANGEPIN, 4, "86420975", ROLE_USER, "11111111",
     scard::E_INVALID_PARAMETER},
    {"the PUK cannot set the admin key", true, false, PIN_CHANGE_FLAG_UNBLOCK, ROLE_PUK, "46028153", ROLE_ADMIN,
     "11111111", scard::E_INVALID_PARAMETER},
};

// The rows in order on one card: each change is checked by logging in with
// the new value (and the admin by the new key's answer).
TEST_P(MdAuthTest, ChangeAuthenticatorExFollowsTheChangeAndUnblockTable)
{
    const Bytes firstPin = UserPin();
    std::string pin(firstPin.begin(), firstPin.end());
    std::string puk = Piv() ? conf_.at("piv.puk") : "";
    Bytes adminKey = AdminKey();
    for (const ChangeRow& row : kChangeRows) {
        if (!(Piv() ? row.piv : row.fs)) continue;
        SCOPED_TRACE(row.what);
        Bytes authData = std::string(row.authData) == "$pin"      ? BytesOf(pin)
                         : std::string(row.authData) == "$puk"    ? BytesOf(puk)
                         : std::string(row.authData) == "$answer" ? Answer(adminKey)
                                                                  : BytesOf(row.authData);
        const bool newKey = strncmp(row.targetData, "key:", 4) == 0;
        Bytes targetData = newKey ? FromHex(row.targetData + 4) : BytesOf(row.targetData);
        DWORD attempts = 0;
        ASSERT_EQ(CodeText(ChangeEx(row.flags, row.auth, authData, row.target, targetData, &attempts)),
                  CodeText(row.expected));
        if (row.expected != 0) continue;
        EXPECT_EQ(attempts, kUnknownTries);
        if (row.target == ROLE_USER) {
            pin = row.targetData;
            EXPECT_EQ(CodeText(AuthEx(ROLE_USER, BytesOf(pin))), CodeText(0));
        } else if (row.target == ROLE_PUK) {
            puk = row.targetData;
            EXPECT_EQ(CodeText(AuthEx(ROLE_PUK, BytesOf(puk))), CodeText(0));
        } else {
            adminKey = targetData;
            EXPECT_EQ(CodeText(AuthEx(ROLE_ADMIN, Answer(adminKey))), CodeText(0)) << "the new key answers";
        }
    }
    EXPECT_NE(AuthEx(ROLE_ADMIN, Answer(AdminKey())), 0u) << "the old key no longer answers";
}

// CardUnblockPin and CardChangeAuthenticator, the version-4 forms.
TEST_P(MdAuthTest, TheVersionFourUnblockAndChangeTakeTheAnswer)
{
    std::u16string user = u"user", admin = u"admin";
    DWORD attempts = 77;
    if (Piv()) {
        // The PIV card blocks its PIN after three wrong tries.
        Bytes wrong(UserPin().size(), '0');
        for (int i = 0; i < 3; ++i) AuthEx(ROLE_USER, wrong);
        EXPECT_EQ(CodeText(AuthEx(ROLE_USER, UserPin(), 0, &attempts)), CodeText(scard::W_CHV_BLOCKED));
        EXPECT_EQ(attempts, 0u) << "blocked";
    }
    Bytes answer = Answer(), newPin = BytesOf("24680135");
    EXPECT_EQ(CodeText(host_.Call(&CARD_DATA::pfnCardUnblockPin, &user[0], answer.data(), DWORD(answer.size()),
                                  newPin.data(), DWORD(newPin.size()), DWORD(0),
                                  DWORD(CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE))),
              CodeText(0));
    EXPECT_EQ(CodeText(AuthPin(u"user", newPin)), CodeText(0));

    Bytes newer = BytesOf("97531864");
    EXPECT_EQ(CodeText(host_.Call(&CARD_DATA::pfnCardChangeAuthenticator, &user[0], newPin.data(),
                                  DWORD(newPin.size()), newer.data(), DWORD(newer.size()), DWORD(0),
                                  DWORD(CARD_AUTHENTICATE_PIN_PIN), &attempts)),
              CodeText(0));
    EXPECT_EQ(CodeText(AuthPin(u"user", newer)), CodeText(0));

    Bytes key = FromHex(kNewKey + 4);
    answer = Answer();
    EXPECT_EQ(CodeText(host_.Call(&CARD_DATA::pfnCardChangeAuthenticator, &admin[0], answer.data(),
                                  DWORD(answer.size()), key.data(), DWORD(key.size()), DWORD(0),
                                  DWORD(CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE), &attempts)),
              CodeText(0));
    EXPECT_EQ(CodeText(AuthEx(ROLE_ADMIN, Answer(key))), CodeText(0));
}

// A PUK of 6 bytes, a 7-byte answer and a PIN of 300 bytes are wrong before
// any card sees them.
TEST_P(MdAuthTest, WrongLengthsAreWrongWithoutAnApdu)
{
    Sent();
    DWORD attempts = 0;
    EXPECT_EQ(CodeText(AuthEx(ROLE_PUK, BytesOf("123456"), 0, &attempts)), CodeText(scard::W_WRONG_CHV));
    EXPECT_EQ(CodeText(AuthEx(ROLE_ADMIN, Bytes(7, 1))), CodeText(scard::W_WRONG_CHV));
    EXPECT_EQ(CodeText(AuthEx(ROLE_USER, Bytes(300, '1'))), CodeText(scard::W_WRONG_CHV));
    EXPECT_EQ(CodeText(AuthPin(u"user", Bytes(257, '1'))), CodeText(scard::W_WRONG_CHV));
    EXPECT_TRUE(Sent().empty()) << "no APDU for a length the card cannot take";
}

// Arguments refused before the card: each call answers SCARD_E_INVALID_PARAMETER
// (or the code the row gives) and the key receives nothing.
TEST_P(MdAuthTest, RefusedArgumentsReachNoCard)
{
    std::u16string user = u"user", admin = u"admin", guest = u"guest";
    Bytes pin = UserPin(), eight(8, 1);
    PBYTE out = nullptr;
    DWORD len = 0, attempts = 0;
    CARD_DATA* none = nullptr;
    struct Row {
        const char* what;
        DWORD result;
        DWORD expected;
    };
    const DWORD kInvalid = scard::E_INVALID_PARAMETER;
    Sent();
    const Row rows[] = {
        {"AuthenticatePin as admin", AuthPin(u"admin", pin), kInvalid},
        {"AuthenticatePin of another name", AuthPin(u"guest", pin), kInvalid},
        {"AuthenticatePin without a PIN",
         host_.Call(&CARD_DATA::pfnCardAuthenticatePin, &user[0], static_cast<PBYTE>(nullptr), DWORD(0), &attempts),
         kInvalid},
        {"AuthenticatePin without a name",
         host_.Call(&CARD_DATA::pfnCardAuthenticatePin, static_cast<kymd::LPWSTR>(nullptr), pin.data(),
                    DWORD(pin.size()), &attempts),
         kInvalid},
        {"AuthenticateEx role 0", AuthEx(ROLE_EVERYONE, pin), kInvalid},
        {"AuthenticateEx role 4", AuthEx(4, eight), kInvalid},
        {"AuthenticateEx role 5", AuthEx(5, eight), kInvalid},
        {"AuthenticateEx role 6", AuthEx(6, eight), kInvalid},
        {"AuthenticateEx flag 1", AuthEx(ROLE_USER, pin, 1), kInvalid},
        {"AuthenticateEx session PIN without outputs", AuthEx(ROLE_USER, pin, CARD_AUTHENTICATE_GENERATE_SESSION_PIN),
         kInvalid},
        {"GetChallengeEx for the user",
         host_.Call(&CARD_DATA::pfnCardGetChallengeEx, PIN_ID(ROLE_USER), &out, &len, DWORD(0)), kInvalid},
        {"GetChallengeEx with flags",
         host_.Call(&CARD_DATA::pfnCardGetChallengeEx, PIN_ID(ROLE_ADMIN), &out, &len, DWORD(1)), kInvalid},
        {"GetChallenge without a length",
         host_.Call(&CARD_DATA::pfnCardGetChallenge, &out, static_cast<PDWORD>(nullptr)), kInvalid},
        {"AuthenticateChallenge of no bytes",
         host_.Call(&CARD_DATA::pfnCardAuthenticateChallenge, eight.data(), DWORD(0), &attempts), kInvalid},
        {"UnblockPin for the admin",
         host_.Call(&CARD_DATA::pfnCardUnblockPin, &admin[0], eight.data(), DWORD(8), pin.data(), DWORD(pin.size()),
                    DWORD(0), DWORD(CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE)),
         kInvalid},
        {"UnblockPin with flags 2",
         host_.Call(&CARD_DATA::pfnCardUnblockPin, &user[0], eight.data(), DWORD(8), pin.data(), DWORD(pin.size()),
                    DWORD(0), DWORD(CARD_AUTHENTICATE_PIN_PIN)),
         kInvalid},
        {"UnblockPin with a 7-byte answer",
         host_.Call(&CARD_DATA::pfnCardUnblockPin, &user[0], eight.data(), DWORD(7), pin.data(), DWORD(pin.size()),
                    DWORD(0), DWORD(CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE)),
         scard::W_WRONG_CHV},
        {"ChangeAuthenticator of the user by answer",
         host_.Call(&CARD_DATA::pfnCardChangeAuthenticator, &user[0], pin.data(), DWORD(pin.size()), pin.data(),
                    DWORD(pin.size()), DWORD(0), DWORD(CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE), &attempts),
         kInvalid},
        {"ChangeAuthenticator of another name",
         host_.Call(&CARD_DATA::pfnCardChangeAuthenticator, &guest[0], pin.data(), DWORD(pin.size()), pin.data(),
                    DWORD(pin.size()), DWORD(0), DWORD(CARD_AUTHENTICATE_PIN_PIN), &attempts),
         kInvalid},
        {"ChangeAuthenticator of the admin with a 7-byte answer",
         host_.Call(&CARD_DATA::pfnCardChangeAuthenticator, &admin[0], eight.data(), DWORD(7), eight.data(),
                    DWORD(8), DWORD(0), DWORD(CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE), &attempts),
         scard::W_WRONG_CHV},
        {"Deauthenticate of another name", host_.Call(&CARD_DATA::pfnCardDeauthenticate, &guest[0], DWORD(0)),
         kInvalid},
        {"Deauthenticate with flags", host_.Call(&CARD_DATA::pfnCardDeauthenticate, &user[0], DWORD(1)), kInvalid},
        {"DeauthenticateEx of no role", host_.Call(&CARD_DATA::pfnCardDeauthenticateEx, PIN_SET(0), DWORD(0)),
         kInvalid},
        {"DeauthenticateEx of role 8", host_.Call(&CARD_DATA::pfnCardDeauthenticateEx, PIN_SET(0x100), DWORD(0)),
         kInvalid},
        {"DeauthenticateEx with flags", host_.Call(&CARD_DATA::pfnCardDeauthenticateEx, PIN_SET(2), DWORD(1)),
         kInvalid},
        {"no table", host_.Data().pfnCardAuthenticateEx(none, ROLE_USER, 0, pin.data(), DWORD(pin.size()), nullptr,
                                                        nullptr, &attempts),
         kInvalid},
        {"no table for the challenge", host_.Data().pfnCardGetChallenge(none, &out, &len), kInvalid},
    };
    EXPECT_TRUE(Sent().empty()) << "no APDU for a refused argument";
    for (const Row& row : rows) EXPECT_EQ(CodeText(row.result), CodeText(row.expected)) << row.what;
    EXPECT_EQ(out, nullptr);
}

// Without biometrics a session PIN is not to be had.
TEST_P(MdAuthTest, SessionPinsNeedBiometrics)
{
    PBYTE session = reinterpret_cast<PBYTE>(1);
    DWORD len = 0, attempts = 0;
    Bytes pin = UserPin();
    EXPECT_EQ(CodeText(host_.Call(&CARD_DATA::pfnCardAuthenticateEx, PIN_ID(ROLE_USER),
                                  DWORD(CARD_AUTHENTICATE_GENERATE_SESSION_PIN), pin.data(), DWORD(pin.size()),
                                  &session, &len, &attempts)),
              CodeText(scard::E_UNSUPPORTED_FEATURE));
    EXPECT_EQ(CodeText(AuthEx(ROLE_USER, pin, CARD_AUTHENTICATE_SESSION_PIN)), CodeText(scard::E_UNSUPPORTED_FEATURE));
}

// A challenge the card refuses leaves nothing allocated and no buffer out.
TEST_P(MdAuthTest, AFailedChallengeHandsOutNothing)
{
    ASSERT_EQ(key_->control("force-sw 6F00 1"), "OK");
    PBYTE challenge = reinterpret_cast<PBYTE>(1);
    DWORD len = 99;
    EXPECT_EQ(CodeText(host_.Call(&CARD_DATA::pfnCardGetChallengeEx, PIN_ID(ROLE_ADMIN), &challenge, &len,
                                  DWORD(0))),
              CodeText(0xE0616F00u));
    EXPECT_EQ(challenge, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(MdHost::Outstanding(), 1u) << "only the context's record";
}

INSTANTIATE_TEST_SUITE_P(Tokens, MdAuthTest, kBothTokens, TokenName);

// A PIV card whose management key is AES: its challenge and answer are 16
// bytes, and the minidriver's challenge entries carry 8. Each of them fails
// with a clear result, hands out nothing and changes nothing on the card.
class MdAesManagementKeyTest : public MdAuthTest {
protected:
    // ECB of one challenge under a management key of the algorithm (03, 08, 0C).
    static Bytes EcbAnswer(uint8_t alg, const Bytes& key, const Bytes& challenge)
    {
        const EVP_CIPHER* cipher = alg == 0x08 ? EVP_aes_128_ecb() : alg == 0x0C ? EVP_aes_256_ecb() : EVP_des_ede3_ecb();
        Bytes out(challenge.size() + 32);
        int len = 0, fin = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &len, challenge.data(), int(challenge.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
        EVP_CIPHER_CTX_free(ctx);
        out.resize(size_t(len + fin));
        return out;
    }
    // The status word of one APDU sent past the module; reply gets the data.
    uint16_t Raw(const Bytes& apdu, Bytes* reply = nullptr)
    {
        Bytes got;
        if (host_.TransmitRaw(apdu, &got) != 0 || got.size() < 2) return 0;
        if (reply) reply->assign(got.begin(), got.end() - 2);
        return uint16_t(got[got.size() - 2] << 8 | got.back());
    }
    // The management key's challenge and answer, written as the PIV commands
    // are: 00 87 alg 9B with 7C 02 81 00, then 7C L 82 n answer.
    uint16_t RawAuthenticate(uint8_t alg, const Bytes& key)
    {
        const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x0B, 0xA0, 0x00, 0x00, 0x03, 0x08, 0x00,
                              0x00, 0x10, 0x00, 0x01, 0x00};
        if (Raw(select) != 0x9000) return 0;
        Bytes challenge;
        const uint16_t sw = Raw({0x00, 0x87, alg, 0x9B, 0x04, 0x7C, 0x02, 0x81, 0x00}, &challenge);
        if (sw != 0x9000) return sw;
        if (challenge.size() < 4 || challenge[0] != 0x7C || challenge[2] != 0x81) return 0;
        const Bytes answer = EcbAnswer(alg, key, Bytes(challenge.begin() + 4, challenge.end()));
        Bytes apdu = {0x00, 0x87, alg, 0x9B, uint8_t(answer.size() + 4), 0x7C, uint8_t(answer.size() + 2), 0x82,
                      uint8_t(answer.size())};
        apdu.insert(apdu.end(), answer.begin(), answer.end());
        return Raw(apdu);
    }
    // 00 FF FF FF: algorithm, 9B, key length, key (the current key's authority first).
    uint16_t RawSetKey(uint8_t alg, const Bytes& key)
    {
        Bytes apdu = {0x00, 0xFF, 0xFF, 0xFF, uint8_t(key.size() + 3), alg, 0x9B, uint8_t(key.size())};
        apdu.insert(apdu.end(), key.begin(), key.end());
        return Raw(apdu);
    }
};

TEST_P(MdAesManagementKeyTest, ChallengeEntriesFailCleanlyAndChangeNothing)
{
    struct KeyCase {
        const char* name;
        uint8_t alg;
        Bytes key;
    } keys[] = {{"AES-128", 0x08, Bytes(16, 0x5A)}, {"AES-256", 0x0C, Bytes(32, 0xA7)}};
    uint8_t currentAlg = 0x03;
    Bytes currentKey = AdminKey();
    ASSERT_EQ(CodeText(AuthEx(ROLE_USER, UserPin())), CodeText(0));
    for (const KeyCase& k : keys) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(RawAuthenticate(currentAlg, currentKey), 0x9000);
        ASSERT_EQ(RawSetKey(k.alg, k.key), 0x9000);
        currentAlg = k.alg;
        currentKey = k.key;
        // Logging the admin out drops the context's token: the next one reads the new algorithm.
        ASSERT_EQ(host_.Call(&CARD_DATA::pfnCardDeauthenticateEx, PIN_SET(0x04), DWORD(0)), 0u);
        Sent();

        // The challenge: 16 bytes do not fit the entry's 8.
        for (bool ex : {false, true}) {
            PBYTE challenge = reinterpret_cast<PBYTE>(1);
            DWORD len = 99;
            const DWORD r = ex ? host_.Call(&CARD_DATA::pfnCardGetChallengeEx, PIN_ID(ROLE_ADMIN), &challenge, &len,
                                            DWORD(0))
                               : host_.Call(&CARD_DATA::pfnCardGetChallenge, &challenge, &len);
            EXPECT_EQ(CodeText(r), CodeText(scard::E_INSUFFICIENT_BUFFER)) << (ex ? "Ex" : "");
            EXPECT_EQ(challenge, nullptr);
            EXPECT_EQ(len, 0u);
        }
        Sent();
        // An 8-byte answer can be no AES answer: refused before the card is asked.
        Bytes answer(8, 0x11), newPin = UserPin(), newKey(k.key.size(), 0x33);
        DWORD attempts = 0;
        std::u16string user = u"user", admin = u"admin";
        const struct {
            const char* what;
            DWORD result;
        } answers[] = {
            {"AuthenticateChallenge",
             host_.Call(&CARD_DATA::pfnCardAuthenticateChallenge, answer.data(), DWORD(8), &attempts)},
            {"AuthenticateEx", AuthEx(ROLE_ADMIN, answer)},
            {"UnblockPin", host_.Call(&CARD_DATA::pfnCardUnblockPin, &user[0], answer.data(), DWORD(8), newPin.data(),
                                      DWORD(newPin.size()), DWORD(0), DWORD(CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE))},
            {"ChangeAuthenticator",
             host_.Call(&CARD_DATA::pfnCardChangeAuthenticator, &admin[0], answer.data(), DWORD(8), newKey.data(),
                        DWORD(newKey.size()), DWORD(0), DWORD(CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE), &attempts)},
            {"ChangeAuthenticatorEx", ChangeEx(PIN_CHANGE_FLAG_CHANGEPIN, ROLE_ADMIN, answer, ROLE_ADMIN, newKey)},
        };
        for (const auto& a : answers) EXPECT_EQ(CodeText(a.result), CodeText(scard::E_INVALID_PARAMETER)) << a.what;
        EXPECT_TRUE(Sent().empty()) << "an 8-byte answer reached the card";
        EXPECT_EQ(MdHost::Outstanding(), 1u) << "only the context's record";

        // Nothing changed: the user stays logged in, the admin is not, and the
        // card's key is the one set.
        EXPECT_EQ(AuthState(), 0x02u);
        EXPECT_EQ(RawAuthenticate(k.alg, k.key), 0x9000) << "the management key changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Piv, MdAesManagementKeyTest, ::testing::Values(TokenKind::Piv), TokenName);

}  // namespace
}  // namespace mdtest

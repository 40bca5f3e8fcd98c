// Sessions, login and the token-level entry points of the PKCS#11 provider
// on the frame's test token: handles, the login state machine and its edge
// cases, PIN failures, the kept SO PIN, token information, random data, and
// a log that never holds a PIN.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"
#include "MiniResult.h"
#include "P11Fixture.h"

using namespace ViZevuDorera;
using namespace ViZevuDorera::p11;
using namespace pivtest;

namespace {

// PKCS#11 requires the serial flag on every session, so a read-only session is that flag alone.
constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr CK_FLAGS kRO = CKF_SERIAL_SESSION;

// The API takes non-const pointers, hence the cast. The pointer lasts only as long as the string,
// which for a literal argument is until the end of the calling statement. The length is passed
// separately.
CK_UTF8CHAR_PTR Pin(const std::string& s)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
}

// Gives the tests direct access to the provider's session record, so they can set its fields. The
// lookup requires the global lock, which is released again on return; the pointer is for use while
// the session stays open.
Session* SessionOf(CK_SESSION_HANDLE h)
{
    GlobalLock hold;
    Session* session = nullptr;
    EXPECT_EQ(sessGetSession_InGlobalLock(h, nullptr, &session), CKR_OK);
    return session;
}

class P11Session : public P11Test {
protected:
    // The cards are added before C_Initialize, and the check pins down their slots: "Key 00 00" is
    // slot 1 and "Key 01 00" is slot 2. Slot ids start at 1 while Lib().slots starts at 0, so slot
    // 1 is slots[0].
    void SetUp() override
    {
        P11Test::SetUp();
        AddCard("Key 00 00");
        AddCard("Key 01 00");
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(Slots(), (std::vector<CK_SLOT_ID>{1, 2}));
    }
};

TEST_F(P11Session, HandlesCarryTheSlotAndGrowWithoutReuse)
{
    const CK_SESSION_HANDLE first = Open(2);
    // The slot id is in the upper 16 bits and the session index in the lower 16: slot 2, index 1
    // is 0x00020001.
    EXPECT_EQ(first, 0x00020001u);
    EXPECT_EQ(Open(2), 0x00020002u);
    EXPECT_EQ(C_CloseSession(first), CKR_OK);
    // Index 1 is free again but is not handed out; the counter goes on to 3.
    EXPECT_EQ(Open(2), 0x00020003u);
    // Each slot counts for itself, so the first session on slot 1 has index 1.
    EXPECT_EQ(Open(1), 0x00010001u);
    EXPECT_EQ(C_CloseSession(0x00020077), CKR_SESSION_HANDLE_INVALID);  // an index not in use on a valid slot

    CK_SESSION_INFO info{};
    ASSERT_EQ(C_GetSessionInfo(0x00020002, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 2u);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    // The flags come back as they were given to C_OpenSession.
    EXPECT_EQ(info.flags, kRW);
    EXPECT_EQ(info.ulDeviceError, 0u);
}

// A handle names one session only: once closed, or ended with its device,
// every call on it is refused, and its index is not given out again (not
// after the highest session closes, not after the list empties, not on a
// card bound to the slot again).
TEST_F(P11Session, AClosedHandleNeverNamesAnotherSession)
{
    // These are 0x00010001 and 0x00010002. The sessions opened later get 3, 4 and 5, whatever was
    // closed in between.
    const CK_SESSION_HANDLE a = Open(1), b = Open(1);
    ASSERT_EQ(C_CloseSession(b), CKR_OK);
    const CK_SESSION_HANDLE c = Open(1);  // b was the highest
    EXPECT_NE(c, b);
    ASSERT_EQ(C_CloseSession(a), CKR_OK);
    ASSERT_EQ(C_CloseSession(c), CKR_OK);
    const CK_SESSION_HANDLE d = Open(1);  // the list was empty
    EXPECT_NE(d, a);
    EXPECT_EQ(d, 0x00010004u);
    pcsc_.RemoveCard("Key 00 00");
    // Checks that the slot has gone from the list before the card returns, so the removal is seen
    // as such.
    EXPECT_EQ(Slots(), std::vector<CK_SLOT_ID>{2});
    pcsc_.InsertCard("Key 00 00", kP11Atr);
    const CK_SESSION_HANDLE e = Open(1);  // a card back in the slot
    EXPECT_EQ(e, 0x00010005u);

    CK_SESSION_INFO info;
    CK_BYTE seed[4] = {};
    // Session e is open on the same slot all the while, so a handle matched by its slot alone
    // would wrongly succeed here.
    for (CK_SESSION_HANDLE closed : {a, b, c, d}) {
        SCOPED_TRACE(closed);
        EXPECT_EQ(C_CloseSession(closed), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(C_GetSessionInfo(closed, &info), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(Login(closed, CKU_USER, "123456"), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(C_SeedRandom(closed, seed, sizeof seed), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(C_FindObjectsInit(closed, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    }
    // The refused logins and closes above must not have touched the session that is open.
    EXPECT_EQ(State(e), CKS_RW_PUBLIC_SESSION);
}

// The index space wraps after 0xFFFE and skips the indexes still open.
TEST_F(P11Session, IndexesWrapAroundTheOpenOnes)
{
    const CK_SESSION_HANDLE first = Open(2);
    EXPECT_EQ(first, 0x00020001u);
    {
        GlobalLock hold;
        // nextIndex is the index the next session on slot 2 will get. Setting it here saves
        // opening some 65,000 sessions to reach the end of the range.
        Lib().slots[1].nextIndex = 0xFFFE;
    }
    EXPECT_EQ(Open(2), 0x0002FFFEu);
    // After 0xFFFE the counter starts again at 1, which `first` still holds, so the next free
    // index is 2.
    EXPECT_EQ(Open(2), 0x00020002u);  // 1 is still open
}

// One answer per question: a slot id that never held a device is invalid
// for the slot and the token alike; NULL values with lengths are refused;
// a find ends once.
TEST_F(P11Session, SlotsValuesAndFindsAnswerAsTheStandardSays)
{
    CK_SLOT_INFO slotInfo;
    CK_TOKEN_INFO tokenInfo;
    EXPECT_EQ(C_GetSlotInfo(5, &slotInfo), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_GetTokenInfo(5, &tokenInfo), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_GetSlotInfo(1, &slotInfo), CKR_OK);
    const CK_SESSION_HANDLE h = Open(1);
    // A null pointer with a length of 4 contradicts itself, and the same goes for the mechanism
    // parameter of length 8 below.
    CK_ATTRIBUTE nullValue = {CKA_LABEL, nullptr, 4};
    CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 8};
    // The calls run while the array is being initialized, in the order of the rows, and the loop
    // afterwards only compares. The find rows depend on that order: final without a search, then
    // init, final, and a final too many.
    const struct {
        const char* what;
        CK_RV rv;
        CK_RV expected;
    } cases[] = {
        {"find with a NULL value", C_FindObjectsInit(h, &nullValue, 1), CKR_ARGUMENTS_BAD},
        {"digest with a NULL parameter", C_DigestInit(h, &sha1), CKR_ARGUMENTS_BAD},
        {"seed NULL", C_SeedRandom(h, nullptr, 8), CKR_ARGUMENTS_BAD},
        {"seed NULL of no length", C_SeedRandom(h, nullptr, 0), CKR_OK},
        {"find final without a find", C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED},
        {"find", C_FindObjectsInit(h, nullptr, 0), CKR_OK},
        {"find final", C_FindObjectsFinal(h), CKR_OK},
        {"find final twice", C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rv, c.expected) << c.what;
}

// Object handles never issued, session (high bit) or token, are invalid
// objects, for the key operations too.
TEST_F(P11Session, HandlesNeverIssuedNameNoObject)
{
    const CK_SESSION_HANDLE h = Open(1);
    // Logged in first, so that no refusal below can be blamed on a missing login.
    ASSERT_EQ(Login(h, CKU_USER, "123456"), CKR_OK);
    CK_ULONG size = 0;
    CK_BYTE label[8];
    CK_ATTRIBUTE get = {CKA_LABEL, label, sizeof label};
    CK_MECHANISM sign = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    // The first handle has the high bit set and so looks like a session object; the other three
    // look like token objects.
    for (CK_OBJECT_HANDLE object : {CK_OBJECT_HANDLE(0x80000005), CK_OBJECT_HANDLE(0x12345678),
                                    CK_OBJECT_HANDLE(0x00000301), CK_OBJECT_HANDLE(0x7F000001)}) {
        SCOPED_TRACE(object);
        EXPECT_EQ(C_GetAttributeValue(h, object, &get, 1), CKR_OBJECT_HANDLE_INVALID);
        EXPECT_EQ(C_GetObjectSize(h, object, &size), CKR_OBJECT_HANDLE_INVALID);
        EXPECT_EQ(C_DestroyObject(h, object), CKR_OBJECT_HANDLE_INVALID);
        EXPECT_EQ(C_SetAttributeValue(h, object, &get, 1), CKR_OBJECT_HANDLE_INVALID);
        // The same unknown handle gets a different code here: a key operation answers that the key
        // handle is invalid, not the object handle.
        EXPECT_EQ(C_SignInit(h, &sign, object), CKR_KEY_HANDLE_INVALID);
    }
    // 0 is the handle PKCS#11 reserves as invalid, so it must never name an object.
    EXPECT_EQ(C_GetAttributeValue(h, 0, &get, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_GetObjectSize(h, 0, &size), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_DestroyObject(h, 0), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(P11Session, BadHandlesSlotsAndFlags)
{
    CK_SESSION_HANDLE h = 0;
    CK_SESSION_INFO info;
    // No session is open in this test, so the rows with 0x00010001 also show the order of the
    // checks: a null pointer is reported before the unknown handle. 0x100010001 has the lower 32
    // bits of a well-formed handle and must not be cut down to it. 0x00210001 names slot 0x21,
    // which is 33.
    const struct {
        const char* what;
        CK_RV rv;
        CK_RV expected;
    } cases[] = {
        {"index 0", C_GetSessionInfo(0x00010000, &info), CKR_SESSION_HANDLE_INVALID},
        {"above 32 bits", C_GetSessionInfo(0x100010001ull, &info), CKR_SESSION_HANDLE_INVALID},
        {"never opened", C_GetSessionInfo(0x00010005, &info), CKR_SESSION_HANDLE_INVALID},
        {"slot 33", C_GetSessionInfo(0x00210001, &info), CKR_SESSION_HANDLE_INVALID},
        {"null info", C_GetSessionInfo(0x00010001, nullptr), CKR_ARGUMENTS_BAD},
        {"close index 0", C_CloseSession(0x00010000), CKR_SESSION_HANDLE_INVALID},
        {"close all slot 0", C_CloseAllSessions(0), CKR_SLOT_ID_INVALID},
        {"close all slot 33", C_CloseAllSessions(33), CKR_SLOT_ID_INVALID},
        {"open slot 0", C_OpenSession(0, kRW, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID},
        {"open slot 33", C_OpenSession(33, kRW, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID},
        {"open null handle", C_OpenSession(1, kRW, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD},
        {"open unknown flag", C_OpenSession(1, kRW | 0x10, nullptr, nullptr, &h), CKR_ARGUMENTS_BAD},
        {"open not serial", C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &h),
         CKR_SESSION_PARALLEL_NOT_SUPPORTED},
        {"login index 0", C_Login(0x00010000, CKU_USER, Pin("1234"), 4), CKR_SESSION_HANDLE_INVALID},
        {"random null", C_GenerateRandom(0x00010001, nullptr, 4), CKR_ARGUMENTS_BAD},
        {"token info slot 0", C_GetTokenInfo(0, nullptr), CKR_ARGUMENTS_BAD},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rv, c.expected) << c.what;
    CK_TOKEN_INFO tokenInfo;
    // With a real pointer the slot id is what gets refused; with a null pointer, in the table
    // above, the pointer is reported first.
    EXPECT_EQ(C_GetTokenInfo(0, &tokenInfo), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_GetTokenInfo(33, &tokenInfo), CKR_SLOT_ID_INVALID);
    // All of these are refused without a single call to the token.
    EXPECT_TRUE(Script().Calls().empty());
}

TEST_F(P11Session, LoginStateMachine)
{
    // A read-only session blocks an SO login.
    const CK_SESSION_HANDLE ro = Open(1, kRO);
    const CK_SESSION_HANDLE rw = Open(1, kRW);
    // Refused although the session used is read-write: any read-only session on the token is
    // enough, since PKCS#11 has no read-only SO state.
    EXPECT_EQ(Login(rw, CKU_SO, "so-pin"), CKR_SESSION_READ_ONLY_EXISTS);
    EXPECT_FALSE(Script().Any("AuthPin"));

    // User login moves every session to its user state; a second one is refused.
    ASSERT_EQ(Login(rw, CKU_USER, "123456"), CKR_OK);
    EXPECT_EQ(State(ro), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(State(rw), CKS_RW_USER_FUNCTIONS);
    // The login belongs to the token and not to a session, so a session opened afterwards starts
    // in the user state as well.
    EXPECT_EQ(State(Open(1, kRO)), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(Login(ro, CKU_USER, "123456"), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(Login(rw, CKU_SO, "so-pin"), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    // Logging out through one session logs out all of them.
    ASSERT_EQ(C_Logout(ro), CKR_OK);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
    const std::vector<TokenCall> calls = Script().Calls();
    // Only the successful login and logout reached the card. The refused SO logins, the repeated
    // user login and the second logout were answered from the provider's own state.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "AuthPin");
    EXPECT_EQ(calls[0].pinId, uint32_t(KY_PIN_ID_USER));
    EXPECT_EQ(calls[0].first, "123456");
    EXPECT_EQ(calls[1].op, "DeAuth");
    EXPECT_EQ(calls[1].pinId, uint32_t(KY_PIN_ID_USER));

    // SO: no read-only session may be open; then every session is the SO's.
    ASSERT_EQ(C_CloseAllSessions(1), CKR_OK);
    const CK_SESSION_HANDLE so = Open(1, kRW);
    ASSERT_EQ(Login(so, CKU_SO, "so-pin"), CKR_OK);
    EXPECT_EQ(State(so), CKS_RW_SO_FUNCTIONS);
    CK_SESSION_HANDLE refused = 0;
    // The reverse of the rule at the start: while the SO is logged in, no read-only session can be
    // opened.
    EXPECT_EQ(C_OpenSession(1, kRO, nullptr, nullptr, &refused), CKR_SESSION_READ_WRITE_SO_EXISTS);
    EXPECT_EQ(State(Open(1, kRW)), CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(Login(so, CKU_USER, "123456"), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    EXPECT_EQ(Login(so, CKU_SO, "so-pin"), CKR_USER_ALREADY_LOGGED_IN);
    // An unknown user type is reported as such even while somebody is logged in.
    EXPECT_EQ(Login(so, 7, "so-pin"), CKR_USER_TYPE_INVALID);
    ASSERT_EQ(C_Logout(so), CKR_OK);
    EXPECT_EQ(State(so), CKS_RW_PUBLIC_SESSION);
}

TEST_F(P11Session, PinLengthsAndNullPinsAreRefusedBeforeTheCard)
{
    const CK_SESSION_HANDLE h = Open(1);
    // 33 characters is too long for each of the three functions, but each has its own code for it:
    // C_Login says incorrect, C_SetPIN says length range, C_InitPIN says bad arguments.
    const std::string longPin(33, '1');
    EXPECT_EQ(Login(h, CKU_USER, longPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(C_Login(h, CKU_USER, nullptr, 6), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SetPIN(h, nullptr, 6, Pin("654321"), 6), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SetPIN(h, Pin("123456"), 6, nullptr, 6), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SetPIN(h, Pin(longPin), 33, Pin("654321"), 6), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(C_SetPIN(h, Pin("123456"), 6, Pin(longPin), 33), CKR_PIN_LEN_RANGE);
    // Nobody is logged in as SO here, so C_InitPIN checks its arguments before it looks at the
    // login.
    EXPECT_EQ(C_InitPIN(h, Pin(longPin), 33), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_InitPIN(h, nullptr, 6), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_InitPIN(h, Pin("1"), 0), CKR_ARGUMENTS_BAD);
    // A refused PIN must cost no try on the card, so no call may have been made.
    EXPECT_TRUE(Script().Calls().empty());
}

TEST_F(P11Session, AWrongPinIsReportedWithTheCardCode)
{
    const CK_SESSION_HANDLE h = Open(1);
    // The rows share one session and build on each other: ulDeviceError keeps the last wrong-PIN
    // code, and a blocked PIN does not replace it. Rows three and four therefore expect the code
    // that row two left, and changing the order changes the expected values.
    const struct {
        KyResult card;
        CK_RV expected;
        uint32_t deviceError;
    } cases[] = {
        {0xE06163C2, CKR_PIN_INCORRECT, 0xE06163C2},
        {KY_ERR_AUTH_FAILED, CKR_PIN_INCORRECT, KY_ERR_AUTH_FAILED},
        {KY_ERR_PIN_BLOCKED, CKR_PIN_LOCKED, KY_ERR_AUTH_FAILED},  // the last PIN failure stays
        {0xE0616983, CKR_PIN_LOCKED, KY_ERR_AUTH_FAILED},
    };
    for (const auto& c : cases) {
        Script().auth = c.card;
        EXPECT_EQ(Login(h, CKU_USER, "000000"), c.expected) << std::hex << c.card;
        CK_SESSION_INFO info{};
        ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(info.ulDeviceError, c.deviceError) << std::hex << c.card;
        // A failed login leaves the session public.
        EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    }
    // A failed PIN change reports its card code the same way and replaces the code left by the
    // logins.
    Script().change = 0xE06163C1;
    EXPECT_EQ(C_SetPIN(h, Pin("000000"), 6, Pin("654321"), 6), CKR_PIN_INCORRECT);
    CK_SESSION_INFO info{};
    ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.ulDeviceError, 0xE06163C1u);
}

TEST_F(P11Session, ContextSpecificLoginNeedsAnOperationUnderWay)
{
    const CK_SESSION_HANDLE h = Open(1);
    ASSERT_EQ(Login(h, CKU_USER, "123456"), CKR_OK);
    // Being logged in is not enough: with no operation active, the context-specific type itself is
    // refused.
    EXPECT_EQ(Login(h, CKU_CONTEXT_SPECIFIC, "123456"), CKR_USER_TYPE_INVALID);
    // The flag is set directly, so the test needs no key on the card and no real signature.
    SessionOf(h)->operationActive[kOpSign] = true;
    // Drops the call made by the first login, so the count below covers the context-specific one
    // alone.
    Script().Reset();
    ASSERT_EQ(Login(h, CKU_CONTEXT_SPECIFIC, "123456"), CKR_OK);
    const std::vector<TokenCall> calls = Script().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "AuthPin");
    EXPECT_EQ(calls[0].pinId, uint32_t(KY_PIN_ID_USER));
    // The repeated PIN check leaves the login state as it was.
    EXPECT_EQ(State(h), CKS_RW_USER_FUNCTIONS);
    // With an operation under way neither a plain login nor a logout goes through.
    EXPECT_EQ(C_Logout(h), CKR_FUNCTION_FAILED);
    // Swaps the active signature for an active search, to show that a search alone also holds up a
    // logout.
    SessionOf(h)->operationActive[kOpSign] = false;
    SessionOf(h)->find.active = true;
    EXPECT_EQ(C_Logout(h), CKR_FUNCTION_FAILED);
    SessionOf(h)->find.active = false;
    EXPECT_EQ(C_Logout(h), CKR_OK);
}

TEST_F(P11Session, InitPinUsesTheSoLoginPinOnce)
{
    const CK_SESSION_HANDLE user = Open(1);
    ASSERT_EQ(Login(user, CKU_USER, "123456"), CKR_OK);
    // A user login does not count: setting the user PIN this way needs the SO.
    EXPECT_EQ(C_InitPIN(user, Pin("111111"), 6), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(C_Logout(user), CKR_OK);

    ASSERT_EQ(Login(user, CKU_SO, "so-secret"), CKR_OK);
    Script().Reset();
    ASSERT_EQ(C_InitPIN(user, Pin("111111"), 6), CKR_OK);
    const std::vector<TokenCall> calls = Script().Calls();
    ASSERT_EQ(calls.size(), 1u);
    // C_InitPIN receives only the new PIN, while the card's unblock command needs the SO PIN as
    // well. The provider therefore keeps that PIN from the login and passes it here as the first
    // value, with the new user PIN as the second.
    EXPECT_EQ(calls[0].op, "UnblockPin");
    EXPECT_EQ(calls[0].pinId, uint32_t(KY_PIN_ID_ADMIN));
    EXPECT_EQ(calls[0].first, "so-secret");
    EXPECT_EQ(calls[0].second, "111111");
    // The SO PIN is not kept after use.
    EXPECT_EQ(C_InitPIN(user, Pin("222222"), 6), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Script().Calls().size(), 1u);
    const SlotRecord& slot = Lib().slots[0];
    EXPECT_FALSE(slot.soPinKept);
    // The whole buffer is checked, not just the flag, so no remains of the PIN stay in memory
    // there.
    for (uint8_t b : slot.soPin) EXPECT_EQ(b, 0);
}

TEST_F(P11Session, TheSoPinIsWipedWhenTheLastSessionCloses)
{
    const CK_SESSION_HANDLE h = Open(1);
    ASSERT_EQ(Login(h, CKU_SO, "so-secret"), CKR_OK);
    EXPECT_TRUE(Lib().slots[0].soPinKept);
    // Closing the last session acts as a logout: the kept PIN is wiped and the card is told to
    // drop the administrator's authentication.
    ASSERT_EQ(C_CloseSession(h), CKR_OK);
    EXPECT_FALSE(Lib().slots[0].soPinKept);
    for (uint8_t b : Lib().slots[0].soPin) EXPECT_EQ(b, 0);
    EXPECT_EQ(Script().Calls().back().op, "DeAuth");
    EXPECT_EQ(Script().Calls().back().pinId, uint32_t(KY_PIN_ID_ADMIN));
}

TEST_F(P11Session, SetPinChangesThePinOfTheSessionState)
{
    const CK_SESSION_HANDLE ro = Open(1, kRO);
    EXPECT_EQ(C_SetPIN(ro, Pin("123456"), 6, Pin("654321"), 6), CKR_SESSION_READ_ONLY);
    // The read-only session has to go, or the SO login further down would be refused.
    ASSERT_EQ(C_CloseSession(ro), CKR_OK);
    const CK_SESSION_HANDLE rw = Open(1);
    // In a public session the user PIN is the one that changes, and no login is needed because the
    // old PIN is given.
    ASSERT_EQ(C_SetPIN(rw, Pin("123456"), 6, Pin("654321"), 6), CKR_OK);
    ASSERT_EQ(Login(rw, CKU_SO, "so-secret"), CKR_OK);
    // The same call after an SO login changes the administrator PIN instead.
    ASSERT_EQ(C_SetPIN(rw, Pin("so-secret"), 9, Pin("so-new"), 6), CKR_OK);
    std::vector<TokenCall> changes;
    // The log also holds the SO login, so the PIN changes are picked out by name.
    for (const TokenCall& c : Script().Calls())
        if (c.op == "ChangePin") changes.push_back(c);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].pinId, uint32_t(KY_PIN_ID_USER));
    EXPECT_EQ(changes[0].first, "123456");
    EXPECT_EQ(changes[0].second, "654321");
    EXPECT_EQ(changes[1].pinId, uint32_t(KY_PIN_ID_ADMIN));
    EXPECT_EQ(changes[1].second, "so-new");
}

TEST_F(P11Session, InitTokenNeedsNoSessionAndTrimsTheLabel)
{
    const CK_SESSION_HANDLE h = Open(1);
    // A PKCS#11 label is 32 bytes padded with blanks and has no terminating zero.
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    // One open session on the slot is enough to refuse the call.
    EXPECT_EQ(C_InitToken(1, Pin("so-secret"), 9, label), CKR_SESSION_EXISTS);
    ASSERT_EQ(C_CloseSession(h), CKR_OK);
    Script().Reset();
    ASSERT_EQ(C_InitToken(1, Pin("so-secret"), 9, label), CKR_OK);  // all blanks: no label
    // Overwrites the first 8 of 32 blanks; the other 24 stay and must be trimmed before the label
    // reaches the card.
    memcpy(label, "Team key", 8);
    Script().auth = 0xE0616A88;  // no administrator PIN yet counts as success
    ASSERT_EQ(C_InitToken(1, Pin("so-secret"), 9, label), CKR_OK);
    Script().auth = KY_ERR_FILE_NOT_FOUND;  // a file-system card without its application: fresh too
    ASSERT_EQ(C_InitToken(1, Pin("so-secret"), 9, label), CKR_OK);
    Script().auth = 0xE06163C0;
    EXPECT_EQ(C_InitToken(1, Pin("so-secret"), 9, label), CKR_PIN_LOCKED);
    Script().auth = 0xE0616A82;  // any other refusal of the SO PIN stops it
    EXPECT_EQ(C_InitToken(1, Pin("so-secret"), 9, label), CKR_DEVICE_ERROR);
    std::vector<TokenCall> formats;
    for (const TokenCall& c : Script().Calls())
        if (c.op == "FormatDev") formats.push_back(c);
    // Five calls were made after the reset and three succeeded. The two refused ones must not have
    // formatted the card.
    ASSERT_EQ(formats.size(), 3u);
    EXPECT_TRUE(formats[0].nullLabel);
    EXPECT_EQ(formats[1].first, "Team key");
    EXPECT_EQ(formats[1].second, "so-secret");
    EXPECT_EQ(formats[1].length, 0u);  // no new user PIN
}

// The PIV token's management key comes from the tools as hexadecimal text:
// twice the configured key's length in digits is decoded before the card
// sees it; raw bytes and other texts pass unchanged.
TEST_F(P11Session, InitTokenTakesTheManagementKeyAsHexText)
{
    // These lengths decide what counts as hex text: the configured key has 24 bytes, so 48 digits
    // are decoded, and no raw key is longer than 32 bytes.
    BlkPinInfoTag admin{};
    admin.m_u4MinLen = 16;
    admin.m_u4MaxLen = 32;
    admin.m_u4DefaultPinLen = 24;
    const std::string raw24 = "0123456789abcdefghijklmn";
    std::string hex48, hexBytes;
    // Builds a key and its text side by side. Byte i is i * 7, so byte 5 is 35, which is 0x23,
    // with the digits "23". The last is 23 * 7 = 161, so no byte overflows.
    for (int i = 0; i < 24; ++i) {
        const char* digits = "0123456789ABCDEF";
        hex48 += digits[(i * 7) >> 4 & 15];
        hex48 += digits[(i * 7) & 15];
        hexBytes += char(i * 7);
    }
    const std::string hex64(64, 'c'), hex32 = hex48.substr(0, 32);
    // Each row gives the text handed to C_InitToken and the bytes the card must see.
    const struct {
        std::string given, seen;
    } cases[] = {
        {hex48, hexBytes},                       // 48 digits: the 24-byte key
        {hex64, std::string(32, char(0xCC))},    // 64 digits: longer than any raw key
        {raw24, raw24},                          // raw bytes
        {hex32, hex32},                          // 32 digits: a raw 32-byte key could be so
        {hex48.substr(0, 31) + "g", hex48.substr(0, 31) + "g"},  // not all digits
    };
    for (const auto& c : cases) {
        Script().Reset();
        // Set again after every Reset, so each row runs with the same key lengths.
        Script().pin = admin;
        ASSERT_EQ(C_InitToken(1, Pin(c.given), c.given.size(), nullptr), CKR_OK) << c.given;
        std::vector<std::string> seen;
        // The key reaches the card twice, as the first value of AuthPin and the second of
        // FormatDev. Both must carry the decoded form, so the expected list holds the same value
        // two times.
        for (const TokenCall& call : Script().Calls())
            if (call.op == "AuthPin" || call.op == "FormatDev") seen.push_back(call.op == "AuthPin" ? call.first : call.second);
        EXPECT_EQ(seen, (std::vector<std::string>{c.seen, c.seen})) << c.given;
    }
}

TEST_F(P11Session, TokenInformation)
{
    BlkPivDevInfoTag& info = Script().info;
    info.m_u4Flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    // The high byte is the major number and the low byte the minor: 0x0102 is reported as 1.2.
    info.m_u2HwVersion = 0x0102;
    info.m_u2FwVersion = 0x0304;
    strcpy(info.m_szLabel, "PIV card");
    strcpy(info.m_szManufacturer, "A maker with a long name");
    strcpy(info.m_szSerial, "0123456789ABCDEF0123");
    // Only the low byte counts as the length: 0x108 is reported as 8.
    Script().pin.m_u4MaxLen = 0x108;
    Script().pin.m_u4MinLen = 6;
    // Memory is split in two, with the odd byte on the private side: 2001 gives 1000 public and
    // 1001 private.
    const struct {
        uint32_t total, free;
        CK_ULONG totalPublic, totalPrivate, freePublic, freePrivate;
    } memory[] = {{2000, 1000, 1000, 1000, 500, 500}, {2001, 1001, 1000, 1001, 500, 501}};
    // One session of each kind, so that the total of 2 and the read-write count of 1 can be told
    // apart.
    Open(1, kRO);
    Open(1, kRW);
    for (const auto& m : memory) {
        info.m_u4TotalMemory = m.total;
        info.m_u4FreeMemory = m.free;
        CK_TOKEN_INFO t;
        ASSERT_EQ(C_GetTokenInfo(1, &t), CKR_OK);
        EXPECT_EQ(t.ulTotalPublicMemory, m.totalPublic);
        EXPECT_EQ(t.ulTotalPrivateMemory, m.totalPrivate);
        EXPECT_EQ(t.ulFreePublicMemory, m.freePublic);
        EXPECT_EQ(t.ulFreePrivateMemory, m.freePrivate);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(t.label), 32), "PIV card" + std::string(24, ' '));
        // The model field is filled from the manufacturer text and cut to its 16 bytes.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(t.model), 16), "A maker with a l");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(t.serialNumber), 16), "456789ABCDEF0123");  // the last 16
        // The card supplies the first two flags; the provider adds the random generator and the
        // login requirement.
        EXPECT_EQ(t.flags, CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_RNG | CKF_LOGIN_REQUIRED);
        EXPECT_EQ(t.ulMaxSessionCount, 0xFFFFu);
        EXPECT_EQ(t.ulSessionCount, 2u);
        EXPECT_EQ(t.ulRwSessionCount, 1u);
        EXPECT_EQ(t.ulMaxPinLen, 8u);
        EXPECT_EQ(t.ulMinPinLen, 6u);
        EXPECT_EQ(t.hardwareVersion.major, 1);
        EXPECT_EQ(t.hardwareVersion.minor, 2);
        EXPECT_EQ(t.firmwareVersion.major, 3);
        EXPECT_EQ(t.firmwareVersion.minor, 4);
        // All 16 characters have to be digits, and the last two are zeros. The time itself changes
        // from run to run and is not compared.
        for (CK_CHAR c : t.utcTime) EXPECT_TRUE(c >= '0' && c <= '9');
        EXPECT_EQ(t.utcTime[14], '0');
        EXPECT_EQ(t.utcTime[15], '0');
    }
    // When the device information cannot be read, the whole call fails.
    Script().devInfo = 0xE0616A80;
    CK_TOKEN_INFO t;
    EXPECT_EQ(C_GetTokenInfo(1, &t), CKR_DEVICE_ERROR);
}

// Cards of one series share the start of a long serial: the field keeps its end.
TEST_F(P11Session, LongSerialsKeepTheCharactersThatTellCardsApart)
{
    // Of 32 characters the last 16 are shown, so the first two cards still differ in their final
    // digit. A serial of exactly 16 is unchanged, and one of 12 is padded with four blanks.
    const struct {
        const char* serial;
        const char* shown;
    } cases[] = {
        {"FS000000000000000000000000000001", "0000000000000001"},
        {"FS000000000000000000000000000002", "0000000000000002"},
        {"0123456789ABCDEF", "0123456789ABCDEF"},
        {"SK0000000001", "SK0000000001    "},
    };
    for (const auto& c : cases) {
        strcpy(Script().info.m_szSerial, c.serial);
        CK_TOKEN_INFO t;
        ASSERT_EQ(C_GetTokenInfo(1, &t), CKR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(t.serialNumber), 16), c.shown) << c.serial;
    }
}

// The user PIN's details come from the card only when the token says it has
// one: a blank file-system card has none to ask about and is still listed.
TEST_F(P11Session, TokenInformationOfACardWithoutUserPin)
{
    // Asking the card fails in both rows. The first can therefore succeed only if the question is
    // not put, and the second shows the failure being passed on.
    const struct {
        uint32_t flags;
        bool asksCard;
        CK_RV rv;
    } cases[] = {
        {0, false, CKR_OK},
        {CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED, true, CKR_FUNCTION_FAILED},
    };
    for (const auto& c : cases) {
        Script().Reset();
        Script().info.m_u4Flags = c.flags;
        Script().pin.m_u4MaxLen = 16;
        Script().pin.m_u4MinLen = 6;
        Script().pinQuery = KY_ERR_FILE_NOT_FOUND;  // what asking a blank card gives
        CK_TOKEN_INFO t;
        EXPECT_EQ(C_GetTokenInfo(1, &t), c.rv) << c.flags;
        bool asked = false;
        // Only a GetPinInfo call recorded with length 1 counts as the question about the user PIN.
        for (const TokenCall& call : Script().Calls())
            if (call.op == "GetPinInfo") asked = call.length == 1;
        EXPECT_EQ(asked, c.asksCard) << c.flags;
        // After a failure the structure is not looked at.
        if (c.rv != CKR_OK) continue;
        EXPECT_EQ(t.flags, CKF_RNG | CKF_LOGIN_REQUIRED);
        // The lengths are reported even for a token without a user PIN.
        EXPECT_EQ(t.ulMaxPinLen, 16u);
        EXPECT_EQ(t.ulMinPinLen, 6u);
    }
}

TEST_F(P11Session, RandomDataComesFromTheToken)
{
    const CK_SESSION_HANDLE h = Open(1, kRO);
    // Longer than the 32 bytes asked for, so a write past the end of the request shows up in byte
    // 32.
    CK_BYTE buf[40];
    memset(buf, 0, sizeof buf);
    ASSERT_EQ(C_GenerateRandom(h, buf, 32), CKR_OK);
    // The test token answers with a fixed pattern, 0xA5 XOR the position, so byte 1 is 0xA4.
    // Matching it proves that the bytes came from the token and in order.
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(buf[i], uint8_t(0xA5 ^ i));
    EXPECT_EQ(buf[32], 0);
    Script().Reset();
    EXPECT_EQ(C_GenerateRandom(h, buf, 0), CKR_OK);  // zero bytes: the card is not asked
    EXPECT_FALSE(Script().Any("Random"));
    // This length is 2^32, which cut to 32 bits would be 0 and pass as an empty request. It has to
    // be refused before that can happen.
    EXPECT_EQ(C_GenerateRandom(h, buf, 0x100000000ull), CKR_ARGUMENTS_BAD);
    Script().random = 0xE0616A81;
    EXPECT_EQ(C_GenerateRandom(h, buf, 8), CKR_DEVICE_ERROR);
    // Seeding is accepted even while the token's random function is set to fail.
    EXPECT_EQ(C_SeedRandom(h, buf, 8), CKR_OK);
}

TEST_F(P11Session, SessionsEndWithTheirDevice)
{
    const CK_SESSION_HANDLE h = Open(1);
    // The SO login leaves a kept PIN behind, so the test can see that removing the card wipes it.
    ASSERT_EQ(Login(h, CKU_SO, "so-secret"), CKR_OK);
    pcsc_.RemoveCard("Key 00 00");
    EXPECT_EQ(Slots(), std::vector<CK_SLOT_ID>{2});
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_CloseSession(h), CKR_SESSION_HANDLE_INVALID);
    EXPECT_FALSE(Lib().slots[0].soPinKept);
    CK_SESSION_HANDLE refused = 0;
    // The slot has held a device, so the answer is that the device is gone, not that the slot id
    // is invalid.
    EXPECT_EQ(C_OpenSession(1, kRW, nullptr, nullptr, &refused), CKR_DEVICE_REMOVED);
    EXPECT_EQ(C_CloseAllSessions(1), CKR_DEVICE_REMOVED);

    // A card later bound to the slot starts public.
    pcsc_.InsertCard("Key 00 00", kP11Atr);
    const CK_SESSION_HANDLE fresh = Open(1);
    EXPECT_EQ(State(fresh), CKS_RW_PUBLIC_SESSION);
    // Nothing of the SO login made before the removal applies to the card now in the slot.
    EXPECT_EQ(C_InitPIN(fresh, Pin("111111"), 6), CKR_USER_NOT_LOGGED_IN);
}

// ---- The log ----

TEST_F(P11Session, NoPinReachesTheLog)
{
    // A second logger object reads back what the provider writes.
    CKyShmLogger reader;
    ASSERT_EQ(reader.Open(true), 0u);
    static KyLogRecord record;
    // Empties the log first, so that the records counted below come from the calls of this test.
    while (reader.Read(&record)) {
    }
    const CK_SESSION_HANDLE h = Open(1);
    ASSERT_EQ(Login(h, CKU_SO, "S0-Secret-4711"), CKR_OK);
    ASSERT_EQ(C_InitPIN(h, Pin("Us3r-Pin-8822"), 13), CKR_OK);
    ASSERT_EQ(C_SetPIN(h, Pin("S0-Secret-4711"), 14, Pin("S0-Next-9933"), 12), CKR_OK);
    ASSERT_EQ(C_Logout(h), CKR_OK);
    // A rejected PIN takes a different path through the code, so one failed login is part of the
    // run as well.
    Script().auth = 0xE06163C2;
    EXPECT_EQ(Login(h, CKU_USER, "Us3r-Pin-8822"), CKR_PIN_INCORRECT);
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    ASSERT_EQ(C_CloseSession(h), CKR_OK);
    Script().auth = 0;
    ASSERT_EQ(C_InitToken(1, Pin("S0-Secret-4711"), 14, label), CKR_OK);

    int records = 0;
    // Parts of each PIN are searched for, so a shortened one is found too. The last two entries
    // are the first two in hexadecimal, for a log that prints bytes.
    const char* secrets[] = {"S0-Secret", "Us3r-Pin", "S0-Next", "53302D536563726574", "557333722D50696E"};
    while (reader.Read(&record)) {
        ++records;
        // strnlen stops at the end of the field, so a message that fills it without a terminating
        // zero is read no further.
        const std::string text(record.message, strnlen(record.message, sizeof record.message));
        for (const char* secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    // Without records the loop above would check nothing and still pass.
    EXPECT_GT(records, 20);  // the frame did log: start and end of every call
    reader.Close();
}

}  // namespace

// The FIDO operations of DeviceManager against the fake library: the texts
// the scene shows, the PIN-token cache, and the fingerprint and passkey maps.
#include <cstring>
#include <functional>

#include "fakedevicemanager.h"

namespace {

// Tests script the fake key with forced results, PINs, outputs and stored entries, call the
// connected manager, then compare return values, functionCalled signals and the calls and
// arguments the fake recorded. FidoOperationsTest connects the manager and sets the key's PIN to
// 123456 before a test body runs. Tables of lambdas put several operations through the same
// checks. Forced results and the kept PIN last from one table row to the next, so loops put back
// what they depend on, and call counts are compared with a baseline read beforehand.
BlkDataTag dataOf(const std::string& bytes)
{
    // Zeroing the whole struct leaves the bytes after the copied text as NUL, so a reader that
    // stops at a NUL ends at the right place.
    BlkDataTag data{};
    // Copies by the string's size, so embedded NUL bytes survive. The caller must keep bytes
    // within m_u1Data.
    std::memcpy(data.m_u1Data, bytes.data(), bytes.size());
    data.m_u4Len = uint32_t(bytes.size());
    return data;
}

// One functionCalled emission, in the order of the signal's arguments: the text first, then the
// success flag.
struct Outcome
{
    QString text;
    bool success;
};

// Turns the recorded emissions into typed values, oldest first. A spy that caught nothing gives an
// empty list.
std::vector<Outcome> outcomes(const QSignalSpy& spy)
{
    std::vector<Outcome> list;
    for (const QList<QVariant>& arguments : spy)
        list.push_back({arguments.at(0).toString(), arguments.at(1).toBool()});
    return list;
}

} // namespace

class FidoOperationsTest : public FakeDeviceManagerTest
{
protected:
    void SetUp() override
    {
        // The key goes in before initialize(), and the check below then expects the manager to be
        // connected. A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs
        // on an unconnected manager.
        plugInKey();
        ASSERT_TRUE(initialize());
        ASSERT_TRUE(manager->isConnected());
        // Tests that verify 123456 without setting a PIN of their own rely on this value.
        fake.setFidoPin("123456");
    }

    // The one message of the call, or an empty text and false when none came.
    Outcome messageOf(const std::function<void()>& call)
    {
        // The spy records from here on, so messages emitted during setup or by an earlier row are
        // not counted.
        QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
        call();
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. A second message fails the test, yet the first is still returned for
        // comparison.
        EXPECT_LE(spy.count(), 1);
        // front() on an empty vector is undefined, so silence is answered before the list is
        // built.
        if (spy.isEmpty())
            return {QString(), false};
        return outcomes(spy).front();
    }
};

// A null exportName leaves the fake unforced, and code is then ignored. Otherwise the named export
// answers code while call runs. For a silent row, text is null and success is false, which matches
// what messageOf returns when no signal came.
struct MessageCase
{
    const char* name;
    const char* exportName;
    uint32_t code;
    std::function<void(DeviceManager&)> call;
    const char* text; // nullptr: no message at all
    bool success;
};

TEST_F(FidoOperationsTest, EachOutcomeShowsItsOwnText)
{
    // The same code can read differently by operation: 0x3003 is "PIN error" for changePin but
    // "PIN is invalid" for verifyPin. Different codes can also share a text: 0x1010 and 0xE0616FF9
    // both end in "Timeout". The unlisted-looking 0x77 ends in the general "Operation failed". A
    // successful verifyPin and a failed removeCredential stay silent.
    const std::vector<MessageCase> cases = {
        {"setPin ok", nullptr, 0, [](DeviceManager& m) { m.setPin(QStringLiteral("654321")); },
         "PIN was successfully set", true},
        {"setPin simple", "KyFidoSetPin", 0x3005, [](DeviceManager& m) { m.setPin(QStringLiteral("111111")); },
         "Set PIN failed, PIN is too simple", false},
        {"setPin other", "KyFidoSetPin", 0x1001, [](DeviceManager& m) { m.setPin(QStringLiteral("1")); },
         "Set PIN failed: Parameter error", false},
        {"changePin ok", nullptr, 0,
         [](DeviceManager& m) { m.changePin(QStringLiteral("123456"), QStringLiteral("654321")); },
         "PIN was successfully changed", true},
        {"changePin wrong", "KyFidoChangePin", 0x3003,
         [](DeviceManager& m) { m.changePin(QStringLiteral("9"), QStringLiteral("8")); },
         "Changing PIN failed: PIN error", false},
        {"verifyPin ok", nullptr, 0, [](DeviceManager& m) { m.verifyPin(QStringLiteral("123456")); }, nullptr, false},
        {"verifyPin invalid", "KyFidoVerifyPin", 0x3003, [](DeviceManager& m) { m.verifyPin(QStringLiteral("1")); },
         "PIN verification failed: PIN is invalid", false},
        {"verifyPin blocked", "KyFidoVerifyPin", 0x3004, [](DeviceManager& m) { m.verifyPin(QStringLiteral("1")); },
         "PIN verification failed: PIN is blocked", false},
        {"verifyPin simple", "KyFidoVerifyPin", 0x3005, [](DeviceManager& m) { m.verifyPin(QStringLiteral("1")); },
         "PIN verification failed: PIN is too simple", false},
        {"verifyPin unsupported", "KyFidoVerifyPin", 2, [](DeviceManager& m) { m.verifyPin(QStringLiteral("1")); },
         "PIN verification failed: Function not supported", false},
        {"permission unsupported", "KyFidoVefifyPinWithPermission", 2,
         [](DeviceManager& m) { m.verifyPinWithPermission(QStringLiteral("1")); },
         "Sorry, this feature is only supported when the FIDO channel is enabled, and when this tool is run as "
         "administrator.",
         false},
        {"permission timeout", "KyFidoVefifyPinWithPermission", 0x1010,
         [](DeviceManager& m) { m.verifyPinWithPermission(QStringLiteral("1")); },
         "PIN verification failed: Timeout", false},
        {"reset ok", nullptr, 0, [](DeviceManager& m) { m.resetDevice(); }, "Reset was successful", true},
        {"reset late", "KyFidoReset", 0x1011, [](DeviceManager& m) { m.resetDevice(); },
         "Please reset within 10 seconds of powering up of the device!", false},
        {"reset other", "KyFidoReset", 0xE0616FF9, [](DeviceManager& m) { m.resetDevice(); },
         "Failed to reset FIDO: Timeout", false},
        {"setUv ok", nullptr, 0, [](DeviceManager& m) { m.fidoSetUv(false); }, "Successful operation", true},
        {"setUv unsupported", "KyFidoSetUvState", 2, [](DeviceManager& m) { m.fidoSetUv(true); },
         "Sorry, this feature is only supported when the FIDO channel is enabled, and when this tool is run as "
         "administrator.",
         false},
        {"minPinLen other", "FidoSetMinPinLen", 0x3001, [](DeviceManager& m) { m.fidoSetMinPinLen(8); },
         "Failed to set the regular PIN.", false},
        {"mixMinPinLen other", "FidoSetMixMinPinLen", 0x3002, [](DeviceManager& m) { m.fidoSetMixMinPinLen(8); },
         "Failed to set a complex PIN", false},
        {"fpEnroll", "KyFidoFpEnroll", 0x2001, [](DeviceManager& m) { m.fpEnroll(1, QStringLiteral("a")); },
         "Fingerprint enrollment failed: The fingerprint slots are full.", false},
        {"fpEnrollState", "KyFidoFpGetEnrollState", 0x8001, [](DeviceManager& m) { m.fpGetEnrollState(); },
         "Getting fingerprint enrollment state failed: Response error", false},
        {"fpVerify", "KyFidoFpVerify", 0x2002, [](DeviceManager& m) { m.fpVerify(); },
         "Fingerprint verification failed: Fingerprint verification failed", false},
        {"fpDelete", "KyFidoFpDelete", 0x1012, [](DeviceManager& m) { m.fpDelete(1); },
         "Fingerprint deletion failed: User cancellation", false},
        {"fpRename", "KyFidoFpRename", 0x77, [](DeviceManager& m) { m.fpRename(1, QStringLiteral("b")); },
         "Renaming fingerprint failed: Operation failed", false},
        {"fpEnum", "KyFidoFpEnum", 0x1000, [](DeviceManager& m) { m.fpEnum(); },
         "Listing fingerprints failed: Insufficient buffer space", false},
        {"fpCancel", "KyFidoFpCancel", 0x1001, [](DeviceManager& m) { m.fpCancel(true); },
         "Fingerprint cancelling failed: Parameter error", false},
        {"enumCredential", "KyFidoEnumCredential", 0x3003,
         [](DeviceManager& m) { m.enumCredential(QStringLiteral("1")); }, "Failed to list credentials: PIN error",
         false},
        {"removeCredential", "KyFidoRemoveCredential", 0x3003,
         [](DeviceManager& m) { m.removeCredential(QStringLiteral("1"), QStringLiteral("AA")); }, nullptr, false},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A forced result stays until cleared. Without this, the KyFidoSetPin failure of one row
        // would still be in force when later rows run.
        fake.clearForced();
        // Rows before this one may have set another PIN: "setPin ok" sets 654321, while "changePin
        // ok" later gives 123456 as the old one.
        fake.setFidoPin("123456");
        if (c.exportName != nullptr)
            fake.force(c.exportName, c.code);
        const Outcome outcome = messageOf([&] { c.call(*manager); });
        // Qt treats a null and an empty QString as equal, so a silent row compares with the empty
        // text from messageOf.
        EXPECT_EQ(outcome.text, c.text == nullptr ? QString() : QString::fromUtf8(c.text));
        EXPECT_EQ(outcome.success, c.success);
    }
}

TEST_F(FidoOperationsTest, WithoutAKeyEveryOperationSaysSoAndReturnsItsEmptyValue)
{
    // The fixture has already connected, so the key has to be dropped first. The spy is created
    // afterwards and does not see messages from the disconnection itself.
    manager->disconnectDevice();
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    EXPECT_FALSE(manager->setPin(QStringLiteral("1")));
    EXPECT_FALSE(manager->changePin(QStringLiteral("1"), QStringLiteral("2")));
    EXPECT_FALSE(manager->verifyPin(QStringLiteral("1")));
    EXPECT_FALSE(manager->verifyPinWithPermission(QStringLiteral("1")));
    EXPECT_FALSE(manager->fidoSetUv(true));
    EXPECT_FALSE(manager->fidoSetMinPinLen(4));
    EXPECT_FALSE(manager->fidoSetMixMinPinLen(4));
    // The getters return 0 here, so a caller cannot tell a missing key from a length of 0 by the
    // value alone; the message makes the difference.
    EXPECT_EQ(manager->fidoGetMinPinLen(), 0);
    EXPECT_EQ(manager->fidoGetMixMinPinLen(), 0);
    // Without a key the map holds count alone. The remain and credential entries appear when the
    // key has answered, even for an empty list.
    EXPECT_EQ(manager->enumCredential(QStringLiteral("1")), (QVariantMap{{QStringLiteral("count"), 0}}));
    EXPECT_FALSE(manager->removeCredential(QStringLiteral("1"), QStringLiteral("AA")));
    // The fingerprint calls return -1 for a missing key, which keeps it apart from 1, the value
    // fpVerify gives when the key reports a failure.
    EXPECT_EQ(manager->fpVerify(), -1);
    EXPECT_EQ(manager->fpEnroll(1, QStringLiteral("a")), -1);
    EXPECT_EQ(manager->fpGetEnrollState(), -1);
    EXPECT_EQ(manager->fpDelete(1), -1);
    EXPECT_EQ(manager->fpRename(1, QStringLiteral("a")), -1);
    EXPECT_EQ(manager->fpEnum(), QVariantMap());
    EXPECT_EQ(manager->fpCancel(false), -1);
    // Eleven PIN, setting and credential calls plus seven fingerprint calls make 18 messages. A
    // new call added above needs this number raised too.
    QStringList expected;
    for (int i = 0; i < 18; ++i)
        expected << QStringLiteral("Device not connected");
    EXPECT_EQ(texts(spy), expected);

    // resetDevice and hasToken fail silently without a key, so they are checked apart from the
    // calls above. The zero call count shows that the reset never reached the library.
    spy.clear();
    EXPECT_FALSE(manager->resetDevice());
    EXPECT_FALSE(manager->hasToken());
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(fake.calls("KyFidoReset"), 0);
}

TEST_F(FidoOperationsTest, VerifiedTokenGoesToTheOperationsThatNeedIt)
{
    // The token has a NUL in the middle and an explicit length of 6. Code that handled it as a C
    // string would pass on just "tok", and the comparisons below would fail.
    fake.setOutput("KyFidoVerifyPin", std::string("tok\0en", 6));
    ASSERT_TRUE(manager->verifyPin(QStringLiteral("123456")));
    // 0x105 does not fit in one byte: its low byte, 0x05, is what the fake receives as argument 0.
    // The alias is argument 1, and the token is recorded under 9 for all the exports checked in
    // this test.
    EXPECT_EQ(manager->fpEnroll(0x105, QStringLiteral("left")), 0);
    EXPECT_EQ(fake.lastArg("KyFidoFpEnroll", 9), std::string("tok\0en", 6));
    EXPECT_EQ(fake.lastArg("KyFidoFpEnroll", 0), std::string("\x05", 1)) << "the index goes as its low byte";
    EXPECT_EQ(fake.lastArg("KyFidoFpEnroll", 1), "left");

    // Return values are ignored from here on, since what matters is that the held token is passed
    // along whether or not the key finds the entry.
    manager->fpDelete(5);
    manager->fpRename(5, QStringLiteral("right"));
    manager->fpEnum();
    manager->fidoSetUv(true);
    manager->fidoSetMinPinLen(6);
    manager->fidoSetMixMinPinLen(6);
    for (const char* name : {"KyFidoFpDelete", "KyFidoFpRename", "KyFidoFpEnum", "KyFidoSetUvState",
                             "FidoSetMinPinLen", "FidoSetMixMinPinLen"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fake.lastArg(name, 9), std::string("tok\0en", 6));
    }
}

TEST_F(FidoOperationsTest, PinGoesAsUtf8Bytes)
{
    // Four characters become seven bytes: p and n take one each, the i with diaeresis takes two
    // (C3 AF) and the euro sign three (E2 82 AC). The fake compares against these bytes, so
    // another encoding would make the verification fail.
    fake.setFidoPin("p\xC3\xAFn\xE2\x82\xAC");
    EXPECT_TRUE(manager->verifyPin(QStringLiteral("p\u00EFn\u20AC")));
    EXPECT_EQ(fake.lastArg("KyFidoVerifyPin", 0), "p\xC3\xAFn\xE2\x82\xAC");
}

TEST_F(FidoOperationsTest, WrongPinClearsTokenAndHasTokenRetriesTheKeptPin)
{
    ASSERT_TRUE(manager->verifyPin(QStringLiteral("123456")));
    // The failed attempt drops the token but not the PIN that last succeeded, so 123456 remains
    // available to hasToken below.
    EXPECT_FALSE(manager->verifyPin(QStringLiteral("000000")));
    manager->fpEnum();
    EXPECT_EQ(fake.lastArg("KyFidoFpEnum", 9), "") << "the token is gone";

    // Read after both verifications above, so the difference shows just what hasToken asks of the
    // key.
    const int verifies = fake.calls("KyFidoVerifyPin");
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    // hasToken verifies the kept PIN again and stores the new token, without emitting a message.
    // The listing that follows proves the token is really in use, not merely reported.
    EXPECT_TRUE(manager->hasToken());
    EXPECT_EQ(fake.calls("KyFidoVerifyPin"), verifies + 1);
    EXPECT_EQ(fake.lastArg("KyFidoVerifyPin", 0), "123456");
    EXPECT_EQ(spy.count(), 0);
    manager->fpEnum();
    EXPECT_EQ(fake.lastArg("KyFidoFpEnum", 9), "pin-token");
}

TEST_F(FidoOperationsTest, HasTokenWithoutAKeptPinAsksNothingOfTheKey)
{
    // No PIN has been verified yet, so there is nothing to retry, and hasToken answers false
    // without a library call.
    EXPECT_FALSE(manager->hasToken());
    EXPECT_EQ(fake.calls("KyFidoVerifyPin"), 0);
    ASSERT_TRUE(manager->verifyPin(QStringLiteral("123456")));
    // A PIN verified earlier does not help once the key is gone.
    manager->disconnectDevice();
    EXPECT_FALSE(manager->hasToken());
}

TEST_F(FidoOperationsTest, KeptPinTheKeyRefusesIsTriedOnlyOnce)
{
    ASSERT_TRUE(manager->verifyPin(QStringLiteral("123456")));
    // Changes the PIN behind the manager's back, so its kept 123456 is now out of date.
    fake.setFidoPin("999999"); // changed elsewhere
    // This is false although the verification above gave a token: hasToken puts the kept PIN to
    // the key instead of trusting the held token. The refusal makes the manager forget that PIN,
    // so the second call below asks nothing.
    EXPECT_FALSE(manager->hasToken());
    const int verifies = fake.calls("KyFidoVerifyPin");
    EXPECT_FALSE(manager->hasToken());
    EXPECT_EQ(fake.calls("KyFidoVerifyPin"), verifies) << "a refused PIN would burn another retry";
}

// The change returns whether it succeeded, so that the loop can stop a row whose change never took
// place.
struct PinChangeCase
{
    const char* name;
    std::function<bool(DeviceManager&)> change;
};

TEST_F(FidoOperationsTest, PinChangeSetOrResetDropsTokenAndKeptPin)
{
    const std::vector<PinChangeCase> cases = {
        {"changePin", [](DeviceManager& m) { return m.changePin(QStringLiteral("123456"), QStringLiteral("24680")); }},
        {"setPin", [](DeviceManager& m) { return m.setPin(QStringLiteral("13579")); }},
        {"resetDevice", [](DeviceManager& m) { return m.resetDevice(); }},
    };
    for (const PinChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The row before has altered or removed the PIN, so it is set back before 123456 is
        // verified again.
        fake.setFidoPin("123456");
        ASSERT_TRUE(manager->verifyPin(QStringLiteral("123456")));
        ASSERT_TRUE(c.change(*manager));
        // The listing is used as a probe: its recorded token argument shows what the manager
        // holds, and an empty one means the token was dropped.
        manager->fpEnum();
        EXPECT_EQ(fake.lastArg("KyFidoFpEnum", 9), "");
        const int verifies = fake.calls("KyFidoVerifyPin");
        // The new PIN is not kept in place of the old one, even though changePin and setPin were
        // given it. hasToken therefore fails without a verification until the user enters a PIN
        // again.
        EXPECT_FALSE(manager->hasToken());
        EXPECT_EQ(fake.calls("KyFidoVerifyPin"), verifies);
    }
}

TEST_F(FidoOperationsTest, FingerprintVerificationReplacesTheTokenOnlyOnSuccess)
{
    ASSERT_TRUE(manager->verifyPin(QStringLiteral("123456")));
    // A failed finger verification returns 1 and must leave the PIN's token in place, which the
    // listing below confirms.
    fake.force("KyFidoFpVerify", 0x2002);
    EXPECT_EQ(manager->fpVerify(), 1);
    manager->fpEnum();
    EXPECT_EQ(fake.lastArg("KyFidoFpEnum", 9), "pin-token");

    // The forced failure would otherwise apply to the second verification as well.
    fake.clearForced();
    fake.setOutput("KyFidoFpVerify", "finger-token");
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    EXPECT_EQ(manager->fpVerify(), 0);
    EXPECT_EQ(spy.count(), 0);
    manager->fpEnum();
    EXPECT_EQ(fake.lastArg("KyFidoFpEnum", 9), "finger-token");
}

// The three calls report success in different ways, so succeeds reduces them to a bool, while
// exportName lets the tests count how often the library was tried.
struct TokenCallCase
{
    const char* name;
    const char* exportName;
    std::function<bool(DeviceManager&)> succeeds;
};

// The quick fingerprint calls that take the held token; a refused token is
// renewed for them.
const std::vector<TokenCallCase>& renewingCalls()
{
    // Built on first use and shared by three tests. Rename works on entry 4 and delete on entry 5,
    // so one row does not take away what another needs. A listing counts as successful when its
    // map is not empty, since even a key without fingerprints yields account and fpMap.
    static const std::vector<TokenCallCase> cases = {
        {"rename", "KyFidoFpRename", [](DeviceManager& m) { return m.fpRename(4, QStringLiteral("ring")) == 0; }},
        {"list", "KyFidoFpEnum", [](DeviceManager& m) { return !m.fpEnum().isEmpty(); }},
        {"delete", "KyFidoFpDelete", [](DeviceManager& m) { return m.fpDelete(5) == 0; }},
    };
    return cases;
}

TEST_F(FidoOperationsTest, FingerTokenTheKeyRefusesIsRenewedFromTheKeptPinOnce)
{
    // In this mode the fake refuses the token of a finger verification, which is what brings on
    // the renewal being tested.
    fake.setStrictTokens(true);
    fake.addFingerprint(4, "thumb");
    fake.addFingerprint(5, "index");
    fake.setOutput("KyFidoFpVerify", "finger-token");
    for (const TokenCallCase& c : renewingCalls()) {
        SCOPED_TRACE(c.name);
        // The order matters: the PIN verification makes the manager keep 123456, then the finger
        // verification replaces its token with one the key will refuse. Both are repeated because
        // the previous row ended with a valid PIN token.
        ASSERT_TRUE(manager->verifyPin(QStringLiteral("123456")));
        ASSERT_EQ(manager->fpVerify(), 0);
        // The baselines are read after the setup calls. From here, a mended call costs one extra
        // PIN verification and two tries of its export: the refused one and the repeat with
        // "pin-token".
        const int verifies = fake.calls("KyFidoVerifyPin");
        const int tries = fake.calls(c.exportName);
        QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
        EXPECT_TRUE(c.succeeds(*manager));
        EXPECT_EQ(fake.calls("KyFidoVerifyPin"), verifies + 1);
        EXPECT_EQ(fake.lastArg("KyFidoVerifyPin", 0), "123456");
        EXPECT_EQ(fake.calls(c.exportName), tries + 2);
        EXPECT_EQ(fake.lastArg(c.exportName, 9), "pin-token");
        EXPECT_EQ(spy.count(), 0) << "the refusal that was mended is not shown";
    }
}

TEST_F(FidoOperationsTest, RefusedTokenWithoutAKeptPinFailsAtOnce)
{
    fake.setStrictTokens(true);
    fake.addFingerprint(4, "thumb");
    fake.addFingerprint(5, "index");
    // The finger verification gives a token without any PIN having been entered, so the manager
    // has no means to renew it.
    ASSERT_EQ(manager->fpVerify(), 0);
    for (const TokenCallCase& c : renewingCalls()) {
        SCOPED_TRACE(c.name);
        const int tries = fake.calls(c.exportName);
        QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
        EXPECT_FALSE(c.succeeds(*manager));
        // One try and one message: without a kept PIN the refusal is reported directly, and no
        // verification is attempted.
        EXPECT_EQ(fake.calls(c.exportName), tries + 1);
        EXPECT_EQ(spy.count(), 1);
    }
    EXPECT_EQ(fake.calls("KyFidoVerifyPin"), 0);
}

TEST_F(FidoOperationsTest, KeptPinTheKeyNoLongerTakesIsNotTriedAgain)
{
    fake.setStrictTokens(true);
    fake.addFingerprint(4, "thumb");
    fake.addFingerprint(5, "index");
    ASSERT_TRUE(manager->verifyPin(QStringLiteral("123456")));
    ASSERT_EQ(manager->fpVerify(), 0);
    fake.setFidoPin("999999"); // changed elsewhere
    // Read once before the loop, not per row, because the check at the end is on the total. The
    // first row uses up the single renewal attempt, the refusal discards the kept PIN, and the
    // other two rows fail without asking again.
    const int verifies = fake.calls("KyFidoVerifyPin");
    for (const TokenCallCase& c : renewingCalls()) {
        SCOPED_TRACE(c.name);
        QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
        EXPECT_FALSE(c.succeeds(*manager));
        EXPECT_EQ(spy.count(), 1) << "only the call's own failure is shown";
    }
    EXPECT_EQ(fake.calls("KyFidoVerifyPin"), verifies + 1) << "a refused PIN would burn another retry";
}

// Here the result of the call is not looked at; what counts is that the export runs once when it
// answers code.
struct OnceCase
{
    const char* name;
    const char* exportName;
    uint32_t code;
    std::function<void(DeviceManager&)> call;
};

TEST_F(FidoOperationsTest, OtherFailuresAndWaitingOrPermissionCallsAreNotTriedAgain)
{
    // A renewal needs both a suitable call and a suitable code. The first three rows are renewing
    // calls with codes that do not lead to one; the other four use calls that are left alone even
    // on codes such as 1 or 0x3003.
    const std::vector<OnceCase> cases = {
        {"rename not found", "KyFidoFpRename", 0xE0616A88,
         [](DeviceManager& m) { m.fpRename(1, QStringLiteral("a")); }},
        {"list bad reply", "KyFidoFpEnum", 0x8001, [](DeviceManager& m) { m.fpEnum(); }},
        {"delete cancelled", "KyFidoFpDelete", 0x1012, [](DeviceManager& m) { m.fpDelete(1); }},
        // Enrolment waits for a finger; the settings need a permission token.
        {"enrol refused", "KyFidoFpEnroll", 1, [](DeviceManager& m) { m.fpEnroll(1, QStringLiteral("a")); }},
        {"always-uv refused", "KyFidoSetUvState", 0x3003, [](DeviceManager& m) { m.fidoSetUv(true); }},
        {"min length refused", "FidoSetMinPinLen", 0x3003, [](DeviceManager& m) { m.fidoSetMinPinLen(6); }},
        {"mix length refused", "FidoSetMixMinPinLen", 1, [](DeviceManager& m) { m.fidoSetMixMinPinLen(6); }},
    };
    // Makes the manager keep a PIN. Without one no renewal would be possible, and the unchanged
    // counts below would prove nothing.
    ASSERT_TRUE(manager->verifyPin(QStringLiteral("123456")));
    for (const OnceCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clearForced();
        fake.force(c.exportName, c.code);
        const int verifies = fake.calls("KyFidoVerifyPin");
        const int tries = fake.calls(c.exportName);
        c.call(*manager);
        EXPECT_EQ(fake.calls(c.exportName), tries + 1);
        EXPECT_EQ(fake.calls("KyFidoVerifyPin"), verifies);
    }
}

TEST_F(FidoOperationsTest, FingerprintListCarriesIndexAndAliasInOrder)
{
    // A key without fingerprints still gives both entries, which sets it apart from the empty map
    // returned on failure.
    EXPECT_EQ(manager->fpEnum(),
              (QVariantMap{{QStringLiteral("account"), 0}, {QStringLiteral("fpMap"), QVariantList()}}));
    // Index 3 is added before 1 so that a sorted result would fail: the list keeps the order in
    // which the key reports the entries. The alias of 32 characters checks that a long name
    // arrives uncut.
    fake.addFingerprint(3, "thumb");
    fake.addFingerprint(1, std::string(32, 'x').c_str());
    const QVariantMap expected = {
        {QStringLiteral("account"), 2},
        {QStringLiteral("fpMap"),
         QVariantList{QVariantMap{{QStringLiteral("index"), 3}, {QStringLiteral("alias"), QStringLiteral("thumb")}},
                      QVariantMap{{QStringLiteral("index"), 1}, {QStringLiteral("alias"), QString(32, u'x')}}}},
    };
    EXPECT_EQ(manager->fpEnum(), expected);
}

TEST_F(FidoOperationsTest, EnrolRenameAndDeleteChangeTheList)
{
    // The steps build on one another: slot 2 is filled, renamed and emptied, and the list is read
    // from the key again after the rename and after the deletion.
    EXPECT_EQ(manager->fpEnroll(2, QStringLiteral("index")), 0);
    EXPECT_EQ(manager->fpRename(2, QStringLiteral("ring")), 0);
    QVariantList list = manager->fpEnum().value(QStringLiteral("fpMap")).toList();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.first().toMap().value(QStringLiteral("alias")).toString(), QStringLiteral("ring"));
    EXPECT_EQ(manager->fpDelete(2), 0);
    EXPECT_EQ(manager->fpEnum().value(QStringLiteral("account")).toInt(), 0);
}

TEST_F(FidoOperationsTest, EnrolmentStateIsTheSampleCountOrOneOnFailure)
{
    fake.setEnrollSamples(3);
    EXPECT_EQ(manager->fpGetEnrollState(), 3);
    fake.setEnrollSamples(1);
    // The spy covers both calls that return 1. It is empty after the first, so the message counted
    // at the end belongs to the forced failure.
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    EXPECT_EQ(manager->fpGetEnrollState(), 1);
    EXPECT_EQ(spy.count(), 0);
    fake.force("KyFidoFpGetEnrollState", 0x8001);
    EXPECT_EQ(manager->fpGetEnrollState(), 1);
    EXPECT_EQ(spy.count(), 1) << "only the message tells a failure from one sample";
}

TEST_F(FidoOperationsTest, CancelAsksForTheKindOfWait)
{
    EXPECT_EQ(manager->fpCancel(true), 0);
    // true reaches the library as mode 2 and false as mode 1, so the flag is translated rather
    // than passed on as 1 or 0.
    EXPECT_EQ(fake.lastCancelMode(), 2);
    EXPECT_EQ(manager->fpCancel(false), 0);
    EXPECT_EQ(fake.lastCancelMode(), 1);
}

TEST_F(FidoOperationsTest, PinLengthGettersReadTheKey)
{
    // Two different values, so getters that read each other's setting would fail.
    fake.setPinLengths(7, 1);
    EXPECT_EQ(manager->fidoGetMinPinLen(), 7);
    EXPECT_EQ(manager->fidoGetMixMinPinLen(), 1);
}

TEST_F(FidoOperationsTest, CredentialListCarriesTextsAndHexIds)
{
    fake.setCredentialCounts(0, 23);
    // With no credentials, the map still has all three entries, with the remaining room reported
    // as 23.
    EXPECT_EQ(manager->enumCredential(QStringLiteral("123456")),
              (QVariantMap{{QStringLiteral("count"), 0},
                           {QStringLiteral("remain"), 23},
                           {QStringLiteral("credential"), QVariantList()}}));

    BlkCredentialTag credential{};
    credential.m_rpId = dataOf("example.org");
    // The zero byte checks that ids are converted by length: 01 AB 00 FF becomes "01AB00FF", not
    // "01AB".
    credential.m_userId = dataOf(std::string("\x01\xab\x00\xff", 4));
    // The literal is split because "ce" would otherwise be read as more digits of the \xAD escape.
    // The length of 10 covers "al", the two bytes of the accented i, "ce", the NUL and "jun".
    // Names are text and stop at the NUL, so the leftovers must not show up.
    credential.m_userName = dataOf(std::string("al\xC3\xAD" "ce\0junk", 10));
    credential.m_userDisplayName = dataOf("Alice");
    credential.m_credentialId = dataOf(std::string("\xde\xad\xbe\xef\x00\x01", 6));
    fake.addCredential(credential);

    const QVariantMap map = manager->enumCredential(QStringLiteral("123456"));
    EXPECT_EQ(fake.lastArg("KyFidoEnumCredential", 0), "123456");
    // The count rises to 1 through the added credential, while the remaining number stays at the
    // 23 set above.
    EXPECT_EQ(map.value(QStringLiteral("count")).toInt(), 1);
    EXPECT_EQ(map.value(QStringLiteral("remain")).toInt(), 23);
    const QVariantList list = map.value(QStringLiteral("credential")).toList();
    ASSERT_EQ(list.size(), 1);
    // Ids are expected as upper-case hex in a QByteArray, names as QString. The icon was never
    // filled in, so its zeroed field gives an empty text.
    const QVariantMap expected = {
        {QStringLiteral("rpid"), QStringLiteral("example.org")},
        {QStringLiteral("orgUserId"), QByteArray("01AB00FF")},
        {QStringLiteral("orgUserIcon"), QString()},
        {QStringLiteral("orgUserName"), QStringLiteral("al\u00EDce")},
        {QStringLiteral("orgUserDisplayName"), QStringLiteral("Alice")},
        {QStringLiteral("credentialId"), QByteArray("DEADBEEF0001")},
    };
    EXPECT_EQ(list.first().toMap(), expected);
}

TEST_F(FidoOperationsTest, CredentialIsRemovedByItsHexIdSkippingOtherCharacters)
{
    BlkCredentialTag credential{};
    credential.m_credentialId = dataOf(std::string("\xde\xad\xbe\xef", 4));
    fake.addCredential(credential);
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    // "00" is a single zero byte that matches no stored id. The call returns false, emits no
    // message and leaves the credential there for the next line.
    EXPECT_FALSE(manager->removeCredential(QStringLiteral("123456"), QStringLiteral("00")));
    // The colon, the hyphen and the space are skipped and both letter cases are accepted, so the
    // text becomes the four bytes DE AD BE EF.
    EXPECT_TRUE(manager->removeCredential(QStringLiteral("123456"), QStringLiteral("de:ad-BE EF")));
    EXPECT_EQ(fake.lastArg("KyFidoRemoveCredential", 1), "\xde\xad\xbe\xef");
    EXPECT_EQ(fake.credentialCount(), 0);
    EXPECT_EQ(spy.count(), 0);
}

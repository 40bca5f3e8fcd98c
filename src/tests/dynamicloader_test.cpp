// Binding the FIDO library: complete, incomplete and missing builds, and
// that every wrapper reaches its own export.
#include <QFile>
#include <QSignalSpy>

#include <functional>

#include "dynamicloader.h"
#include "fakelibrary.h"

namespace {

using Wrapper = std::function<uint32_t(DynamicLoader&)>;

// Pairs each export of a fake shared library with a lambda that calls the matching DynamicLoader
// wrapper, and walks those pairs in two tests: one with the library bound, one with nothing
// loaded. The other tests use an unloaded loader, builds that lack an export, a path without a
// file or forced failures, and check return codes, errorOccurred signals and output arguments.
// FakeLibrary stands at the far end of the calls: it forces return codes and counts entries, so a
// test can tell a wrapper that answered 1 by itself from one that entered its export.
struct WrapperCase
{
    // Also the key for force and calls in the fake, so it must match the exported symbol letter
    // for letter, including spellings such as KyFidoVefifyPinWithPermission.
    const char* exportName;
    // Holds just the part after Fido_: Init is expected in the message as Fido_Init, although the
    // export is KyFidoInit.
    const char* reportName; // the name in the "not resolved" message; null when silent
    Wrapper call;
};

// A recognisable non-null number, not the address of an object: it may be handed through a wrapper
// but must not be dereferenced.
void* const kHandle = reinterpret_cast<void*>(0x1234);

// Both loops over this table depend on its content: an entry with a reportName is expected to emit
// an error when unbound, one with nullptr to stay silent. A new wrapper needs an entry here and a
// new total in the size check of the first test.
const std::vector<WrapperCase>& wrapperCases()
{
    // A function-local static is built once, on the first call, so the returned reference stays
    // valid between tests. The lambdas mostly pass null pointers and small numbers, because the
    // tests look at which export is reached and what comes back, not at the work done with the
    // arguments.
    static const std::vector<WrapperCase> cases = {
        {"KyFidoInit", "Init", [](DynamicLoader& l) { return l.FidoInit(nullptr, nullptr); }},
        {"KyFidoEnumDev", "EnumDev", [](DynamicLoader& l) { return l.enumDev(nullptr, nullptr); }},
        {"KyFidoConnect", "Connect", [](DynamicLoader& l) { return l.connectDevice("p", nullptr); }},
        {"KyFidoDisconnect", "Disconnect", [](DynamicLoader& l) { return l.disconnectDevice(kHandle); }},
        {"KyFidoCheckStateH", "CheckStateH", [](DynamicLoader& l) { return l.checkState(kHandle, nullptr); }},
        {"KyFidoGetDevInfo", "GetDevInfo", [](DynamicLoader& l) { return l.getDevInfo(kHandle, nullptr); }},
        {"KyFidoReset", "Reset", [](DynamicLoader& l) { return l.resetDevice(kHandle); }},
        {"KyFidoSetPin", "SetPin", [](DynamicLoader& l) { return l.setPin(kHandle, nullptr, 0); }},
        {"KyFidoChangePin", "ChangePin",
         [](DynamicLoader& l) { return l.changePin(kHandle, nullptr, 0, nullptr, 0); }},
        {"KyFidoGenSeed", "GenSeed", [](DynamicLoader& l) { return l.genSeed(kHandle, nullptr, nullptr, true); }},
        {"KyFidoFlashSeed", "FlashSeed", [](DynamicLoader& l) { return l.flashSeed(kHandle, "A", 1, 0); }},
        {"KyFidoDelSeed", "DelSeed", [](DynamicLoader& l) { return l.delSeed(kHandle); }},
        {"KyFidoVerifyPin", "VerifyPin",
         [](DynamicLoader& l) { return l.verifyPin(kHandle, nullptr, 0, nullptr, nullptr); }},
        {"KyFidoGetDevType", nullptr, [](DynamicLoader& l) { return l.getDevType(kHandle, nullptr); }},
        {"KyFidoConnectExt", nullptr, [](DynamicLoader& l) { return l.connectExt("r", nullptr, 0x80020002); }},
        {"KyFidoSetting", nullptr, [](DynamicLoader& l) { return l.setting(kHandle, 1, 0, -1); }},
        {"KyGetAppletState", nullptr, [](DynamicLoader& l) { return l.getAppletState(kHandle, nullptr, nullptr); }},
        {"KySetAppletState", nullptr, [](DynamicLoader& l) { return l.setAppletState(kHandle, 1, 2); }},
        {"KyEnableAppletSet", nullptr, [](DynamicLoader& l) { return l.enableAppletSet(kHandle, nullptr); }},
        {"KyQRDecode", nullptr, [](DynamicLoader& l) { return l.qRDecode("x.png", nullptr, nullptr); }},
        {"KyFidoVefifyPinWithPermission", nullptr,
         [](DynamicLoader& l) { return l.verifyPinWithPermission(kHandle, nullptr, 0, nullptr, nullptr); }},
        {"KyFidoVerifyFpWithPermission", nullptr,
         [](DynamicLoader& l) { return l.verifyFpWithPermission(kHandle, nullptr, nullptr); }},
        {"KyFidoSetUv", nullptr, [](DynamicLoader& l) { return l.setUv(kHandle); }},
        {"KyFidoSetUvState", nullptr, [](DynamicLoader& l) { return l.setUvState(kHandle, nullptr, 0); }},
        {"FidoSetMinPinLen", nullptr, [](DynamicLoader& l) { return l.setMinPinLen(kHandle, 6, nullptr, 0); }},
        {"FidoSetMixMinPinLen", nullptr,
         [](DynamicLoader& l) { return l.setMixMinPinLen(kHandle, 6, nullptr, 0); }},
        {"FidoGetMinPinLen", nullptr, [](DynamicLoader& l) { return l.getMinPinLen(kHandle, nullptr); }},
        {"FidoSetComplexPin", nullptr, [](DynamicLoader& l) { return l.setComplexPin(kHandle, 1); }},
        {"FidoGetComplexPinStatus", nullptr,
         [](DynamicLoader& l) { return l.getComplexPinStatus(kHandle, nullptr); }},
        {"KyFidoEnumCredential", nullptr,
         [](DynamicLoader& l) {
             // enumCredential takes its two counters as non-const references, so this entry needs
             // named variables where others pass literals. Their values are dropped here;
             // CredentialCountersAreSetOnlyOnSuccess checks them.
             int count = 0, remain = 0;
             return l.enumCredential(kHandle, nullptr, 0, nullptr, count, remain);
         }},
        {"KyFidoRemoveCredential", nullptr,
         [](DynamicLoader& l) { return l.removeCredential(kHandle, nullptr, 0, nullptr, 0); }},
        {"KyFidoFpEnroll", nullptr, [](DynamicLoader& l) { return l.fpEnroll(kHandle, 1, "a", nullptr, 0); }},
        {"KyFidoFpGetEnrollState", nullptr, [](DynamicLoader& l) { return l.fpGetEnrollState(kHandle, nullptr); }},
        {"KyFidoFpVerify", nullptr, [](DynamicLoader& l) { return l.fpVerify(kHandle, nullptr, nullptr, nullptr); }},
        {"KyFidoFpDelete", nullptr, [](DynamicLoader& l) { return l.fpDelete(kHandle, 1, nullptr, 0); }},
        {"KyFidoFpRename", nullptr, [](DynamicLoader& l) { return l.fpRename(kHandle, 1, "n", nullptr, 0); }},
        {"KyFidoFpEnum", nullptr, [](DynamicLoader& l) { return l.fpEnum(kHandle, nullptr, nullptr, 0); }},
        {"KyFidoFpGetInfo", nullptr,
         [](DynamicLoader& l) { return l.fpGetInfo(kHandle, nullptr, nullptr, nullptr); }},
        {"KyFidoFpCancel", nullptr, [](DynamicLoader& l) { return l.fpCancel(kHandle, 2); }},
        {"KyFidoFpEnrollWithNoToken", nullptr, [](DynamicLoader& l) { return l.fpEnrollWithNoToken(kHandle); }},
        {"KyFidoFlashSeedExt", nullptr,
         [](DynamicLoader& l) { return l.flashSeedExt(kHandle, "00", 2, 1, 6); }},
        {"KyFidoEnableAutoEnter", nullptr, [](DynamicLoader& l) { return l.enableAutoEnter(kHandle, 1); }},
        {"KyFidoSetNumeric", nullptr, [](DynamicLoader& l) { return l.setNumeric(kHandle, 1); }},
        {"KyOTPReadAccount", nullptr, [](DynamicLoader& l) { return l.otpReadAccount(kHandle, nullptr, nullptr); }},
        {"KyOTPAddAccount", nullptr,
         [](DynamicLoader& l) { return l.otpAddAccount(kHandle, "n", "i", "AA", 1, 1, 30, 6, 0); }},
        {"KyOTPAddAccountExt", nullptr,
         [](DynamicLoader& l) { return l.otpAddAccountExt(kHandle, "n", "i", "AA", 0, 1, 1, 30, 6, 0); }},
        {"KyOTPDeleteAccount", nullptr, [](DynamicLoader& l) { return l.otpDeleteAccount(kHandle, "n", "i"); }},
        {"KyOTPRefreshToken", nullptr,
         [](DynamicLoader& l) { return l.otpRefreshToken(kHandle, "n", "i", 30, nullptr); }},
        {"KyOTPRefreshHOTPToken", nullptr,
         [](DynamicLoader& l) { return l.otpRefreshHOTPToken(kHandle, "n", "i", nullptr); }},
        {"KyOTPReset", nullptr, [](DynamicLoader& l) { return l.otpReset(kHandle); }},
        {"KyOTPSetFpVerifyState", nullptr,
         [](DynamicLoader& l) { return l.otpSetFpVerifyState(kHandle, nullptr, 0, 1); }},
        {"KyOTPCheckExpire", nullptr, [](DynamicLoader& l) { return l.otpCheckExpire(kHandle, nullptr); }},
        {"KyFidoGetTOTPInfo", nullptr, [](DynamicLoader& l) { return l.getTOTPInfo(kHandle, nullptr, nullptr); }},
        {"KyOTPSetPin", nullptr, [](DynamicLoader& l) { return l.otpSetPin(kHandle, nullptr, 0); }},
        {"KyOTPChangePin", nullptr,
         [](DynamicLoader& l) { return l.otpChangePin(kHandle, nullptr, 0, nullptr, 0); }},
        {"KyOTPVerifyPin", nullptr, [](DynamicLoader& l) { return l.otpVerifyPin(kHandle, nullptr, 0); }},
        {"KyOTPDeletePin", nullptr, [](DynamicLoader& l) { return l.otpDeletePin(kHandle, nullptr, 0); }},
        {"KyOTPGetFpState", nullptr, [](DynamicLoader& l) { return l.otpGetFpState(kHandle, nullptr, nullptr); }},
        {"KyOTPGetFpAuthState", nullptr, [](DynamicLoader& l) { return l.otpGetFpAuthState(kHandle, nullptr); }},
        {"KyOTPSetFpAuthState", nullptr,
         [](DynamicLoader& l) { return l.otpSetFpAuthState(kHandle, 1, nullptr, 0); }},
        {"KyOTPFpVerify", nullptr, [](DynamicLoader& l) { return l.otpFpVerify(kHandle); }},
        {"KyOTPGetPinInfo", nullptr,
         [](DynamicLoader& l) { return l.otpGetPinInfo(kHandle, nullptr, nullptr, nullptr, nullptr); }},
        {"KyOTPLock", nullptr, [](DynamicLoader& l) { return l.otpLock(kHandle); }},
    };
    return cases;
}

// Collects the first argument of each recorded signal in order of emission. The spied signal must
// have at least one argument, because at(0) has no fallback.
QStringList messages(const QSignalSpy& spy)
{
    QStringList texts;
    for (const QList<QVariant>& arguments : spy)
        texts << arguments.at(0).toString();
    return texts;
}

} // namespace

// Two functions of the same signature can trade places without a compile error, so each export
// gets a return code of its own and the fake is asked which one ran last.
TEST(DynamicLoaderTest, EveryWrapperReachesItsOwnExportAndReturnsItsResult)
{
    // An entry dropped from the table would otherwise shrink the test without a failure.
    ASSERT_EQ(wrapperCases().size(), 63u);
    // Declared before the loader, so it is destroyed after it and outlives the binding.
    FakeLibrary fake(kFakeFull);
    DynamicLoader loader;
    ASSERT_TRUE(loader.loadLibrary(fakePath(kFakeFull)));
    QSignalSpy errors(&loader, &DynamicLoader::errorOccurred);

    // Raised before each use, so the 63 entries get 0x5001 to 0x503F: all different, and none
    // equal to the 1 that an unbound wrapper returns.
    uint32_t code = 0x5000;
    for (const WrapperCase& c : wrapperCases()) {
        SCOPED_TRACE(c.exportName);
        fake.force(c.exportName, ++code);
        EXPECT_EQ(c.call(loader), code);
        EXPECT_EQ(fake.lastCall(), c.exportName);
        // A wrapper that called its export twice would still pass the two checks above.
        EXPECT_EQ(fake.calls(c.exportName), 1);
    }
    // The spy was attached after loading, so this covers the wrapper calls alone.
    EXPECT_EQ(errors.count(), 0);
}

// The loader never gets a library, so each wrapper has to notice its missing function and answer 1
// by itself. Whether it also emits errorOccurred is part of its contract and differs between the
// entries.
TEST(DynamicLoaderTest, UnboundWrappersReturnOneAndOnlyTheFirstThirteenReport)
{
    DynamicLoader loader;
    QSignalSpy errors(&loader, &DynamicLoader::errorOccurred);
    for (const WrapperCase& c : wrapperCases()) {
        SCOPED_TRACE(c.exportName);
        // Without this the messages would pile up and the one-element comparison would fail from
        // the second reporting entry on.
        errors.clear();
        EXPECT_EQ(c.call(loader), 1u);
        if (c.reportName != nullptr) {
            // Comparing the whole list, not just its first text, also fails on no message or a
            // repeated one.
            EXPECT_EQ(messages(errors),
                      QStringList{QStringLiteral("Library not loaded or function not resolved: Fido_") +
                                  QLatin1String(c.reportName)});
        } else {
            EXPECT_EQ(errors.count(), 0);
        }
    }
}

// After a failed call the caller's own values must still stand: the wrapper may neither clear the
// buffer nor set the length to zero.
TEST(DynamicLoaderTest, UnboundEnumerationLeavesBufferAndLengthUntouched)
{
    DynamicLoader loader;
    char buffer[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    uint32_t length = sizeof(buffer);
    EXPECT_EQ(loader.enumDev(buffer, &length), 1u);
    EXPECT_EQ(length, sizeof(buffer));
    // The buffer has no terminating null, hence the explicit length when building the string.
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(8, 'x'));
}

// One absent required export makes loadLibrary fail and leaves nothing bound, so callers never
// meet a half-bound loader.
TEST(DynamicLoaderTest, LibraryWithoutARequiredExportIsRefusedAsAWhole)
{
    FakeLibrary fake(kFakeWithoutDevInfo);
    DynamicLoader loader;
    QSignalSpy errors(&loader, &DynamicLoader::errorOccurred);
    EXPECT_FALSE(loader.loadLibrary(fakePath(kFakeWithoutDevInfo)));
    EXPECT_FALSE(loader.isLoaded());
    // first() needs a non-empty list. Only the first message is compared, so further ones are
    // allowed.
    ASSERT_FALSE(errors.isEmpty());
    EXPECT_EQ(errors.first().at(0).toString(), QStringLiteral("Failed to resolve core functions"));

    // The exports that did resolve must not be reachable either.
    char buffer[64] = {};
    uint32_t length = sizeof(buffer);
    EXPECT_EQ(loader.enumDev(buffer, &length), 1u);
    // enumDev belongs to the wrappers that report when unbound and otpReset to the silent ones, so
    // both kinds are covered.
    EXPECT_EQ(loader.otpReset(kHandle), 1u);
    // The return value could also have come from an export answering 1; the fake's counters show
    // that neither was entered.
    EXPECT_EQ(fake.calls("KyFidoEnumDev"), 0);
    EXPECT_EQ(fake.calls("KyOTPReset"), 0);
}

TEST(DynamicLoaderTest, LibraryWithoutAnOptionalExportBindsAndOnlyThatWrapperFails)
{
    FakeLibrary fake(kFakeWithoutOtpLock);
    DynamicLoader loader;
    QSignalSpy errors(&loader, &DynamicLoader::errorOccurred);
    ASSERT_TRUE(loader.loadLibrary(fakePath(kFakeWithoutOtpLock)));
    EXPECT_EQ(loader.otpLock(kHandle), 1u);
    // The spy has listened since before loadLibrary, so neither the load nor the unbound call
    // emitted an error.
    EXPECT_EQ(errors.count(), 0);

    // A code other than 1 shows that the answer came from the export, since 1 is also what an
    // unbound wrapper returns.
    fake.force("KyOTPReset", 0x77);
    EXPECT_EQ(loader.otpReset(kHandle), 0x77u);
}

// A failed load must leave the same loader object usable, so the second attempt is made on it and
// not on a new one.
TEST(DynamicLoaderTest, MissingFileIsReportedAndALaterLoadMaySucceed)
{
    FakeLibrary fake(kFakeFull);
    DynamicLoader loader;
    QSignalSpy errors(&loader, &DynamicLoader::errorOccurred);
    EXPECT_FALSE(loader.loadLibrary(testProgramFolder() + QStringLiteral("/libno-such-library.so")));
    ASSERT_EQ(errors.count(), 1);
    // Just the fixed prefix is compared, so the test does not depend on the wording that follows
    // it.
    EXPECT_TRUE(errors.first().at(0).toString().startsWith(QStringLiteral("Failed to load library: ")));
    EXPECT_FALSE(loader.isLoaded());

    EXPECT_TRUE(loader.loadLibrary(fakePath(kFakeFull)));
    EXPECT_TRUE(loader.isLoaded());
}

// An empty path selects libfidolane.so in the program folder. The load is meant to fail here, and
// the path inside the error message is what reveals the choice.
TEST(DynamicLoaderTest, EmptyPathLooksForTheLibraryInTheProgramFolder)
{
    DynamicLoader loader;
    QSignalSpy errors(&loader, &DynamicLoader::errorOccurred);
    // A file of that name might load, which would take away the failure whose message this test
    // reads.
    ASSERT_FALSE(QFile::exists(testProgramFolder() + QStringLiteral("/libfidolane.so")));
    EXPECT_FALSE(loader.loadLibrary(QString()));
    ASSERT_EQ(errors.count(), 1);
    EXPECT_TRUE(errors.first().at(0).toString().contains(testProgramFolder() + QStringLiteral("/libfidolane.so")))
        << errors.first().at(0).toString().toStdString();
}

TEST(DynamicLoaderTest, CredentialCountersAreSetOnlyOnSuccess)
{
    FakeLibrary fake(kFakeFull);
    DynamicLoader loader;
    ASSERT_TRUE(loader.loadLibrary(fakePath(kFakeFull)));
    void* handle = nullptr;
    // The handle comes from the fake's connect call here, not from kHandle; 0 is the success code.
    ASSERT_EQ(loader.connectDevice("dev", &handle), 0u);

    auto list = std::make_unique<BlkEnumCredentialsTag>();
    fake.setCredentialCounts(3, 22);
    // Negative and different from each other, so an untouched counter cannot pass for a result.
    int count = -5, remain = -6;
    EXPECT_EQ(loader.enumCredential(handle, nullptr, 0, list.get(), count, remain), 0u);
    // count is the sum of the two numbers given to the fake, 3 + 22 = 25, while remain is the
    // second one alone.
    EXPECT_EQ(count, 25);
    EXPECT_EQ(remain, 22);

    fake.force("KyFidoEnumCredential", 0x3003);
    // Set again because the successful call overwrote them; a failed call must leave exactly these
    // values.
    count = -5;
    remain = -6;
    EXPECT_EQ(loader.enumCredential(handle, nullptr, 0, list.get(), count, remain), 0x3003u);
    EXPECT_EQ(count, -5);
    EXPECT_EQ(remain, -6);
}

// The middleware client over fake middleware builds: binding, reference
// counting, refusals, the forwarders, the monitor thread and the lock.
#include <pthread.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "fakepivora.h"
#include "logcapture.h"
#include "xMiniApi.h"

using namespace ViZevuDorera;

namespace {

// Drives CxMiniApi against FakePivora, which records the calls and arguments of each export and
// can force an answer or hold a call. A typical test binds with Initialize, goes through the
// forwarders, unbinds with Final and compares what the fake recorded. These atomics bring what
// recordingCallback saw on the monitor thread back to the test thread, so a test waits on g_events
// before it reads the other two.
std::atomic<int> g_events{0};
std::atomic<uint64_t> g_callbackThread{0};
std::atomic<uint32_t> g_lastEvent{0};

uint32_t recordingCallback(IMiniToken*, uint32_t event)
{
    g_callbackThread = static_cast<uint64_t>(pthread_self());
    g_lastEvent = event;
    // Counted last, so a test that sees the count move finds the thread and the event already
    // stored.
    ++g_events;
    return 0;
}

// Only its address matters: it differs from recordingCallback, which makes Initialize answer
// kErrRebind.
uint32_t otherCallback(IMiniToken*, uint32_t)
{
    return 0;
}

// Every forwarder once, with harmless arguments.
std::vector<std::pair<const char*, std::function<uint32_t(CxMiniApi&)>>> allForwarders()
{
    // Static, so the lambdas can use these without capturing them and they outlive the returned
    // list.
    static BlkCntCertInfoTag cntInfo;
    static BlkPivDevInfoTag devInfo;
    static BlkPinInfoTag pinInfo;
    static BlkEasyCertInfoTag certInfo;
    static char out[4096];
    static int value;
    static const uint8_t bytes[4] = {1, 2, 3, 4};
    return {
        {"DetectChange", [](CxMiniApi& c) { return c.DetectChange(); }},
        {"ListDevice", [](CxMiniApi& c) { IMiniToken* list[32] = {}; uint32_t n = 32; return c.ListDevice(list, n); }},
        {"QCertParse", [](CxMiniApi&) { return CxMiniApi::QCertParse(bytes, 4, &certInfo); }},
        {"SetMiniToken", [](CxMiniApi& c) { return c.SetMiniToken(nullptr); }},
        {"CntGetInfoExt", [](CxMiniApi& c) { return c.CntGetInfoExt(0x9A, cntInfo); }},
        {"PivAuthPin", [](CxMiniApi& c) { return c.PivAuthPin(2, "123456"); }},
        {"PivDeleteCert", [](CxMiniApi& c) { return c.PivDeleteCert(0x9A, 3); }},
        {"PivImportCert", [](CxMiniApi& c) { return c.PivImportCert(0x9A, "/tmp/a.pfx", "pw", -1, -1); }},
        {"PivChangePin", [](CxMiniApi& c) { return c.PivChangePin(2, "123456", "654321", 0); }},
        {"PivGetDevInfo", [](CxMiniApi& c) { return c.PivGetDevInfo(devInfo); }},
        {"PivFormatDev", [](CxMiniApi& c) { return c.PivFormatDev(); }},
        {"PivGetPinInfo", [](CxMiniApi& c) { return c.PivGetPinInfo(2, pinInfo); }},
        {"PivHandleDevChange", [](CxMiniApi& c) { return c.PivHandleDevChange(true); }},
        {"PivUnblockPin", [](CxMiniApi& c) { return c.PivUnblockPin(2, bytes, 4, bytes, 4); }},
        {"PivImportOtherCert", [](CxMiniApi& c) { return c.PivImportOtherCert(0x9A, bytes, 4, bytes, 4, -1, -1); }},
        {"PivGenerateKey",
         [](CxMiniApi& c) { return c.PivGenerateKey(0x9A, 1, 5, nullptr, nullptr, nullptr, -1, -1, nullptr); }},
        {"PivReadCert", [](CxMiniApi& c) { return c.PivReadCert(0x9A, 2, out); }},
        {"PivGetBiomericsAuthState", [](CxMiniApi& c) { return c.PivGetBiomericsAuthState(&value); }},
        {"PivSetBiomericsAuthState", [](CxMiniApi& c) { return c.PivSetBiomericsAuthState(1, "123456"); }},
        {"PivGetDefaultPin", [](CxMiniApi& c) { return c.PivGetDefaultPin(2, &value, out); }},
        {"PivAuthFingerprint", [](CxMiniApi& c) { return c.PivAuthFingerprint(out); }},
        {"PivCancelAuthFingerprint", [](CxMiniApi& c) { return c.PivCancelAuthFingerprint(); }},
    };
}

void expectUnbound(CxMiniApi& client, const char* when)
{
    // QCertParse takes no client, yet it is in the list as well and must refuse like the others
    // once the binding is gone.
    for (const auto& [name, call] : allForwarders())
        EXPECT_EQ(call(client), kErrNotInitialized) << name << " " << when;
}

TEST(MiniApiTest, FullBuildBindsAndEveryForwarderReachesItsExport)
{
    FakePivora fake;
    CxMiniApi client(true);
    ASSERT_EQ(client.Initialize(fake.path(), false, nullptr), 0u);
    // The middle field follows the constructor's argument, 1 for CxMiniApi(true) and 0 for
    // CxMiniApi(false); the last one says whether a callback was handed over.
    EXPECT_EQ(fake.lastArgs("Q_MiniAcquireContext"), "01010001 1 null");
    for (const auto& [name, call] : allForwarders())
        EXPECT_EQ(call(client), 0u) << name;
    // Arguments pass unchanged (PIN values are not recorded by the fake).
    EXPECT_EQ(fake.lastArgs("Q_PivChangePin"), "2 6 6 0");
    // The call passed "pw"; the fake notes the word password in its place.
    EXPECT_EQ(fake.lastArgs("Q_PivImportPfx"), "9A /tmp/a.pfx password -1 -1");
    EXPECT_EQ(fake.lastArgs("Q_PivUnblock"), "2 puk 4 pin 4");
    EXPECT_EQ(fake.lastArgs("Q_PivGenerateKey"), "9A 1 5 (null) (null) null -1 -1 null");
    EXPECT_EQ(fake.lastArgs("Q_CntGetInfoExt"), "9A");
    // Results come back as the export gave them; SetMiniToken answers 0 after the call.
    fake.force("Q_PivAuthPin", 0xE06163C2u);
    EXPECT_EQ(client.PivAuthPin(2, "000000"), 0xE06163C2u);
    // 0x10 is no real object, so the pointer may only be handed on, never dereferenced.
    EXPECT_EQ(client.SetMiniToken(reinterpret_cast<IMiniToken*>(0x10)), 0u);
    // Gives the same answer bound and unbound, which is why it is not in allForwarders, where 0 is
    // expected before Final and kErrNotInitialized after it.
    EXPECT_EQ(client.SetExternalDevice(nullptr, nullptr, nullptr), kResultNotThisBuild);

    EXPECT_EQ(client.Final(), 0u);
    expectUnbound(client, "after Final");
    EXPECT_EQ(client.SetExternalDevice(reinterpret_cast<void*>(1), reinterpret_cast<void*>(2), nullptr),
              kResultNotThisBuild);
}

TEST(MiniApiTest, MatchingSecondInitializeNeedsTwoFinals)
{
    FakePivora fake;
    CxMiniApi client(false);
    ASSERT_EQ(client.Initialize(fake.path(), false, nullptr), 0u);
    EXPECT_EQ(fake.lastArgs("Q_MiniAcquireContext"), "01010001 0 null");
    // Repeating the same arguments adds a reference without acquiring a second context, so the
    // first Final below leaves the forwarders working and the second one ends them.
    ASSERT_EQ(client.Initialize(fake.path(), false, nullptr), 0u);
    EXPECT_EQ(fake.calls("Q_MiniAcquireContext"), 1);
    client.Final();
    EXPECT_EQ(client.PivFormatDev(), 0u);
    client.Final();
    EXPECT_EQ(client.PivFormatDev(), kErrNotInitialized);
    client.Final(); // an unbound client is left alone
    EXPECT_EQ(client.PivFormatDev(), kErrNotInitialized);
}

TEST(MiniApiTest, RefusalsLeaveTheBindingAsItWas)
{
    FakePivora fake;
    CxMiniApi client(true);
    // Without a binding the refusal binds nothing.
    EXPECT_EQ(client.Initialize(fake.path(), true, nullptr), kErrInvalidArg);
    EXPECT_EQ(fake.calls("Q_MiniAcquireContext"), 0);
    ASSERT_EQ(client.Initialize(fake.path(), true, &recordingCallback), 0u);
    const std::string otherName = fakePivoraPath(kFakePivoraWithoutUnblock);
    // Each refusal differs from the binding in force in one argument: no callback, another
    // library, another callback, monitoring off. Monitoring without a callback is an invalid
    // argument whether or not the client is bound; the other three are rebinds.
    EXPECT_EQ(client.Initialize(fake.path(), true, nullptr), kErrInvalidArg);
    EXPECT_EQ(client.Initialize(otherName.c_str(), true, &recordingCallback), kErrRebind);
    EXPECT_EQ(client.Initialize(fake.path(), true, &otherCallback), kErrRebind);
    EXPECT_EQ(client.Initialize(fake.path(), false, &recordingCallback), kErrRebind);
    EXPECT_EQ(fake.calls("Q_MiniAcquireContext"), 1);
    EXPECT_EQ(client.PivFormatDev(), 0u);
    // One Final ends the one binding the refusals did not count.
    client.Final();
    EXPECT_EQ(client.PivFormatDev(), kErrNotInitialized);
}

TEST(MiniApiTest, MissingOptionalExportOnlyFailsItsForwarder)
{
    FakePivora fake(kFakePivoraWithoutUnblock);
    CxMiniApi client(true);
    ASSERT_EQ(client.Initialize(fake.path(), false, nullptr), 0u);
    const uint8_t puk[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A missing optional export gives the same code as an unbound client, so a caller cannot tell
    // the two apart by this answer alone.
    EXPECT_EQ(client.PivUnblockPin(2, puk, 8, puk, 6), kErrNotInitialized);
    EXPECT_EQ(client.PivFormatDev(), 0u);
    client.Final();
}

TEST(MiniApiTest, MissingNeededExportOrLibraryDoesNotBind)
{
    FakePivora fake(kFakePivoraWithoutFormat);
    CxMiniApi client(true);
    EXPECT_EQ(client.Initialize(fake.path(), false, nullptr), kErrLibrary);
    // The needed exports are checked before a context is acquired, so this failure leaves no
    // context behind.
    EXPECT_EQ(fake.calls("Q_MiniAcquireContext"), 0);
    expectUnbound(client, "without Q_FormatDev");

    const std::string missing = fakePivoraPath("libpivora-not-here.so");
    EXPECT_EQ(client.Initialize(missing.c_str(), false, nullptr), kErrLibrary);
    EXPECT_EQ(client.Initialize(nullptr, false, nullptr), kErrLibrary);
    expectUnbound(client, "without a library");
}

TEST(MiniApiTest, RefusedContextIsTheAnswerAndLeavesTheClientUnbound)
{
    FakePivora fake;
    CxMiniApi client(true);
    fake.force("Q_MiniAcquireContext", 0xE0603005u);
    // The export's own error comes back unchanged, not turned into a client code such as
    // kErrLibrary.
    EXPECT_EQ(client.Initialize(fake.path(), true, &recordingCallback), 0xE0603005u);
    expectUnbound(client, "after a refused context");
    // A later attempt binds afresh.
    fake.force("Q_MiniAcquireContext", 0);
    // Flag and callback differ from the refused attempt, so anything kept from it would make this
    // a rebind and fail.
    EXPECT_EQ(client.Initialize(fake.path(), false, nullptr), 0u);
    client.Final();
}

TEST(MiniApiTest, MonitorThreadDetectsAndTheCallbackRunsOnIt)
{
    FakePivora fake;
    CxMiniApi client(true);
    // The counter is shared by the whole process and the wait below asks for exactly 1, so it
    // starts again from zero.
    g_events = 0;
    ASSERT_EQ(client.Initialize(fake.path(), true, &recordingCallback), 0u);
    EXPECT_EQ(fake.lastArgs("Q_MiniAcquireContext"), "01010001 1 callback");
    // Two listings show that the thread keeps going round and does not look just once at its
    // start.
    ASSERT_TRUE(waitUntil([&] { return fake.calls("Q_MiniListDevice") >= 2; }));
    EXPECT_EQ(fake.lastArgs("Q_MiniListDevice"), "list 32");
    const uint64_t monitor = fake.detectThread();
    EXPECT_NE(monitor, static_cast<uint64_t>(pthread_self()));

    fake.queueEvent(reinterpret_cast<void*>(0x1000), KY_DEVICE_ARRIVED);
    ASSERT_TRUE(waitUntil([] { return g_events.load() == 1; }));
    EXPECT_EQ(g_lastEvent.load(), KY_DEVICE_ARRIVED);
    // The callback runs on the monitor thread, so whatever it touches must be ready for use away
    // from the thread that called Initialize.
    EXPECT_EQ(g_callbackThread.load(), monitor);

    // A failing detection lists nothing.
    fake.force("Q_MiniDetectChange", 0xE0603005u);
    const int detections = fake.calls("Q_MiniDetectChange");
    // The round under way when the failure was forced may still list devices. Two further
    // detections put it in the past before the list count is read; two more must then leave that
    // count unchanged.
    ASSERT_TRUE(waitUntil([&] { return fake.calls("Q_MiniDetectChange") >= detections + 2; }));
    const int lists = fake.calls("Q_MiniListDevice");
    const int later = fake.calls("Q_MiniDetectChange");
    ASSERT_TRUE(waitUntil([&] { return fake.calls("Q_MiniDetectChange") >= later + 2; }));
    EXPECT_EQ(fake.calls("Q_MiniListDevice"), lists);

    // Final ends the thread: no detection after it returns.
    client.Final();
    const int atEnd = fake.calls("Q_MiniDetectChange");
    // Half a second (500 * 1000 * 1000 ns) for a thread still running to show itself.
    struct timespec pause = {0, 500 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    EXPECT_EQ(fake.calls("Q_MiniDetectChange"), atEnd);
}

TEST(MiniApiTest, MonitorThreadThatDoesNotStopKeepsTheLibraryLoaded)
{
    FakePivora fake;
    // The thread left running still holds the client: it lives on, as the
    // program's clients do.
    static CxMiniApi* const kept = new CxMiniApi(true);
    CxMiniApi& client = *kept;
    ASSERT_EQ(client.Initialize(fake.path(), true, &recordingCallback), 0u);
    fake.setDetectBlocking(true);
    // Final may be called only once the monitor thread is inside the held detection; before that
    // the thread could still stop normally and the test would miss the case it is for.
    ASSERT_TRUE(fake.waitDetectHeld());
    {
        LogCapture log;
        // Giving up on the thread still answers 0 and shows only in the log. The library has to
        // stay loaded, as the thread will return into its code.
        EXPECT_EQ(client.Final(), 0u);
        EXPECT_TRUE(log.contains(QStringLiteral("left running detached"))) << log.text().toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("the library stays loaded"))) << log.text().toStdString();
    }
    expectUnbound(client, "after Final");
    // The thread comes back later, finds its stop request and ends without
    // calling into the middleware again.
    const int lists = fake.calls("Q_MiniListDevice");
    const int detections = fake.calls("Q_MiniDetectChange");
    fake.setDetectBlocking(false);
    struct timespec pause = {0, 500 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    // The one more is the held call itself, counted once it is let go; two more would mean a new
    // round.
    EXPECT_EQ(fake.calls("Q_MiniDetectChange"), detections + 1);
    EXPECT_EQ(fake.calls("Q_MiniListDevice"), lists);
}

TEST(MiniApiTest, LockHeldThroughAllWaitsFailsTheCall)
{
    FakePivora fake;
    CxMiniApi binding(true);
    CxMiniApi other(false);
    fake.setAcquireBlocking(true);
    uint32_t bound = 1;
    std::thread initializer([&] { bound = binding.Initialize(fake.path(), false, nullptr); });
    // Once the acquire is held, the initializer is known to own the lock. Without this wait the
    // other client could take the lock first and bind.
    ASSERT_TRUE(fake.waitAcquireHeld());
    // The other instance shares the lock, which Initialize holds meanwhile.
    EXPECT_EQ(other.Initialize(fake.path(), false, nullptr), kErrLockTimeout);
    // Final takes the same lock even for a client that never bound, so it can time out too.
    EXPECT_EQ(other.Final(), kErrLockTimeout);
    fake.setAcquireBlocking(false);
    // The hold is lifted first, or the join would not return; bound is read only after the join,
    // as nothing else orders the thread's write.
    initializer.join();
    EXPECT_EQ(bound, 0u);
    // The call that timed out never reached the library, so only the initializer's acquire is
    // counted.
    EXPECT_EQ(fake.calls("Q_MiniAcquireContext"), 1);
    EXPECT_EQ(binding.Final(), 0u);
}

TEST(MiniApiTest, TwoStaticInstancesOneWithDetection)
{
    FakePivora fake;
    CxMiniApi& withDetection = CxMiniApi::Instance(true);
    CxMiniApi& withoutDetection = CxMiniApi::Instance(false);
    EXPECT_NE(&withDetection, &withoutDetection);
    EXPECT_EQ(&CxMiniApi::Instance(true), &withDetection);
    ASSERT_EQ(withoutDetection.Initialize(fake.path(), false, nullptr), 0u);
    EXPECT_EQ(fake.lastArgs("Q_MiniAcquireContext"), "01010001 0 null");
    ASSERT_EQ(withDetection.Initialize(fake.path(), false, nullptr), 0u);
    EXPECT_EQ(fake.lastArgs("Q_MiniAcquireContext"), "01010001 1 null");
    // The static instances outlive this test, so each must be unbound here or it would still be
    // bound for whatever uses it next.
    withDetection.Final();
    withoutDetection.Final();
}

} // namespace

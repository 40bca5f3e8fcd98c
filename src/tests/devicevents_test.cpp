// The middleware's device events in DeviceManager: arrival makes the token
// current and reports the PIN states, removal is reported, and with the
// program's binding the callback runs on the monitor thread while its
// signals reach the GUI thread queued.
#include <QSignalSpy>
#include <QThread>

#include <pthread.h>

#include <atomic>

#include "devicemanager.h"
#include "fakelibrary.h"
#include "fakepivora.h"
#include "xMiniApi.h"

using ViZevuDorera::CxMiniApi;
using ViZevuDorera::IMiniToken;

namespace {

// An invented address with no object behind it. The tests pass it on and compare its printed form,
// so nothing here may dereference it.
IMiniToken* const kToken = reinterpret_cast<IMiniToken*>(0x5000);

// The numbers after the PIN id are the maximum tries, the tries left and the default flag, as
// kExpectedPins shows: 3, 2, 0 for the user PIN means two of three tries left and no default PIN.
void setPins(FakePivora& fake)
{
    fake.setPinInfo(KY_PIN_ID_USER, 3, 2, 0);
    fake.setPinInfo(KY_PIN_ID_ADMIN, 3, 3, 1);
    fake.setPinInfo(KY_PIN_ID_PUK, 5, 4, 1);
}

// The whole map is compared, so a missing or additional key fails as well as a wrong value.
const QVariantMap kExpectedPins = {
    {QStringLiteral("user_default"), 0},   {QStringLiteral("user_maxRetry"), 3},  {QStringLiteral("user_remaining"), 2},
    {QStringLiteral("admin_default"), 1},  {QStringLiteral("admin_maxRetry"), 3}, {QStringLiteral("admin_remaining"), 3},
    {QStringLiteral("puk_default"), 1},    {QStringLiteral("puk_maxRetry"), 5},   {QStringLiteral("puk_remaining"), 4},
};

// Calls OnDeviceEvent directly on the test's own thread, so the signals are already recorded when
// it returns and no waiting is needed.
TEST(DeviceEventsTest, ArrivalRemovalAndOtherEvents)
{
    FakePivora fake;
    setPins(fake);
    ASSERT_EQ(CxMiniApi::Instance(true).Initialize(fake.path(), false, nullptr), 0u);
    DeviceManager manager;
    QSignalSpy changed(&manager, &DeviceManager::pivDeviceChanged);
    QSignalSpy pins(&manager, &DeviceManager::pivDevInfoChanged);

    EXPECT_EQ(manager.OnDeviceEvent(kToken, KY_DEVICE_ARRIVED), 0);
    char token[32];
    // The library double records its arguments as text, so the pointer is printed the same way to
    // be comparable.
    std::snprintf(token, sizeof token, "%p", static_cast<void*>(kToken));
    EXPECT_EQ(fake.lastArgs("Q_SetMiniToken"), token);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_TRUE(changed.first().at(0).toBool());
    ASSERT_EQ(pins.count(), 1);
    EXPECT_EQ(pins.first().at(0).toMap(), kExpectedPins);

    // A removal reports false but neither reads the PIN states again nor sets a token, which the
    // unchanged counts below confirm.
    EXPECT_EQ(manager.OnDeviceEvent(kToken, KY_DEVICE_REMOVED), 0);
    ASSERT_EQ(changed.count(), 2);
    EXPECT_FALSE(changed.last().at(0).toBool());
    // Other events are acknowledged with 0 and cause no signal.
    EXPECT_EQ(manager.OnDeviceEvent(kToken, KY_EVENT_PIN), 0);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(pins.count(), 1);
    EXPECT_EQ(fake.calls("Q_SetMiniToken"), 1);
    CxMiniApi::Instance(true).Final();

    // Unbound, the PIN states read as zero.
    manager.refreshPinInfo();
    // The refresh still sends its signal after Final. The PUK limit was 5 before, so a zero shows
    // that no old value is kept.
    ASSERT_EQ(pins.count(), 2);
    EXPECT_EQ(pins.last().at(0).toMap().value(QStringLiteral("puk_maxRetry")).toInt(), 0);
}

TEST(DeviceEventsTest, ProgramBindingDeliversEventsFromTheMonitorThreadQueued)
{
    FakeLibrary fido(kFakeFull);
    FakePivora fake;
    setPins(fake);
    // The callback is static and receives no object, so its events arrive at this shared instance
    // and the spies must watch it.
    DeviceManager* manager = DeviceManager::instance();
    QSignalSpy changed(manager, &DeviceManager::pivDeviceChanged);
    QSignalSpy pins(manager, &DeviceManager::pivDevInfoChanged);

    // A null token is refused before anything else.
    EXPECT_EQ(DeviceManager::DeviceEventCallBack(nullptr, KY_DEVICE_ARRIVED), static_cast<uint32_t>(-1));
    // The refused call returned 0xFFFFFFFF and left no signal behind.
    EXPECT_EQ(changed.count(), 0);

    // Where the emission runs, and where a queued receiver in the GUI thread runs.
    std::atomic<QThread*> emittedOn{nullptr};
    // Needs no atomic, unlike emittedOn: the queued receiver writes it on the same thread that
    // reads it.
    QThread* receivedOn = nullptr;
    QObject receiver;
    // A direct connection runs in the emitting thread, which is what this one is to find out. The
    // handle is kept because the lambda refers to a local variable while the shared manager
    // outlives the test.
    const QMetaObject::Connection direct = QObject::connect(
        manager, &DeviceManager::pivDeviceChanged, manager,
        [&emittedOn](bool) { emittedOn = QThread::currentThread(); }, Qt::DirectConnection);
    // Without a stated type Qt decides at each emission. The receiver belongs to this thread and
    // the signal comes from another, so the call is queued. It ends with the receiver.
    QObject::connect(manager, &DeviceManager::pivDeviceChanged, &receiver,
                     [&receivedOn](bool) { receivedOn = QThread::currentThread(); });

    manager->initialize(QLatin1String(kFakeFull), QLatin1String(kFakePivoraFull));
    manager->stopAutoDetection();
    EXPECT_EQ(fake.lastArgs("Q_MiniAcquireContext"), "01010001 1 callback");
    // The monitor thread starts on its own time, so its id is zero until it has entered the
    // detection call.
    ASSERT_TRUE(waitUntil([&] { return fake.detectThread() != 0; }));
    EXPECT_NE(fake.detectThread(), static_cast<uint64_t>(pthread_self()));

    fake.queueEvent(kToken, KY_DEVICE_ARRIVED);
    // Waits for both: the PIN signal follows the device signal, and the queued receiver runs only
    // once this thread processes its events.
    ASSERT_TRUE(waitUntil([&] { return pins.count() == 1 && receivedOn != nullptr; }));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_TRUE(changed.first().at(0).toBool());
    EXPECT_EQ(pins.first().at(0).toMap(), kExpectedPins);
    EXPECT_NE(emittedOn.load(), QThread::currentThread());
    EXPECT_EQ(receivedOn, QThread::currentThread());

    fake.queueEvent(kToken, KY_DEVICE_REMOVED);
    ASSERT_TRUE(waitUntil([&] { return changed.count() == 2; }));
    EXPECT_FALSE(changed.last().at(0).toBool());

    // As the program does when its event loop has returned.
    CxMiniApi::Instance(true).Final();
    // Removed before emittedOn goes out of scope, since a later signal would otherwise write to a
    // variable that is gone.
    QObject::disconnect(direct);
    // Final has undone the binding, so a further call must be refused with the error for an
    // uninitialized library.
    EXPECT_EQ(CxMiniApi::Instance(true).PivFormatDev(), ViZevuDorera::kErrNotInitialized);
}

} // namespace

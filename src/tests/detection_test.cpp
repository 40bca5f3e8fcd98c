// Device detection against a fake library: arrival, removal, the access
// hints, and the handle kept while operations run.
#include <QCoreApplication>

#include <cstring>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakedevicemanager.h"

using DetectionTest = FakeDeviceManagerTest;

// The spies go on after the fake devices are set up but before initialize(), because initialize()
// already runs the first detection pass and its signals are part of what is counted.
TEST_F(DetectionTest, ArrivalConnectsThePreferredMakerInterfaceAndAnnouncesIt)
{
    // A foreign key listed first must be kept out by the filters, which the
    // library therefore has to hold before the first enumeration.
    fake.addHid(kForeignHidPath, 0x1050u << 16 | 0x0407);
    // Readers are filtered as HID paths are: this one must be missing from the enumDevices()
    // result below, while kKeyReader stays in it.
    fake.addReader("Other Vendor Reader 00 00", {0x3B, 0x00, 0x11});
    plugInKey();
    fake.addReader(kKeyReader, kKeyAtr);
    BlkDevInfoTag info{};
    std::strcpy(info.m_szDevSn, "SK0000000001");
    std::strcpy(info.m_szDevName, "Kyvantis FIDO2 Security Key");
    info.m_u1TokenType = KY_DEVKIND_FIDO_HID;
    fake.setDevInfo(info);

    QSignalSpy connected(manager.get(), &DeviceManager::deviceConnected);
    QSignalSpy connectedChanged(manager.get(), &DeviceManager::connectedChanged);
    QSignalSpy started(manager.get(), &DeviceManager::deviceDetectionStarted);
    QSignalSpy initialized(manager.get(), &DeviceManager::initializedChanged);
    ASSERT_TRUE(initialize());

    EXPECT_EQ(initialized.count(), 1);
    EXPECT_EQ(started.count(), 1);
    // Three of the five entries remain, with the HID paths ahead of the reader.
    EXPECT_EQ(manager->enumDevices(),
              (QStringList{QString::fromStdString(makerHidPath("00")), QString::fromStdString(makerHidPath("01")),
                           QLatin1String(kKeyReader)}));
    // The path ending in "00" is listed first, yet "01" gets connected, so detection chooses by
    // interface and not by position in the list.
    EXPECT_EQ(fake.connectedPath(), makerHidPath("01"));
    EXPECT_EQ(manager->devicePath(), QString::fromStdString(makerHidPath("01")));
    ASSERT_EQ(connected.count(), 1);
    EXPECT_EQ(connected.first().at(0).toMap().value(QStringLiteral("devSn")).toString(),
              QStringLiteral("SK0000000001"));
    ASSERT_EQ(connectedChanged.count(), 1);
    EXPECT_TRUE(connectedChanged.first().at(0).toBool());
    EXPECT_TRUE(manager->isConnected());
    EXPECT_EQ(manager->deviceSN(), QStringLiteral("SK0000000001"));
    EXPECT_EQ(manager->deviceName(), QStringLiteral("Kyvantis FIDO2 Security Key"));
    EXPECT_EQ(manager->deviceType(), int(KY_DEVKIND_FIDO_HID));

    // While connected, cycles only watch the handle.
    const int enumerations = fake.calls("KyFidoEnumDev");
    cycle();
    cycle();
    EXPECT_EQ(fake.calls("KyFidoEnumDev"), enumerations);
    EXPECT_EQ(fake.calls("KyFidoConnect"), 1);
    EXPECT_EQ(connected.count(), 1);
}

// All four spies are attached after the first connection, so a count of one for deviceConnected
// further down can only come from the key's return.
TEST_F(DetectionTest, RemovalDropsTheKeyAndAReturningKeyIsConnectedAgain)
{
    plugInKey();
    ASSERT_TRUE(initialize());
    ASSERT_TRUE(manager->isConnected());
    QSignalSpy disconnected(manager.get(), &DeviceManager::deviceDisconnected);
    QSignalSpy connectedChanged(manager.get(), &DeviceManager::connectedChanged);
    QSignalSpy infoChanged(manager.get(), &DeviceManager::deviceInfoChanged);
    QSignalSpy connected(manager.get(), &DeviceManager::deviceConnected);

    // Pulling the key changes only the fake. The manager learns of it in the next cycle, which has
    // to emit each of the signals checked below once.
    pullOutKey();
    cycle();
    EXPECT_EQ(disconnected.count(), 1);
    ASSERT_EQ(connectedChanged.count(), 1);
    EXPECT_FALSE(connectedChanged.first().at(0).toBool());
    EXPECT_EQ(infoChanged.count(), 1);
    EXPECT_FALSE(manager->isConnected());
    EXPECT_TRUE(manager->deviceSN().isEmpty());
    EXPECT_EQ(manager->deviceType(), 0);
    // The two checks complement each other: the call count would show a handle closed twice, the
    // open handles one that was never closed.
    EXPECT_EQ(fake.calls("KyFidoDisconnect"), 1);
    EXPECT_EQ(fake.openHandles(), 0);

    cycle(); // nothing plugged in: nothing happens
    EXPECT_EQ(connected.count(), 0);
    EXPECT_EQ(disconnected.count(), 1);

    plugInKey();
    cycle();
    EXPECT_EQ(connected.count(), 1);
    EXPECT_TRUE(manager->isConnected());
    EXPECT_EQ(fake.openHandles(), 1);
}

// An error from the state query is no proof of removal. The fake really has no key present here,
// but as long as the query itself fails the manager must keep the connection and its handle.
TEST_F(DetectionTest, FailingStateQueryKeepsTheKey)
{
    plugInKey();
    ASSERT_TRUE(initialize());
    QSignalSpy disconnected(manager.get(), &DeviceManager::deviceDisconnected);
    fake.force("KyFidoCheckStateH", KY_FIDO_ERR_RESPONSE);
    fake.setPresent(false);
    cycle();
    EXPECT_TRUE(manager->isConnected());
    EXPECT_EQ(disconnected.count(), 0);
    // False means here that the state could not be determined. The key still counts as connected,
    // so callers must not read false as "gone".
    EXPECT_FALSE(manager->checkDeviceState());
    EXPECT_EQ(fake.calls("KyFidoDisconnect"), 0);
}

// The return value tells whether the query gave an answer, not whether the key is there: false
// without a connection, true for a present key and true again for a vanished one. Callers have to
// look at isConnected() afterwards. The removal is handled inside the call, without waiting for a
// cycle.
TEST_F(DetectionTest, CheckDeviceStateOnAGoneKeyReturnsTrueAndDisconnects)
{
    EXPECT_FALSE(manager->checkDeviceState()); // not connected
    plugInKey();
    ASSERT_TRUE(initialize());
    EXPECT_TRUE(manager->checkDeviceState()); // present
    EXPECT_TRUE(manager->isConnected());
    QSignalSpy disconnected(manager.get(), &DeviceManager::deviceDisconnected);
    fake.setPresent(false);
    EXPECT_TRUE(manager->checkDeviceState());
    EXPECT_FALSE(manager->isConnected());
    EXPECT_EQ(disconnected.count(), 1);
}

// Connecting is tried again in every cycle, but the hint is tied to the device list, so an
// unchanged list does not repeat it. One attempt in initialize() and two in the cycles give three
// connect calls and a single message.
TEST_F(DetectionTest, AccessDeniedHintOncePerChangeOfTheDeviceList)
{
    fake.force("KyFidoConnect", 5);
    plugInKey();
    QSignalSpy outcome(manager.get(), &DeviceManager::functionCalled);
    ASSERT_TRUE(initialize());
    cycle();
    cycle();
    const QString hint = QStringLiteral("Failed to connect to the device: Please run this tool as administrator");
    EXPECT_EQ(texts(outcome), QStringList{hint});
    EXPECT_EQ(fake.calls("KyFidoConnect"), 3); // attempts go on every cycle

    // The same paths in another order count as a change.
    fake.clearDevices();
    // The list was 00, 01 and becomes 01, 00. The first cycle after that tells the hint again and
    // the second stays quiet, which makes two in total.
    fake.addHid(makerHidPath("01").c_str(), makerVidPid());
    fake.addHid(makerHidPath("00").c_str(), makerVidPid());
    cycle();
    cycle();
    EXPECT_EQ(texts(outcome), (QStringList{hint, hint}));
    EXPECT_FALSE(manager->isConnected());
}

TEST_F(DetectionTest, BusyDeviceIsRetriedSilently)
{
    // Code 1008 is forced before initialize(), so the very first attempt already fails with it.
    // That attempt and the one in the cycle are the two calls expected below, and neither may
    // produce a message.
    fake.force("KyFidoConnect", 1008);
    plugInKey();
    QSignalSpy outcome(manager.get(), &DeviceManager::functionCalled);
    ASSERT_TRUE(initialize());
    cycle();
    EXPECT_EQ(outcome.count(), 0);
    EXPECT_EQ(fake.calls("KyFidoConnect"), 2);
    EXPECT_FALSE(manager->isConnected());
}

// The key's smart-card interface reports a busy or vanished card with its
// PC/SC code; those are retried as silently as the HID form.
TEST_F(DetectionTest, BusySmartCardIsRetriedSilently)
{
    plugInKey();
    ASSERT_TRUE(initialize());
    // After a normal connection the handle is given up while the device stays plugged in. Each
    // following cycle therefore finds a listed device without a connection and tries to connect,
    // which is where the forced code takes effect.
    manager->disconnectDevice();
    for (uint32_t code : {0x8010000Bu, 0x8010000Cu, 0x80100069u}) {
        fake.force("KyFidoConnect", code);
        // A new spy in each pass starts from zero, so a message is charged to the code that caused
        // it.
        QSignalSpy outcome(manager.get(), &DeviceManager::functionCalled);
        cycle();
        EXPECT_EQ(outcome.count(), 0) << std::hex << code;
        EXPECT_FALSE(manager->isConnected());
    }
}

// Codes outside the silent and the access-denied cases are put into words behind a common prefix.
// The device list stays the same through all passes and a message is still expected each time, so
// a new failure code is enough to be reported, unlike the access hint, which waits for a changed
// list.
TEST_F(DetectionTest, OtherConnectFailuresAreReportedWithTheirText)
{
    const std::vector<std::pair<uint32_t, const char*>> table = {
        {KY_FIDO_ERR_RESPONSE, "Failed to connect to the device: Response error"},
        {2, "Failed to connect to the device: Function not supported"},
        {0x1F, "Failed to connect to the device: Operation failed"},
    };
    plugInKey();
    ASSERT_TRUE(initialize());
    manager->disconnectDevice();
    for (const auto& [code, text] : table) {
        fake.force("KyFidoConnect", code);
        QSignalSpy outcome(manager.get(), &DeviceManager::functionCalled);
        cycle();
        EXPECT_EQ(texts(outcome), QStringList{QLatin1String(text)});
    }
}

// An existing connection makes connectDevice() succeed at once. The path is not even compared with
// the connected one, so asking for a different device does not switch to it.
TEST_F(DetectionTest, ConnectWhileConnectedDoesNotCallTheLibrary)
{
    plugInKey();
    ASSERT_TRUE(initialize());
    ASSERT_EQ(fake.calls("KyFidoConnect"), 1);
    EXPECT_TRUE(manager->connectDevice(QStringLiteral("anything")));
    EXPECT_EQ(fake.calls("KyFidoConnect"), 1);
}

TEST_F(DetectionTest, ConnectWithoutAPathTakesTheFirstDevice)
{
    ASSERT_TRUE(initialize());
    QSignalSpy outcome(manager.get(), &DeviceManager::functionCalled);
    EXPECT_FALSE(manager->connectDevice());
    EXPECT_EQ(texts(outcome), QStringList{QStringLiteral("No devices available")});

    // No cycle runs after the key is plugged in, so connectDevice() must look up the devices
    // itself. It takes the first entry, "00", whereas detection would have preferred "01".
    plugInKey();
    EXPECT_TRUE(manager->connectDevice());
    EXPECT_EQ(fake.connectedPath(), makerHidPath("00"));
}

// A disconnect on request clears the same state as a removal and closes the handle, but it skips
// deviceDisconnected. Listeners that need both cases have to follow connectedChanged.
TEST_F(DetectionTest, DisconnectClearsTheKeyAndItsSignals)
{
    plugInKey();
    ASSERT_TRUE(initialize());
    QSignalSpy connectedChanged(manager.get(), &DeviceManager::connectedChanged);
    QSignalSpy infoChanged(manager.get(), &DeviceManager::deviceInfoChanged);
    QSignalSpy disconnected(manager.get(), &DeviceManager::deviceDisconnected);
    manager->disconnectDevice();
    EXPECT_FALSE(manager->isConnected());
    EXPECT_EQ(fake.openHandles(), 0);
    EXPECT_EQ(connectedChanged.count(), 1);
    EXPECT_EQ(infoChanged.count(), 1);
    EXPECT_EQ(disconnected.count(), 0); // only a removal announces that
    // The path outlives the connection, so a non-empty devicePath() does not mean that a key is
    // connected.
    EXPECT_EQ(manager->devicePath(), QString::fromStdString(makerHidPath("01")));
}

TEST_F(DetectionTest, ControlOfDetection)
{
    plugInKey();
    ASSERT_TRUE(initialize());
    // The fixture leaves detection switched off after initialize(), so that cycles run only when a
    // test asks for one.
    EXPECT_FALSE(manager->autoDetection());
    QSignalSpy changed(manager.get(), &DeviceManager::autoDetectionChanged);
    QSignalSpy started(manager.get(), &DeviceManager::deviceDetectionStarted);
    QSignalSpy stopped(manager.get(), &DeviceManager::deviceDetectionStopped);

    // Setting the value it already has must not emit a change.
    manager->setAutoDetection(false);
    EXPECT_EQ(changed.count(), 0);
    // The key is connected, so a cycle shows up as exactly one state query. Comparing with this
    // baseline proves that switching on runs a cycle without waiting for the timer.
    const int checks = fake.calls("KyFidoCheckStateH");
    manager->setAutoDetection(true); // starts and runs one cycle at once
    EXPECT_TRUE(manager->autoDetection());
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(fake.calls("KyFidoCheckStateH"), checks + 1);
    // Starting again while running is ignored; a second start signal would hint at a second start
    // of the timer.
    manager->startAutoDetection();
    EXPECT_EQ(started.count(), 1);
    manager->setAutoDetection(false);
    EXPECT_EQ(stopped.count(), 1);
    ASSERT_EQ(changed.count(), 2);
    EXPECT_TRUE(changed.at(0).at(0).toBool());
    EXPECT_FALSE(changed.at(1).at(0).toBool());
}

// Here no test code calls cycle(). Both spies are in place before the key appears, so neither
// signal can be missed.
TEST_F(DetectionTest, TheTimerDrivesDetection)
{
    ASSERT_TRUE(initialize());
    manager->startAutoDetection();
    QSignalSpy connected(manager.get(), &DeviceManager::deviceConnected);
    QSignalSpy disconnected(manager.get(), &DeviceManager::deviceDisconnected);
    plugInKey();
    // wait() runs the event loop, which the timer needs in order to fire, and returns as soon as
    // the signal arrives. The 20000 milliseconds are only the upper limit.
    EXPECT_TRUE(connected.wait(20000));
    pullOutKey();
    EXPECT_TRUE(disconnected.wait(20000));
}

TEST(DetectionWithoutLibraryTest, IncompleteLibraryLeavesDetectionOffAndSaysSo)
{
    // A plain TEST is used because this case needs another library than the fixture's. The fake is
    // declared before the manager and so is destroyed after it.
    FakeLibrary fake(kFakeWithoutDevInfo);
    fake.addHid(makerHidPath("01").c_str(), makerVidPid());
    DeviceManager manager;
    QSignalSpy outcome(&manager, &DeviceManager::functionCalled);
    QSignalSpy started(&manager, &DeviceManager::deviceDetectionStarted);
    EXPECT_FALSE(manager.initialize(QLatin1String(kFakeWithoutDevInfo), QStringLiteral("libpivora.so")));
    EXPECT_FALSE(manager.isInitialized());
    manager.startAutoDetection();
    EXPECT_EQ(started.count(), 0);
    EXPECT_FALSE(manager.autoDetection());
    EXPECT_TRUE(manager.enumDevices().isEmpty());
    EXPECT_FALSE(manager.connectDevice(QStringLiteral("x")));
    // The failed initialize() is told first, followed by two refusals. The calls in between must
    // neither crash nor reach the library, even though the fake holds a matching key.
    EXPECT_EQ(FakeDeviceManagerTest::texts(outcome),
              (QStringList{QStringLiteral("Failed to initialize FIDO device manager"),
                           QStringLiteral("Device manager not initialized"),
                           QStringLiteral("Device manager not initialized")}));
    EXPECT_EQ(fake.calls("KyFidoEnumDev"), 0);
    EXPECT_EQ(fake.calls("KyFidoConnect"), 0);
}

TEST_F(DetectionTest, InitializeTwiceBindsOnce)
{
    ASSERT_TRUE(initialize());
    // The spy is attached after the first initialize(), so it sees only the second, which has to
    // return true without announcing anything or calling KyFidoInit again.
    QSignalSpy initialized(manager.get(), &DeviceManager::initializedChanged);
    EXPECT_TRUE(manager->initialize(QLatin1String(kFakeFull), QString()));
    EXPECT_EQ(initialized.count(), 0);
    EXPECT_EQ(fake.calls("KyFidoInit"), 1);
}

// A device configuration file that the library could not read is told once;
// the library works on with its built-in values, so detection goes on.
TEST_F(DetectionTest, UnreadableDeviceConfigurationIsToldOnce)
{
    // The code must be forced before initialize(), since that is where KyFidoInit runs. The
    // repeated initialize() and the extra cycle are there to provoke a second message.
    fake.force("KyFidoInit", KY_FIDO_ERR_DEVICE_CONFIG);
    plugInKey();
    QSignalSpy outcome(manager.get(), &DeviceManager::functionCalled);
    ASSERT_TRUE(initialize());
    EXPECT_TRUE(manager->initialize(QLatin1String(kFakeFull), QString()));
    cycle();
    ASSERT_EQ(outcome.count(), 1);
    EXPECT_EQ(outcome.first().at(0).toString(),
              QStringLiteral("The device configuration file ky-device.conf could not be read; "
                             "the built-in device values are used."));
    EXPECT_FALSE(outcome.first().at(1).toBool());
    EXPECT_TRUE(manager->isConnected());
}

TEST_F(DetectionTest, HandleOutlivesADisconnectWhileAnOperationUsesIt)
{
    plugInKey();
    ASSERT_TRUE(initialize());
    QSignalSpy disconnected(manager.get(), &DeviceManager::deviceDisconnected);

    // A worker holds the handle, as the long operations do.
    std::mutex mutex;
    std::condition_variable wake;
    bool holding = false;
    bool release = false;
    void* workerHandle = nullptr;
    // The scope is built before the lock and so destroyed after it: the operation ends with the
    // mutex already free. Waiting on the condition releases the mutex, which lets the main thread
    // in while the handle is still held.
    std::thread worker([&] {
        DeviceManager::OperationScope operation(*manager);
        std::unique_lock<std::mutex> lock(mutex);
        workerHandle = operation.handle();
        holding = true;
        wake.notify_all();
        wake.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a worker that signalled before this wait began as well as spurious
        // wake-ups.
        wake.wait(lock, [&] { return holding; });
    }
    ASSERT_NE(workerHandle, nullptr);
    EXPECT_EQ(manager->runningOperations(), 1);

    // A removal seen by a cycle and an explicit disconnect both arrive while the worker is busy.
    // Neither may close the handle under it, so the manager goes on reporting a connection and
    // says nothing yet.
    pullOutKey();
    cycle();
    manager->disconnectDevice();
    EXPECT_TRUE(manager->isConnected());
    EXPECT_EQ(fake.calls("KyFidoDisconnect"), 0);
    EXPECT_EQ(disconnected.count(), 0);

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    wake.notify_all();
    // The scope's destructor runs in the worker, so the operation count is certain to have dropped
    // only after the join.
    worker.join();
    EXPECT_EQ(manager->runningOperations(), 0);
    // wait() succeeds only for a signal emitted while it is waiting. The postponed disconnect
    // therefore has to come through this thread's event loop, after the worker is done, and must
    // close the handle just once.
    EXPECT_TRUE(disconnected.wait(20000));
    EXPECT_FALSE(manager->isConnected());
    EXPECT_EQ(fake.calls("KyFidoDisconnect"), 1);
    EXPECT_EQ(disconnected.count(), 1);
}

TEST_F(DetectionTest, OperationsSeeNoHandleWithoutAKey)
{
    ASSERT_TRUE(initialize());
    DeviceManager::OperationScope operation(*manager);
    // A scope can be created without a key, but it then yields null and is not counted as running
    // even while it exists. Code using a scope must check the handle first.
    EXPECT_EQ(operation.handle(), nullptr);
    EXPECT_EQ(manager->runningOperations(), 0);
}

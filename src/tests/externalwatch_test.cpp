// The external-device watch of DeviceManager: configured devices hidden from
// the device list, the once-per-appearance notice over timer ticks and
// enumerations, the probe binding and the launch of the external program.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "fakedevicemanager.h"
#include "logcapture.h"

namespace {

// Drives a DeviceManager with simulated devices: the fixture gives it a temporary program folder,
// a list of hardware ids to report and a way to run the periodic check by hand. Tests write
// ExtConfig.ini or link a fake probe into that folder, change what is present and count
// externalDeviceDetected signals. The notice works on an edge: the first check that sees a device
// emits it, and later ones stay silent until a check sees nothing, the configuration is reloaded
// or a launch fails. LaunchTest adds small shell scripts as the external program.
inline const char* const kFakeProbe = "libfake-fidoprobe-full.so";
inline const char* const kFakeProbeWithoutExport = "libfake-fidoprobe-noexport.so";
inline const char* const kProbeFileName = "libfidoprobe.so";

// A program folder of the test's own, with the sysfs root inside it.
class ExternalWatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes the test body be skipped, so no test runs without its
        // folder.
        ASSERT_TRUE(folder.isValid());
        manager = std::make_unique<DeviceManager>();
        manager->setExternalEnvironment(folder.path(), folder.filePath(QStringLiteral("sys")));
        // The lambda reads the member at each call, so a test changes what is plugged in just by
        // assigning presentIds before the next check.
        manager->setHardwareIdSource([this] { return presentIds; });
    }

    // Replaces the whole file and makes the manager read it at once. The reload also clears the
    // notice edge, so a call in the middle of a sequence allows a device still present to be
    // announced again.
    void writeConfig(const QByteArray& text)
    {
        QFile file(folder.filePath(QStringLiteral("ExtConfig.ini")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        // Writes out the buffered text before the manager reads the file.
        file.close();
        manager->reloadExternalConfig();
    }

    // Puts a fake probe into the program folder under the probe's file name.
    void installProbe(const char* fakeFile)
    {
        // The link lets the manager find the fake under the file name it looks for. Linking fails
        // when the name is already taken, so a test can install only one probe.
        ASSERT_TRUE(QFile::link(fakePath(fakeFile), folder.filePath(QLatin1String(kProbeFileName))));
    }

    // Runs the slot synchronously, so its signals are already counted when this returns. The slot
    // is found by its name at run time; renaming it would not break the build, but the ticks would
    // do nothing.
    void tick() { QMetaObject::invokeMethod(manager.get(), "onExternalDeviceCheckTimeout", Qt::DirectConnection); }

    QTemporaryDir folder;
    QStringList presentIds;
    // Declared last so that it is destroyed first: its id source reads presentIds, and its paths
    // lie in folder.
    std::unique_ptr<DeviceManager> manager;
};

// The fake probe as the test reaches it (the same loaded copy as the program's).
class FakeProbe
{
public:
    FakeProbe() : m_library(fakePath(kFakeProbe))
    {
        // ASSERT macros return from the function and cannot be used in a constructor, hence
        // ADD_FAILURE.
        if (!m_library.load())
            ADD_FAILURE() << m_library.errorString().toStdString();
        // The library may still be loaded from an earlier test and hold its last answer, so each
        // test starts from 0.
        setAnswer(0);
    }
    void setAnswer(int answer)
    {
        // resolve returns an untyped function pointer. The cast has to match the signature
        // exported by the fake, which the compiler cannot check.
        reinterpret_cast<void (*)(int)>(m_library.resolve("FakeProbe_SetAnswer"))(answer);
    }
    int calls() { return reinterpret_cast<int (*)()>(m_library.resolve("FakeProbe_Calls"))(); }

private:
    QLibrary m_library;
};

TEST_F(ExternalWatchTest, ConfiguredPathsAreRecognisedInAnyCase)
{
    writeConfig("[One]\nVID=0x1050\nPID=0x0407\n[Two]\nVID=0x20a0\nPID=0x4287\n");
    // Vendor and product must both come from the same configured device, with hex letters in
    // either case.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"\\\\?\\hid#vid_1050&pid_0407&mi_01#2#{4d1e55b2-f16f-11cf-88cb-001111000030}", true},
        {"\\\\?\\HID#VID_20A0&PID_4287&MI_00#1#{4d1e55b2-f16f-11cf-88cb-001111000030}", true},
        {"\\\\?\\hid#vid_1050&pid_0408&mi_01#2#{4d1e55b2-f16f-11cf-88cb-001111000030}", false},
        // The vendor of one device with the product of the other is neither.
        {"\\\\?\\hid#vid_1050&pid_4287#3", false},
        {"Kyvantis FIDO2 Security Key(0A10) 00 00", false},
    };
    for (const auto& [path, external] : cases)
        EXPECT_EQ(manager->isExternalDevicePath(QLatin1String(path)), external) << path;
    // The reload replaces the device list and does not add to it, so a path that matched before no
    // longer does.
    writeConfig("");
    EXPECT_FALSE(manager->isExternalDevicePath(QLatin1String(cases[0].first)));
}

TEST_F(ExternalWatchTest, PresenceMatchesHardwareIdsWithoutRegardToCase)
{
    EXPECT_FALSE(manager->isExternalDevicePresent()); // nothing configured
    writeConfig("[Key]\nVID=0x1a2b\nPID=0x0C0D\n");
    // The last row holds an empty id, one with a wrong product and one with a wrong vendor.
    // Together they contain the configured vendor and product, but no single id has both.
    const std::vector<std::pair<QStringList, bool>> cases = {
        {{}, false},
        {{QStringLiteral("USB\\VID_1A2B&PID_0C0D")}, true},
        {{QStringLiteral("hid\\vid_1a2b&pid_0c0d&mi_01")}, true},
        {{QString(), QStringLiteral("USB\\VID_1A2B&PID_0C0E"), QStringLiteral("USB\\VID_1A2C&PID_0C0D")}, false},
    };
    for (const auto& [ids, present] : cases) {
        presentIds = ids;
        EXPECT_EQ(manager->isExternalDevicePresent(), present) << ids.join(QLatin1Char(' ')).toStdString();
    }
}

TEST_F(ExternalWatchTest, NoticeOncePerAppearanceOverTimerTicks)
{
    writeConfig("[Key]\nVID=0x1050\nPID=0x0407\n");
    QSignalSpy detected(manager.get(), &DeviceManager::externalDeviceDetected);
    presentIds = QStringList{QStringLiteral("USB\\VID_1050&PID_0407")};
    // Ten checks with the device present all the time give one notice: the first emits it, the
    // other nine find the edge already taken.
    for (int i = 0; i < 10; ++i)
        tick();
    EXPECT_EQ(detected.count(), 1);

    presentIds.clear();
    // This check sees nothing and emits nothing, but it re-arms the notice. Without it the manager
    // would never learn that the device had gone.
    tick();
    presentIds = QStringList{QStringLiteral("HID\\VID_1050&PID_0407&MI_00")};
    tick();
    tick();
    EXPECT_EQ(detected.count(), 2);

    // A reload forgets the edge: the device still present is announced again.
    manager->reloadExternalConfig();
    tick();
    EXPECT_EQ(detected.count(), 3);
}

// Timer ticks and enumerations keep one common edge, so whichever sees the key first announces it
// and the other stays silent. No device is configured here, which leaves the probe as the only
// source.
TEST_F(ExternalWatchTest, ProbeAndEnumerationShareTheEdge)
{
    FakeProbe probe;
    installProbe(kFakeProbe);
    ASSERT_TRUE(manager->loadCheckFidoLibrary());
    QSignalSpy detected(manager.get(), &DeviceManager::externalDeviceDetected);

    probe.setAnswer(1);
    EXPECT_TRUE(manager->queryFidoDeviceFromDll());
    tick();
    manager->enumDevices();
    tick();
    EXPECT_EQ(detected.count(), 1);

    // A check that sees nothing re-arms; the enumeration sees the key first.
    probe.setAnswer(0);
    tick();
    manager->enumDevices();
    EXPECT_EQ(detected.count(), 1);
    // From here the order matters: the enumeration runs before the tick, so it meets the new key
    // first and the tick must not announce it again.
    probe.setAnswer(1);
    manager->enumDevices();
    tick();
    EXPECT_EQ(detected.count(), 2);
    // The test itself makes eight checks: one direct query, four ticks and three enumerations. At
    // least seven must have reached the probe.
    EXPECT_GE(probe.calls(), 7);
}

TEST_F(ExternalWatchTest, ProbeBindingFailuresLeaveOnlyTheConfiguredWatch)
{
    {
        LogCapture log;
        // Nothing has been installed yet, so this is the missing-file case; the log has to name
        // the full path that was tried.
        EXPECT_FALSE(manager->loadCheckFidoLibrary());
        EXPECT_TRUE(log.contains(QStringLiteral("fidoprobe load failed:"))) << log.text().toStdString();
        EXPECT_TRUE(log.contains(folder.filePath(QLatin1String(kProbeFileName))));
    }
    // Now the file loads but lacks the function, which fails one step later and with a different
    // log text.
    installProbe(kFakeProbeWithoutExport);
    {
        LogCapture log;
        EXPECT_FALSE(manager->loadCheckFidoLibrary());
        EXPECT_TRUE(log.contains(QStringLiteral("fidoprobe resolve IsFidoDevice failed:"))) << log.text().toStdString();
    }
    // Without a bound probe the query answers false.
    EXPECT_FALSE(manager->queryFidoDeviceFromDll());

    // The configured devices are still watched.
    writeConfig("[Key]\nVID=0x1050\nPID=0x0407\n");
    QSignalSpy detected(manager.get(), &DeviceManager::externalDeviceDetected);
    presentIds = QStringList{QStringLiteral("USB\\VID_1050&PID_0407")};
    tick();
    EXPECT_EQ(detected.count(), 1);
}

TEST_F(ExternalWatchTest, InitializeLoadsTheProbeAndChecksAtOnce)
{
    FakeProbe probe;
    // Set before initialize, because the check made at start has to see it.
    probe.setAnswer(1);
    installProbe(kFakeProbe);
    FakeLibrary fake(kFakeFull);
    QSignalSpy detected(manager.get(), &DeviceManager::externalDeviceDetected);
    manager->initialize(QLatin1String(kFakeFull), QStringLiteral("libpivora-missing.so"));
    manager->stopAutoDetection();
    // Once from the check at start, not again from the first detection cycle.
    EXPECT_EQ(detected.count(), 1);
    EXPECT_TRUE(manager->queryFidoDeviceFromDll());
    // Done here while the fake library and probe objects still exist; the fixture would otherwise
    // destroy the manager after the locals of this test.
    manager.reset(); // the teardown unloads the probe
}

TEST_F(ExternalWatchTest, ConfiguredDevicesAreLeftOutOfTheDeviceList)
{
    FakeLibrary fake(kFakeFull);
    // The fake takes both ids in one number, vendor in the upper 16 bits and product in the lower:
    // 0x10500407.
    fake.addHid(kForeignHidPath, 0x1050u << 16 | 0x0407);
    fake.addHid(makerHidPath("01").c_str(), makerVidPid());
    writeConfig("[Other]\nVID=0x1050\nPID=0x0407\n");
    // The filters keep the foreign key out already; name the maker's key too.
    manager->initialize(QLatin1String(kFakeFull), QStringLiteral("libpivora-missing.so"));
    manager->stopAutoDetection();
    manager->disconnectDevice();
    EXPECT_EQ(manager->enumDevices(), QStringList{QString::fromStdString(makerHidPath("01"))});

    char config[64];
    // %04x pads the vendor to four digits, so the text takes 30 characters and fits the buffer.
    // The new configuration replaces [Other], and the list must still come out empty.
    std::snprintf(config, sizeof config, "[Maker]\nVID=0x%04x\nPID=0x0a10\n", KelvaneConfig::kMakerVendorId);
    writeConfig(config);
    EXPECT_TRUE(manager->enumDevices().isEmpty());
}

// ---- The external program ----

class LaunchTest : public ExternalWatchTest
{
protected:
    void writeProgram(const QString& name, const QByteArray& text, bool executable = true)
    {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        // Closed before it is made executable and started: Linux refuses to run a file that is
        // still open for writing.
        file.close();
        if (executable)
            file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
    }
    // The script writes how many arguments it got into a file beside itself.
    static QByteArray markerScript(const char* marker)
    {
        // Writes to a .tmp file and renames it, so a waiting test never reads a half-written
        // marker. $# is the argument count, so a start without arguments leaves args=0.
        return QByteArray("#!/bin/sh\necho \"args=$#\" > \"$(dirname \"$0\")/") + marker + ".tmp\"\nmv \"$(dirname \"$0\")/" +
               marker + ".tmp\" \"$(dirname \"$0\")/" + marker + "\"\n";
    }
    // Polls up to 300 times with 100 ms between, about 30 seconds, while events keep being
    // processed. If the marker never appears the result is a null string, and the caller's
    // comparison fails instead of hanging.
    QString waitForMarker(const QString& path)
    {
        // Generous: only a program that never starts takes this long.
        for (int i = 0; i < 300 && !QFileInfo::exists(path); ++i)
            QTest::qWait(100);
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed() : QString();
    }
    // The first signal argument is the message text; the null string for an empty spy avoids
    // calling last() on nothing.
    QString lastMessage(const QSignalSpy& spy) { return spy.isEmpty() ? QString() : spy.last().at(0).toString(); }
};

TEST_F(LaunchTest, StartsTheConfiguredProgramDetachedWithoutArguments)
{
    writeProgram(QStringLiteral("Tool"), markerScript("marker"));
    writeConfig("[EXTAPP]\nname =  Tool  \n");
    QSignalSpy messages(manager.get(), &DeviceManager::functionCalled);
    // A true result means the program was started, not that it has finished, so the marker has to
    // be waited for.
    EXPECT_TRUE(manager->launchBrimholt());
    EXPECT_EQ(waitForMarker(folder.filePath(QStringLiteral("marker"))), QStringLiteral("args=0"));
    EXPECT_EQ(messages.count(), 0);
}

struct LaunchFailure {
    const char* name;
    // nullptr marks the case whose text is built inside the test, because it contains the name of
    // a temporary folder known only at run time.
    const char* config;
    const char* message;
};

TEST_F(LaunchTest, FailuresNameTheFileAndReArmTheNotice)
{
    // A program outside the folder that must never run.
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("sub")));
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("folder")));
    writeProgram(QStringLiteral("sub/evil"), markerScript("evil-ran"));
    writeProgram(QStringLiteral("plain"), "not a program", /*executable=*/false);
    // Both temporary folders share a parent, so with folders a and b this gives ../b/evil, a path
    // to a script that really exists. The refusal therefore cannot come from a missing file.
    const QString upName = QStringLiteral("../") + QFileInfo(outside.path()).fileName() + QStringLiteral("/evil");
    {
        QFile script(outside.filePath(QStringLiteral("evil")));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(markerScript("evil-ran"));
        script.close();
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    }
    // A refused name leaves the default in place, which is why the two path cases report brimholt
    // and not the configured text. A directory counts as not found, while a plain file is found
    // and fails only at the start.
    const LaunchFailure cases[] = {
        {"missing", "", "brimholt not found in application directory"},
        {"folder of that name", "[ExtApp]\nname=folder\n", "folder not found in application directory"},
        {"name going up", nullptr, "brimholt not found in application directory"},
        {"name with a separator", "[ExtApp]\nname=sub/evil\n", "brimholt not found in application directory"},
        {"not executable", "[ExtApp]\nname=plain\n", "Failed to start plain"},
    };
    writeConfig("[Key]\nVID=0x1050\nPID=0x0407\n");
    presentIds = QStringList{QStringLiteral("USB\\VID_1050&PID_0407")};
    for (const LaunchFailure& c : cases) {
        const QByteArray app = c.config != nullptr ? QByteArray(c.config) : "[ExtApp]\nname=" + upName.toUtf8() + "\n";
        // The reload clears the edge, so every case begins with a fresh notice although the device
        // stays present throughout.
        writeConfig(app + "[Key]\nVID=0x1050\nPID=0x0407\n");
        QSignalSpy detected(manager.get(), &DeviceManager::externalDeviceDetected);
        QSignalSpy messages(manager.get(), &DeviceManager::functionCalled);
        tick();
        ASSERT_EQ(detected.count(), 1) << c.name;
        EXPECT_FALSE(manager->launchBrimholt()) << c.name;
        ASSERT_EQ(messages.count(), 1) << c.name;
        EXPECT_EQ(lastMessage(messages), QLatin1String(c.message)) << c.name;
        // The second signal argument is the success flag.
        EXPECT_FALSE(messages.last().at(1).toBool()) << c.name;
        // The failed launch cleared the edge: the next check announces again.
        tick();
        // The device never left, so without the clearing this second tick would be silent and the
        // count would stay at 1.
        EXPECT_EQ(detected.count(), 2) << c.name;
    }
    // The scripts leave their marker beside themselves, so both places are checked.
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("sub/evil-ran"))));
    EXPECT_FALSE(QFileInfo::exists(outside.filePath(QStringLiteral("evil-ran"))));
}

} // namespace

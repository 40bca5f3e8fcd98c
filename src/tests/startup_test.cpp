// Start-up: library file names, the translation choice, the QML contract and
// the end of a program whose scene cannot be created.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

#include "devicemanager.h"
#include "fakelibrary.h"
#include "librarynames.h"
#include "qmlregistration.h"
#include "startup.h"
#include "translation.h"

namespace {

// The smallest translation file the standard loader accepts: its magic number.
const QByteArray kEmptyTranslation = QByteArray::fromHex("3cb86418caef9c95cd211cbf60a1bddd");

// Runs `body` with `dir` as the working folder, then restores it.
template <typename Body>
void inFolder(const QString& dir, Body body)
{
    // The working folder belongs to the whole process, so a change left behind would affect the
    // tests that follow.
    const QString previous = QDir::currentPath();
    // A failed ASSERT returns from this function alone, and the body is then not run. An ASSERT
    // that fails inside the body likewise ends only the body, so the folder is still restored
    // below.
    ASSERT_TRUE(QDir::setCurrent(dir));
    body();
    QDir::setCurrent(previous);
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    // The parent folder is created first, since opening a file for writing does not create one.
    // The file is flushed and closed when it goes out of scope.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

TEST(LibraryNamesTest, WindowsNamesMapToSharedObjects)
{
    // The rows fix the rule: a plain name ending in .dll, in either case, gets "lib" in front and
    // ".so" behind, with the case of the rest kept. A name that already ends in .so, one with a
    // folder, a bare ".dll" and an empty name come back unchanged.
    const std::vector<std::pair<const char*, const char*>> table = {
        {"fidolane.dll", "libfidolane.so"}, {"pivora.dll", "libpivora.so"},  {"fidoprobe.dll", "libfidoprobe.so"},
        {"FIDOLANE.DLL", "libFIDOLANE.so"}, {"libx.so", "libx.so"},          {".dll", ".dll"},
        {"a/b.dll", "a/b.dll"},             {"", ""},
    };
    for (const auto& [name, file] : table)
        EXPECT_EQ(LibraryNames::fileName(QLatin1String(name)), QLatin1String(file)) << name;
}

// German comes first but has no file, while French and Japanese both have one. The French result
// thus shows that missing languages are passed over and that the order of the list decides. The
// language "fr-FR" is looked up with an underscore, as fr_FR.
TEST(TranslationTest, FirstLanguageWithAFileIsInstalled)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    writeFile(dir.filePath(QStringLiteral("i18n/Keystead_fr_FR.qm")), kEmptyTranslation);
    writeFile(dir.filePath(QStringLiteral("i18n/Keystead_ja_JP.qm")), kEmptyTranslation);
    // The files are looked for relative to the working folder, as the "./i18n" in the result
    // shows, so the call has to run inside the temporary one.
    inFolder(dir.path(), [] {
        QTranslator translator;
        EXPECT_EQ(installTranslation(translator, {QStringLiteral("de-DE"), QStringLiteral("fr-FR"),
                                                  QStringLiteral("ja-JP")}),
                  QStringLiteral("./i18n/Keystead_fr_FR"));
        EXPECT_TRUE(translator.filePath().endsWith(QStringLiteral("Keystead_fr_FR.qm")));
        QCoreApplication::removeTranslator(&translator);
    });
}

TEST(TranslationTest, NoFileLeavesTheProgramUntranslated)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    inFolder(dir.path(), [] {
        QTranslator translator;
        EXPECT_EQ(installTranslation(translator, {QStringLiteral("de-DE"), QStringLiteral("en-US")}), QString());
        EXPECT_TRUE(translator.filePath().isEmpty());
    });
}

TEST(QmlContractTest, SceneReachesTheSingletonInKeystead)
{
    // The checks below need a singleton that was not initialized earlier in this process, because
    // they expect the "not initialized" message and empty device values.
    DeviceManager* manager = DeviceManager::instance();
    // The types must be registered before setData(), which compiles the text and resolves the
    // Keystead import.
    registerQmlTypes(manager);
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // The text is compiled from memory. The address given with it serves as its name in error
    // messages, and no such resource has to exist.
    component.setData(R"(
        import QtQml 2.15
        import Keystead 1.0
        QtObject {
            property bool connected: DeviceManager.connected
            property string serial: DeviceManager.deviceSN
            property int kind: DeviceManager.deviceType
            property string name: DeviceManager.deviceName
            property bool connectedWithoutPath: DeviceManager.connectDevice()
            Component.onCompleted: DeviceManager.setDetectionInterval(20000)
        })",
                      QUrl(QStringLiteral("qrc:/contract.qml")));
    // The spy must exist before create(), because the binding that calls connectDevice() is
    // evaluated while the scene is being created.
    QSignalSpy outcome(manager, &DeviceManager::functionCalled);
    std::unique_ptr<QObject> scene(component.create());
    ASSERT_NE(scene, nullptr) << component.errorString().toStdString();
    EXPECT_FALSE(scene->property("connected").toBool());
    EXPECT_EQ(scene->property("serial").toString(), QString());
    EXPECT_EQ(scene->property("kind").toInt(), 0);
    EXPECT_FALSE(scene->property("connectedWithoutPath").toBool());
    // Exactly one message is expected, the one from connectDevice(): reading the properties and
    // setting the interval must not report anything.
    ASSERT_EQ(outcome.count(), 1);
    EXPECT_EQ(outcome.first().at(0).toString(), QStringLiteral("Device manager not initialized"));
    // The scene asked for 20000, so the manager limits the interval to 10000 instead of refusing
    // the call or taking the value as it is.
    EXPECT_EQ(manager->detectionInterval(), 10000);
    // The engine must not own (or delete) the singleton.
    EXPECT_EQ(QQmlEngine::objectOwnership(manager), QQmlEngine::CppOwnership);
    EXPECT_EQ(manager, DeviceManager::instance());
}

TEST(StartupTest, SceneThatCannotBeCreatedEndsWithMinusOneAfterBinding)
{
    FakeLibrary fake(kFakeFull);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString broken = dir.filePath(QStringLiteral("main.qml"));
    writeFile(broken, "import QtQuick 2.15\nItem { this is not QML }\n");

    // The cast gives null if the test program was started with a plain QCoreApplication, and
    // runProgram() needs the GUI kind.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(runProgram(*app, QUrl::fromLocalFile(broken), QLatin1String(kFakeFull), QStringLiteral("libpivora.so")),
              -1);
    // The manager is initialized even though the scene failed, which shows that the library is
    // bound before the scene is loaded.
    EXPECT_TRUE(DeviceManager::instance()->isInitialized());
    EXPECT_EQ(fake.calls("KyFidoInit"), 1);
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("Norvex Kelvane"));
    EXPECT_EQ(QCoreApplication::applicationVersion(), QStringLiteral("1.0.0"));
    EXPECT_EQ(QGuiApplication::font().family(), QStringLiteral("Tahoma"));
    // The singleton outlives this test while the fake library ends with it, so detection must stop
    // before the fake goes out of scope.
    DeviceManager::instance()->stopAutoDetection();
}

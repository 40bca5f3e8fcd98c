// The operation types the scene creates, each from its own module, with the
// invokables and signals the scene uses.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>

#include <memory>

#include <gtest/gtest.h>

#include "devicemanager.h"
#include "qmlregistration.h"
#include "qtprinters.h"

// Compiles short QML documents held in memory to check that the registered types can be imported,
// offer the expected members and can run an operation. Each test registers the types before it
// compiles its document, since the imports are resolved against those registrations. The table
// test turns each row into an import and an empty object, then looks the member up in the created
// object's meta-object.
struct ModuleCase
{
    const char* module;
    const char* type;
    const char* member; // a method or signal the scene calls or handles
};

TEST(OperationTypesTest, SceneCreatesEachTypeFromItsOwnModule)
{
    registerQmlTypes(DeviceManager::instance());
    const ModuleCase cases[] = {
        {"PivVerifyFpThread", "PivVerifyFpThreadManager", "verifyFinished(QString)"},
        {"VereifyThread", "VerifyThreadManager", "startVerify(QObject*)"},
        {"EnrollThread", "EnrollThreadManager", "getEnrollState()"},
        {"ResetThread", "ResetThreadManager", "cancelReset()"},
        {"RefreshOTPThread", "RefreshOTPThreadManager", "start(QObject*,QString,QString,int)"},
        {"GenkeyThread", "GenkeyThreadManager", "start(QObject*,int,int,int,QString,QString)"},
        {"ResetTOTPThread", "ResetTOTPThreadManager", "resetFinished(int)"},
        {"ScreenShotTool", "ScreenShotTool", "screenshotCaptured(QString,int,int)"},
        {"OTPVerifyThread", "OTPVerifyThreadManager", "verifyError(QString)"},
    };
    for (const ModuleCase& c : cases) {
        SCOPED_TRACE(c.type);
        QQmlEngine engine;
        QQmlComponent component(&engine);
        // The first row becomes "import PivVerifyFpThread 1.0" followed by
        // "PivVerifyFpThreadManager {}".
        component.setData(QStringLiteral("import %1 1.0\n%2 {}\n").arg(QLatin1String(c.module), QLatin1String(c.type)).toUtf8(),
                          QUrl(QStringLiteral("qrc:/types.qml")));
        // Declared after the engine, so the object is destroyed before the engine it belongs to.
        std::unique_ptr<QObject> object(component.create());
        ASSERT_NE(object, nullptr) << component.errorString().toStdString();
        EXPECT_EQ(QString::fromLatin1(object->metaObject()->className()), QLatin1String(c.type));
        // The lookup covers signals as well as invokables and compares normalized signatures, so
        // the table entries carry no spaces or argument names; -1 means no match.
        EXPECT_GE(object->metaObject()->indexOfMethod(c.member), 0);
    }
}

TEST(OperationTypesTest, FingerprintVerificationIsOnlyInTheModuleTheSceneImports)
{
    registerQmlTypes(DeviceManager::instance());
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import VerifyThread 1.0\nVerifyThreadManager {}\n", QUrl(QStringLiteral("qrc:/wrong.qml")));
    std::unique_ptr<QObject> object(component.create());
    // A null object is the expected result here: the document must fail to compile under this
    // import.
    EXPECT_EQ(object, nullptr);
}

TEST(OperationTypesTest, SceneStartsAVerificationWithTheSingleton)
{
    registerQmlTypes(DeviceManager::instance());
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQml 2.15
        import Keystead 1.0
        import OTPVerifyThread 1.0
        OTPVerifyThreadManager {
            Component.onCompleted: startVerify(DeviceManager)
        })",
                      QUrl(QStringLiteral("qrc:/start.qml")));
    // Component.onCompleted runs inside create(), so the verification has already been started
    // when the spy is attached.
    std::unique_ptr<QObject> object(component.create());
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();
    // No key: the operation answers -1 through the worker, on this thread.
    QSignalSpy finished(object.get(), SIGNAL(verifyFinished(int)));
    // The count is tested first because wait() reports only signals that arrive after it is
    // called.
    ASSERT_TRUE(finished.count() > 0 || finished.wait(30000));
    EXPECT_EQ(finished.first().at(0).toInt(), -1);
}

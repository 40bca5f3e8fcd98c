#include "qmlregistration.h"

#include <QQmlEngine>
#include <QtQml>

#include "devicemanager.h"
#include "enrollthreadmanager.h"
#include "genkeythreadmanager.h"
#include "otpverifythreadmanager.h"
#include "pivverifyfpthreadmanager.h"
#include "refreshotpthreadmanager.h"
#include "resetthreadmanager.h"
#include "resettotpthreadmanager.h"
#include "screenshottool.h"
#include "verifythreadmanager.h"

namespace {

// One module per type, in the order the scene's contract lists them. The
// fingerprint-verification module is spelled as the scene imports it.
void registerOperationTypes()
{
    qmlRegisterType<PivVerifyFpThreadManager>("PivVerifyFpThread", 1, 0, "PivVerifyFpThreadManager");
    qmlRegisterType<VerifyThreadManager>("VereifyThread", 1, 0, "VerifyThreadManager");
    qmlRegisterType<EnrollThreadManager>("EnrollThread", 1, 0, "EnrollThreadManager");
    qmlRegisterType<ResetThreadManager>("ResetThread", 1, 0, "ResetThreadManager");
    qmlRegisterType<RefreshOTPThreadManager>("RefreshOTPThread", 1, 0, "RefreshOTPThreadManager");
    qmlRegisterType<GenkeyThreadManager>("GenkeyThread", 1, 0, "GenkeyThreadManager");
    qmlRegisterType<ResetTOTPThreadManager>("ResetTOTPThread", 1, 0, "ResetTOTPThreadManager");
    qmlRegisterType<ScreenShotTool>("ScreenShotTool", 1, 0, "ScreenShotTool");
    qmlRegisterType<OTPVerifyThreadManager>("OTPVerifyThread", 1, 0, "OTPVerifyThreadManager");
}

} // namespace

void registerQmlTypes(DeviceManager* manager)
{
    registerOperationTypes();
    qRegisterMetaType<DeviceManager*>("DeviceManager*");
    // The object outlives every engine; no engine may delete it.
    QQmlEngine::setObjectOwnership(manager, QQmlEngine::CppOwnership);
    qmlRegisterSingletonInstance("Keystead", 1, 0, "DeviceManager", manager);
}

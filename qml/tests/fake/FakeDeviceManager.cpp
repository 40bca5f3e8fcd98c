/*
 * Stands in for the device manager that QML sees, without touching a device, file or clipboard.
 * Each invokable method hands its name, arguments and a neutral value to record(), which logs the
 * call and returns a scripted result if there is one; the method then converts that to its own
 * return type. Tests script results with fakeSetResult, read the log through fakeCalls and
 * fakeCallCount, and drive the property signals with fakeSetConnected and fakeSetDevice. The
 * methods share no other state, so a setter never changes what a getter returns.
 */
#include "FakeDeviceManager.h"

#include <QQmlEngine>

FakeDeviceManager::FakeDeviceManager(QObject* parent) : QObject(parent) {}

// The key is a method name or "method:firstArgument". Setting it again replaces the earlier
// result, which is how a test changes an answer midway.
void FakeDeviceManager::fakeSetResult(const QString& method, const QVariant& value)
{
    m_results.insert(method, value);
}

void FakeDeviceManager::fakeSetConnected(bool connected)
{
    // Signals only a real change, so setting the same state twice gives one connectedChanged.
    if (m_connected == connected)
        return;
    m_connected = connected;
    emit connectedChanged(connected);
}

// Unlike fakeSetConnected this does not compare old and new values: each call emits once, after
// all three fields are set, so a slot never sees a mix of two devices.
void FakeDeviceManager::fakeSetDevice(const QString& name, int type, const QString& sn)
{
    m_deviceName = name;
    m_deviceType = type;
    m_deviceSN = sn;
    emit deviceInfoChanged();
}

// Each entry is itself the argument list of one call, oldest first. A method that was not called
// gives an empty list.
QVariantList FakeDeviceManager::fakeCalls(const QString& method) const
{
    return m_calls.value(method);
}

int FakeDeviceManager::fakeCallCount(const QString& method) const
{
    return m_calls.value(method).size();
}

// Clears scripts and the call log only. The connected flag and the device fields keep their
// values, and no signal is emitted.
void FakeDeviceManager::fakeReset()
{
    m_results.clear();
    m_calls.clear();
}

// Logs the call, then picks the result in the order keyed script, method script, neutral value.
// For queryOtherCert(5) it tries "queryOtherCert:5", then "queryOtherCert", then the empty map.
// The call is logged whichever result is used.
QVariant FakeDeviceManager::record(const char* method, const QVariantList& args, const QVariant& neutral)
{
    const QString name = QString::fromLatin1(method);
    // The QVariant wrapper keeps the arguments together as one entry. Appending the bare list
    // would add its elements one by one, and fakeCallCount would count arguments instead of calls.
    m_calls[name].append(QVariant(args));
    // A scripted value is converted to the method's type by the caller. A value
    // scripted for "method:firstArgument" wins over one for the method.
    if (!args.isEmpty()) {
        const QString keyed = name + QLatin1Char(':') + args.first().toString();
        if (m_results.contains(keyed))
            return m_results.value(keyed);
    }
    // Tests for presence, not validity, so a script that holds an invalid QVariant still wins over
    // the neutral value.
    return m_results.contains(name) ? m_results.value(name) : neutral;
}

// Must run before QML that imports Keystead 1.0 is loaded. The engine calls the factory when the
// singleton is first needed and owns the object, so a test has to script that instance; another
// FakeDeviceManager has its own results and log.
int registerFakeDeviceManager()
{
    return qmlRegisterSingletonType<FakeDeviceManager>("Keystead", 1, 0, "DeviceManager",
                                                [](QQmlEngine*, QJSEngine*) -> QObject* {
                                                    return new FakeDeviceManager;
                                                });
}

// False unless scripted, so a test of normal startup has to script true first.
bool FakeDeviceManager::initialize(const QString& libraryPath, const QString& miniapiDllPath)
{
    return record("initialize", {libraryPath, miniapiDllPath}, QVariant(false)).toBool();
}

QStringList FakeDeviceManager::enumDevices()
{
    return record("enumDevices", {}, QVariant(QStringList())).toStringList();
}

// A scripted true does not set the connected property. The test calls fakeSetConnected as well
// when the page should see the change.
bool FakeDeviceManager::connectDevice(const QString& devicePath)
{
    return record("connectDevice", {devicePath}, QVariant(false)).toBool();
}

// Nothing is returned, so a scripted result has no effect here or in the other void methods; only
// the logged call matters.
void FakeDeviceManager::disconnectDevice()
{
    record("disconnectDevice", {}, QVariant());
}

// Answers from the script, not from m_connected; the two can differ if a test sets only one.
bool FakeDeviceManager::checkDeviceState()
{
    return record("checkDeviceState", {}, QVariant(false)).toBool();
}

// No timer is started and no detection runs. Start, stop and setAutoDetection are logged under
// separate names and counted separately.
void FakeDeviceManager::startAutoDetection()
{
    record("startAutoDetection", {}, QVariant());
}

void FakeDeviceManager::stopAutoDetection()
{
    record("stopAutoDetection", {}, QVariant());
}

void FakeDeviceManager::setAutoDetection(bool enabled)
{
    record("setAutoDetection", {enabled}, QVariant());
}

void FakeDeviceManager::setDetectionInterval(int interval)
{
    record("setDetectionInterval", {interval}, QVariant());
}

// The system clipboard stays untouched; the text is the first argument in
// fakeCalls("copyToClipboard").
void FakeDeviceManager::copyToClipboard(const QString& text)
{
    record("copyToClipboard", {text}, QVariant());
}

QString FakeDeviceManager::desktopPath()
{
    return record("desktopPath", {}, QVariant(QString())).toString();
}

// Writes nothing. The content is the second logged argument, while a keyed script can match only
// the path.
bool FakeDeviceManager::saveToFile(const QString& path, const QString& fileContent)
{
    return record("saveToFile", {path, fileContent}, QVariant(false)).toBool();
}

QString FakeDeviceManager::saveFileAs(const QString& path, const QString& fileContent)
{
    return record("saveFileAs", {path, fileContent}, QVariant(QString())).toString();
}

// The one bool method whose neutral value is true: an unscripted file counts as readable, and a
// test of the refusal has to script false.
bool FakeDeviceManager::importFileReadable(const QString& path)
{
    return record("importFileReadable", {path}, QVariant(true)).toBool();
}

QString FakeDeviceManager::homePath()
{
    return record("homePath", {}, QVariant(QString())).toString();
}

// Keyed scripts suit this: with "fileExists:/a.txt" set to true, that path exists and others still
// give false.
bool FakeDeviceManager::fileExists(const QString& path)
{
    return record("fileExists", {path}, QVariant(false)).toBool();
}

// Does not reflect the values given to fakeSetDevice; the map has to be scripted separately.
QVariantMap FakeDeviceManager::getDeviceInfo()
{
    return record("getDeviceInfo", {}, QVariant(QVariantMap())).toMap();
}

// Only nFido takes part in the keyed lookup: calls with (1, 0, 1) and (1, 1, 1) both look for
// "fidoSetting:1". The other two values can be checked in the call log.
bool FakeDeviceManager::fidoSetting(int nFido, int nOtp, int nCcid)
{
    return record("fidoSetting", {nFido, nOtp, nCcid}, QVariant(false)).toBool();
}

QVariantMap FakeDeviceManager::getAppletState()
{
    return record("getAppletState", {}, QVariant(QVariantMap())).toMap();
}

bool FakeDeviceManager::setAppletState(int disablePiv, int disablePGP)
{
    return record("setAppletState", {disablePiv, disablePGP}, QVariant(false)).toBool();
}

bool FakeDeviceManager::enableAppletSet()
{
    return record("enableAppletSet", {}, QVariant(false)).toBool();
}

bool FakeDeviceManager::launchBrimholt()
{
    return record("launchBrimholt", {}, QVariant(false)).toBool();
}

void FakeDeviceManager::reloadExternalConfig()
{
    record("reloadExternalConfig", {}, QVariant());
}

bool FakeDeviceManager::setPin(const QString& pin)
{
    return record("setPin", {pin}, QVariant(false)).toBool();
}

bool FakeDeviceManager::changePin(const QString& oldPin, const QString& newPin)
{
    return record("changePin", {oldPin, newPin}, QVariant(false)).toBool();
}

// Scripting "verifyPin:1234" as true accepts that PIN alone, as other values fall back to false.
bool FakeDeviceManager::verifyPin(const QString& pin)
{
    return record("verifyPin", {pin}, QVariant(false)).toBool();
}

bool FakeDeviceManager::verifyPinWithPermission(const QString& pin)
{
    return record("verifyPinWithPermission", {pin}, QVariant(false)).toBool();
}

bool FakeDeviceManager::resetDevice()
{
    return record("resetDevice", {}, QVariant(false)).toBool();
}

bool FakeDeviceManager::fidoSetUv(bool bWithToken)
{
    return record("fidoSetUv", {bWithToken}, QVariant(false)).toBool();
}

bool FakeDeviceManager::fidoSetMinPinLen(int len)
{
    return record("fidoSetMinPinLen", {len}, QVariant(false)).toBool();
}

bool FakeDeviceManager::fidoSetMixMinPinLen(int len)
{
    return record("fidoSetMixMinPinLen", {len}, QVariant(false)).toBool();
}

// Not linked to fidoSetMinPinLen: after a call with 6 this still returns 0 unless a result is
// scripted.
int FakeDeviceManager::fidoGetMinPinLen()
{
    return record("fidoGetMinPinLen", {}, QVariant(0)).toInt();
}

int FakeDeviceManager::fidoGetMixMinPinLen()
{
    return record("fidoGetMixMinPinLen", {}, QVariant(0)).toInt();
}

bool FakeDeviceManager::hasToken()
{
    return record("hasToken", {}, QVariant(false)).toBool();
}

QVariantMap FakeDeviceManager::enumCredential(const QString& pin)
{
    return record("enumCredential", {pin}, QVariant(QVariantMap())).toMap();
}

// The keyed lookup uses the PIN, not the credential. The map from enumCredential does not shrink
// after a removal, so a test scripts the new one itself.
bool FakeDeviceManager::removeCredential(const QString& pin, const QString& credentialId)
{
    return record("removeCredential", {pin, credentialId}, QVariant(false)).toBool();
}

int FakeDeviceManager::fpVerify()
{
    return record("fpVerify", {}, QVariant(0)).toInt();
}

int FakeDeviceManager::fpEnroll(int fpIndex, const QString& alias)
{
    return record("fpEnroll", {fpIndex, alias}, QVariant(0)).toInt();
}

// Repeated polls get the same number. To show enrolment progress, a test scripts the next value
// between polls.
int FakeDeviceManager::fpGetEnrollState()
{
    return record("fpGetEnrollState", {}, QVariant(0)).toInt();
}

int FakeDeviceManager::fpDelete(int fpIndex)
{
    return record("fpDelete", {fpIndex}, QVariant(0)).toInt();
}

int FakeDeviceManager::fpRename(int fpIndex, const QString& newName)
{
    return record("fpRename", {fpIndex, newName}, QVariant(0)).toInt();
}

QVariantMap FakeDeviceManager::fpEnum()
{
    return record("fpEnum", {}, QVariant(QVariantMap())).toMap();
}

// A bool argument becomes "true" or "false" in the key, so "fpCancel:true" and "fpCancel:false"
// can have different results.
int FakeDeviceManager::fpCancel(bool bIsEnroll)
{
    return record("fpCancel", {bIsEnroll}, QVariant(0)).toInt();
}

QVariantList FakeDeviceManager::readAccounts()
{
    return record("readAccounts", {}, QVariant(QVariantList())).toList();
}

// Arguments are logged in declaration order, so index 0 is accountName and index 7 is needTouch.
// The account does not appear in readAccounts unless the test scripts it there.
bool FakeDeviceManager::addAccount(const QString& accountName, const QString& issuer, const QString& seed, int type, int algorithm, int step, int otpLength, bool needTouch)
{
    return record("addAccount", {accountName, issuer, seed, type, algorithm, step, otpLength, needTouch}, QVariant(false)).toBool();
}

bool FakeDeviceManager::deleteAccount(const QString& accountName, const QString& issuer)
{
    return record("deleteAccount", {accountName, issuer}, QVariant(false)).toBool();
}

QString FakeDeviceManager::refreshToken(const QString& accountName, const QString& issuer, int nStep)
{
    return record("refreshToken", {accountName, issuer, nStep}, QVariant(QString())).toString();
}

QString FakeDeviceManager::refreshHOTPToken(const QString& accountName, const QString& issuer)
{
    return record("refreshHOTPToken", {accountName, issuer}, QVariant(QString())).toString();
}

bool FakeDeviceManager::generateSeed()
{
    return record("generateSeed", {}, QVariant(false)).toBool();
}

bool FakeDeviceManager::flashSeed(const QString& seed, int otpLength)
{
    return record("flashSeed", {seed, otpLength}, QVariant(false)).toBool();
}

bool FakeDeviceManager::deleteSeed()
{
    return record("deleteSeed", {}, QVariant(false)).toBool();
}

// The two seed formats can be scripted apart as "hotpGenSeed:true" and "hotpGenSeed:false".
QString FakeDeviceManager::hotpGenSeed(bool bHexString)
{
    return record("hotpGenSeed", {bHexString}, QVariant(QString())).toString();
}

bool FakeDeviceManager::hotpFlashSeed(const QString& strSeed, bool bHexString, int digit)
{
    return record("hotpFlashSeed", {strSeed, bHexString, digit}, QVariant(false)).toBool();
}

bool FakeDeviceManager::hotpSetAutoEnter(bool bAutoEnter)
{
    return record("hotpSetAutoEnter", {bAutoEnter}, QVariant(false)).toBool();
}

bool FakeDeviceManager::hotpDeleteSeed()
{
    return record("hotpDeleteSeed", {}, QVariant(false)).toBool();
}

bool FakeDeviceManager::hotpSetNumeric(bool bEnable)
{
    return record("hotpSetNumeric", {bEnable}, QVariant(false)).toBool();
}

bool FakeDeviceManager::hotpReset()
{
    return record("hotpReset", {}, QVariant(false)).toBool();
}

QString FakeDeviceManager::qrDecode(const QString& strPath)
{
    return record("qrDecode", {strPath}, QVariant(QString())).toString();
}

bool FakeDeviceManager::otpSetPin(const QString& strPin)
{
    return record("otpSetPin", {strPin}, QVariant(false)).toBool();
}

bool FakeDeviceManager::otpChangePin(const QString& strOldPin, const QString& strNewPin)
{
    return record("otpChangePin", {strOldPin, strNewPin}, QVariant(false)).toBool();
}

bool FakeDeviceManager::otpVerifyPin(const QString& strPin)
{
    return record("otpVerifyPin", {strPin}, QVariant(false)).toBool();
}

bool FakeDeviceManager::otpDeletePin(const QString& strCurrentPin)
{
    return record("otpDeletePin", {strCurrentPin}, QVariant(false)).toBool();
}

QVariantMap FakeDeviceManager::otpGetFpState()
{
    return record("otpGetFpState", {}, QVariant(QVariantMap())).toMap();
}

bool FakeDeviceManager::otpGetFpAuthState()
{
    return record("otpGetFpAuthState", {}, QVariant(false)).toBool();
}

bool FakeDeviceManager::otpSetFpAuthState(bool bEnableFlag, const QString& strCurrentPin)
{
    return record("otpSetFpAuthState", {bEnableFlag, strCurrentPin}, QVariant(false)).toBool();
}

int FakeDeviceManager::otpFpVerify()
{
    return record("otpFpVerify", {}, QVariant(0)).toInt();
}

QVariantMap FakeDeviceManager::otpGetPinInfo()
{
    return record("otpGetPinInfo", {}, QVariant(QVariantMap())).toMap();
}

bool FakeDeviceManager::otpLock()
{
    return record("otpLock", {}, QVariant(false)).toBool();
}

QVariantList FakeDeviceManager::queryStandardCert()
{
    return record("queryStandardCert", {}, QVariant(QVariantList())).toList();
}

QVariantMap FakeDeviceManager::queryOtherCert(int slot)
{
    return record("queryOtherCert", {slot}, QVariant(QVariantMap())).toMap();
}

// Keyed by pinId, so a script can tell PIN types apart but not right from wrong PIN values; those
// show only in the log.
bool FakeDeviceManager::pivAuthPin(int pinId, const QString& strPin)
{
    return record("pivAuthPin", {pinId, strPin}, QVariant(false)).toBool();
}

// The certificate file is not opened, so the path need not exist.
bool FakeDeviceManager::pivImportCert(int slot, const QString& strCertPath, const QString& strCertPwd, int nBioPolicy, int nPinPolicy)
{
    return record("pivImportCert", {slot, strCertPath, strCertPwd, nBioPolicy, nPinPolicy}, QVariant(false)).toBool();
}

bool FakeDeviceManager::pivCheckCertHasKey(const QString& strCertPath, const QString& strCertPwd)
{
    return record("pivCheckCertHasKey", {strCertPath, strCertPwd}, QVariant(false)).toBool();
}

int FakeDeviceManager::pivCheckImportFile(const QString& strCertPath, const QString& strCertPwd)
{
    return record("pivCheckImportFile", {strCertPath, strCertPwd}, QVariant(0)).toInt();
}

bool FakeDeviceManager::pivDeleteCert(int slot, int flag)
{
    return record("pivDeleteCert", {slot, flag}, QVariant(false)).toBool();
}

bool FakeDeviceManager::pivChangePin(int pinId, const QString& strOldPin, const QString& strNewPin, int u1AuthAlgId)
{
    return record("pivChangePin", {pinId, strOldPin, strNewPin, u1AuthAlgId}, QVariant(false)).toBool();
}

QVariantMap FakeDeviceManager::pivGetDevInfo()
{
    return record("pivGetDevInfo", {}, QVariant(QVariantMap())).toMap();
}

bool FakeDeviceManager::pivFormatDev()
{
    return record("pivFormatDev", {}, QVariant(false)).toBool();
}

// Each pinId can have its own map: "pivGetPinInfo:1" answers for id 1, and ids without a script
// get the empty map.
QVariantMap FakeDeviceManager::pivGetPinInfo(int pinId)
{
    return record("pivGetPinInfo", {pinId}, QVariant(QVariantMap())).toMap();
}

bool FakeDeviceManager::pivUnblockPin(int pinId, const QString& strUnblockPin, const QString& strNewUserPin)
{
    return record("pivUnblockPin", {pinId, strUnblockPin, strNewUserPin}, QVariant(false)).toBool();
}

QString FakeDeviceManager::pivGenKey(int type, int slotId, int algType, const QString& dn, const QString& endDateTime, int nBioPolicy, int nPinPolicy, const QString& pivPin)
{
    return record("pivGenKey", {type, slotId, algType, dn, endDateTime, nBioPolicy, nPinPolicy, pivPin}, QVariant(QString())).toString();
}

QString FakeDeviceManager::pivReadCert(int slotId, int type)
{
    return record("pivReadCert", {slotId, type}, QVariant(QString())).toString();
}

int FakeDeviceManager::pivGetBiomericsAuthState()
{
    return record("pivGetBiomericsAuthState", {}, QVariant(0)).toInt();
}

bool FakeDeviceManager::pivSetBiomericsAuthState(int nEnable, const QString& strPin)
{
    return record("pivSetBiomericsAuthState", {nEnable, strPin}, QVariant(false)).toBool();
}

QVariantMap FakeDeviceManager::pivGetDefaultPin(int nType)
{
    return record("pivGetDefaultPin", {nType}, QVariant(QVariantMap())).toMap();
}

// Returns text, unlike fpVerify and otpFpVerify, which return a number; a scripted number arrives
// here as its decimal string.
QString FakeDeviceManager::pivFpVerify()
{
    return record("pivFpVerify", {}, QVariant(QString())).toString();
}

bool FakeDeviceManager::pivFpCancel()
{
    return record("pivFpCancel", {}, QVariant(false)).toBool();
}

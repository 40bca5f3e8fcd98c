// A stand-in for the program's DeviceManager with the same QML face.
// Every invokable records its call and answers what the test scripted
// with fakeSetResult (or a neutral value), so scene tests run without a key.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

// The four properties are read-only to QML, having no WRITE part, so a test changes them through
// the fakeSet methods. Scripted answers and recorded calls live in two tables keyed by method
// name, which is a plain string: the compiler cannot catch a misspelled one.
class FakeDeviceManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY deviceInfoChanged)
    Q_PROPERTY(int deviceType READ deviceType NOTIFY deviceInfoChanged)
    Q_PROPERTY(QString deviceSN READ deviceSN NOTIFY deviceInfoChanged)

public:
    // A parent, when given, owns the object and deletes it with itself.
    explicit FakeDeviceManager(QObject* parent = nullptr);

    bool connected() const { return m_connected; }
    QString deviceName() const { return m_deviceName; }
    int deviceType() const { return m_deviceType; }
    QString deviceSN() const { return m_deviceSN; }

    // Test controls.
    Q_INVOKABLE void fakeSetResult(const QString& method, const QVariant& value);
    // Bindings read the property back through connected() when the signal arrives, so m_connected
    // must hold the new value before connectedChanged is emitted.
    Q_INVOKABLE void fakeSetConnected(bool connected);
    // Takes all three values together because they share deviceInfoChanged: a binding that runs on
    // it may read any of them, so all must be stored before it is emitted.
    Q_INVOKABLE void fakeSetDevice(const QString& name, int type, const QString& sn);
    Q_INVOKABLE QVariantList fakeCalls(const QString& method) const;
    Q_INVOKABLE int fakeCallCount(const QString& method) const;
    // Cases that run in the same engine share one instance, so answers and calls left by one case
    // reach the next unless they are cleared between them.
    Q_INVOKABLE void fakeReset();

    // Core and detection.
    Q_INVOKABLE bool initialize(const QString& libraryPath, const QString& miniapiDllPath);
    Q_INVOKABLE QStringList enumDevices();
    // The default lets QML call this without an argument. The path is then a null string, for
    // which isEmpty() is true just as for an explicit "".
    Q_INVOKABLE bool connectDevice(const QString& devicePath = QString());
    Q_INVOKABLE void disconnectDevice();
    Q_INVOKABLE bool checkDeviceState();
    Q_INVOKABLE void startAutoDetection();
    Q_INVOKABLE void stopAutoDetection();
    Q_INVOKABLE void setAutoDetection(bool enabled);
    Q_INVOKABLE void setDetectionInterval(int interval);
    Q_INVOKABLE void copyToClipboard(const QString& text);
    Q_INVOKABLE QString desktopPath();
    Q_INVOKABLE bool saveToFile(const QString& path, const QString& fileContent);
    Q_INVOKABLE QString saveFileAs(const QString& path, const QString& fileContent);
    Q_INVOKABLE bool fileExists(const QString& path);
    Q_INVOKABLE QString homePath();
    Q_INVOKABLE bool importFileReadable(const QString& path);

    // Device information and settings.
    Q_INVOKABLE QVariantMap getDeviceInfo();
    Q_INVOKABLE bool fidoSetting(int nFido, int nOtp, int nCcid);
    Q_INVOKABLE QVariantMap getAppletState();
    Q_INVOKABLE bool setAppletState(int disablePiv, int disablePGP);
    Q_INVOKABLE bool enableAppletSet();

    // External-device watch.
    Q_INVOKABLE bool launchBrimholt();
    Q_INVOKABLE void reloadExternalConfig();

    // FIDO.
    Q_INVOKABLE bool setPin(const QString& pin);
    Q_INVOKABLE bool changePin(const QString& oldPin, const QString& newPin);
    Q_INVOKABLE bool verifyPin(const QString& pin);
    Q_INVOKABLE bool verifyPinWithPermission(const QString& pin);
    Q_INVOKABLE bool resetDevice();
    Q_INVOKABLE bool fidoSetUv(bool bWithToken);
    Q_INVOKABLE bool fidoSetMinPinLen(int len);
    Q_INVOKABLE bool fidoSetMixMinPinLen(int len);
    Q_INVOKABLE int fidoGetMinPinLen();
    Q_INVOKABLE int fidoGetMixMinPinLen();
    Q_INVOKABLE bool hasToken();
    Q_INVOKABLE QVariantMap enumCredential(const QString& pin);
    Q_INVOKABLE bool removeCredential(const QString& pin, const QString& credentialId);
    Q_INVOKABLE int fpVerify();
    Q_INVOKABLE int fpEnroll(int fpIndex, const QString& alias);
    // Separate from EnrollThreadManager::getEnrollState(), which answers from its own m_state and
    // never asks this object; a scene that polls the worker needs fakeSetEnrollState() there.
    Q_INVOKABLE int fpGetEnrollState();
    Q_INVOKABLE int fpDelete(int fpIndex);
    Q_INVOKABLE int fpRename(int fpIndex, const QString& newName);
    Q_INVOKABLE QVariantMap fpEnum();
    Q_INVOKABLE int fpCancel(bool bIsEnroll);

    // OTP and HID-HOTP.
    Q_INVOKABLE QVariantList readAccounts();
    // Four ints stand side by side, so a caller that swaps two of them, such as step and
    // otpLength, gets no type error; the mistake shows only in the argument values.
    Q_INVOKABLE bool addAccount(const QString& accountName, const QString& issuer, const QString& seed,
                                int type, int algorithm, int step, int otpLength, bool needTouch);
    Q_INVOKABLE bool deleteAccount(const QString& accountName, const QString& issuer);
    Q_INVOKABLE QString refreshToken(const QString& accountName, const QString& issuer, int nStep);
    Q_INVOKABLE QString refreshHOTPToken(const QString& accountName, const QString& issuer);
    Q_INVOKABLE bool generateSeed();
    Q_INVOKABLE bool flashSeed(const QString& seed, int otpLength);
    Q_INVOKABLE bool deleteSeed();
    Q_INVOKABLE QString hotpGenSeed(bool bHexString);
    Q_INVOKABLE bool hotpFlashSeed(const QString& strSeed, bool bHexString, int digit);
    Q_INVOKABLE bool hotpSetAutoEnter(bool bAutoEnter);
    Q_INVOKABLE bool hotpDeleteSeed();
    Q_INVOKABLE bool hotpSetNumeric(bool bEnable);
    Q_INVOKABLE bool hotpReset();
    Q_INVOKABLE QString qrDecode(const QString& strPath);
    Q_INVOKABLE bool otpSetPin(const QString& strPin);
    Q_INVOKABLE bool otpChangePin(const QString& strOldPin, const QString& strNewPin);
    Q_INVOKABLE bool otpVerifyPin(const QString& strPin);
    Q_INVOKABLE bool otpDeletePin(const QString& strCurrentPin);
    Q_INVOKABLE QVariantMap otpGetFpState();
    Q_INVOKABLE bool otpGetFpAuthState();
    Q_INVOKABLE bool otpSetFpAuthState(bool bEnableFlag, const QString& strCurrentPin);
    Q_INVOKABLE int otpFpVerify();
    Q_INVOKABLE QVariantMap otpGetPinInfo();
    Q_INVOKABLE bool otpLock();

    // PIV.
    Q_INVOKABLE QVariantList queryStandardCert();
    Q_INVOKABLE QVariantMap queryOtherCert(int slot);
    // The numbers follow the program's manager: the PIV scene test passes pinId 2 with the PIN, 4
    // with the Admin PIN, and 8 with the PUK to pivChangePin().
    Q_INVOKABLE bool pivAuthPin(int pinId, const QString& strPin);
    // A call with three arguments gets -1 for both policies, which keeps "not given" apart from 0.
    // The arguments are positional, so passing nPinPolicy means passing nBioPolicy too.
    Q_INVOKABLE bool pivImportCert(int slot, const QString& strCertPath, const QString& strCertPwd,
                                   int nBioPolicy = -1, int nPinPolicy = -1);
    Q_INVOKABLE bool pivCheckCertHasKey(const QString& strCertPath, const QString& strCertPwd);
    Q_INVOKABLE int pivCheckImportFile(const QString& strCertPath, const QString& strCertPwd);
    // The PIV scene test passes flag 2 to the program's manager to remove a certificate, and
    // expects slot 9D to keep its key afterwards.
    Q_INVOKABLE bool pivDeleteCert(int slot, int flag);
    Q_INVOKABLE bool pivChangePin(int pinId, const QString& strOldPin, const QString& strNewPin, int u1AuthAlgId);
    Q_INVOKABLE QVariantMap pivGetDevInfo();
    Q_INVOKABLE bool pivFormatDev();
    // The PIV scene test reads the tries left from the key "remaining", so a scripted map needs
    // that key for a page that looks it up.
    Q_INVOKABLE QVariantMap pivGetPinInfo(int pinId);
    Q_INVOKABLE bool pivUnblockPin(int pinId, const QString& strUnblockPin, const QString& strNewUserPin);
    // Answers with text, not a bool: the PIV scene test takes "OK" from the program's manager as
    // success. GenkeyThreadManager::start() has the same parameters and defaults behind the device
    // manager, so the two lists must change together.
    Q_INVOKABLE QString pivGenKey(int type, int slotId, int algType, const QString& dn, const QString& endDateTime,
                                  int nBioPolicy = -1, int nPinPolicy = -1, const QString& pivPin = QString());
    // For type 1 the PIV scene test decodes the program's answer from Base64 into a DER public
    // key, and treats an empty string as failure.
    Q_INVOKABLE QString pivReadCert(int slotId, int type);
    Q_INVOKABLE int pivGetBiomericsAuthState();
    Q_INVOKABLE bool pivSetBiomericsAuthState(int nEnable, const QString& strPin);
    Q_INVOKABLE QVariantMap pivGetDefaultPin(int nType);
    Q_INVOKABLE QString pivFpVerify();
    Q_INVOKABLE bool pivFpCancel();

signals:
    void connectedChanged(bool connected);
    void deviceInfoChanged();
    void pivDeviceChanged(bool bInsert);
    // The first argument carries the whole message for the user, such as "PIN was successfully
    // changed", and the second whether it succeeded. QML can call a signal like a method, so a
    // test can raise this one itself.
    void functionCalled(const QString& operation, bool success);
    void pivDevInfoChanged(const QVariantMap& map);
    void initializedChanged(bool initialized);
    void autoDetectionChanged(bool enabled);
    void detectionIntervalChanged(int interval);
    void deviceConnected(const QVariantMap& deviceInfo);
    void deviceDisconnected();
    void deviceDetectionStarted();
    void deviceDetectionStopped();
    void externalDeviceDetected();
    void otpPinVerifyed(bool bVerify);
    void otpPinSessionExpired();

private:
    // The answer is a QVariant that each invokable must turn into its own return type. Such
    // conversions fail silently: toInt() on a list gives 0 and toMap() on a string gives an empty
    // map, so a scripted value of the wrong type looks like a neutral one.
    QVariant record(const char* method, const QVariantList& args, const QVariant& neutral);

    bool m_connected = false;
    QString m_deviceName;
    int m_deviceType = 0;
    QString m_deviceSN;
    // Holds one value for each method name; inserting again under the same name replaces the
    // earlier answer.
    QHash<QString, QVariant> m_results;
    // A method without an entry reads as an empty list through value(), which makes its call count
    // 0.
    QHash<QString, QVariantList> m_calls;
};

// Registers the fake as the singleton "DeviceManager" of "Keystead" 1.0;
// every QML engine gets its own instance. Returns the type id.
int registerFakeDeviceManager();

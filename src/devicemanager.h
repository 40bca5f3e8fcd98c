// The one native object behind the QML scene: binds the FIDO library, detects
// and connects the key, and offers the device operations to the scene.
#pragma once

#include <functional>

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <vector>

#include "dynamicloader.h"
#include "externalconfig.h"

class QLibrary;
namespace ViZevuDorera {
class IMiniToken;
}

class DeviceManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool connected READ isConnected NOTIFY connectedChanged)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY deviceInfoChanged)
    Q_PROPERTY(int deviceType READ deviceType NOTIFY deviceInfoChanged)
    Q_PROPERTY(QString deviceSN READ deviceSN NOTIFY deviceInfoChanged)

public:
    // Holds the device handle for one operation. While any scope is open the
    // handle is neither disconnected nor freed: a disconnect asked for
    // meanwhile runs when the last scope closes.
    class OperationScope
    {
    public:
        explicit OperationScope(DeviceManager& manager);
        ~OperationScope();
        OperationScope(const OperationScope&) = delete;
        OperationScope& operator=(const OperationScope&) = delete;
        // Null when no key is connected.
        void* handle() const { return m_handle; }

    private:
        DeviceManager& m_manager;
        void* m_handle;
    };

    // Public so tests can build a private one; the program uses instance().
    DeviceManager();
    ~DeviceManager() override;

    static DeviceManager* instance();

    bool isConnected() const { return m_connected; }
    QString deviceName() const { return m_deviceName; }
    int deviceType() const { return m_deviceType; }
    QString deviceSN() const { return m_deviceSN; }
    bool isInitialized() const { return m_initialized; }
    bool autoDetection() const { return m_autoDetection; }
    int detectionInterval() const { return m_detectionInterval; }
    QString devicePath() const { return m_devicePath; }

    // Core and detection
    Q_INVOKABLE bool initialize(QString libraryPath, QString miniapiDllPath);
    Q_INVOKABLE QStringList enumDevices();
    Q_INVOKABLE bool connectDevice(QString devicePath = QString());
    Q_INVOKABLE void disconnectDevice();
    Q_INVOKABLE bool checkDeviceState();
    Q_INVOKABLE void startAutoDetection();
    Q_INVOKABLE void stopAutoDetection();
    Q_INVOKABLE void setAutoDetection(bool enabled);
    Q_INVOKABLE void setDetectionInterval(int interval);
    Q_INVOKABLE void copyToClipboard(QString text);
    Q_INVOKABLE QString desktopPath();
    // The home folder as a file URL ending in "/".
    Q_INVOKABLE QString homePath();
    Q_INVOKABLE bool saveToFile(QString path, QString fileContent);
    // saveToFile that gives why a file was not written; empty when it was.
    Q_INVOKABLE QString saveFileAs(QString path, QString fileContent);
    Q_INVOKABLE bool fileExists(QString path);
    // Whether a chosen import file is small enough to be read at all.
    Q_INVOKABLE bool importFileReadable(QString path);

    // External-device watch
    Q_INVOKABLE bool launchBrimholt();
    Q_INVOKABLE void reloadExternalConfig();
    bool isExternalDevicePath(const QString& path) const;
    bool isExternalDevicePresent();
    void handleExternalDevicePresence(bool present);
    bool loadCheckFidoLibrary();
    void unloadCheckFidoLibrary();
    bool queryFidoDeviceFromDll();
    // Where ExtConfig.ini, fidoprobe and the external program are looked
    // for, and the sysfs root; tests point them at folders of their own.
    void setExternalEnvironment(const QString& programFolder, const QString& sysRoot);
    // Replaces the hardware ids of the present devices (tests).
    using HardwareIdSource = std::function<QStringList()>;
    void setHardwareIdSource(HardwareIdSource source);

    // Device information and settings
    Q_INVOKABLE QVariantMap getDeviceInfo();
    Q_INVOKABLE bool fidoSetting(int nFido, int nOtp, int nCcid);
    Q_INVOKABLE QVariantMap getAppletState();
    Q_INVOKABLE bool setAppletState(int disablePiv, int disablePGP);
    Q_INVOKABLE bool enableAppletSet();

    // FIDO PIN, options, fingerprints and passkeys
    Q_INVOKABLE bool setPin(QString pin);
    Q_INVOKABLE bool changePin(QString oldPin, QString newPin);
    Q_INVOKABLE bool verifyPin(QString pin);
    Q_INVOKABLE bool verifyPinWithPermission(QString pin);
    Q_INVOKABLE bool resetDevice();
    Q_INVOKABLE bool fidoSetUv(bool bWithToken);
    Q_INVOKABLE bool fidoSetMinPinLen(int len);
    Q_INVOKABLE bool fidoSetMixMinPinLen(int len);
    Q_INVOKABLE int fidoGetMinPinLen();
    Q_INVOKABLE int fidoGetMixMinPinLen();
    Q_INVOKABLE bool hasToken();
    Q_INVOKABLE QVariantMap enumCredential(QString pin);
    Q_INVOKABLE bool removeCredential(QString pin, QString credentialId);
    Q_INVOKABLE int fpVerify();
    Q_INVOKABLE int fpEnroll(int fpIndex, QString alias);
    Q_INVOKABLE int fpGetEnrollState();
    Q_INVOKABLE int fpDelete(int fpIndex);
    Q_INVOKABLE int fpRename(int fpIndex, QString newName);
    Q_INVOKABLE QVariantMap fpEnum();
    Q_INVOKABLE int fpCancel(bool bIsEnroll);

    // OTP accounts, HID-HOTP seed and OTP protection
    Q_INVOKABLE QVariantList readAccounts();
    Q_INVOKABLE bool addAccount(QString accountName, QString issuer, QString seed, int type, int algorithm, int step,
                                int otpLength, bool needTouch);
    Q_INVOKABLE bool deleteAccount(QString accountName, QString issuer);
    Q_INVOKABLE QString refreshToken(QString accountName, QString issuer, int nStep);
    Q_INVOKABLE QString refreshHOTPToken(QString accountName, QString issuer);
    Q_INVOKABLE bool generateSeed();
    Q_INVOKABLE bool flashSeed(QString seed, int otpLength);
    Q_INVOKABLE bool deleteSeed();
    Q_INVOKABLE QString hotpGenSeed(bool bHexString);
    Q_INVOKABLE bool hotpFlashSeed(QString strSeed, bool bHexString, int digit);
    Q_INVOKABLE bool hotpSetAutoEnter(bool bAutoEnter);
    Q_INVOKABLE bool hotpDeleteSeed();
    Q_INVOKABLE bool hotpSetNumeric(bool bEnable);
    Q_INVOKABLE bool hotpReset();
    Q_INVOKABLE QString qrDecode(QString strPath);
    Q_INVOKABLE bool otpSetPin(QString strPin);
    Q_INVOKABLE bool otpChangePin(QString strOldPin, QString strNewPin);
    Q_INVOKABLE bool otpVerifyPin(QString strPin);
    Q_INVOKABLE bool otpDeletePin(QString strCurrentPin);
    Q_INVOKABLE QVariantMap otpGetFpState();
    Q_INVOKABLE bool otpGetFpAuthState();
    Q_INVOKABLE bool otpSetFpAuthState(bool bEnableFlag, QString strCurrentPin);
    Q_INVOKABLE int otpFpVerify();
    Q_INVOKABLE QVariantMap otpGetPinInfo();
    Q_INVOKABLE bool otpLock();

    // PIV applet through the middleware
    Q_INVOKABLE QVariantList queryStandardCert();
    Q_INVOKABLE QVariantMap queryOtherCert(int slot);
    Q_INVOKABLE bool pivAuthPin(int pinId, QString strPin);
    Q_INVOKABLE bool pivChangePin(int pinId, QString strOldPin, QString strNewPin, int u1AuthAlgId);
    Q_INVOKABLE bool pivUnblockPin(int pinId, QString strUnblockPin, QString strNewUserPin);
    Q_INVOKABLE bool pivFormatDev();
    Q_INVOKABLE QVariantMap pivGetDevInfo();
    Q_INVOKABLE QVariantMap pivGetPinInfo(int pinId);
    Q_INVOKABLE QVariantMap pivGetDefaultPin(int nType);
    Q_INVOKABLE QString pivGenKey(int type, int slotId, int algType, QString dn, QString endDateTime,
                                  int nBioPolicy = -1, int nPinPolicy = -1, QString pivPin = QString());
    Q_INVOKABLE QString pivReadCert(int slotId, int type);
    Q_INVOKABLE bool pivImportCert(int slot, QString strCertPath, QString strCertPwd, int nBioPolicy = -1,
                                   int nPinPolicy = -1);
    bool pivImportCert(uint8_t u1Slot, const uint8_t* pu1CertData, uint32_t u4CertSize, const uint8_t* pu1Prikey,
                       uint32_t u4PrikeySize, int nBioPolicy = -1, int nPinPolicy = -1);
    Q_INVOKABLE bool pivCheckCertHasKey(QString strCertPath, QString strCertPwd);
    // The import file read and its password tried before any card step: -1
    // refused (the cause reported), 0 no private key, 1 a private key.
    Q_INVOKABLE int pivCheckImportFile(QString strCertPath, QString strCertPwd);
    Q_INVOKABLE bool pivDeleteCert(int slot, int flag);
    Q_INVOKABLE int pivGetBiomericsAuthState();
    Q_INVOKABLE bool pivSetBiomericsAuthState(int nEnable, QString strPin);
    Q_INVOKABLE QString pivFpVerify();
    Q_INVOKABLE bool pivFpCancel();
    static QString algId2Name(uint32_t algId, uint32_t keyLen);

    // Middleware device events (the callback runs on the client's monitor thread).
    static uint32_t DeviceEventCallBack(ViZevuDorera::IMiniToken* token, uint32_t event);
    int OnDeviceEvent(ViZevuDorera::IMiniToken* token, uint32_t event);
    void refreshPinInfo();

    static QString parseErrMsg(unsigned long code);
    static bool isAdmin();
    static uint32_t HidDeviceFilter(uint32_t vidPid);
    static uint32_t PcscDeviceFilter(const uint8_t* atr, uint32_t len);
    static QString selectDevice(const QStringList& devices, bool elevated);
    QString selectDevice(const QStringList& devices) const { return selectDevice(devices, isAdmin()); }
    static QString formatToUUID(const QByteArray& bytes);
    // The scene's map of a device-information record.
    static QVariantMap deviceInfoMap(const BlkDevInfoTag& info, int deviceKind, bool elevated);
    // Turns what the scene passes as a save target into a local absolute
    // path; empty when it is neither an absolute path nor a file URL.
    static QString localSavePath(const QString& path);

    DynamicLoader& loader() { return m_loader; }
    int runningOperations() const;

signals:
    void connectedChanged(bool connected);
    void deviceInfoChanged();
    void pivDeviceChanged(bool bInsert);
    void functionCalled(QString operation, bool success);
    void pivDevInfoChanged(QVariantMap map);
    void initializedChanged(bool initialized);
    void autoDetectionChanged(bool enabled);
    void detectionIntervalChanged(int interval);
    void deviceConnected(QVariantMap deviceInfo);
    void deviceDisconnected();
    void deviceDetectionStarted();
    void deviceDetectionStopped();
    void externalDeviceDetected();
    void otpPinVerifyed(bool bVerify);
    void otpPinSessionExpired();

private slots:
    void onDetectionTimeout();
    void onExternalDeviceCheckTimeout();
    void finishDeferredDisconnect();

private:
    enum class DeferredDisconnect { None, Requested, Removed };

    using HandleCall = std::function<uint32_t(void* handle)>;
    using FailureText = std::function<QString(uint32_t result)>;
    // Runs call with the connected key's handle held; without a key it
    // reports "Device not connected" and returns false.
    bool callOnKey(const HandleCall& call, uint32_t& result);
    // Shows success (when not empty) or the failure text (when given);
    // returns whether the result is a success.
    bool reportOutcome(uint32_t result, const QString& success, const FailureText& failure);
    bool runReported(const HandleCall& call, const QString& success, const FailureText& failure);
    // Failure texts: the code's text after a prefix, or one fixed text.
    static FailureText codeTextAfter(const QString& prefix);
    static FailureText fixedText(const QString& text);

    // Asks one OTP code through refresh and reports a failure.
    QString refreshCode(const QString& accountName, const std::function<uint32_t(void* handle, char* code)>& refresh);

    void connectPreferredDevice();
    void bindMiddleware(const QString& pivoraPath);
    void releaseMiddleware();
    void setUpExternalWatch();
    void startExternalWatch();
    void stopExternalWatch();
    void loadExternalConfig();
    QStringList presentHardwareIds() const;
    void rememberDeviceList(const QStringList& devices);
    void reportNotConnected();
    // "Failed to import the certificate: " and what the file or slot check found.
    void reportImportFailure(uint32_t code, bool slotCheck);
    // Drops the key unless an operation still uses the handle; returns
    // whether it was dropped now.
    bool dropDevice(DeferredDisconnect reason);
    void clearDeviceState();
    void* beginOperation();
    void endOperation();

    // PIN-token cache; the token is written on worker threads too.
    std::vector<unsigned char> pinToken() const;
    void setPinToken(const uint8_t* token, uint32_t length);
    void clearPinToken();
    void forgetCachedPin();
    using TokenCall = std::function<uint32_t(void* handle, const uint8_t* token, uint32_t length)>;
    // Runs call with the held token; false (reported) when no key is connected.
    bool callWithTokenOnce(const TokenCall& call, uint32_t& result);
    // The same, renewing a refused token once from the kept PIN.
    bool callWithToken(const TokenCall& call, uint32_t& result);
    // Maps a fingerprint call's result to its answer, reporting a failure
    // with failText.
    int fpAnswer(uint32_t result, const QString& failText);
    enum class TokenRenewal { Never, OnRefusal };
    int runFpWithToken(const TokenCall& call, TokenRenewal renewal, const QString& failText);
    bool runSettingWithToken(const TokenCall& call);
    // Verifies pin with the plain or the permission export and keeps the token.
    bool verifyPinInto(const QString& pin, bool withPermission, uint32_t& result);
    bool checkPin(const QString& pin, bool withPermission);
    static FailureText settingFailureText();

    // PIV helpers: a PIN call's outcome with its retry texts, and whether
    // the FIDO connection the fingerprint calls need is there.
    bool reportPinOutcome(uint32_t result, const QString& success, const QString& failPrefix,
                          const QString& lockedText);
    bool fidoConnectedForPiv();
    QVariantMap certInfoMap(uint8_t slot, bool* queried);

    // The singleton as the middleware's callback reaches it.
    static std::atomic<DeviceManager*> s_instance;

    DynamicLoader m_loader;
    void* m_deviceHandle = nullptr;
    std::atomic<bool> m_connected{false};
    QString m_deviceName;
    QString m_devicePath;
    int m_deviceType = 0;
    QString m_deviceSN;
    mutable QMutex m_tokenMutex; // guards m_pinToken and m_cachedPin
    std::vector<unsigned char> m_pinToken;
    QString m_cachedPin;
    QTimer* m_detectionTimer = nullptr;
    QStringList m_lastDeviceList;
    bool m_initialized = false;
    bool m_autoDetection = false;
    int m_detectionInterval = 500;
    bool m_adminHintArmed = true;

    // External-device watch (GUI thread only)
    using IsFidoDeviceFn = int (*)();
    QTimer* m_externalCheckTimer = nullptr;
    std::vector<ExternalDeviceId> m_externalDevices;
    bool m_externalDevicePresent = false;
    QString m_externalAppName;
    QLibrary* m_fidoProbeLib = nullptr;
    IsFidoDeviceFn m_pfnIsFidoDevice = nullptr;
    QString m_programFolder;
    QString m_sysRoot;
    HardwareIdSource m_hardwareIdSource;

    // Guards the handle against a disconnect while operations use it.
    mutable QMutex m_handleMutex;
    int m_runningOperations = 0;
    DeferredDisconnect m_deferredDisconnect = DeferredDisconnect::None;
};

// The one native object behind the QML scene: binds the FIDO library, detects
// and connects the key, and offers the device operations to the scene.
#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <vector>

#include "dynamicloader.h"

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
    Q_INVOKABLE bool saveToFile(QString path, QString fileContent);

    // Device information and settings
    Q_INVOKABLE QVariantMap getDeviceInfo();
    Q_INVOKABLE bool fidoSetting(int nFido, int nOtp, int nCcid);
    Q_INVOKABLE QVariantMap getAppletState();
    Q_INVOKABLE bool setAppletState(int disablePiv, int disablePGP);
    Q_INVOKABLE bool enableAppletSet();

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
    void finishDeferredDisconnect();

private:
    enum class DeferredDisconnect { None, Requested, Removed };

    void connectPreferredDevice();
    void rememberDeviceList(const QStringList& devices);
    void reportNotConnected();
    // Drops the key unless an operation still uses the handle; returns
    // whether it was dropped now.
    bool dropDevice(DeferredDisconnect reason);
    void clearDeviceState();
    void* beginOperation();
    void endOperation();

    DynamicLoader m_loader;
    void* m_deviceHandle = nullptr;
    std::atomic<bool> m_connected{false};
    QString m_deviceName;
    QString m_devicePath;
    int m_deviceType = 0;
    QString m_deviceSN;
    std::vector<unsigned char> m_pinToken;
    QString m_cachedPin;
    QTimer* m_detectionTimer = nullptr;
    QStringList m_lastDeviceList;
    bool m_initialized = false;
    bool m_autoDetection = false;
    int m_detectionInterval = 500;
    bool m_adminHintArmed = true;

    // Guards the handle against a disconnect while operations use it.
    mutable QMutex m_handleMutex;
    int m_runningOperations = 0;
    DeferredDisconnect m_deferredDisconnect = DeferredDisconnect::None;
};

/*
 * Finds a FIDO key, keeps one connection to it and lends its handle to running operations.
 * initialize() loads the library and starts a timer whose ticks either poll the connected key or
 * list the devices and connect the chosen one. Operations borrow the handle through
 * OperationScope, which counts them under m_handleMutex. A disconnect that arrives while the count
 * is above zero is only noted, and is carried out from the event loop once the count is back at
 * zero. Outcomes reach the scene as signals. The remaining helpers turn the scene's file URLs into
 * local paths, save text and fill the clipboard.
 */
#include "devicemanager.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>

#include "certfile.h"

namespace {

// Both bounds are in milliseconds, as they limit the period given to the detection timer.
constexpr int kMinInterval = 500;
constexpr int kMaxInterval = 10000;
constexpr uint32_t kEnumBufferSize = 4096;
// Codes that the library passes through from opening a device.
constexpr uint32_t kAccessDenied = 5;
// A device that cannot be opened for the moment: the next detection cycle
// tries again without a word. A smart-card interface reports its PC/SC code.
constexpr uint32_t kDeviceBusy[] = {
    1008,        // the HID form
    0x8010000B,  // SCARD_E_SHARING_VIOLATION: another program holds the card
    0x8010000C,  // SCARD_E_NO_SMARTCARD: the card left between listing and opening
    0x80100069,  // SCARD_W_REMOVED_CARD: likewise
};

bool DeviceBusy(uint32_t result)
{
    return std::find(std::begin(kDeviceBusy), std::end(kDeviceBusy), result) != std::end(kDeviceBusy);
}

} // namespace

// ---- Handle use by operations ----

DeviceManager::OperationScope::OperationScope(DeviceManager& manager)
    : m_manager(manager), m_handle(manager.beginOperation())
{
}

DeviceManager::OperationScope::~OperationScope()
{
    // A scope that got no handle was never counted, so it must not lower the count either.
    if (m_handle != nullptr)
        m_manager.endOperation();
}

// The connection test and the count share one lock with dropDevice(), so a handle is either
// counted before the drop looks at the count or not given out at all. Each non-null result needs
// exactly one endOperation().
void* DeviceManager::beginOperation()
{
    QMutexLocker lock(&m_handleMutex);
    if (!m_connected || m_deviceHandle == nullptr)
        return nullptr;
    ++m_runningOperations;
    return m_deviceHandle;
}

void DeviceManager::endOperation()
{
    QMutexLocker lock(&m_handleMutex);
    --m_runningOperations;
    // The call is queued for two reasons. The slot takes m_handleMutex, which is still held here
    // and is not recursive, so a direct call would deadlock. Queuing also moves the drop to the
    // manager's own thread, whichever thread closed the scope.
    if (m_runningOperations == 0 && m_deferredDisconnect != DeferredDisconnect::None)
        QMetaObject::invokeMethod(this, "finishDeferredDisconnect", Qt::QueuedConnection);
}

int DeviceManager::runningOperations() const
{
    QMutexLocker lock(&m_handleMutex);
    return m_runningOperations;
}

// ---- Construction ----

DeviceManager::DeviceManager()
{
    m_detectionTimer = new QTimer(this);
    m_detectionTimer->setSingleShot(false);
    connect(m_detectionTimer, &QTimer::timeout, this, &DeviceManager::onDetectionTimeout);
    setUpExternalWatch();
}

DeviceManager::~DeviceManager()
{
    // Detection stops first so that no further tick can reconnect the key while it is being
    // dropped.
    stopAutoDetection();
    stopExternalWatch();
    disconnectDevice();
    releaseMiddleware();
}

DeviceManager* DeviceManager::instance()
{
    // Never deleted: the scene may still reach it while the process ends.
    static DeviceManager* const manager = new DeviceManager();
    // The middleware's callback is a static function without an object argument, so it finds the
    // manager through this pointer. A manager built directly by a test is not stored here.
    s_instance.store(manager);
    return manager;
}

// Returns whether the FIDO library was loaded. The middleware and the external watch are started
// either way and do not affect the result. Once a load has succeeded, later calls return true at
// once and ignore their arguments.
bool DeviceManager::initialize(QString libraryPath, QString miniapiDllPath)
{
    if (m_initialized)
        return true;
    const QString programFolder = QCoreApplication::applicationDirPath();
    const QString fidoPath = programFolder + QLatin1Char('/') + libraryPath;
    qDebug() << "程序目录：" << fidoPath;

    const bool bound = m_loader.loadLibrary(fidoPath);
    // The filters go in before the first enumeration so that it is filtered.
    const uint32_t initResult = m_loader.FidoInit(&DeviceManager::HidDeviceFilter, &DeviceManager::PcscDeviceFilter);
    if (bound) {
        // Must be set before startAutoDetection(), which refuses to run while this is false.
        m_initialized = true;
        emit initializedChanged(true);
        // The library works on with its built-in device values; the user
        // learns once that the device configuration file was not used.
        if (initResult != KY_FIDO_OK)
            emit functionCalled(QStringLiteral("The device configuration file ky-device.conf could not be read; "
                                               "the built-in device values are used."),
                                false);
        startAutoDetection();
    } else {
        emit functionCalled(QStringLiteral("Failed to initialize FIDO device manager"), false);
    }
    bindMiddleware(programFolder + QLatin1Char('/') + miniapiDllPath);
    startExternalWatch();
    return bound;
}

// ---- Enumeration and connection ----

QStringList DeviceManager::enumDevices()
{
    // Another vendor's FIDO key raises the notice; enumeration goes on.
    if (m_pfnIsFidoDevice != nullptr && m_pfnIsFidoDevice() != 0)
        handleExternalDevicePresence(true);
    if (!m_loader.isLoaded()) {
        emit functionCalled(QStringLiteral("Device manager not initialized"), false);
        return {};
    }
    QByteArray buffer(static_cast<int>(kEnumBufferSize), '\0');
    // Passes the buffer's capacity in and receives the used length back.
    uint32_t length = kEnumBufferSize;
    const uint32_t result = m_loader.enumDev(buffer.data(), &length);
    if (result != KY_FIDO_OK || length == 0)
        return {};
    // The returned length is capped at the capacity, so the conversion below cannot read past the
    // buffer.
    length = std::min(length, kEnumBufferSize);
    const QString text = QString::fromLocal8Bit(buffer.constData(), static_cast<int>(length));
    // The paths arrive separated by NUL characters. For example, the five bytes "a\0b\0\0" give
    // "a" and "b"; the empty parts left by the closing NULs are skipped.
    QStringList devices = text.split(QChar(u'\0'), Qt::SkipEmptyParts);
    // Configured external devices are left to the external program.
    if (!m_externalDevices.empty())
        devices.erase(std::remove_if(devices.begin(), devices.end(),
                                     [this](const QString& path) { return isExternalDevicePath(path); }),
                      devices.end());
    return devices;
}

// With a key already connected this returns true without looking at devicePath. An empty path
// selects the first enumerated device.
bool DeviceManager::connectDevice(QString devicePath)
{
    if (m_connected)
        return true;
    if (!m_loader.isLoaded()) {
        emit functionCalled(QStringLiteral("Device manager not initialized"), false);
        return false;
    }
    if (devicePath.isEmpty()) {
        const QStringList devices = enumDevices();
        if (devices.isEmpty()) {
            emit functionCalled(QStringLiteral("No devices available"), false);
            return false;
        }
        devicePath = devices.first();
    }

    void* handle = nullptr;
    const uint32_t result = m_loader.connectDevice(devicePath.toLocal8Bit().constData(), &handle);
    if (result == KY_FIDO_OK) {
        {
            // The handle and the flag change together under the lock, so beginOperation() never
            // sees one without the other. The signal is emitted after the lock is released,
            // because a directly connected slot may start an operation and would block on the same
            // mutex.
            QMutexLocker lock(&m_handleMutex);
            m_deviceHandle = handle;
            m_connected = true;
        }
        emit connectedChanged(true);
        return true;
    }
    if (DeviceBusy(result))
        return false; // the next detection cycle tries again
    if (result == kAccessDenied) {
        // The hint is shown once and then stays silent on later ticks until rememberDeviceList()
        // sees a different device list.
        if (m_adminHintArmed) {
            m_adminHintArmed = false;
            emit functionCalled(
                QStringLiteral("Failed to connect to the device: Please run this tool as administrator"), false);
        }
        return false;
    }
    emit functionCalled(QStringLiteral("Failed to connect to the device: ") + parseErrMsg(result), false);
    return false;
}

void DeviceManager::disconnectDevice()
{
    dropDevice(DeferredDisconnect::Requested);
}

// Returns false when the drop was only deferred. Otherwise it takes the handle out under the lock
// and closes it after unlocking: by then no operation holds it and none can obtain it. The signals
// are emitted even if no key was connected.
bool DeviceManager::dropDevice(DeferredDisconnect reason)
{
    void* handle = nullptr;
    {
        QMutexLocker lock(&m_handleMutex);
        if (m_runningOperations > 0) {
            // Removal outranks a plain request: the scene must still hear of it.
            if (m_deferredDisconnect != DeferredDisconnect::Removed)
                m_deferredDisconnect = reason;
            qDebug() << "Disconnect deferred until running operations end:" << m_runningOperations;
            return false;
        }
        // Clearing the note makes a finishDeferredDisconnect() call that is still queued return
        // without dropping a second time.
        m_deferredDisconnect = DeferredDisconnect::None;
        if (m_connected)
            handle = m_deviceHandle;
        m_deviceHandle = nullptr;
        m_connected = false;
    }
    if (handle != nullptr)
        m_loader.disconnectDevice(handle);
    clearDeviceState();
    emit connectedChanged(false);
    emit deviceInfoChanged();
    qDebug() << "Device disconnected";
    return true;
}

// Runs some time after the last scope closed, so the state is checked again. If a new operation
// has begun meanwhile, the note stays and that operation's endOperation() queues another call.
void DeviceManager::finishDeferredDisconnect()
{
    DeferredDisconnect reason;
    {
        QMutexLocker lock(&m_handleMutex);
        // The reason is copied because dropDevice() resets the field, yet it is needed afterwards
        // to decide whether the scene hears of a removal.
        reason = m_deferredDisconnect;
        if (reason == DeferredDisconnect::None || m_runningOperations > 0)
            return;
    }
    if (dropDevice(reason) && reason == DeferredDisconnect::Removed)
        emit deviceDisconnected();
}

void DeviceManager::clearDeviceState()
{
    m_deviceName.clear();
    m_deviceType = 0;
    m_deviceSN.clear();
    clearPinToken();
    forgetCachedPin();
}

// Returns whether the state could be read, not whether the key is still there: a state of 0 drops
// the key and still gives true. A failed query leaves the connection as it is.
bool DeviceManager::checkDeviceState()
{
    uint32_t state = 0;
    uint32_t result;
    {
        // The inner block closes this scope before dropDevice() is called. Were it still open, its
        // own count would defer each removal found here.
        OperationScope operation(*this);
        if (operation.handle() == nullptr)
            return false;
        result = m_loader.checkState(operation.handle(), &state);
    }
    if (result != KY_FIDO_OK)
        return false;
    if (state == 0 && dropDevice(DeferredDisconnect::Removed))
        emit deviceDisconnected();
    return true;
}

void DeviceManager::reportNotConnected()
{
    emit functionCalled(QStringLiteral("Device not connected"), false);
}

// ---- Detection ----

void DeviceManager::startAutoDetection()
{
    if (!m_initialized) {
        qDebug() << "Cannot start auto detection: DeviceManager not initialized";
        return;
    }
    if (m_autoDetection)
        return;
    m_autoDetection = true;
    m_detectionTimer->start(m_detectionInterval);
    emit autoDetectionChanged(true);
    emit deviceDetectionStarted();
    qDebug() << "Auto device detection started, interval:" << m_detectionInterval << "ms";
    // Runs the first pass at once, so a key already plugged in need not wait for a full interval.
    onDetectionTimeout();
}

void DeviceManager::stopAutoDetection()
{
    if (!m_autoDetection)
        return;
    m_autoDetection = false;
    m_detectionTimer->stop();
    emit autoDetectionChanged(false);
    emit deviceDetectionStopped();
    qDebug() << "Auto device detection stopped";
}

void DeviceManager::setAutoDetection(bool enabled)
{
    if (enabled == m_autoDetection)
        return;
    if (enabled)
        startAutoDetection();
    else
        stopAutoDetection();
}

void DeviceManager::setDetectionInterval(int interval)
{
    // Out-of-range values are moved to the nearest bound: 100 becomes 500 and 60000 becomes 10000.
    // The comparison below uses the adjusted value, so asking for 100 while 500 is set changes
    // nothing.
    interval = std::clamp(interval, kMinInterval, kMaxInterval);
    if (interval == m_detectionInterval)
        return;
    m_detectionInterval = interval;
    emit detectionIntervalChanged(interval);
    // Starting a running timer again applies the new period immediately, counted from now.
    if (m_autoDetection)
        m_detectionTimer->start(m_detectionInterval);
}

void DeviceManager::onDetectionTimeout()
{
    if (!m_initialized)
        return;
    if (m_connected) {
        checkDeviceState();
        return;
    }
    const QStringList devices = enumDevices();
    // The list is stored even when empty, so unplugging a key and plugging it in again counts as a
    // change and re-arms the administrator hint.
    rememberDeviceList(devices);
    if (devices.isEmpty())
        return;
    connectPreferredDevice();
}

void DeviceManager::rememberDeviceList(const QStringList& devices)
{
    // A change in content or order re-arms the administrator hint.
    if (devices != m_lastDeviceList)
        m_adminHintArmed = true;
    m_lastDeviceList = devices;
}

void DeviceManager::connectPreferredDevice()
{
    const QString path = selectDevice(m_lastDeviceList);
    if (!connectDevice(path))
        return;
    qDebug() << "Connected OK,device:" << path;
    // Stored before getDeviceInfo() and the signal, so slots already see the new path.
    // clearDeviceState() does not reset it, so it outlives the connection.
    m_devicePath = path;
    emit deviceConnected(getDeviceInfo());
}

// ---- Services for the scene ----

void DeviceManager::copyToClipboard(QString text)
{
    // The clipboard needs a QGuiApplication; under a plain QCoreApplication the call does nothing.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        return;
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

QString DeviceManager::desktopPath()
{
    // An account without a desktop folder (a server login, a fresh account)
    // starts in its home folder, so the dialog lists the folder it names.
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    const QString folder = QFileInfo(desktop).isDir() ? desktop : QDir::homePath();
    return QUrl::fromLocalFile(QDir::cleanPath(folder) + QLatin1Char('/')).toString(QUrl::FullyEncoded);
}

QString DeviceManager::homePath()
{
    return QUrl::fromLocalFile(QDir::cleanPath(QDir::homePath()) + QLatin1Char('/')).toString(QUrl::FullyEncoded);
}

bool DeviceManager::importFileReadable(QString path)
{
    const QFileInfo info(localSavePath(path));
    return info.isFile() && info.isReadable() && info.size() <= kMaxCertFileSize;
}

bool DeviceManager::fileExists(QString path)
{
    const QString target = localSavePath(path);
    return !target.isEmpty() && QFileInfo::exists(target);
}

QString DeviceManager::localSavePath(const QString& path)
{
    static const QString kFileScheme = QStringLiteral("file://");
    QString local = path;
    if (path.startsWith(kFileScheme, Qt::CaseInsensitive)) {
        // Both dialog URLs (percent-encoded) and desktopPath() + a typed name
        // arrive here; decoding keeps the path absolute in either case.
        QString rest = path.mid(kFileScheme.size());
        if (rest.startsWith(QStringLiteral("localhost/"), Qt::CaseInsensitive))
            rest = rest.mid(9);
        local = QUrl::fromPercentEncoding(rest.toUtf8());
    }
    // The NUL test comes after decoding because "%00" in a URL only turns into a NUL there.
    if (local.isEmpty() || !QDir::isAbsolutePath(local) || local.contains(QChar(u'\0')))
        return {};
    return QDir::cleanPath(local);
}

bool DeviceManager::saveToFile(QString path, QString fileContent)
{
    return saveFileAs(path, fileContent).isEmpty();
}

// An empty result means success, so each failure path must return some text. An existing file is
// overwritten.
QString DeviceManager::saveFileAs(QString path, QString fileContent)
{
    const QString target = localSavePath(path);
    qDebug() << "打开文件:" << path;
    QFile file(target);
    if (target.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        qDebug() << "打开文件失败！";
        emit functionCalled(QStringLiteral("Failed to save"), false);
        return target.isEmpty() ? QStringLiteral("Not a file path") : file.errorString();
    }
    const QByteArray bytes = fileContent.toUtf8();
    // Writes are buffered, so a full disk may only show when the data is flushed. The error is
    // read again after close() for the same reason.
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        const QString reason = file.errorString();
        qDebug() << "Writing the file failed:" << reason;
        emit functionCalled(QStringLiteral("Failed to save"), false);
        // The substitute text matters: an empty reason would be taken for success by saveToFile()
        // and the scene.
        return reason.isEmpty() ? QStringLiteral("Unknown error") : reason;
    }
    qDebug() << "文件打开成功！";
    emit functionCalled(QStringLiteral("Saved successfully"), true);
    return QString();
}

bool DeviceManager::isAdmin()
{
    // No broker stands between a Linux process and the key: a device it may
    // not open reports access denied on connect instead.
    return true;
}

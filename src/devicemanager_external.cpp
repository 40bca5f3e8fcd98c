// The external-device watch: devices of ExtConfig.ini and other vendors'
// FIDO keys (found by fidoprobe) are left to the external passkey program.
#include "devicemanager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QLibrary>
#include <QProcess>

#include "librarynames.h"
#include "presentdevices.h"

namespace {

// Starting the watch also runs a check at once, so the first answer does not wait out this second.
constexpr int kExternalCheckIntervalMs = 1000;

// Pads to four lower-case digits, because USB ids are written at fixed width: 0x5A3 becomes
// "05a3", while an unpadded "5a3" would not match "vid_05a3".
QString hex4(uint16_t value)
{
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

} // namespace

// Must run before startExternalWatch and stopExternalWatch, which use the timer made here. The
// folder is set first because loadExternalConfig builds its path from it.
void DeviceManager::setUpExternalWatch()
{
    m_programFolder = QCoreApplication::applicationDirPath();
    m_sysRoot = QLatin1String(PresentDevices::kSysRoot);
    loadExternalConfig();
    m_externalCheckTimer = new QTimer(this);
    m_externalCheckTimer->setSingleShot(false);
    connect(m_externalCheckTimer, &QTimer::timeout, this, &DeviceManager::onExternalDeviceCheckTimeout);
}

// A failed probe load does not stop the watch: the checks then rely on the hardware ids alone.
// Calling this while the timer runs just tries the load again.
void DeviceManager::startExternalWatch()
{
    loadCheckFidoLibrary();
    if (m_externalCheckTimer->isActive())
        return;
    m_externalCheckTimer->start(kExternalCheckIntervalMs);
    onExternalDeviceCheckTimeout();
}

// The presence flag survives the stop, so a device still plugged in at the next start is not
// announced a second time.
void DeviceManager::stopExternalWatch()
{
    m_externalCheckTimer->stop();
    unloadCheckFidoLibrary();
}

// Stores the paths and nothing more: the configuration already read stays in force until
// reloadExternalConfig, and a probe already loaded stays loaded.
void DeviceManager::setExternalEnvironment(const QString& programFolder, const QString& sysRoot)
{
    m_programFolder = programFolder;
    m_sysRoot = sysRoot;
}

void DeviceManager::setHardwareIdSource(HardwareIdSource source)
{
    m_hardwareIdSource = std::move(source);
}

// ---- Configuration ----

void DeviceManager::loadExternalConfig()
{
    const ExternalConfig config =
        ExternalConfigFile::load(m_programFolder + QLatin1Char('/') + QLatin1String(ExternalConfigFile::kFileName));
    m_externalDevices = config.devices;
    m_externalAppName = config.appName;
}

void DeviceManager::reloadExternalConfig()
{
    loadExternalConfig();
    // Clearing the flag lets the next check announce a device again, judged by the list just read.
    m_externalDevicePresent = false;
}

// ---- Presence ----

bool DeviceManager::isExternalDevicePath(const QString& path) const
{
    // hex4 writes lower-case digits, so the path is lowered to match. Vendor and product must both
    // occur in it, in either order.
    const QString lower = path.toLower();
    for (const ExternalDeviceId& device : m_externalDevices) {
        if (lower.contains(QStringLiteral("vid_") + hex4(device.vendorId)) &&
            lower.contains(QStringLiteral("pid_") + hex4(device.productId)))
            return true;
    }
    return false;
}

QStringList DeviceManager::presentHardwareIds() const
{
    // A source that was set replaces the scan under m_sysRoot entirely, even when it returns an
    // empty list.
    if (m_hardwareIdSource)
        return m_hardwareIdSource();
    return PresentDevices::hardwareIds(m_sysRoot);
}

bool DeviceManager::isExternalDevicePresent()
{
    if (m_externalDevices.empty())
        return false;
    const QStringList ids = presentHardwareIds();
    for (const ExternalDeviceId& device : m_externalDevices) {
        // Gives for example "VID_1a2b&PID_0042", upper-case letters with lower-case digits, hence
        // the case-insensitive search below.
        const QString text = QStringLiteral("VID_%1&PID_%2").arg(hex4(device.vendorId), hex4(device.productId));
        for (const QString& id : ids) {
            if (!id.isEmpty() && id.contains(text, Qt::CaseInsensitive))
                return true;
        }
    }
    return false;
}

void DeviceManager::onExternalDeviceCheckTimeout()
{
    bool present = isExternalDevicePresent();
    // The probe is asked when the configured list found nothing, so a listed device is recognised
    // without it.
    if (!present && m_pfnIsFidoDevice != nullptr) {
        present = m_pfnIsFidoDevice() != 0;
        qDebug() << "present=" << (present ? "true" : "false");
        if (!present) {
            m_externalDevicePresent = false;
            return;
        }
    }
    // Without the probe a check that sees nothing clears the edge as well.
    handleExternalDevicePresence(present);
}

void DeviceManager::handleExternalDevicePresence(bool present)
{
    if (!present) {
        m_externalDevicePresent = false;
        return;
    }
    // Signals the change, not the state: checks reading no, yes, yes, no, yes emit twice.
    if (m_externalDevicePresent)
        return;
    // Set before the signal, so that a directly connected slot which clears it, as a failed
    // launchBrimholt does, has the last word.
    m_externalDevicePresent = true;
    qDebug() << "External FIDO device detected";
    emit externalDeviceDetected();
}

// ---- The probe library ----

bool DeviceManager::loadCheckFidoLibrary()
{
    if (m_pfnIsFidoDevice != nullptr)
        return true;
    if (m_fidoProbeLib == nullptr)
        m_fidoProbeLib = new QLibrary(this);
    const QString path =
        m_programFolder + QLatin1Char('/') + LibraryNames::fileName(QLatin1String(LibraryNames::kFidoprobe));
    m_fidoProbeLib->setFileName(path);
    if (!m_fidoProbeLib->load()) {
        qDebug() << "fidoprobe load failed:" << path << m_fidoProbeLib->errorString();
        return false;
    }
    m_pfnIsFidoDevice = reinterpret_cast<IsFidoDeviceFn>(m_fidoProbeLib->resolve("IsFidoDevice"));
    if (m_pfnIsFidoDevice == nullptr) {
        qDebug() << "fidoprobe resolve IsFidoDevice failed:" << m_fidoProbeLib->errorString();
        m_fidoProbeLib->unload();
        return false;
    }
    qDebug() << "fidoprobe loaded:" << path;
    return true;
}

void DeviceManager::unloadCheckFidoLibrary()
{
    // The pointer leads into the library's code and dangles after the unload, so it goes first.
    // Null is what the other methods read as "no probe".
    m_pfnIsFidoDevice = nullptr;
    if (m_fidoProbeLib != nullptr && m_fidoProbeLib->isLoaded())
        m_fidoProbeLib->unload();
}

bool DeviceManager::queryFidoDeviceFromDll()
{
    return m_pfnIsFidoDevice != nullptr && m_pfnIsFidoDevice() != 0;
}

// ---- The external program ----

bool DeviceManager::launchBrimholt()
{
    QString name = m_externalAppName.trimmed();
    if (name.isEmpty())
        name = QLatin1String(ExternalConfigFile::kDefaultAppName);
    const QString program = m_programFolder + QLatin1Char('/') + name;
    const QFileInfo file(program);
    if (!ExternalConfigFile::isPlainProgramName(name) || !file.isFile()) {
        emit functionCalled(name + QStringLiteral(" not found in application directory"), false);
        // With the flag cleared, the next check that still sees the device emits
        // externalDeviceDetected again, so a failed launch does not use up the announcement.
        m_externalDevicePresent = false;
        return false;
    }
    // A detached program outlives this one. True means that it was started, not that it went on
    // running.
    if (!file.isExecutable() || !QProcess::startDetached(program, QStringList())) {
        emit functionCalled(QStringLiteral("Failed to start ") + name, false);
        m_externalDevicePresent = false;
        return false;
    }
    return true;
}

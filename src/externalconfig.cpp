/*
 * Turns the INI groups of the configuration file into an ExternalConfig. load() starts from the
 * default program name, lets the ExtApp group replace it, then reads each other group as one
 * device. A group or name that fails its check is logged and skipped, so one bad entry does not
 * stop the rest.
 */
#include "externalconfig.h"

#include <QDebug>
#include <QFileInfo>

#include "inifile.h"

namespace ExternalConfigFile {

namespace {

const QString kAppGroup = QStringLiteral("ExtApp");
const QString kNameKey = QStringLiteral("name");
const QString kVendorKey = QStringLiteral("VID");
const QString kProductKey = QStringLiteral("PID");

bool isAppGroup(const IniGroup& group)
{
    return group.name.compare(kAppGroup, Qt::CaseInsensitive) == 0;
}

QString hex4(uint16_t value)
{
    // Pads to four digits: 0x5A becomes "005a".
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

void readAppName(const QVector<IniGroup>& groups, ExternalConfig& config)
{
    for (const IniGroup& group : groups) {
        if (!isAppGroup(group))
            continue;
        const QString name = group.value(kNameKey).trimmed();
        if (name.isEmpty())
            continue;
        if (!isPlainProgramName(name)) {
            qDebug() << "External app name refused (a plain file name of the program folder is needed):" << name;
            continue;
        }
        // Assigned only after the checks, so a refused name leaves the default from load() in
        // place.
        config.appName = name;
    }
    qDebug() << "External app name:" << config.appName;
}

void readDevice(const IniGroup& group, ExternalConfig& config)
{
    const QString vidText = group.value(kVendorKey).trimmed();
    const QString pidText = group.value(kProductKey).trimmed();
    if (vidText.isEmpty() || pidText.isEmpty()) {
        qDebug() << "Skip external device section (missing VID/PID):" << group.name;
        return;
    }
    ExternalDeviceId id{};
    // Both ids go into a local first, so a half-parsed pair does not reach the list.
    if (!parseId(vidText, &id.vendorId) || !parseId(pidText, &id.productId)) {
        qDebug() << "Skip external device section (invalid VID/PID):" << group.name << vidText << pidText;
        return;
    }
    config.devices.push_back(id);
    qDebug().noquote() << QStringLiteral("External device configured: VID=0x%1 PID=0x%2")
                              .arg(hex4(id.vendorId), hex4(id.productId));
}

} // namespace

ExternalConfig load(const QString& path)
{
    ExternalConfig config{QLatin1String(kDefaultAppName), {}};
    if (!QFileInfo(path).isFile()) {
        qDebug() << "ExtConfig.ini not found, external device detection disabled:" << path;
        return config;
    }
    const QVector<IniGroup> groups = readIniFile(path);
    readAppName(groups, config);
    for (const IniGroup& group : groups) {
        if (!isAppGroup(group))
            readDevice(group, config);
    }
    qDebug() << "External device count:" << config.devices.size();
    return config;
}

bool parseId(const QString& text, uint16_t* value)
{
    bool ok = false;
    // Base 0 follows the C prefixes: "0x1234" is 0x1234, but plain "1234" is decimal, that is
    // 0x04D2. "12AB" fails here and is read as hexadecimal below.
    qulonglong number = text.toULongLong(&ok, 0);
    if (!ok)
        number = text.toULongLong(&ok, 16);
    // Checked before the cast, which would turn 0x10000 into 0. On failure *value is left
    // untouched.
    if (!ok || number > 0xFFFF)
        return false;
    *value = static_cast<uint16_t>(number);
    return true;
}

bool isPlainProgramName(const QString& name)
{
    // ".." is refused anywhere, so "a..b" fails too.
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           !name.contains(QStringLiteral("..")) && !name.contains(QChar(u'\0'));
}

} // namespace ExternalConfigFile

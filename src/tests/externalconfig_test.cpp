// ExtConfig.ini as a table of small files: the devices and the program name
// that come out, and the log line that says why a section was skipped.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qtprinters.h"

#include "externalconfig.h"
#include "inifile.h"
#include "logcapture.h"

namespace {

// Runs table rows through ExternalConfigFile::load: a row's text becomes an ini file in a fresh
// temporary directory, and the returned program name, the device list and, where asked, one
// captured log line are compared with the row. Two further tests call the lower steps directly,
// parseId for the number formats and parseIniText for groups and keys. A rejected section costs
// only itself, and a missing file or refused name leaves the default program name.
struct ConfigCase {
    const char* name;
    const char* text; // nullptr: no file
    QString appName;
    // Vendor and product pairs in the order of the groups in the file; the comparison is sensitive
    // to that order.
    std::vector<std::pair<uint16_t, uint16_t>> devices;
    const char* logLine; // a line that must have been logged; nullptr: none asked
};

// The program name expected whenever the file gives none or gives one that is refused.
QString brimholt()
{
    return QStringLiteral("brimholt");
}

TEST(ExternalConfigTest, SmallFiles)
{
    // The prefix picks the base: 0x is hex, a leading 0 octal, other digits decimal, and
    // unprefixed text that does not fit is tried as hex. So 0407 is 4*64 + 7 = 263 = 0x107, 1050
    // is 0x041A, and 089 becomes 0x89 because 8 and 9 are not octal digits. Values above 0xFFFF
    // reject the section and are not cut down to 16 bits.
    const ConfigCase cases[] = {
        {"no file", nullptr, brimholt(), {}, "ExtConfig.ini not found, external device detection disabled:"},
        {"empty file", "", brimholt(), {}, "External device count: 0"},
        {"hex and octal", "[Key]\nVID=0x1050\nPID=0407\n", brimholt(), {{0x1050, 0x107}},
         "External device configured: VID=0x1050 PID=0x0107"},
        {"decimal and prefixless hex", "[Key]\nVID = 1050\nPID = 1a2b\n", brimholt(), {{1050, 0x1A2B}},
         "External device configured: VID=0x041a PID=0x1a2b"},
        {"octal digit 8 falls back to hex", "[Key]\nVID=089\nPID=0x1\n", brimholt(), {{0x89, 1}}, nullptr},
        {"out of range", "[Key]\nVID=0x1050\nPID=0x10000\n", brimholt(), {},
         "Skip external device section (invalid VID/PID): \"Key\" \"0x1050\" \"0x10000\""},
        {"huge", "[Key]\nVID=0x1FFFFFFFFFFFFFFFF\nPID=1\n", brimholt(), {}, "(invalid VID/PID)"},
        {"not a number", "[Key]\nVID=0xZZ\nPID=1\n", brimholt(), {}, "(invalid VID/PID)"},
        {"negative", "[Key]\nVID=-1\nPID=1\n", brimholt(), {}, "(invalid VID/PID)"},
        {"missing PID", "[Key]\nVID=0x1050\n", brimholt(), {},
         "Skip external device section (missing VID/PID): \"Key\""},
        {"empty VID", "[Key]\nVID=  \nPID=0x0407\n", brimholt(), {}, "(missing VID/PID)"},
        {"names in any letter case", "[key]\nvid=0x1050\nPid=0x0407\n", brimholt(), {{0x1050, 0x407}}, nullptr},
        {"groups in file order", "[Zeta]\nVID=2\nPID=2\n[alpha]\nVID=1\nPID=1\n", brimholt(), {{2, 2}, {1, 1}},
         "External device count: 2"},
        {"a bad section does not stop the others", "[Bad]\nVID=x\n[Good]\nVID=0x10\nPID=0x20\n", brimholt(),
         {{0x10, 0x20}}, nullptr},
        {"program name, group in capitals", "[EXTAPP]\nname =  Tool  \n", QStringLiteral("Tool"), {},
         "External app name: \"Tool\""},
        {"empty program name keeps the default", "[extapp]\nNAME=\n", brimholt(), {}, nullptr},
        {"the program group is not a device", "[ExtApp]\nname=pk\nVID=1\nPID=1\n", QStringLiteral("pk"), {},
         "External device count: 0"},
        {"program name with a separator", "[ExtApp]\nname=bin/tool\n", brimholt(), {}, "External app name refused"},
        {"program name going up", "[ExtApp]\nname=../tool\n", brimholt(), {}, "External app name refused"},
        {"program name in quotes", "[ExtApp]\nname=\"my tool\"\n", QStringLiteral("my tool"), {}, nullptr},
        {"keys before any group", "VID=1\nPID=1\n[ExtApp]\nname=x\n", QStringLiteral("x"), {}, nullptr},
    };
    for (const ConfigCase& c : cases) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("ExtConfig.ini"));
        if (c.text != nullptr) {
            // Leaving this block destroys the QFile, which flushes and closes it before load reads
            // the path.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.text);
        }
        // Has to exist before load runs, or the lines logged there would be missed.
        LogCapture log;
        const ExternalConfig config = ExternalConfigFile::load(path);
        EXPECT_EQ(config.appName, c.appName) << c.name;
        std::vector<std::pair<uint16_t, uint16_t>> devices;
        for (const ExternalDeviceId& id : config.devices)
            devices.emplace_back(id.vendorId, id.productId);
        EXPECT_EQ(devices, c.devices) << c.name;
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log.contains(QLatin1String(c.logLine))) << c.name << "\n" << log.text().toStdString();
        }
    }
}

TEST(ExternalConfigTest, ParseIdTable)
{
    // 65535 and 65536 sit on either side of the 16-bit limit.
    const std::vector<std::tuple<const char*, bool, uint16_t>> cases = {
        {"0x1050", true, 0x1050}, {"0X1050", true, 0x1050}, {"0407", true, 0x107}, {"1050", true, 1050},
        {"1a2b", true, 0x1A2B},   {"FFFF", true, 0xFFFF},   {"65535", true, 0xFFFF}, {"65536", false, 0},
        {"0x10000", false, 0},    {"", false, 0},           {"1 2", false, 0},       {"g1", false, 0},
    };
    for (const auto& [text, ok, value] : cases) {
        uint16_t parsed = 0;
        EXPECT_EQ(ExternalConfigFile::parseId(QLatin1String(text), &parsed), ok) << text;
        // The output is compared only after success; the table promises nothing about it after a
        // failure.
        if (ok) {
            EXPECT_EQ(parsed, value) << text;
        }
    }
}

// Group and key names match without regard to case, so [ONE] continues [One] and a=3 replaces A=1.
// The merged group keeps the spelling and position of its first appearance.
TEST(IniFileTest, GroupsWrittenTwiceMergeAndTheLastValueHolds)
{
    const QVector<IniGroup> groups =
        parseIniText(QStringLiteral("; comment\n[One]\nA=1\n[Two]\nB=2\n[ONE]\na=3\nC = 4\n# end\n"));
    // Fatal, because the lines below index both groups.
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups[0].name, QStringLiteral("One"));
    EXPECT_EQ(groups[0].value(QStringLiteral("A")), QStringLiteral("3"));
    EXPECT_EQ(groups[0].value(QStringLiteral("c")), QStringLiteral("4"));
    EXPECT_EQ(groups[1].value(QStringLiteral("b")), QStringLiteral("2"));
    // A key the group lacks gives a null string; B's group must not see keys of the other.
    EXPECT_TRUE(groups[1].value(QStringLiteral("A")).isNull());
}

} // namespace

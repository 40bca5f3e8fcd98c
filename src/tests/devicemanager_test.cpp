// DeviceManager's pure rules: result texts, device filters, device choice,
// and the small services for the scene.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QClipboard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include "qtprinters.h"

#include "devicemanager.h"
#include "kelvaneconfig.h"

namespace {

// Gives the text argument of the newest recorded signal. With no signal recorded it returns an
// empty string, so a missing signal shows up as a failed comparison instead of an access past the
// end of the spy.
QString lastMessage(const QSignalSpy& spy)
{
    return spy.isEmpty() ? QString() : spy.last().at(0).toString();
}

} // namespace

// Checks the mapping from result codes to user texts. Several codes may share a text: 0x1010 and
// 0xE0616FF9 both read "Timeout", 0x1012 and 0xE0616FF8 both read "User cancellation".
TEST(ParseErrMsgTest, EachCodeHasItsText)
{
    // The fallback rows sit right beside listed codes, such as 0x1002 after 0x1001, 0x3006 after
    // 0x3005 and 0xE0600005 after 0xE0600004. A mapping that tested ranges or masked off bits
    // instead of comparing whole codes would fail on them.
    const std::vector<std::pair<unsigned long, const char*>> table = {
        {0x2, "Function not supported"},
        {0x1000, "Insufficient buffer space"},
        {0x1001, "Parameter error"},
        {0x1010, "Timeout"},
        {0xE0616FF9, "Timeout"},
        {0x1011, "Reset failed"},
        {0x1012, "User cancellation"},
        {0xE0616FF8, "User cancellation"},
        {0x2001, "The fingerprint slots are full."},
        {0x2002, "Fingerprint verification failed"},
        {0x3001, "Failed to set the regular PIN."},
        {0x3002, "Failed to set a complex PIN"},
        {0x3003, "PIN error"},
        {0x3004, "The PIN has been locked out."},
        {0x3005, "The PIN code does not comply with the security policy."},
        {0x8001, "Response error"},
        {0xE0600004, "The length of the PIN is invalid."},
        {0xE0603004, "PIN is not meeting requirements"},
        {0xE060300F, "The key is locked."},
        // Anything else, success and neighbours of listed codes included.
        {0x0, "Operation failed"},
        {0x1, "Operation failed"},
        {0x1002, "Operation failed"},
        {0x3006, "Operation failed"},
        {0xE0616982, "Operation failed"},
        {0xE0600005, "Operation failed"},
        {0xFFFFFFFF, "Operation failed"},
    };
    // The failing code is printed in hex so that it can be found in the table as written there.
    for (const auto& [code, text] : table)
        EXPECT_EQ(DeviceManager::parseErrMsg(code), QLatin1String(text)) << std::hex << code;
}

// The filter returns 0 to accept a device and 1 to reject it, the reverse of a boolean, so the
// expected values must not be read as true and false.
TEST(DeviceFilterTest, HidFilterAcceptsTheMakersVendorWithAnyProduct)
{
    const uint32_t vid = KelvaneConfig::kMakerVendorId;
    // The vendor id fills the upper 16 bits and the product id the lower 16. Products 0x0000 and
    // 0xFFFF are the ends of the range and must both pass. The last row puts the vendor id in the
    // lower half with nothing above it, which must be rejected, as must the neighbouring vendor id
    // in the row before it.
    const std::vector<std::pair<uint32_t, uint32_t>> table = {
        {vid << 16 | 0x0A10, 0}, {vid << 16 | 0x0000, 0}, {vid << 16 | 0xFFFF, 0},
        {0x1050u << 16 | 0x0407, 1}, {0, 1}, {(vid + 1) << 16 | 0x0A10, 1}, {vid, 1},
    };
    for (const auto& [vidPid, expected] : table)
        EXPECT_EQ(DeviceManager::HidDeviceFilter(vidPid), expected) << std::hex << vidPid;
}

// As with the HID filter, 0 accepts and 1 rejects. The comparison covers the bytes that the ATR
// and a pattern both have, so a short ATR passes on a matching beginning and a long one passes
// whatever follows the pattern.
TEST(DeviceFilterTest, AtrFilterMatchesThePatternsUnderTheirMasks)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> atr;
        uint32_t expected;
    };
    // Appends the characters without the closing zero byte. The head is taken by value, so the
    // caller's vector stays unchanged and the result must be assigned. A zero byte inside a
    // pattern cannot come from the string, since the loop stops there; it has to be pushed
    // separately.
    auto text = [](std::vector<uint8_t> head, const char* ascii) {
        for (const char* p = ascii; *p; ++p)
            head.push_back(uint8_t(*p));
        return head;
    };
    // Four head bytes and eleven letters make 15 bytes; the resize below fills up to 40 with 0x5A,
    // which belongs to no pattern.
    std::vector<uint8_t> longMatch = text({0x3B, 0x8B, 0x80, 0x01}, "QuelmarFIDO");
    longMatch.resize(40, 0x5A);
    std::vector<uint8_t> longMismatch = longMatch;
    // Index 5 is the second letter, just after the four head bytes and the first letter, so the
    // difference lies well inside the compared part and not in the filler.
    longMismatch[5] = 'X';
    // Built in pieces because the zero byte sits in the middle. The layout is head at 0 to 3, two
    // letters at 4 and 5, zero at 6, three letters at 7 to 9, 0x04 at 10, the free byte at 11 and
    // seven digits at 12 to 18.
    std::vector<uint8_t> rec3 = text({0x3B, 0x8F, 0x80, 0x01}, "VQ");
    rec3.push_back(0x00);
    rec3 = text(rec3, "PIV");
    rec3.push_back(0x04);
    rec3.push_back(0x77); // byte 11 is not compared
    rec3 = text(rec3, "8888888");
    std::vector<uint8_t> rec3Wrong = rec3;
    // Index 12 is the first digit after the free byte, so this shows that comparing resumes
    // directly behind it.
    rec3Wrong[12] = '9';

    // Rows with free bytes carry arbitrary values there, such as 0xAA and 0xBB, and are paired
    // where possible with a row that changes a compared byte. For record 4, bytes 2 to 6 are free,
    // while a last byte of 0x8F instead of 0x8E is enough to reject.
    const std::vector<Case> table = {
        {"empty", {}, 0},
        {"two bytes of record 1", {0x3B, 0x8B}, 0},
        {"one byte", {0x3B}, 0},
        {"key's own interface", text({0x3B, 0x8B, 0x80, 0x01}, "QuelmarFIDO]"), 0},
        {"record 2", text({0x3B, 0x1B, 0x96}, "Quelmar"), 0},
        {"record 3, byte 11 free", rec3, 0},
        {"record 3, byte 12 wrong", rec3Wrong, 1},
        {"record 4, free middle", {0x3B, 0xFF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x86, 0x8E}, 0},
        {"record 4, wrong tail", {0x3B, 0xFF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x86, 0x8F}, 1},
        {"record 6, free bytes 5 and 7", {0x3B, 0x88, 0x80, 0x01, 0x89, 0xAA, 0xA0, 0xBB, 0x20}, 0},
        {"record 7, free bytes 4 and 6", {0x3B, 0x18, 0x96, 0x89, 0xCC, 0xA0, 0xDD, 0x20}, 0},
        {"record 7, wrong byte 3", {0x3B, 0x18, 0x96, 0x88, 0x00, 0xA0, 0x00, 0x20}, 1},
        {"longer than the patterns, matching", longMatch, 0},
        {"longer than the patterns, differing early", longMismatch, 1},
        {"another card", {0x3B, 0x00}, 1},
        {"first byte wrong", {0x3F, 0x8B}, 1},
    };
    for (const Case& c : table)
        EXPECT_EQ(DeviceManager::PcscDeviceFilter(c.atr.data(), uint32_t(c.atr.size())), c.expected) << c.name;
    // A null pointer with a length of 4 is rejected, whereas the empty row above expects 0. An
    // empty vector may also hand over a null pointer, so the filter has to take the length into
    // account and not judge by the pointer alone.
    EXPECT_EQ(DeviceManager::PcscDeviceFilter(nullptr, 4), 1u);
}

// Checks which device path is chosen from a list, depending on whether the program runs elevated.
TEST(SelectDeviceTest, PreferenceOrder)
{
    // Four hex digits in lower case, padded with zeros, as they stand in a device path: a value of
    // 0xAB would become "00ab". Deriving it from the constant keeps the paths in step with the
    // configured vendor.
    const QString vid = QStringLiteral("%1").arg(KelvaneConfig::kMakerVendorId, 4, 16, QLatin1Char('0'));
    // Builds a Windows HID interface path. The doubled backslashes are C++ escapes, so the text
    // begins with two backslashes, a question mark and one more backslash.
    auto hid = [&](const char* pidText, const char* mi) {
        return QStringLiteral("\\\\?\\hid#vid_") + vid + QStringLiteral("&pid_") + QLatin1String(pidText) +
               QStringLiteral("&mi_") + QLatin1String(mi) + QStringLiteral("#1#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    };
    // The sample devices differ in one trait at a time: mi0 and mi1 in the interface number,
    // otherPidMi1 from mi1 in the product, and foreign in having another vendor. The reader names
    // are plain texts without a HID path.
    const QString mi0 = hid("0a10", "00");
    const QString mi1 = hid("0a10", "01");
    const QString otherPidMi1 = hid("0f00", "01");
    const QString preferredPid = hid("0a12", "00");
    const QString foreign = QStringLiteral("\\\\?\\hid#vid_1050&pid_0407&mi_02#3#{x}");
    const QString reader = QStringLiteral("Some Smart Card Reader 00 00");
    const QString branded = QStringLiteral("norvex Key Reader 01");

    struct Case
    {
        const char* name;
        QStringList devices;
        bool elevated;
        QString expected;
    };
    // In the elevated rows with several devices the expected one stands last, so simply taking the
    // first entry would fail. Elevated, the order is brand word, interface 1, interface 0, maker's
    // vendor, non-reader, reader. Unelevated, interface 1 does not help a device whose product is
    // not preferred: otherPidMi1 loses to the reader behind it.
    const std::vector<Case> table = {
        {"empty", {}, true, QString()},
        {"brand word in any case wins", {mi1, reader, branded}, true, branded},
        {"brand word wins unelevated", {preferredPid, branded}, false, branded},
        {"elevated takes interface 1", {mi0, mi1}, true, mi1},
        {"elevated takes interface 0 without 1", {reader, mi0}, true, mi0},
        {"elevated takes the maker's vid next", {foreign, hid("0a10", "02")}, true, hid("0a10", "02")},
        {"elevated takes a non-reader next", {reader, foreign}, true, foreign},
        {"elevated takes a reader last", {reader}, true, reader},
        {"unelevated takes a preferred product", {mi1, otherPidMi1, preferredPid}, false, mi1},
        {"unelevated skips unpreferred products", {otherPidMi1, reader}, false, reader},
        {"unelevated falls back to the first", {foreign, otherPidMi1}, false, foreign},
    };
    for (const Case& c : table)
        EXPECT_EQ(DeviceManager::selectDevice(c.devices, c.elevated), c.expected) << c.name;
}

// Nothing is set up beforehand, so the check has to answer true for whatever account runs the
// tests.
TEST(DeviceManagerTest, ElevationTestIsTrue)
{
    EXPECT_TRUE(DeviceManager::isAdmin());
}

TEST(DeviceManagerTest, DetectionIntervalIsClampedAndOnlyChangesAreAnnounced)
{
    DeviceManager manager;
    QSignalSpy changed(&manager, &DeviceManager::detectionIntervalChanged);
    // The rows depend on their order, because one manager goes through them all and an
    // announcement is due when the stored value changes. Asking for 100 clamps to 500, which is
    // already set, so nothing is announced; asking for -1 clamps to 500 too, but after 750 that is
    // a change. The bounds are 500 and 10000, both included.
    const std::vector<std::tuple<int, int, bool>> table = {
        {500, 500, false},     // the start value
        {100, 500, false},     // clamped to the current value
        {20000, 10000, true},  // clamped up
        {10000, 10000, false}, // again
        {750, 750, true},      {-1, 500, true}, {10001, 10000, true},
    };
    for (const auto& [asked, expected, announced] : table) {
        // Emptied for each row so that the count below covers a single call.
        changed.clear();
        manager.setDetectionInterval(asked);
        EXPECT_EQ(manager.detectionInterval(), expected) << asked;
        // An assertion that ends the test, since the next step reads the first recorded signal and
        // needs one to be there.
        ASSERT_EQ(changed.count(), announced ? 1 : 0) << asked;
        if (announced) {
            EXPECT_EQ(changed.first().at(0).toInt(), expected);
        }
    }
}

// Sixteen raw bytes become 32 hex digits in groups of 8, 4, 4, 4 and 12. Bytes keep their order;
// no group is swapped as in the little-endian GUID layout.
TEST(DeviceManagerTest, FormatToUuid)
{
    EXPECT_EQ(DeviceManager::formatToUUID(QByteArray(16, '\0')), QStringLiteral("00000000-0000-0000-0000-000000000000"));
    EXPECT_EQ(DeviceManager::formatToUUID(QByteArray::fromHex("6d2fbce0ee5a9cfab35dffcf42287c6d")),
              QStringLiteral("6d2fbce0-ee5a-9cfa-b35d-ffcf42287c6d"));
    // One byte too few or too many gives an empty string, not a cut or padded result.
    EXPECT_EQ(DeviceManager::formatToUUID(QByteArray(15, '\1')), QString());
    EXPECT_EQ(DeviceManager::formatToUUID(QByteArray(17, '\1')), QString());
}

// An empty result means the path is refused. What passes comes back as a plain local path.
TEST(SaveToFileTest, SavePathsMustBeAbsoluteOrFileUrls)
{
    const std::vector<std::pair<QString, QString>> table = {
        {QStringLiteral("/tmp/a.pem"), QStringLiteral("/tmp/a.pem")},
        {QStringLiteral("file:///tmp/a%20b.pem"), QStringLiteral("/tmp/a b.pem")},
        {QStringLiteral("file:///tmp/typed name #1.pem"), QStringLiteral("/tmp/typed name #1.pem")},
        {QStringLiteral("file://localhost/tmp/c.pem"), QStringLiteral("/tmp/c.pem")},
        {QStringLiteral("FILE:///tmp/d.pem"), QStringLiteral("/tmp/d.pem")},
        {QStringLiteral("a.pem"), QString()},
        {QStringLiteral("file://a.pem"), QString()},
        {QStringLiteral("file:relative.pem"), QString()},
        {QStringLiteral("../up.pem"), QString()},
        {QString(), QString()},
    };
    for (const auto& [given, expected] : table)
        EXPECT_EQ(DeviceManager::localSavePath(given), expected) << given.toStdString();
}

TEST(SaveToFileTest, WritesUtf8TextWhereAskedAndReportsSuccess)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    DeviceManager manager;
    QSignalSpy outcome(&manager, &DeviceManager::functionCalled);
    // The two non-ASCII characters take two and three bytes in UTF-8, so writing in a narrower
    // encoding would not read back equal.
    const QString content = QStringLiteral("-----BEGIN CERTIFICATE-----\nMIIB\u00e9\u4e2d\n-----END CERTIFICATE-----\n");

    const QString plain = dir.filePath(QStringLiteral("cert.pem"));
    EXPECT_TRUE(manager.saveToFile(plain, content));
    const QString viaUrl = dir.filePath(QStringLiteral("my cert.pem"));
    // The slash is exempt from encoding so that the path keeps its structure, while the space
    // becomes "%20". The path begins with a slash itself, which makes the three slashes of a URL
    // without a host.
    EXPECT_TRUE(manager.saveToFile(QStringLiteral("file://") + QString::fromUtf8(QUrl::toPercentEncoding(viaUrl, "/")),
                                   content));
    for (const QString& path : {plain, viaUrl}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        EXPECT_EQ(QString::fromUtf8(file.readAll()), content);
    }
    // One signal for each save, carrying the message and the success flag.
    ASSERT_EQ(outcome.count(), 2);
    EXPECT_EQ(outcome.last().at(0).toString(), QStringLiteral("Saved successfully"));
    EXPECT_TRUE(outcome.last().at(1).toBool());
}

// Runs inside an empty temporary folder, so that a relative path resolved against the current
// folder would leave a file where the test looks for one.
TEST(SaveToFileTest, RefusesRelativePathsWithoutWritingAnything)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    DeviceManager manager;
    QSignalSpy outcome(&manager, &DeviceManager::functionCalled);
    const bool saved = manager.saveToFile(QStringLiteral("relative.pem"), QStringLiteral("x"));
    const bool fileAppeared = QFile::exists(dir.filePath(QStringLiteral("relative.pem")));
    // The current folder belongs to the whole process, so it is put back before the checks and
    // before the temporary folder is removed. The results are kept in variables until then.
    QDir::setCurrent(previous);
    EXPECT_FALSE(saved);
    EXPECT_FALSE(fileAppeared);
    EXPECT_EQ(lastMessage(outcome), QStringLiteral("Failed to save"));
    EXPECT_FALSE(outcome.last().at(1).toBool());
}

// Covers three ways to fail: the target is a folder, its parent folder does not exist, or it opens
// but takes no data.
TEST(SaveToFileTest, FailedOpenOrWriteReportsFailure)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    DeviceManager manager;
    QSignalSpy outcome(&manager, &DeviceManager::functionCalled);
    // A folder cannot be opened as a file; the full device takes no data.
    for (const QString& target : {dir.path(), dir.filePath(QStringLiteral("no/such/folder/x.pem")),
                                  QStringLiteral("/dev/full")}) {
        // Without this, the message of the previous target could pass for the one expected now.
        outcome.clear();
        // On /dev/full opening succeeds and the write fails. With buffered output 5000 bytes may
        // be accepted at first and fail on the flush, so success cannot be judged from the write
        // call alone.
        EXPECT_FALSE(manager.saveToFile(target, QString(5000, QLatin1Char('a')))) << target.toStdString();
        EXPECT_EQ(lastMessage(outcome), QStringLiteral("Failed to save")) << target.toStdString();
    }
}

// The trailing slash matters because the caller appends a file name directly; the joined text must
// still be a URL that localSavePath accepts.
TEST(DeviceManagerTest, DesktopPathIsAFileUrlOfAFolder)
{
    DeviceManager manager;
    const QString path = manager.desktopPath();
    EXPECT_TRUE(path.startsWith(QStringLiteral("file:///"))) << path.toStdString();
    EXPECT_TRUE(path.endsWith(QLatin1Char('/')));
    EXPECT_FALSE(DeviceManager::localSavePath(path + QStringLiteral("x.pem")).isEmpty());
}

// Sets an environment variable for one scope.
class ScopedEnv
{
public:
    // The members are initialized before the body runs, so the old value is read before it is
    // overwritten. A separate flag is needed because qgetenv returns an empty array both for an
    // unset variable and for one set to nothing.
    ScopedEnv(const char* name, const QByteArray& value) : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    // Restores the former state exactly: a variable that was set to nothing stays set, and one
    // that did not exist is removed again.
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // The pointer is kept, not a copy, so the name must outlive the object. String literals do.
    const char* m_name;
    QByteArray m_old;
    bool m_had;
};

// The save dialog starts in the desktop folder when the account has one,
// else in the home folder: never in a folder that is not there.
TEST(DeviceManagerTest, DesktopPathIsTheDesktopOrElseHome)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path();
    // In the third case the Desktop folder exists but the configuration names another folder that
    // does not. The expected answer is the home, not the Desktop folder that happens to be there.
    const struct
    {
        const char* name;
        const char* desktopEntry; // XDG_DESKTOP_DIR of user-dirs.dirs, or none
        const char* made;         // folder made under the home
        const char* expected;     // under the home, "" the home itself
    } cases[] = {
        {"Desktop present", nullptr, "Desktop", "Desktop"},
        {"Desktop missing", nullptr, nullptr, ""},
        {"desktop folder set to a missing path", "$HOME/Bureau", "Desktop", ""},
        {"desktop folder set to one that is there", "$HOME/Bureau #1", "Bureau #1", "Bureau #1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home and configuration folder for each case keeps folders of earlier cases out of
        // the way. The space, "#" and "?" in the name force the URL to be encoded properly.
        const QString home = root + QStringLiteral("/home%1 #?").arg(++n);
        const QString config = root + QStringLiteral("/config%1").arg(n);
        ASSERT_TRUE(QDir().mkpath(home));
        ASSERT_TRUE(QDir().mkpath(config));
        if (c.made != nullptr) {
            ASSERT_TRUE(QDir(home).mkpath(QLatin1String(c.made)));
        }
        if (c.desktopEntry != nullptr) {
            // The file is closed at the end of this block, which puts its content on disk before
            // desktopPath reads it.
            QFile dirs(config + QStringLiteral("/user-dirs.dirs"));
            ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
            dirs.write(QByteArray("XDG_DESKTOP_DIR=\"") + c.desktopEntry + "\"\n");
        }
        // Both variables must stay set while desktopPath runs. They are restored at the end of
        // each pass, so the next case starts from the real environment.
        ScopedEnv homeEnv("HOME", QFile::encodeName(home));
        ScopedEnv configEnv("XDG_CONFIG_HOME", QFile::encodeName(config));
        DeviceManager manager;
        const QString url = manager.desktopPath();
        const QString expected = *c.expected ? home + QLatin1Char('/') + QLatin1String(c.expected) : home;
        // Fully encoded, the home "/home1 #?" appears as "/home1%20%23%3F" in the URL.
        EXPECT_EQ(url, QUrl::fromLocalFile(expected + QLatin1Char('/')).toString(QUrl::FullyEncoded));
        // The URL names the folder exactly, "#" and "?" included.
        EXPECT_EQ(DeviceManager::localSavePath(url), expected);
        EXPECT_TRUE(QFileInfo(DeviceManager::localSavePath(url)).isDir());
    }
}

// The path is written as typed, "#" and "?" included; a refusal says why.
TEST(SaveToFileTest, SaveFileAsWritesTheTypedPathOrSaysWhyNot)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    DeviceManager manager;
    QSignalSpy outcome(&manager, &DeviceManager::functionCalled);
    // "%41" would decode to "A" in a URL. In a plain path it has to stay as three characters.
    const QString typed = dir.filePath(QStringLiteral("a#b?c %41.crt"));
    EXPECT_FALSE(manager.fileExists(typed));
    // An empty return means success; otherwise the return value holds the reason.
    EXPECT_EQ(manager.saveFileAs(typed, QStringLiteral("text")), QString());
    EXPECT_TRUE(manager.fileExists(typed));
    // Comparing the whole listing also rules out a second file under a cut or decoded name, such
    // as "a" or "a#b?c A.crt".
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("a#b?c %41.crt")});
    EXPECT_EQ(lastMessage(outcome), QStringLiteral("Saved successfully"));

    // The first three reasons are the system's own error texts; the last one is the program's,
    // given for a path that is not absolute.
    const struct
    {
        QString path;
        const char* reason;
    } refusals[] = {
        {dir.filePath(QStringLiteral("no/such/folder/x.pem")), "No such file or directory"},
        {dir.path(), "Is a directory"},
        {QStringLiteral("/dev/full"), "No space left on device"},
        {QStringLiteral("relative.pem"), "Not a file path"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.path.toStdString());
        // The reason may stand inside a longer message, so it is searched for and not compared
        // whole.
        EXPECT_TRUE(manager.saveFileAs(r.path, QString(5000, QLatin1Char('a'))).contains(QLatin1String(r.reason)));
        EXPECT_EQ(lastMessage(outcome), QStringLiteral("Failed to save"));
    }
}

// A chosen import file is read for its password need only when it is small
// enough to be an import file at all.
TEST(DeviceManagerTest, ImportFileReadableOnlyUpToTheCap)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    DeviceManager manager;
    // The cap is 256 * 1024 = 262144 bytes and is included: that size passes, and 262145 is
    // refused.
    const struct
    {
        const char* name;
        qint64 size; // -1: no file
        bool readable;
    } cases[] = {
        {"small.pem", 100, true},
        {"cap.pem", 256 * 1024, true},
        {"over.pem", 256 * 1024 + 1, false},
        {"huge.pem", 200LL * 1024 * 1024, false},
        {"none.pem", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QLatin1String(c.name));
        if (c.size >= 0) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // Setting the length without writing data lets the 200 MiB case run quickly and take
            // hardly any disk space.
            ASSERT_TRUE(file.resize(c.size)); // sparse
        }
        EXPECT_EQ(manager.importFileReadable(path), c.readable);
        // The same answer is expected for the file given as a URL, the form in which file dialogs
        // hand over a choice.
        EXPECT_EQ(manager.importFileReadable(QUrl::fromLocalFile(path).toString()), c.readable);
    }
    EXPECT_FALSE(manager.importFileReadable(dir.path())) << "a folder";
}

// The clipboard belongs to the application object, so this test needs a running QGuiApplication
// and reads the text back from there.
TEST(DeviceManagerTest, CopyToClipboardPutsTheText)
{
    DeviceManager manager;
    manager.copyToClipboard(QStringLiteral("123 456"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("123 456"));
}

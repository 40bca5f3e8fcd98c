// Small file helpers of pivora's tests.
#include "TestFiles.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "KyArchive/KyArchive.h"
#include "KyCommon.h"

namespace pivtest {

// Makes scratch folders, builds and packs customer configurations, reads the simulated key's
// settings and opens a driver for one ATR. ConfigXml's text can go to MakeArchive, which writes
// into a folder the caller provides, such as that of a TempDir. SimkeyConfKey returns names in the
// same "section.name" form that ReadKeyConf uses for its map, so one result can look up the other.
TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/pivora-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    path_ = made ? made : "";
}

TempDir::~TempDir()
{
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    // An empty path means no folder was made, so nothing is removed.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string MakeArchive(const std::string& dir, const std::string& xml, const char* member)
{
    // The counter gives each archive of this process its own name, so several can share one
    // folder.
    static int serial = 0;
    std::string path = dir + "/config-" + std::to_string(++serial) + ".cfg";
    auto* editor = KyCommonArchive::KyArchiveEditorCreate();
    // EXPECT is used because ASSERT cannot leave a function that returns a value; the path comes
    // back even after a failure, with the test already marked failed.
    EXPECT_NE(editor, nullptr);
    if (!editor) return path;
    EXPECT_EQ(editor->Create(nullptr, 1, 1), 0u);
    EXPECT_EQ(editor->AddFile(xml.data(), uint32_t(xml.size()), member), 0u);
    EXPECT_EQ(editor->Save(path.c_str()), 0u);
    editor->Close();
    editor->Release();
    return path;
}

std::string ConfigXml(const std::vector<std::string>& pivAtrs)
{
    std::string atrs, masks;
    for (const std::string& a : pivAtrs) {
        atrs += "<binary value=\"" + a + "\"/>";
        // One F per character of the ATR makes every bit count: 3B80 gets the mask FFFF. The ATR
        // must therefore be plain hex without spaces, and both lists keep the same order.
        masks += "<binary value=\"" + std::string(a.size(), 'F') + "\"/>";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n"
           "<langIds default=\"en_US\"><langId>en_US</langId></langIds>\n"
           "<config module=\"common\">\n"
           "<string name=\"CFG_CUSTOMER_ID\"><en_US>Test</en_US></string>\n"
           "<string name=\"CFG_CSP_NAME\"><en_US>CSP</en_US></string>\n"
           "<string name=\"CFG_KSP_NAME\"><en_US>KSP</en_US></string>\n"
           "<string name=\"CFG_MANUFATURER_SHORT_NAME\"><en_US>Maker</en_US></string>\n"
           "<string name=\"CFG_P11_LIB_DESC\"><en_US>Library</en_US></string>\n"
           "<string name=\"CFG_P11_SLOT_DESC\"><en_US>Slot</en_US></string>\n"
           "<list name=\"CFG_PIV_SCARD_ATR\" class=\"binary\">" + atrs + "</list>\n"
           "<list name=\"CFG_PIV_SCARD_ATR_MASK\" class=\"binary\">" + masks + "</list>\n"
           "</config>\n</root>\n";
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string BuildBinDir()
{
    const char* dir = getenv("KY_TEST_BUILD_DIR");
    // Without the environment variable the result is ./bin, relative to the working directory.
    return std::string(dir ? dir : ".") + "/bin";
}

std::string SimkeyConfPath()
{
    return PIVORA_TEST_SIMKEY_CONF;
}

std::string SimkeyConfKey(const std::string& which)
{
    std::map<std::string, std::string> keys = {{"ATR_KEY", "reader.key_atr"},
                                               {"NFC_ATR_KEY", "reader.nfc_atr"},
                                               {"PIN_KEY", "piv.pin"},
                                               {"PUK_KEY", "piv.puk"},
                                               {"SO_KEY_KEY", "secrets.piv_management_key"}};
    // Overrides are NAME=section.name items separated by semicolons and replace the defaults
    // above; items without an equals sign are skipped.
    std::stringstream overrides(PIVORA_TEST_SIMKEY_KEYS);
    std::string item;
    while (std::getline(overrides, item, ';')) {
        size_t eq = item.find('=');
        if (eq != std::string::npos) keys[item.substr(0, eq)] = item.substr(eq + 1);
    }
    // An unknown name yields an empty string, since the map lookup inserts one.
    return keys[which];
}

static void ReadOneKeyConf(const std::string& path, std::map<std::string, std::string>& out)
{
    std::ifstream in(path);
    std::string line, section;
    auto strip = [](std::string s) {
        size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    while (std::getline(in, line)) {
        // Everything from the first # is dropped, even inside a value. Stripping also removes the
        // carriage return of CRLF files.
        line = strip(line.substr(0, line.find('#')));
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
        } else if (line.find('=') != std::string::npos) {
            size_t eq = line.find('=');
            // Under [piv], the line "a = 1 # x" is stored as piv.a with the value 1. The first
            // equals sign splits, so a value may contain more; a repeated name takes the later
            // value.
            out[section + "." + strip(line.substr(0, eq))] = strip(line.substr(eq + 1));
        }
    }
}

// Reads the key's configuration files ('|' between them; a later file's value
// wins) into "section.name" -> value.
std::map<std::string, std::string> ReadKeyConf(const std::string& paths)
{
    std::map<std::string, std::string> out;
    std::stringstream files(paths);
    std::string path;
    while (std::getline(files, path, '|')) ReadOneKeyConf(path, out);
    return out;
}

KyResult OpenDriverForAtr(const std::string& atrHex, ViZevuDorera::DriverContext** driver)
{
    ViZevuDorera::DriverInitInfo init{};
    init.version = KY_DRV_INIT_VERSION;
    init.filterMode = KY_DRV_FILTER_ATRS;
    init.entryCount = 1;
    ViZevuDorera::KyAtrEntry& e = init.entries.atrs[0];
    // In: the room in the entry; out: the number of bytes decoded, which also sets how much of the
    // mask is filled. Bad hex returns before the driver is opened.
    uint32_t len = sizeof e.atr;
    KyResult r = KyHexToBin(atrHex.c_str(), uint32_t(atrHex.size()), e.atr, &len);
    if (r != 0) return r;
    e.atrLen = len;
    memset(e.mask, 0xFF, len);
    return ViZevuDorera::DriverOpen(&init, driver);
}

std::string Hex(const uint8_t* data, uint32_t len)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint32_t i = 0; i < len; ++i) {
        s += kDigits[data[i] >> 4];
        s += kDigits[data[i] & 15];
    }
    return s;
}

std::string Upper(std::string s)
{
    // toupper is undefined for negative values, which a plain char may hold, hence the cast.
    for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace pivtest

// The shared device configuration file's one reader: the lines it gives each
// library's readers, how it refuses, and where it finds the file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "KyDeviceConf.h"
#include "support/ky_temp_dir.h"

namespace {

// The lines of a text as "kind section:name=value@line", joined by '|'.
std::string Lines(const std::string& text, bool* ok, std::string* error)
{
    std::string seen;
    *ok = KyDeviceConfWalk(
        text,
        [&](const KyDeviceConfLine& line) -> const char* {
            static const char* const kKinds[] = {"H", "S", "B"};
            if (!seen.empty()) seen += "|";
            seen += std::string(kKinds[line.kind]) + " " + line.section + ":" + line.name + "=" + line.value + "@" +
                    std::to_string(line.number);
            return line.name == "refuse" ? "refused here" : nullptr;
        },
        error);
    return seen;
}

TEST(DeviceConf, EachLineAsTheReadersGetIt)
{
    struct Case {
        const char* text;
        const char* lines;
        const char* error;  // empty when the walk ends well
    } cases[] = {
        {"", "", ""},
        {"# only a note\n\n  \t\r\n", "", ""},
        {"a = 1\n[s]\n b=2 # note\nbare words\n", "S :a=1@1|H s:=@2|S s:b=2@3|B s:bare words=@4", ""},
        {"[ s ] # note\r\n\tk\t=\tv = w\r\n[t]\n=\n", "H s:=@1|S s:k=v = w@2|H t:=@3|S t:=@4", ""},
        {"[s]\nk = \"v\"\nk=#v\n", "H s:=@1|S s:k=\"v\"@2|S s:k=@3", ""},
        {"[s]\n\n[s\nk = v\n", "H s:=@1", "line 3: bad section"},
        {"[s]x\n", "", "line 1: bad section"},
        {"[s]\nk = v\nrefuse = x\nk = w\n", "H s:=@1|S s:k=v@2|S s:refuse=x@3", "line 3: refused here"},
        {"[s]\nrefuse\n", "H s:=@1|B s:refuse=@2", "line 2: refused here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bool ok = false;
        std::string error;
        EXPECT_EQ(Lines(c.text, &ok, &error), c.lines);
        EXPECT_EQ(ok, !*c.error);
        EXPECT_EQ(error, c.error);
    }
    // A mebibyte line is read whole; the caller bounds its values.
    bool ok = false;
    std::string error;
    const std::string longValue(1 << 20, 'x');
    EXPECT_EQ(Lines("[s]\nk = " + longValue + "\n", &ok, nullptr), "H s:=@1|S s:k=" + longValue + "@2");
    EXPECT_TRUE(ok);
}

TEST(DeviceConf, OneSectionsSettingsAndItsRefusals)
{
    std::string seen, error;
    auto take = [&](const std::string& name, const std::string& value) {
        seen += name + "=" + value + ";";
        return value != "bad";
    };
    EXPECT_TRUE(KyDeviceConfSection("x\n[a]\nk = 1\n[b]\nk = 2\nbare\n[a]\nj = 3\n", "a", take, &error));
    EXPECT_EQ(seen, "k=1;j=3;");
    seen.clear();
    EXPECT_FALSE(KyDeviceConfSection("[a]\nk = 1\nk = bad\nj = 2\n", "a", take, &error));
    EXPECT_EQ(seen, "k=1;k=bad;");
    EXPECT_EQ(error, "line 3: bad [a] value");
    EXPECT_FALSE(KyDeviceConfSection("[a]\nbare\n", "a", take, &error));
    EXPECT_EQ(error, "line 2: bad [a] value");
    EXPECT_FALSE(KyDeviceConfSection("[b\n[a]\nk = 1\n", "a", take, nullptr));
}

// $KY_DEVICE_CONF names the one file: a missing one is not replaced by
// another copy. Without it the copy beside the program or the source tree's.
TEST(DeviceConf, TheFileIsTheNamedOneElseTheShippedCopy)
{
    KyTempDir dir;
    const std::string named = dir.Write("named.conf", "[s]\nk = v\n");
    std::string path, text;
    bool readable = false;
    setenv("KY_DEVICE_CONF", named.c_str(), 1);
    EXPECT_TRUE(KyDeviceConfRead(&path, &text, &readable));
    EXPECT_EQ(path, named);
    EXPECT_EQ(text, "[s]\nk = v\n");
    EXPECT_TRUE(readable);

    path.clear();
    setenv("KY_DEVICE_CONF", dir.File("missing.conf").c_str(), 1);
    EXPECT_FALSE(KyDeviceConfRead(&path, &text, &readable));
    EXPECT_EQ(path, "");

    unsetenv("KY_DEVICE_CONF");
    ASSERT_TRUE(KyDeviceConfRead(&path, &text, &readable));
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "ky-device.conf");
    EXPECT_TRUE(readable);
    EXPECT_NE(text.find("[xtoken]"), std::string::npos);
}

}  // namespace

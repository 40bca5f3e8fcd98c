// The device configuration through the library's exports: without the file
// the built-in values hold, a file that does not parse is reported by
// KyFidoInit (and the built-in values hold), a well-formed file overrides.
// Each case loads the built library afresh in a child process, since the
// library reads its configuration once per process.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"
#include "SimkeyFixture.h"
#include "fidolane_abi.h"

namespace {

uint32_t AcceptAll(uint32_t) { return 0; }
uint32_t AcceptAllCards(const uint8_t*, uint32_t) { return 0; }

// The exports one case uses, bound from a fresh load of the library.
struct Library {
    void* handle = nullptr;
    decltype(&KyFidoInit) init = nullptr;
    decltype(&KyFidoEnumDev) enumDev = nullptr;
    decltype(&KyFidoConnect) connect = nullptr;
    decltype(&KyFidoGetDevType) getDevType = nullptr;
    decltype(&KyFidoDisconnect) disconnect = nullptr;

    bool Load(std::string* error)
    {
        handle = dlopen(FIDOLANE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            *error = dlerror();
            return false;
        }
        init = reinterpret_cast<decltype(init)>(dlsym(handle, "KyFidoInit"));
        enumDev = reinterpret_cast<decltype(enumDev)>(dlsym(handle, "KyFidoEnumDev"));
        connect = reinterpret_cast<decltype(connect)>(dlsym(handle, "KyFidoConnect"));
        getDevType = reinterpret_cast<decltype(getDevType)>(dlsym(handle, "KyFidoGetDevType"));
        disconnect = reinterpret_cast<decltype(disconnect)>(dlsym(handle, "KyFidoDisconnect"));
        if (!init || !enumDev || !connect || !getDevType || !disconnect) *error = "an export is missing";
        return error->empty();
    }

    // The kind the library gives the key's HID interface with this marker.
    int KindOf(const char* marker, std::string* error)
    {
        std::vector<char> names(8320);
        uint32_t len = uint32_t(names.size());
        if (enumDev(names.data(), &len) != 0) {
            *error = "enumeration failed";
            return -1;
        }
        for (uint32_t i = 0; i < len && names[i];) {
            std::string name(names.data() + i);
            i += uint32_t(name.size()) + 1;
            if (name.find(marker) == std::string::npos) continue;
            void* h = nullptr;
            uint32_t r = connect(name.c_str(), &h);
            if (r != 0) {
                *error = "connect " + name + " failed: " + std::to_string(r);
                return -1;
            }
            int kind = 0;
            getDevType(h, &kind);
            disconnect(h);
            return kind;
        }
        *error = std::string("no device with ") + marker;
        return -1;
    }
};

// The library's log lines about its device configuration, read from the log
// ring since the reader opened.
int ConfigLogLines(CKyShmLogger& reader)
{
    int n = 0;
    static KyLogRecord rec;
    while (reader.Read(&rec)) n += strstr(rec.message, "device configuration") != nullptr;
    return n;
}

std::string Expect(const char* what, long long got, long long want)
{
    if (got == want) return "";
    return std::string(what) + ": got " + std::to_string(got) + ", want " + std::to_string(want) + "; ";
}

// Runs check in a child process with KY_DEVICE_CONF naming path; the child's
// complaint, or "" when every check held. The library says how it found its
// configuration in logLines lines of its log, however often it is asked.
std::string InChild(const std::string& path, int logLines, const std::function<std::string(Library&)>& check)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        setenv("KY_DEVICE_CONF", path.c_str(), 1);
        KyCommonInit();
        CKyShmLogger reader;
        std::string complaint;
        if (reader.Open(true) != KY_OK) complaint = "no log ring; ";
        ConfigLogLines(reader);
        Library lib;
        if (lib.Load(&complaint)) complaint += check(lib);
        complaint += Expect("log lines about the configuration", ConfigLogLines(reader), logLines);
        (void)!write(pipeFds[1], complaint.data(), complaint.size());
        _exit(0);
    }
    close(pipeFds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (the child did not end normally)";
    return out;
}

class DeviceConfigExportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kytest::SimkeyOptions options;
        options.pcscd = false;  // the key's HID interfaces are enough to see the product-id table at work
        std::string error;
        key_ = kytest::SimkeyFixture::start(options, &error).release();
        ASSERT_NE(key_, nullptr) << error;
    }
    static void TearDownTestSuite()
    {
        delete key_;
        key_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(key_, nullptr);
        char tmpl[] = "/tmp/devcfg-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
    }
    void TearDown() override
    {
        unlink((folder_ + "/ky-device.conf").c_str());
        rmdir(folder_.c_str());
    }
    std::string Write(const std::string& text)
    {
        const std::string path = folder_ + "/ky-device.conf";
        std::ofstream(path) << text;
        return path;
    }

    static kytest::SimkeyFixture* key_;
    std::string folder_;
};

kytest::SimkeyFixture* DeviceConfigExportTest::key_ = nullptr;

// The key's product id is a row "by interface" of the built-in table, so its
// interface 0 is the vendor HID interface (kind 1) and interface 1 FIDO HID.
std::string BuiltInTableHolds(Library& lib, uint32_t expectedInit)
{
    std::string complaint = Expect("KyFidoInit", lib.init(AcceptAll, AcceptAllCards), expectedInit);
    // Reported on every call, not only the first.
    complaint += Expect("KyFidoInit again", lib.init(AcceptAll, AcceptAllCards), expectedInit);
    std::string error;
    complaint += Expect("vendor HID kind", lib.KindOf("mi_00", &error), KY_DEVKIND_VENDOR_HID);
    complaint += Expect("FIDO HID kind", lib.KindOf("mi_01", &error), KY_DEVKIND_FIDO_HID);
    return complaint + error;
}

TEST_F(DeviceConfigExportTest, WithoutTheFileTheBuiltInValuesHold)
{
    EXPECT_EQ(InChild(folder_ + "/none.conf", 1, [](Library& lib) { return BuiltInTableHolds(lib, KY_FIDO_OK); }), "");
}

TEST_F(DeviceConfigExportTest, AFileThatDoesNotParseIsReportedAndIgnored)
{
    const char* broken[] = {
        "[product_ids.exact]\n0x0A10 = fido_hid\n0x0A11 = keyboard\n",  // half a table is not taken either
        "[key\nvendor_id = 0x7A6B\n",
        "[secrets]\napplet_switch_key = 0011\n",
        "[otp]\notp_verification_key = 00816f\n",
    };
    for (const char* text : broken) {
        const std::string path = Write(text);
        EXPECT_EQ(InChild(path, 1, [](Library& lib) { return BuiltInTableHolds(lib, KY_FIDO_ERR_DEVICE_CONFIG); }), "")
            << text;
    }
}

TEST_F(DeviceConfigExportTest, AWellFormedFileOverridesTheBuiltInValues)
{
    // The key's product id now always names a FIDO HID interface.
    const std::string path = Write("[product_ids.exact]\n0x0A10 = fido_hid\n");
    EXPECT_EQ(InChild(path, 0,
                      [](Library& lib) {
                          std::string complaint = Expect("KyFidoInit", lib.init(AcceptAll, AcceptAllCards), KY_FIDO_OK);
                          std::string error;
                          complaint += Expect("vendor HID kind", lib.KindOf("mi_00", &error), KY_DEVKIND_FIDO_HID);
                          return complaint + error;
                      }),
              "");
}

}  // namespace

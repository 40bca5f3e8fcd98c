// The app interface through the built library: certificate fields against
// the openssl command, the refusals without a manager, and a copy of the
// library that reads its own configuration beside itself.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "pivora_qapi.h"

namespace {

// Loads the built library at run time and calls its exports through pointers, which lets a test
// use a copy in another folder with its own configuration. Library opens the file and looks up the
// functions; a test checks complete() before calling any of them. The helpers run openssl and
// bring its output into the library's form, so that parsed certificate fields can be compared as
// text. The other tests cover calls made before a manager exists and a library with a damaged
// configuration.
struct Library {
    void* handle = nullptr;
    // The types come from the declarations in the header, so the calls below are checked against
    // it. decltype does not evaluate its operand, so these lines need no linked library.
    decltype(&Q_CertParse) certParse = nullptr;
    decltype(&Q_MiniAcquireContext) acquire = nullptr;
    decltype(&Q_MiniDetectChange) detect = nullptr;
    decltype(&Q_MiniListDevice) list = nullptr;
    decltype(&Q_SetMiniToken) setToken = nullptr;
    decltype(&MiniAcquireContext) miniAcquire = nullptr;

    explicit Library(const std::string& path)
    {
        // RTLD_NOW makes a missing symbol fail here and not at a later call; RTLD_LOCAL keeps this
        // copy's symbols from serving other libraries.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // After a failed load the pointers stay null and complete() reports it, so the constructor
        // needs no error of its own.
        if (!handle) return;
        certParse = reinterpret_cast<decltype(certParse)>(dlsym(handle, "Q_CertParse"));
        acquire = reinterpret_cast<decltype(acquire)>(dlsym(handle, "Q_MiniAcquireContext"));
        detect = reinterpret_cast<decltype(detect)>(dlsym(handle, "Q_MiniDetectChange"));
        list = reinterpret_cast<decltype(list)>(dlsym(handle, "Q_MiniListDevice"));
        setToken = reinterpret_cast<decltype(setToken)>(dlsym(handle, "Q_SetMiniToken"));
        miniAcquire = reinterpret_cast<decltype(miniAcquire)>(dlsym(handle, "MiniAcquireContext"));
    }
    ~Library()
    {
        // The function pointers are invalid after this, so the object has to outlive every call
        // made through it.
        if (handle) dlclose(handle);
    }
    bool complete() const { return certParse && acquire && detect && list && setToken && miniAcquire; }
};

// Returns what the command prints and drops its exit status; a failure shows as missing output,
// which the callers have to notice.
std::string Shell(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The name must start the line and be followed by '=': "serial=1234ABCD" gives "1234ABCD" for
// "serial". A missing field gives an empty string.
std::string Field(const std::string& text, const std::string& name)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    return "";
}

// "CN=a,O=b,C=c" (RFC 2253 order) to the certificate's own order.
std::string DocumentOrder(const std::string& rfc2253)
{
    // Splits at every comma, so a name part must not contain one. "CN=Test Cert,O=Test Org,C=DE"
    // becomes "C=DE,O=Test Org,CN=Test Cert".
    std::vector<std::string> parts;
    std::stringstream s(rfc2253);
    std::string part;
    while (std::getline(s, part, ',')) parts.push_back(part);
    std::reverse(parts.begin(), parts.end());
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
    return out;
}

// "2026-12-17 07:42:23Z" to "20261217074223".
std::string Digits(const std::string& iso)
{
    std::string d;
    for (char c : iso)
        if (isdigit(static_cast<unsigned char>(c))) d += c;
    return d;
}

class QapiTest : public ::testing::Test {
protected:
    // Set once before any test loads the library. openssl prints the dates in UTC, so the texts
    // agree only if local time is UTC as well.
    static void SetUpTestSuite() { setenv("TZ", "UTC", 1); }  // validity texts are local time
    pivtest::TempDir dir_;
};

// Compares the parser with openssl for an EC and an RSA certificate, then feeds it input it must
// refuse.
TEST_F(QapiTest, CertParseMatchesOpenssl)
{
    Library lib(pivtest::BuildBinDir() + "/libpivora.so");
    ASSERT_TRUE(lib.complete()) << dlerror();
    struct { const char* what; std::string keyArgs; std::string subject; } certs[] = {
        {"P-256", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "/C=DE/O=Test Org/CN=Test Cert"},
        {"RSA-2048", "-newkey rsa:2048", "/O=Another/OU=Unit/CN=Second"},
    };
    for (const auto& c : certs) {
        SCOPED_TRACE(c.what);
        std::string der = dir_.path() + "/cert.der";
        // The fixed serial has four bytes, which is the number compared below. The subject is
        // quoted for the shell because it contains spaces.
        Shell("openssl req -x509 " + c.keyArgs + " -nodes -keyout " + dir_.path() + "/key.pem -subj '" + c.subject +
            "' -set_serial 0x1234ABCD -days 30 -outform DER -out " + der + " 2>/dev/null");
        std::string bytes = pivtest::ReadFile(der);
        // Catches a failed openssl run, whose status Shell does not return.
        ASSERT_FALSE(bytes.empty());
        std::string text = Shell("openssl x509 -inform DER -in " + der +
                               " -noout -serial -subject -issuer -startdate -enddate -nameopt RFC2253 -dateopt iso_8601");
        BlkEasyCertInfoTag info{};
        ASSERT_EQ(lib.certParse(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()), &info), 0u);
        EXPECT_EQ(pivtest::Hex(info.m_u1Serial, 4), Field(text, "serial"));
        EXPECT_EQ(std::string(info.m_szSubject), DocumentOrder(Field(text, "subject")));
        EXPECT_EQ(std::string(info.m_szIssuer), DocumentOrder(Field(text, "issuer")));
        EXPECT_EQ(std::string(info.m_szNotBefore), Digits(Field(text, "notBefore")));
        EXPECT_EQ(std::string(info.m_szNotAfter), Digits(Field(text, "notAfter")));
    }
    BlkEasyCertInfoTag info{};
    // Well-formed DER, a sequence holding the integer 1, but not a certificate, so the refusal
    // must come from the structure and not from a broken length.
    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_NE(lib.certParse(junk, sizeof junk, &info), 0u);
    EXPECT_EQ(lib.certParse(nullptr, 10, &info), 0xE0600007u);
    EXPECT_EQ(lib.certParse(junk, sizeof junk, nullptr), 0xE0600007u);
}

// No acquire succeeds in this test: the calls that need a manager are refused, and both acquire
// forms turn down the version passed here.
TEST_F(QapiTest, RefusalsWithoutAManager)
{
    Library lib(pivtest::BuildBinDir() + "/libpivora.so");
    ASSERT_TRUE(lib.complete()) << dlerror();
    EXPECT_EQ(lib.detect(), 0xE0600007u);
    ViZevuDorera::IMiniToken* list[32];
    uint32_t count = 5;
    EXPECT_EQ(lib.list(list, count), 0xE0600007u);
    EXPECT_EQ(lib.acquire(0x01010002, true, nullptr), 0xE0603004u);
    ViZevuDorera::IMiniApi* api = nullptr;
    EXPECT_EQ(lib.miniAcquire(0x01010002, true, nullptr, &api), 0xE0603004u);
    // A refused acquire must leave the caller's pointer null.
    EXPECT_EQ(api, nullptr);
    // Clearing the current token is accepted even when none is set.
    EXPECT_EQ(lib.setToken(nullptr), 0u);
}

// A copy of the library in a folder of its own reads the configuration
// there: with a damaged file the manager starts and accepts no card.
TEST_F(QapiTest, CopyOfTheLibraryReadsItsOwnConfiguration)
{
    // A file of its own is loaded as a separate library with its own state, apart from the built
    // one.
    std::filesystem::copy_file(pivtest::BuildBinDir() + "/libpivora.so", dir_.path() + "/libpivora.so");
    // Written before the library is loaded, so the damaged file is there whenever the
    // configuration is read.
    pivtest::WriteFile(dir_.path() + "/pivora.cfg", "KYAR damaged");
    Library lib(dir_.path() + "/libpivora.so");
    ASSERT_TRUE(lib.complete()) << dlerror();
    ASSERT_EQ(lib.acquire(KY_MINIAPI_VERSION, true, nullptr), 0u);
    EXPECT_EQ(lib.detect(), 0u);
    ViZevuDorera::IMiniToken* list[32];
    // Starts at 5 so that the zero below has to be written by the call.
    uint32_t count = 5;
    EXPECT_EQ(lib.list(list, count), 0u);
    EXPECT_EQ(count, 0u);
}

}  // namespace

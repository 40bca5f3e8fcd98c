// The confirmation library: with external authentication switched on, each
// PIV token loads the configured bare name from the middleware's own folder
// (here the test program's, which holds the middleware's objects), and the
// last token unloads it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "CustImpCommon.h"
#include "KyCommon.h"
#include "PivToken/PivToken.h"
#include "TestFiles.h"

using namespace ViZevuDorera;

namespace {

// Turns external authentication on in a temporary copy of the configuration, then creates and
// destroys nested CPivToken objects and asks the dynamic loader after each step whether the
// library is in the process. The configuration is switched before the first token exists, and
// switched back once the last one is gone.
const char kLibrary[] = "libpivora-confirm-test.so";

std::string ProgramFolder()
{
    char path[PATH_MAX] = {};
    // readlink writes no terminator, so the string is built from the returned length; a failure
    // gives an empty folder.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string p(path, n > 0 ? size_t(n) : 0);
    return p.substr(0, p.rfind('/'));
}

bool Loaded(const std::string& path)
{
    // RTLD_NOLOAD finds a library only if it is already loaded, but success adds a reference.
    // Without the dlclose the check itself would keep the library in memory after the last token.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

std::string Replaced(std::string s, const std::string& from, const std::string& to)
{
    size_t at = s.find(from);
    // A missing text fails the test, and the string comes back unchanged.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(PivConfirmLibraryTest, LoadedFromTheMiddlewareFolderWhileTokensLive)
{
    KyCommonInit();
    const char* build = getenv("KY_TEST_BUILD_DIR");
    ASSERT_TRUE(build);
    std::string xml = pivtest::ReadFile(std::string(build) + "/pivora/config/KyConfig.xml");
    xml = Replaced(xml, "<u1 name=\"CFG_PIV_ENABLE_EXTAUTH\" value=\"0x00\"/>",
                   std::string("<u1 name=\"CFG_PIV_ENABLE_EXTAUTH\" value=\"0x01\"/>") +
                       "<string name=\"CFG_PIV_CONFIRM_LIBRARY\"><en_US>" + kLibrary + "</en_US></string>");
    pivtest::TempDir dir;
    SetCustConfigPathForTest(pivtest::MakeArchive(dir.path(), xml).c_str());
    ASSERT_STREQ(GetCustCommon()->GetPivConfig()->confirmLibrary, kLibrary);

    const std::string path = ProgramFolder() + "/" + kLibrary;
    ASSERT_EQ(access(path.c_str(), R_OK), 0) << path;
    // Had something else loaded it already, the later checks would prove nothing about the tokens.
    ASSERT_FALSE(Loaded(path));
    {
        CPivToken first;
        EXPECT_TRUE(Loaded(path));
        {
            CPivToken second;
            EXPECT_TRUE(Loaded(path));
        }
        EXPECT_TRUE(Loaded(path)) << "still used by the first token";
    }
    EXPECT_FALSE(Loaded(path)) << "unloaded with the last token";
    SetCustConfigPathForTest(nullptr);
    KyCommonFinal();
}

}  // namespace

// Another local user who makes the name of our object folder first (a folder,
// a link, a file of mode 0666) stops nothing: the module still initialises
// and lists its token, and writes nothing into what the other user made.
// Against the simulated key's PIV card on a private pcscd, through the built
// library in a host process of its own per case.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ExitHostRun.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"

namespace {

constexpr uid_t kOtherUser = 65534;

std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> found;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') found.push_back(e->d_name);
        closedir(dir);
    }
    return found;
}

void RemoveTree(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& e : Entries(path)) RemoveTree(path + "/" + e);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Kind, owner, mode, size and the folder's names of what lies at path.
std::string Describe(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "nothing";
    std::string out = "mode " + std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid) + " size " +
                      std::to_string(S_ISREG(st.st_mode) ? st.st_size : 0);
    if (S_ISDIR(st.st_mode))
        for (const std::string& e : Entries(path)) out += " " + e;
    return out;
}

class ForeignNames : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kytest::SimkeyOptions options;
        options.hid = false;
        options.nfcCard = false;
        std::string error;
        key_ = kytest::SimkeyFixture::start(options, &error).release();
        ASSERT_NE(key_, nullptr) << error;
    }
    static void TearDownTestSuite()
    {
        delete key_;
        key_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(key_, nullptr); }
    void TearDown() override
    {
        for (const std::string& p : made_) RemoveTree(p);
    }
    std::vector<std::string> made_;
    static inline kytest::SimkeyFixture* key_ = nullptr;
};

TEST_F(ForeignNames, TheModuleInitialisesAndListsItsTokenBesideAnotherUsersNames)
{
    struct Squat {
        const char* what;
        void (*make)(const std::string& path, const std::string& aside);
    } squats[] = {
        {"a folder, mode 0777",
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
             ASSERT_EQ(chmod(path.c_str(), 0777), 0);
             ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0) << "the tests run as root";
         }},
        {"a link to a folder",
         [](const std::string& path, const std::string& aside) {
             ASSERT_EQ(mkdir(aside.c_str(), 0777), 0);
             ASSERT_EQ(chmod(aside.c_str(), 0777), 0);
             ASSERT_EQ(lchown(aside.c_str(), kOtherUser, kOtherUser), 0);
             ASSERT_EQ(symlink(aside.c_str(), path.c_str()), 0);
             ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0);
         }},
        {"a file, mode 0666",
         [](const std::string& path, const std::string&) {
             const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(fchmod(fd, 0666), 0);
             ASSERT_EQ(fchown(fd, kOtherUser, kOtherUser), 0);
             close(fd);
         }},
    };
    const std::string library = pivtest::BuildBinDir() + "/libpivora.so";
    int n = 0;
    for (const Squat& squat : squats) {
        // With the session's runtime folder (the fixture's) and without one.
        for (bool withRuntime : {true, false}) {
            SCOPED_TRACE(std::string(squat.what) + (withRuntime ? ", with a runtime folder" : ", without"));
            const std::string prefix = "kyt-" + std::to_string(getpid()) + "-squat" + std::to_string(n++) + "-";
            const std::string path = "/dev/shm/" + prefix + "objects", aside = "/dev/shm/" + prefix + "aside";
            made_.push_back(path);
            made_.push_back(aside);
            ASSERT_NO_FATAL_FAILURE(squat.make(path, aside));
            const std::string before = Describe(path) + " / " + Describe(aside);
            // The objects go to a folder in the home: one of the test's own.
            std::string home = "/tmp/kyt-home-" + std::to_string(getpid()) + "-XXXXXX";
            ASSERT_NE(mkdtemp(&home[0]), nullptr);
            made_.push_back(home);
            std::vector<std::pair<std::string, std::string>> env = {{"KY_OBJECT_PREFIX", prefix}, {"HOME", home}};
            if (!withRuntime) env.emplace_back("XDG_RUNTIME_DIR", "");
            const kytest::ExitHostRun run = kytest::RunExitHost(library, "C_GetTokenInfo", "atexit-last", env);
            EXPECT_TRUE(run.exited && run.status == 0) << "status " << run.status << ":\n" << run.out;
            EXPECT_EQ(run.Code("C_GetTokenInfo"), 0) << run.out;
            EXPECT_EQ(Describe(path) + " / " + Describe(aside), before);
        }
    }
}

} // namespace

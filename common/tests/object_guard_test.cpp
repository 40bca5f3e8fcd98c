// Named objects are the user's own: an object under our name that another
// user made, or that group or others may open, is refused (and logged) and
// never used. A process that ends normally takes its objects out of its
// object folder when it was their last user; one that crashes leaves nothing that stands in
// the next one's way.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"
#include "kyplat_objects.h"

namespace {

constexpr size_t kSquatSize = 4096;
constexpr uint8_t kSquatFill = 0x5A;
constexpr uid_t kOtherUser = 54321;

// An object someone else put under the name the library will use: a valid
// size word, then a pattern that must stay as it is.
class Squatter {
public:
    Squatter(const std::string& posixName, mode_t mode, bool foreign) : path_(kyplat::ObjectPath(posixName))
    {
        int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0) << path_;
        EXPECT_EQ(ftruncate(fd, kSquatSize), 0);
        void* p = mmap(nullptr, kSquatSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        EXPECT_NE(p, MAP_FAILED);
        view_ = static_cast<uint8_t*>(p);
        memset(view_, kSquatFill, kSquatSize);
        uint32_t total = kSquatSize;
        memcpy(view_, &total, sizeof total);
        EXPECT_EQ(fchmod(fd, mode), 0);
        if (foreign) made_ = fchown(fd, kOtherUser, kOtherUser) == 0;
        close(fd);
    }
    ~Squatter()
    {
        munmap(view_, kSquatSize);
        unlink(path_.c_str());
    }
    bool Made() const { return made_; }
    bool Untouched() const
    {
        for (size_t i = 4; i < kSquatSize; ++i)
            if (view_[i] != kSquatFill) return false;
        return true;
    }

private:
    std::string path_;
    uint8_t* view_ = nullptr;
    bool made_ = true;
};

std::string PosixName(KyResult (*build)(int, const char*, char*, uint32_t), const std::string& name)
{
    char full[260];
    EXPECT_EQ(build(0, name.c_str(), full, sizeof full), KY_OK);
    return kyplat::PosixObjectName(full);
}

struct ObjectKind {
    const char* what;
    KyResult (*build)(int, const char*, char*, uint32_t);
    std::function<KyResult(const std::string&)> open;  // opens, uses and closes it on success
};

const ObjectKind kKinds[] = {
    {"section", KyBuildShareMemName,
     [](const std::string& name) {
         KyShareMem* shm = nullptr;
         KyResult r = KyShareMemOpen(name.c_str(), 64, &shm);
         if (r == KY_OK) {
             KyShareMemWrite(shm, 0, "written", 7);
             KyShareMemClose(shm);
         }
         return r;
     }},
    {"existing section", KyBuildShareMemName,
     [](const std::string& name) {
         KyShareMem* shm = nullptr;
         KyResult r = KyShareMemOpenExisting(0, name.c_str(), &shm);
         if (r == KY_OK) KyShareMemClose(shm);
         return r;
     }},
    {"mutex", KyBuildMutexName,
     [](const std::string& name) {
         KyHandle h = nullptr;
         KyResult r = KyMutexCreateEx(0, name.c_str(), nullptr, &h);
         if (r == KY_OK) KyHandleClose(h);
         return r;
     }},
    {"opened mutex", KyBuildMutexName,
     [](const std::string& name) {
         KyHandle h = nullptr;
         KyResult r = KyMutexOpen(0, name.c_str(), &h);
         if (r == KY_OK) KyHandleClose(h);
         return r;
     }},
    {"event", KyBuildEventName,
     [](const std::string& name) {
         KyHandle h = nullptr;
         int created = 0;
         KyResult r = KyEventCreate(0, name.c_str(), &created, &h);
         if (r == KY_OK) {
             KyEventSet(h);
             KyEventClose(h);
         }
         return r;
     }},
};

class ObjectGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(KyCommonInit(), KY_OK);
        ASSERT_EQ(reader_.Open(true), KY_OK);
        Refusals();
    }
    void TearDown() override
    {
        reader_.Close();
        KyCommonFinal();
    }
    // Level-3 messages logged since the last call.
    std::vector<std::string> Refusals()
    {
        std::vector<std::string> out;
        static KyLogRecord rec;
        while (reader_.Read(&rec))
            if (rec.level == KY_LOG_REFUSAL) out.push_back(rec.message);
        return out;
    }

    CKyShmLogger reader_;
};

TEST_F(ObjectGuard, ForeignOrNotOwnerOnlyObjectsAreRefusedAndLeftAlone)
{
    struct Squat {
        const char* what;
        mode_t mode;
        bool foreign;
    } squats[] = {
        {"0666", 0666, false},
        {"group may read", 0640, false},
        {"others may write", 0602, false},
        {"another user's, 0600", 0600, true},
    };
    int n = 0;
    for (const Squat& squat : squats) {
        for (const ObjectKind& kind : kKinds) {
            std::string name = "squat-" + std::to_string(n++);
            std::string posix = PosixName(kind.build, name);
            Squatter squatter(posix, squat.mode, squat.foreign);
            if (!squatter.Made()) {
                // Only root can give an object to another user.
                std::cout << "not run as root: no foreign-owned object for " << kind.what << "\n";
                continue;
            }
            SCOPED_TRACE(std::string(kind.what) + ", " + squat.what);
            EXPECT_EQ(kind.open(name), KY_WIN_ACCESS_DENIED);
            EXPECT_TRUE(squatter.Untouched());
            std::vector<std::string> refusals = Refusals();
            ASSERT_EQ(refusals.size(), 1u);
            EXPECT_EQ(refusals[0], posix + " refused: not owner-only or not this user's");
        }
    }
    // Our own owner-only objects are used as before.
    for (const ObjectKind& kind : kKinds) {
        if (std::string(kind.what).find("existing") != std::string::npos ||
            std::string(kind.what).find("opened") != std::string::npos)
            continue;
        EXPECT_EQ(kind.open("own-" + std::string(kind.what)), KY_OK) << kind.what;
    }
    EXPECT_TRUE(Refusals().empty());
}

// ---- lifetime ----

std::string HelperPath()
{
    const char* dir = getenv("KY_TEST_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/tests/ky_object_user";
}

// Runs the helper with its own object prefix; returns its wait status.
int RunHelper(const std::string& prefix, const char* mode, const char* tag = nullptr)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("KY_OBJECT_PREFIX", prefix.c_str(), 1);
        std::string path = HelperPath();
        execl(path.c_str(), path.c_str(), mode, tag, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::vector<std::string> ShmEntries(const std::string& prefix)
{
    std::vector<std::string> found;
    DIR* dir = opendir(kyplat::ObjectFolder(prefix).c_str());
    if (!dir) return found;
    while (dirent* e = readdir(dir))
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found.push_back(e->d_name);
    closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

// The helper in "hold" mode: it holds its objects from when it said it is
// ready until Finish ends its input.
class Holder {
public:
    Holder(const std::string& prefix, const char* tag)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            setenv("KY_OBJECT_PREFIX", prefix.c_str(), 1);
            std::string path = HelperPath();
            execl(path.c_str(), path.c_str(), "hold", tag, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        char said[6] = {};
        ready_ = read(out[0], said, sizeof said) == 6 && memcmp(said, "ready\n", 6) == 0;
        close(out[0]);
    }
    ~Holder() { Finish(); }
    bool Ready() const { return ready_; }
    // Ends the holder normally; its wait status.
    int Finish()
    {
        if (input_ >= 0) close(input_);
        input_ = -1;
        if (pid_ <= 0) return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return status;
    }

private:
    pid_t pid_ = 0;
    int input_ = -1;
    bool ready_ = false;
};

std::string Joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& n : names) out += n + "\n";
    return out;
}

// Removes what a test left under its prefix, whatever the outcome.
struct PrefixCleanup {
    std::string prefix;
    ~PrefixCleanup()
    {
        const std::string folder = kyplat::ObjectFolder(prefix);
        for (const auto& n : ShmEntries(prefix)) unlink((folder + "/" + n).c_str());
        rmdir(folder.c_str());
    }
};

std::string HelperPrefix(const char* test)
{
    return "kyt-" + std::to_string(getpid()) + "-" + test + "-";
}

TEST(ObjectLifetime, NormalExitLeavesNothingInTheObjectFolder)
{
    PrefixCleanup cleanup{HelperPrefix("exit")};
    int status = RunHelper(cleanup.prefix, "exit");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Joined(ShmEntries(cleanup.prefix)), "");
}

TEST(ObjectLifetime, CrashLeavesNothingThatBlocksTheNextRun)
{
    PrefixCleanup cleanup{HelperPrefix("crash")};
    int status = RunHelper(cleanup.prefix, "crash");
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(ShmEntries(cleanup.prefix).empty());  // a crash closes nothing
    // The next run takes the abandoned mutexes, logs into the ring and, as
    // the last user, removes everything when it ends.
    status = RunHelper(cleanup.prefix, "exit");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Joined(ShmEntries(cleanup.prefix)), "");
}

// A process killed with nobody else using its objects leaves them behind;
// the next start under the prefix removes those, and only those: what a live
// process holds stays, told apart by the lock each holder keeps.
TEST(ObjectLifetime, StartRemovesWhatOnlyAKilledProcessHeld)
{
    PrefixCleanup cleanup{HelperPrefix("sweep")};
    Holder live(cleanup.prefix, "-live");
    ASSERT_TRUE(live.Ready());
    const std::vector<std::string> held = ShmEntries(cleanup.prefix);
    ASSERT_FALSE(held.empty());
    int status = RunHelper(cleanup.prefix, "crash", "-dead");
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const std::vector<std::string> leftByCrash = ShmEntries(cleanup.prefix);
    ASSERT_EQ(leftByCrash.size(), held.size() + 4) << Joined(leftByCrash);  // its mutex, event, section and section mutex
    status = RunHelper(cleanup.prefix, "exit", "-new");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Joined(ShmEntries(cleanup.prefix)), Joined(held));
    status = live.Finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Joined(ShmEntries(cleanup.prefix)), "");
}

// The exit removes only what the process was the last user of: a section
// this test process still holds stays, and goes when we close it.
TEST(ObjectLifetime, ExitKeepsWhatAnotherProcessStillHolds)
{
    PrefixCleanup cleanup{HelperPrefix("shared")};
    std::string own = getenv("KY_OBJECT_PREFIX");
    setenv("KY_OBJECT_PREFIX", cleanup.prefix.c_str(), 1);
    KyShareMem* held = nullptr;
    KyResult r = KyShareMemOpen("user-section", 64, &held);
    setenv("KY_OBJECT_PREFIX", own.c_str(), 1);
    ASSERT_EQ(r, KY_OK);
    int status = RunHelper(cleanup.prefix, "exit");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::string sectionName = PosixName(KyBuildShareMemName, "user-section").substr(1);
    sectionName.replace(0, own.size(), cleanup.prefix);
    std::vector<std::string> left = ShmEntries(cleanup.prefix);
    ASSERT_EQ(left.size(), 2u) << Joined(left);  // the section and its mutex
    EXPECT_NE(std::find(left.begin(), left.end(), sectionName), left.end()) << Joined(left);
    KyShareMemClose(held);
    EXPECT_EQ(Joined(ShmEntries(cleanup.prefix)), "");
}

// A kept section outlives its last user, a normal exit and the next start's
// removal of abandoned objects, owner-only as every object; what a killed
// process left beside it still goes.
TEST(ObjectLifetime, AKeptSectionReachesTheNextProcess)
{
    PrefixCleanup cleanup{HelperPrefix("kept")};
    int status = RunHelper(cleanup.prefix, "kept");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 10) << "a new section";
    const std::vector<std::string> kept = ShmEntries(cleanup.prefix);
    ASSERT_EQ(kept.size(), 1u) << Joined(kept);  // not its mutex, nor the log ring's objects
    EXPECT_NE(kept[0].find("user-kept"), std::string::npos) << kept[0];
    struct stat st {};
    ASSERT_EQ(stat((kyplat::ObjectFolder(cleanup.prefix) + "/" + kept[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    status = RunHelper(cleanup.prefix, "crash", "-dead");
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    status = RunHelper(cleanup.prefix, "kept");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 11) << "the first process's count";
    EXPECT_EQ(Joined(ShmEntries(cleanup.prefix)), Joined(kept));
}

} // namespace

// Named objects live in a folder of the user's own, so another local user
// cannot make our names first. When another user took the folder's name in
// /dev/shm (a folder, a link, a file), a process still makes, shares and
// removes its objects, in the session's runtime folder or in a folder of its
// own, and writes nothing into what the other user made.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kyplat_objects.h"

namespace {

constexpr uid_t kOtherUser = 65534;
const char kSquatText[] = "another user's bytes";

std::string HelperPath()
{
    const char* dir = getenv("KY_TEST_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/tests/ky_object_user";
}

std::vector<std::string> Entries(const std::string& folder, const std::string& start = "")
{
    std::vector<std::string> found;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.' && strncmp(e->d_name, start.c_str(), start.size()) == 0) found.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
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

// A folder of ours: a real folder, owned by us, mode 0700.
bool OwnFolder(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 07777) == 0700;
}

// The helper of the lifetime tests in "hold" mode, under its own prefix and
// runtime folder (none when empty): holds its objects until Finish.
class Holder {
public:
    Holder(const std::string& prefix, const std::string& runtime)
    {
        // Close-on-exec: a second holder must not keep this one's input open.
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            setenv("KY_OBJECT_PREFIX", prefix.c_str(), 1);
            if (runtime.empty()) unsetenv("XDG_RUNTIME_DIR");
            else setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            const std::string path = HelperPath();
            execl(path.c_str(), path.c_str(), "hold", static_cast<char*>(nullptr));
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
    // Ends it normally; true when it exited with status 0.
    bool Finish()
    {
        if (input_ >= 0) close(input_);
        input_ = -1;
        if (pid_ <= 0) return false;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = 0;
    int input_ = -1;
    bool ready_ = false;
};

// What another user put under the folder's name, and how to tell it was left alone.
struct Squat {
    const char* what;
    std::function<void(const std::string& path, const std::string& aside)> make;
};

void ForeignFolder(const std::string& path, mode_t mode)
{
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0) << "the tests run as root";
}

const Squat kSquats[] = {
    {"another user's open folder", [](const std::string& path, const std::string&) { ForeignFolder(path, 0777); }},
    {"another user's closed folder", [](const std::string& path, const std::string&) { ForeignFolder(path, 0700); }},
    {"a link to another user's folder",
     [](const std::string& path, const std::string& aside) {
         ForeignFolder(aside, 0777);
         ASSERT_EQ(symlink(aside.c_str(), path.c_str()), 0);
         ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0);
     }},
    {"a link to a folder of ours",
     [](const std::string& path, const std::string& aside) {
         ASSERT_EQ(mkdir(aside.c_str(), 0700), 0);
         ASSERT_EQ(symlink(aside.c_str(), path.c_str()), 0);
         ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0);
     }},
    {"another user's file, mode 0666",
     [](const std::string& path, const std::string&) {
         const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, kSquatText, sizeof kSquatText), ssize_t(sizeof kSquatText));
         ASSERT_EQ(fchmod(fd, 0666), 0);
         ASSERT_EQ(fchown(fd, kOtherUser, kOtherUser), 0);
         close(fd);
     }},
    {"a folder of ours that others may write to", [](const std::string& path, const std::string&) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(chmod(path.c_str(), 0777), 0);
     }},
};

// The squat as it was made: nothing was added, changed or taken away.
std::string Describe(const std::string& path, const std::string& aside)
{
    std::string out;
    for (const std::string& p : {path, aside}) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        out += p + " mode " + std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid) + " size " +
               std::to_string(S_ISREG(st.st_mode) ? st.st_size : 0) + "\n";
        if (S_ISDIR(st.st_mode))
            for (const std::string& e : Entries(p)) out += "  " + e + "\n";
        if (S_ISREG(st.st_mode)) {
            char text[64] = {};
            const int fd = open(p.c_str(), O_RDONLY);
            out += "  " + std::string(text, size_t(read(fd, text, sizeof text)));
            close(fd);
        }
    }
    return out;
}

class ObjectFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime_ = "/tmp/kyt-runtime-" + std::to_string(getpid()) + "-XXXXXX";
        ASSERT_NE(mkdtemp(&runtime_[0]), nullptr);
    }
    void TearDown() override
    {
        for (const std::string& p : made_) RemoveTree(p);
        RemoveTree(runtime_);
    }
    // A prefix of this test's own, and the shared folder's name for it.
    std::string Prefix(int n)
    {
        const std::string prefix = "kyt-" + std::to_string(getpid()) + "-folder" + std::to_string(n) + "-";
        made_.push_back("/dev/shm/" + prefix + "objects");
        made_.push_back("/dev/shm/" + prefix + "aside");
        return prefix;
    }
    std::string runtime_;
    std::vector<std::string> made_;
};

TEST_F(ObjectFolder, ObjectsGoIntoAFolderOfTheUsersOwnInDevShm)
{
    const std::string prefix = Prefix(0);
    const std::string folder = "/dev/shm/" + prefix + "objects";
    Holder holder(prefix, "");
    ASSERT_TRUE(holder.Ready());
    EXPECT_TRUE(OwnFolder(folder));
    EXPECT_FALSE(Entries(folder, prefix).empty()) << "the ring, the mutexes, the event and the section";
    EXPECT_TRUE(Entries("/dev/shm", prefix + "Global").empty()) << "nothing in /dev/shm itself";
    EXPECT_TRUE(Entries("/dev/shm", prefix + "NAMESPACE").empty()) << "nothing in /dev/shm itself";
    ASSERT_TRUE(holder.Finish());
    EXPECT_TRUE(Entries(folder).empty()) << "a normal exit removes what it was the last user of";
}

// Each kind of squat, with and without a runtime folder of the session: the
// objects are made, used and removed elsewhere, and the squat stays as it was.
TEST_F(ObjectFolder, NamesAnotherUserMadeFirstAreLeftAloneAndObjectsStillWork)
{
    int n = 1;
    for (const Squat& squat : kSquats) {
        for (bool withRuntime : {true, false}) {
            SCOPED_TRACE(std::string(squat.what) + (withRuntime ? ", with a runtime folder" : ", without"));
            const std::string prefix = Prefix(n++);
            const std::string path = "/dev/shm/" + prefix + "objects", aside = "/dev/shm/" + prefix + "aside";
            ASSERT_NO_FATAL_FAILURE(squat.make(path, aside));
            const std::string before = Describe(path, aside);

            Holder holder(prefix, withRuntime ? runtime_ : "");
            ASSERT_TRUE(holder.Ready());
            std::string used;
            if (withRuntime) {
                used = runtime_ + "/" + prefix + "objects";
            } else {
                const std::vector<std::string> own = Entries("/dev/shm", prefix + "objects.");
                ASSERT_EQ(own.size(), 1u) << "a folder of the process's own";
                used = "/dev/shm/" + own[0];
            }
            EXPECT_TRUE(OwnFolder(used)) << used;
            EXPECT_FALSE(Entries(used, prefix).empty()) << used;
            EXPECT_EQ(Describe(path, aside), before);
            ASSERT_TRUE(holder.Finish());
            EXPECT_EQ(Describe(path, aside), before);
            if (withRuntime) EXPECT_TRUE(Entries(used).empty()) << used;
            else EXPECT_TRUE(Entries("/dev/shm", prefix + "objects.").empty()) << "the process's own folder goes with it";
        }
    }
}

// Two processes of the user still meet when the shared name is taken: both
// choose the session's runtime folder.
TEST_F(ObjectFolder, ProcessesOfTheSessionStillShareWhenTheNameIsTaken)
{
    const std::string prefix = Prefix(100);
    ForeignFolder("/dev/shm/" + prefix + "objects", 0777);
    const std::string used = runtime_ + "/" + prefix + "objects";
    Holder first(prefix, runtime_);
    ASSERT_TRUE(first.Ready());
    const std::vector<std::string> held = Entries(used, prefix);
    ASSERT_FALSE(held.empty());
    Holder second(prefix, runtime_);
    ASSERT_TRUE(second.Ready());
    EXPECT_EQ(Entries(used, prefix), held) << "the second opened the first's objects";
    ASSERT_TRUE(first.Finish());
    EXPECT_EQ(Entries(used, prefix), held) << "what the second still holds stays";
    ASSERT_TRUE(second.Finish());
    EXPECT_TRUE(Entries(used).empty());
}

} // namespace

// Named objects live in a folder of the user's own, so another local user
// cannot make our names first. When another user took the folder's name in
// /dev/shm (a folder, a link, a file), a process still makes, shares and
// removes its objects, in the one folder of the user's home that all the
// user's processes choose (or, without a home of the user's own, in a folder
// of its own), says so in the log, and writes nothing into what the other
// user made.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"
#include "kyplat_objects.h"

namespace {

constexpr uid_t kOtherUser = 65534;
// The user whose processes meet beside the other user's squat.
constexpr uid_t kUser = 65533;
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

// A folder of the user's: a real folder, owned by the user, mode 0700.
bool OwnFolder(const std::string& path, uid_t user = geteuid())
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user &&
           (st.st_mode & 07777) == 0700;
}

// Who a process of the tests runs as, and in what surroundings.
struct Setting {
    std::string prefix;
    std::string home;         // HOME
    std::string runtime;      // XDG_RUNTIME_DIR; none when empty
    uid_t user = 0;           // 0: the test's own user
    std::string helper = HelperPath();
};

// In a forked child: takes on the setting's user and surroundings.
void Become(const Setting& setting)
{
    setenv("KY_OBJECT_PREFIX", setting.prefix.c_str(), 1);
    setenv("HOME", setting.home.c_str(), 1);
    if (setting.runtime.empty()) unsetenv("XDG_RUNTIME_DIR");
    else setenv("XDG_RUNTIME_DIR", setting.runtime.c_str(), 1);
    if (setting.user && (setgroups(0, nullptr) != 0 || setgid(setting.user) != 0 || setuid(setting.user) != 0))
        _exit(126);
}

// The helper of the lifetime tests in "hold" or "login" mode: holds its
// objects (and its login) until Finish.
class Holder {
public:
    explicit Holder(const Setting& setting, const char* mode = "hold")
    {
        // Close-on-exec: a second holder must not keep this one's input open.
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            Become(setting);
            execl(setting.helper.c_str(), setting.helper.c_str(), mode, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        char said[6] = {};
        ready_ = read(output_, said, sizeof said) == 6 && memcmp(said, "ready\n", 6) == 0;
    }
    ~Holder() { Finish(); }
    bool Ready() const { return ready_; }
    // Ends it normally; true when it exited with status 0.
    bool Finish()
    {
        if (input_ >= 0) close(input_);
        input_ = -1;
        if (output_ >= 0) {
            char text[64];
            ssize_t n;
            while ((n = read(output_, text, sizeof text)) > 0) said_.append(text, size_t(n));
            close(output_);
            output_ = -1;
        }
        if (pid_ <= 0) return false;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // What it wrote after "ready", once it finished.
    const std::string& Said() const { return said_; }

private:
    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    bool ready_ = false;
    std::string said_;
};

// Writes the refusals in the log ring to out, a line each; 0 when all went.
int WriteRefusals(int out)
{
    CKyShmLogger reader;
    if (reader.Open(true) != KY_OK) return 3;
    static KyLogRecord rec;
    while (reader.Read(&rec)) {
        if (rec.level != KY_LOG_REFUSAL) continue;
        const std::string line = std::string(rec.message) + "\n";
        if (write(out, line.data(), line.size()) != ssize_t(line.size())) return 4;
    }
    return 0;
}

// The refusals in the log ring that a process of the setting finds.
std::vector<std::string> LoggedRefusals(const Setting& setting)
{
    int out[2];
    if (pipe(out) != 0) return {"no pipe"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        Become(setting);
        _exit(WriteRefusals(out[1]));
    }
    close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"the reader failed: " + std::to_string(status)};
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The folder of a home that the user's processes meet at.
std::string HomeObjects(const std::string& home, const std::string& prefix)
{
    char real[PATH_MAX], host[256] = {};
    if (!realpath(home.c_str(), real)) return "no home " + home;
    gethostname(host, sizeof host - 1);
    return std::string(real) + "/." + prefix + "objects-" + host;
}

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
        for (std::string* dir : {&runtime_, &home_, &foreignHome_, &userArea_}) {
            *dir = "/tmp/kyt-folder-" + std::to_string(getpid()) + "-XXXXXX";
            ASSERT_NE(mkdtemp(&(*dir)[0]), nullptr);
        }
        ASSERT_EQ(chown(foreignHome_.c_str(), kOtherUser, kOtherUser), 0) << "the tests run as root";
    }
    void TearDown() override
    {
        for (const std::string& p : made_) RemoveTree(p);
        for (const std::string& prefix : prefixes_)
            for (const std::string& own : Entries("/dev/shm", prefix + "objects.")) RemoveTree("/dev/shm/" + own);
        for (const std::string& dir : {runtime_, home_, foreignHome_, userArea_}) RemoveTree(dir);
    }
    // A setting of the test's own user, with a home of its own.
    Setting Own(const std::string& prefix, const std::string& runtime = "") const
    {
        Setting s;
        s.prefix = prefix;
        s.home = home_;
        s.runtime = runtime;
        return s;
    }
    // A setting of kUser with a home of its own and no runtime folder, and the
    // helper where that user can run it.
    Setting OfTheUser(const std::string& prefix)
    {
        Setting s;
        s.prefix = prefix;
        s.user = kUser;
        s.home = userArea_ + "/home";
        s.helper = userArea_ + "/ky_object_user";
        if (access(s.helper.c_str(), X_OK) != 0) {
            EXPECT_EQ(chmod(userArea_.c_str(), 0755), 0);
            EXPECT_EQ(mkdir(s.home.c_str(), 0700), 0);
            EXPECT_EQ(chown(s.home.c_str(), kUser, kUser), 0);
            std::ifstream from(HelperPath(), std::ios::binary);
            std::ofstream(s.helper, std::ios::binary) << from.rdbuf();
            EXPECT_EQ(chmod(s.helper.c_str(), 0755), 0);
        }
        return s;
    }
    // A prefix of this test's own, and the shared folder's name for it.
    std::string Prefix(int n)
    {
        const std::string prefix = "kyt-" + std::to_string(getpid()) + "-folder" + std::to_string(n) + "-";
        made_.push_back("/dev/shm/" + prefix + "objects");
        made_.push_back("/dev/shm/" + prefix + "aside");
        prefixes_.push_back(prefix);
        return prefix;
    }
    std::string runtime_;
    std::string home_;         // the test user's home
    std::string foreignHome_;  // a home that is another user's
    std::string userArea_;     // kUser's home and a copy of the helper
    std::vector<std::string> made_;
    std::vector<std::string> prefixes_;
};

TEST_F(ObjectFolder, ObjectsGoIntoAFolderOfTheUsersOwnInDevShm)
{
    const std::string prefix = Prefix(0);
    const std::string folder = "/dev/shm/" + prefix + "objects";
    Holder holder(Own(prefix));
    ASSERT_TRUE(holder.Ready());
    EXPECT_TRUE(OwnFolder(folder));
    EXPECT_FALSE(Entries(folder, prefix).empty()) << "the ring, the mutexes, the event and the section";
    EXPECT_TRUE(Entries("/dev/shm", prefix + "Global").empty()) << "nothing in /dev/shm itself";
    EXPECT_TRUE(Entries("/dev/shm", prefix + "NAMESPACE").empty()) << "nothing in /dev/shm itself";
    EXPECT_TRUE(LoggedRefusals(Own(prefix)).empty()) << "no fallback to tell";
    ASSERT_TRUE(holder.Finish());
    EXPECT_TRUE(Entries(folder).empty()) << "a normal exit removes what it was the last user of";
    EXPECT_TRUE(Entries(home_).empty()) << "nothing in the home";
}

// Each kind of squat, with a home of the user's own and with a home that is
// another user's: the objects are made, used and removed elsewhere, and the
// squat stays as it was.
TEST_F(ObjectFolder, NamesAnotherUserMadeFirstAreLeftAloneAndObjectsStillWork)
{
    int n = 1;
    for (const Squat& squat : kSquats) {
        for (bool ownHome : {true, false}) {
            SCOPED_TRACE(std::string(squat.what) + (ownHome ? ", with a home of the user's own" : ", without"));
            const std::string prefix = Prefix(n++);
            const std::string path = "/dev/shm/" + prefix + "objects", aside = "/dev/shm/" + prefix + "aside";
            ASSERT_NO_FATAL_FAILURE(squat.make(path, aside));
            const std::string before = Describe(path, aside);

            Setting setting = Own(prefix);
            if (!ownHome) setting.home = foreignHome_;
            Holder holder(setting);
            ASSERT_TRUE(holder.Ready());
            std::string used;
            if (ownHome) {
                used = HomeObjects(home_, prefix);
            } else {
                const std::vector<std::string> own = Entries("/dev/shm", prefix + "objects.");
                ASSERT_EQ(own.size(), 1u) << "a folder of the process's own";
                used = "/dev/shm/" + own[0];
                EXPECT_TRUE(Entries(foreignHome_).empty()) << "nothing in another user's home";
            }
            EXPECT_TRUE(OwnFolder(used)) << used;
            EXPECT_FALSE(Entries(used, prefix).empty()) << used;
            EXPECT_EQ(Describe(path, aside), before);
            ASSERT_TRUE(holder.Finish());
            EXPECT_EQ(Describe(path, aside), before);
            if (ownHome) EXPECT_TRUE(Entries(used).empty()) << used;
            else EXPECT_TRUE(Entries("/dev/shm", prefix + "objects.").empty()) << "the process's own folder goes with it";
        }
    }
}

// Two processes of the user meet when the shared name is taken, whether or
// not the session gave them a runtime folder: both choose the home's folder.
TEST_F(ObjectFolder, ProcessesOfTheUserStillShareWhenTheNameIsTaken)
{
    const std::string prefix = Prefix(100);
    ForeignFolder("/dev/shm/" + prefix + "objects", 0777);
    const std::string used = HomeObjects(home_, prefix);
    Holder first(Own(prefix, runtime_));
    ASSERT_TRUE(first.Ready());
    const std::vector<std::string> held = Entries(used, prefix);
    ASSERT_FALSE(held.empty());
    Holder second(Own(prefix));
    ASSERT_TRUE(second.Ready());
    EXPECT_EQ(Entries(used, prefix), held) << "the second opened the first's objects";
    EXPECT_TRUE(Entries(runtime_).empty()) << "the session's runtime folder decides nothing";
    ASSERT_TRUE(first.Finish());
    EXPECT_EQ(Entries(used, prefix), held) << "what the second still holds stays";
    ASSERT_TRUE(second.Finish());
    EXPECT_TRUE(Entries(used).empty());
}

// Two processes of another user than the squatter's, without a runtime
// folder, each holding a login: the first one's logout leaves the second's
// login, and each said in the log where the objects went.
TEST_F(ObjectFolder, OneProcessLogoutLeavesAnothersLoginBesideASquat)
{
    const std::string prefix = Prefix(200);
    const std::string shared = "/dev/shm/" + prefix + "objects";
    ForeignFolder(shared, 0777);
    const Setting user = OfTheUser(prefix);
    Holder first(user, "login");
    ASSERT_TRUE(first.Ready());
    Holder second(user, "login");
    ASSERT_TRUE(second.Ready());

    const std::string used = HomeObjects(user.home, prefix);
    EXPECT_TRUE(OwnFolder(used, kUser)) << used;
    const std::string line = shared + " is not a folder of this user's own (mode 0700); objects in " + used;
    EXPECT_EQ(LoggedRefusals(user), std::vector<std::string>(2, line));
    EXPECT_TRUE(Entries(shared).empty()) << "nothing in the other user's folder";

    ASSERT_TRUE(first.Finish());
    EXPECT_EQ(first.Said(), "kept\n") << "the second still holds its login";
    ASSERT_TRUE(second.Finish());
    EXPECT_EQ(second.Said(), "ended\n");
    EXPECT_TRUE(Entries(used).empty());
}

} // namespace

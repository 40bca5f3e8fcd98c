// The folder a user's named objects live in. /dev/shm is shared by every
// user and its names can be computed, so another user could make an object
// under our name first; our objects go into a folder of our own instead,
// where nobody else can make a name. When another user took that folder's
// name, every process of the user still meets at one folder: one in the
// user's home, which no other user can write to.
#include "kyplat_objects.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kyplat {

namespace {

const char kSharedMemoryDir[] = "/dev/shm";

// The text as a single path component.
std::string Component(std::string clean)
{
    for (char& c : clean) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) c = '.';
    }
    if (clean[0] == '.') clean[0] = '_';  // never "." or ".."
    return clean.substr(0, 200);
}

std::string FolderComponent(const std::string& prefix) { return Component(prefix + "objects"); }

// A folder only we can add names to: a real folder (not a link), ours, and
// closed to group and others.
bool OwnFolder(const std::string& path, mode_t mustBeClear)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & mustBeClear) == 0;
}

// The folder at path, made now or found as our own and exactly 0700. A name
// someone else made there first (a file, a link, their folder) is left alone.
bool MakeOrFindOwnFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) == 0) chmod(path.c_str(), 0700);  // whatever the umask took away
    else if (errno != EEXIST) return false;
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 07777) == 0700;
}

// The user's home as $HOME names it, else as the user database does; with
// links resolved, and only when it is the user's own and closed to others'
// writes.
std::string HomeFolder()
{
    std::string home;
    const char* env = getenv("HOME");
    if (env && env[0] == '/') {
        home = env;
    } else {
        struct passwd entry, *found = nullptr;
        char text[4096];
        if (getpwuid_r(geteuid(), &entry, text, sizeof text, &found) == 0 && found && found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    char real[PATH_MAX];
    if (home.empty() || !realpath(home.c_str(), real)) return "";
    return OwnFolder(real, 022) ? real : "";
}

// The folder in the home, named after the host too: a home shared between
// machines must not join their processes, which could not share a lock.
std::string HomeObjectFolder(const std::string& prefix)
{
    const std::string home = HomeFolder();
    if (home.empty()) return "";
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return home + "/." + Component(prefix + "objects-" + host);
}

// The process's own folder, kept in plain storage for the exit pass.
char g_privateFolder[512];
pid_t g_privateOwner = 0;

// A folder of this process alone, when neither shared place serves: its
// objects are then not shared with the user's other processes, but they work.
std::string PrivateFolder(const std::string& component)
{
    std::string templ = std::string(kSharedMemoryDir) + "/" + component + ".XXXXXX";
    if (templ.size() >= sizeof g_privateFolder || !mkdtemp(&templ[0])) return "";
    if (!g_privateFolder[0]) {
        templ.copy(g_privateFolder, templ.size());
        g_privateOwner = getpid();
    }
    return templ;
}

struct Choice {
    std::string folder;
    std::string fallback;  // why it is not the folder in /dev/shm
};

// No step asks the session (its runtime folder comes and goes with a login),
// so that every process of the user makes the same choice.
Choice ChooseFolder(const std::string& prefix)
{
    const std::string component = FolderComponent(prefix);
    const std::string shared = std::string(kSharedMemoryDir) + "/" + component;
    if (MakeOrFindOwnFolder(shared)) return {shared, ""};
    const std::string refused = shared + " is not a folder of this user's own (mode 0700)";
    const std::string home = HomeObjectFolder(prefix);
    if (!home.empty() && MakeOrFindOwnFolder(home)) return {home, refused + "; objects in " + home};
    const std::string own = PrivateFolder(component);
    if (own.empty()) return {};
    return {own, refused + ", nor is " + (home.empty() ? "the home" : home) + "; objects in " + own +
                     ", not shared with the user's other processes"};
}

// Chosen once per prefix and process, so that an object and its later
// openers in this process always meet; never destroyed, since exit-time code
// may still open or close objects.
Choice ChosenFolder(const std::string& prefix)
{
    static std::mutex lock;
    static auto* chosen = [] {
        auto* table = new std::map<std::string, Choice>();
#if defined(__SANITIZE_ADDRESS__)
        __lsan_ignore_object(table);
#endif
        return table;
    }();
    std::lock_guard<std::mutex> guard(lock);
    auto it = chosen->find(prefix);
    if (it != chosen->end()) return it->second;
    const Choice choice = ChooseFolder(prefix);
    if (!choice.folder.empty()) chosen->emplace(prefix, choice);
    return choice;
}

} // namespace

std::string ObjectFolder() { return ObjectFolder(ObjectPrefix()); }

std::string ObjectFolder(const std::string& prefix) { return ChosenFolder(prefix).folder; }

std::string ObjectFolderFallback() { return ChosenFolder(ObjectPrefix()).fallback; }

void RemovePrivateFolder()
{
    if (g_privateFolder[0] && g_privateOwner == getpid()) rmdir(g_privateFolder);  // only once empty
}

std::string ObjectPath(const std::string& posixName)
{
    const std::string folder = ObjectFolder();
    return folder.empty() ? folder : folder + posixName;
}

} // namespace kyplat

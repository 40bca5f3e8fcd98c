// The folder a user's named objects live in. /dev/shm is shared by every
// user and its names can be computed, so another user could make an object
// under our name first; our objects go into a folder of our own instead,
// where nobody else can make a name.
#include "kyplat_objects.h"

#include <errno.h>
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

// The prefix as a single path component.
std::string FolderComponent(const std::string& prefix)
{
    std::string clean = prefix + "objects";
    for (char& c : clean) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) c = '.';
    }
    if (clean[0] == '.') clean[0] = '_';  // never "." or ".."
    return clean.substr(0, 200);
}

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

// The runtime folder the session gives each user, when it is set and is that
// user's own: a second place every process of the session agrees on.
std::string RuntimeFolder()
{
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return "";
    return OwnFolder(runtime, 022) ? runtime : "";
}

// The process's own folder, kept in plain storage for the exit pass.
char g_privateFolder[512];
pid_t g_privateOwner = 0;

// A folder of this process alone, when both shared places are taken: its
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

std::string ChooseFolder(const std::string& prefix)
{
    const std::string component = FolderComponent(prefix);
    const std::string shared = std::string(kSharedMemoryDir) + "/" + component;
    if (MakeOrFindOwnFolder(shared)) return shared;
    const std::string runtime = RuntimeFolder();
    if (!runtime.empty() && MakeOrFindOwnFolder(runtime + "/" + component)) return runtime + "/" + component;
    return PrivateFolder(component);
}

} // namespace

std::string ObjectFolder() { return ObjectFolder(ObjectPrefix()); }

std::string ObjectFolder(const std::string& prefix)
{
    // Chosen once per prefix and process, so that an object and its later
    // openers in this process always meet; never destroyed, since exit-time
    // code may still open or close objects.
    static std::mutex lock;
    static auto* chosen = [] {
        auto* table = new std::map<std::string, std::string>();
#if defined(__SANITIZE_ADDRESS__)
        __lsan_ignore_object(table);
#endif
        return table;
    }();
    std::lock_guard<std::mutex> guard(lock);
    auto it = chosen->find(prefix);
    if (it != chosen->end()) return it->second;
    const std::string folder = ChooseFolder(prefix);
    if (!folder.empty()) chosen->emplace(prefix, folder);
    return folder;
}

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

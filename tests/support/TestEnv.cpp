// Gives each test process its own object prefix, so parallel test processes
// never meet in shared memory, and removes what the process left behind
// (the object folders of its prefix and of the prefixes its tests made from it).
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Plain storage: it must not depend on the order of static constructors,
// since the environment below is set up before any of them.
char g_prefix[64];
pid_t g_owner = 0;  // forked children share the prefix but leave the clean-up to us

// Empties and removes one of our object folders (each prefix has its own in
// /dev/shm, see kyplat's ObjectFolder).
void RemoveFolder(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') unlink((path + "/" + e->d_name).c_str());
        closedir(dir);
    }
    rmdir(path.c_str());
}

void RemoveLeftovers()
{
    size_t prefixLen = strlen(g_prefix);
    if (prefixLen == 0 || getpid() != g_owner) return;
    DIR* dir = opendir("/dev/shm");
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        if (strncmp(e->d_name, g_prefix, prefixLen) != 0) continue;
        const std::string path = "/dev/shm/" + std::string(e->d_name);
        if (e->d_type == DT_DIR) RemoveFolder(path);
        else unlink(path.c_str());
    }
    closedir(dir);
}

struct TestEnvironment {
    TestEnvironment()
    {
        g_owner = getpid();
        snprintf(g_prefix, sizeof g_prefix, "kyt-%d-", static_cast<int>(g_owner));
        setenv("KY_OBJECT_PREFIX", g_prefix, 1);
        atexit(RemoveLeftovers);
    }
};

// Runs before any start code of the libraries linked into the test.
__attribute__((init_priority(101))) TestEnvironment g_environment;

} // namespace

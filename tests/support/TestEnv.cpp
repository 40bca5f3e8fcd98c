// Gives each test process its own object prefix, so parallel test processes
// never meet in shared memory, and removes what the process left behind.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

// Plain storage: it must not depend on the order of static constructors,
// since the environment below is set up before any of them.
char g_prefix[64];
pid_t g_owner = 0;  // forked children share the prefix but leave the clean-up to us

void RemoveLeftovers()
{
    size_t prefixLen = strlen(g_prefix);
    if (prefixLen == 0 || getpid() != g_owner) return;
    DIR* dir = opendir("/dev/shm");
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        if (strncmp(e->d_name, g_prefix, prefixLen) == 0)
            shm_unlink(("/" + std::string(e->d_name)).c_str());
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

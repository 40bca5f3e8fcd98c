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

std::string g_prefix;

void RemoveLeftovers()
{
    if (g_prefix.empty()) return;
    DIR* dir = opendir("/dev/shm");
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        if (strncmp(e->d_name, g_prefix.c_str(), g_prefix.size()) == 0)
            shm_unlink(("/" + std::string(e->d_name)).c_str());
    }
    closedir(dir);
}

struct TestEnvironment {
    TestEnvironment()
    {
        char prefix[64];
        snprintf(prefix, sizeof prefix, "kyt-%d-", static_cast<int>(getpid()));
        g_prefix = prefix;
        setenv("KY_OBJECT_PREFIX", prefix, 1);
        atexit(RemoveLeftovers);
    }
};

// Runs before any start code of the libraries linked into the test.
__attribute__((init_priority(101))) TestEnvironment g_environment;

} // namespace

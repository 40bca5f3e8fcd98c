// Gives each test process its own named-object prefix, so parallel test
// processes never share a mutex or the log ring, and removes what is left.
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
    DIR* dir = opendir("/dev/shm");
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        if (!g_prefix.empty() && strncmp(e->d_name, g_prefix.c_str(), g_prefix.size()) == 0)
            shm_unlink(("/" + std::string(e->d_name)).c_str());
    }
    closedir(dir);
}

struct TestEnvironment {
    TestEnvironment()
    {
        char prefix[64];
        snprintf(prefix, sizeof prefix, "kyft-%d-", static_cast<int>(getpid()));
        g_prefix = prefix;
        setenv("KY_OBJECT_PREFIX", prefix, 1);
        atexit(RemoveLeftovers);
    }
};

// Runs before the library's own start code in this executable.
__attribute__((init_priority(101))) TestEnvironment g_environment;

} // namespace

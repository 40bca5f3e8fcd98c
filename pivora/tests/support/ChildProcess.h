// Running a part of a test in a second process that shares what was mapped
// before the fork (and names it may open itself), for the shared-memory tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "KyCommon.h"

namespace pivtest {

// Runs `child` in another process; its text result comes back through a
// pipe. When the child calls its sync function, `parentStep` runs here before
// the child goes on.
inline std::string InChild(const std::function<std::string(const std::function<void()>&)>& child,
                           const std::function<void()>& parentStep = [] {})
{
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return "<pipe>";
    pid_t pid = fork();
    if (pid == 0) {
        close(up[0]);
        close(down[1]);
        KyCommonInit();
        auto sync = [&] {
            char c = 'r';
            if (write(up[1], &c, 1) != 1 || read(down[0], &c, 1) != 1) _exit(3);
        };
        std::string out = "=" + child(sync);
        if (write(up[1], out.data(), out.size()) < 0) _exit(2);
        _exit(0);
    }
    close(up[1]);
    close(down[0]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(up[0], buf, sizeof buf)) > 0) {
        out.append(buf, size_t(n));
        if (out == "r") {
            parentStep();
            char go = 'g';
            if (write(down[1], &go, 1) != 1) break;
            out.clear();
        }
    }
    close(up[0]);
    close(down[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out.empty() ? out : out.substr(1);
}

}  // namespace pivtest

// A command line run through the shell, its output and exit status kept:
// how the tests drive the peer tools.
#pragma once
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace pivtest {

struct ToolRun {
    int status = -1;
    std::string out;
};

inline ToolRun RunTool(const std::string& cmd)
{
    ToolRun r;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        const int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

}  // namespace pivtest

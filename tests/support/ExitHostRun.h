// Runs tests/exit_host for one case and reads what it wrote: the exit-time
// tests of pivora and fidolane spawn it once per call and moment.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace kytest {

// The moments at which the host makes its call (see ExitHost.cpp).
inline const std::vector<std::string>& ExitMoments()
{
    static const std::vector<std::string> moments = {"atexit-first", "atexit-last", "static"};
    return moments;
}

struct ExitHostRun {
    bool exited = false;  // ended through exit, not by a signal
    int status = -1;      // its exit status
    std::string out;      // standard output and error
    // The code the call answered, or -1 when the host never reported it.
    long long Code(const std::string& call) const
    {
        const std::string mark = call + " -> 0x";
        const size_t at = out.find(mark);
        if (at == std::string::npos) return -1;
        return std::stoll(out.substr(at + mark.size()), nullptr, 16);
    }
};

// env: variables set for the host alone (an empty value unsets one).
inline ExitHostRun RunExitHost(const std::string& library, const std::string& call, const std::string& when,
                               const std::vector<std::pair<std::string, std::string>>& env = {})
{
    ExitHostRun run;
    const char* buildDir = getenv("KY_TEST_BUILD_DIR");
    const std::string host = std::string(buildDir ? buildDir : ".") + "/tests/exit_host";
    int out[2];
    if (pipe(out) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        // The leak check at the end of a sanitizer build's host is not what
        // these tests look at; a use after free still ends the host.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        for (const auto& variable : env) {
            if (variable.second.empty()) unsetenv(variable.first.c_str());
            else setenv(variable.first.c_str(), variable.second.c_str(), 1);
        }
        execl(host.c_str(), host.c_str(), library.c_str(), call.c_str(), when.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) run.out.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.exited = true;
        run.status = WEXITSTATUS(status);
    }
    return run;
}

} // namespace kytest

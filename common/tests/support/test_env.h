#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

// Runs body in a child process; returns its exit status (0 when body returned true).
inline int RunInChild(const std::function<bool()>& body)
{
    pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// simkeyctl: sends one command to a running simkey's control socket and
// prints the reply. Exit status 0 when the reply starts with "OK".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

// Joins its arguments into one line, sends it over a Unix stream socket and copies the answer to
// standard output. The socket path comes from --control, or else from the environment. A usage
// error gives 2, while a failed connection or a refused command gives 1.
int main(int argc, char** argv) {
    std::string path;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--control") == 0) {
        path = argv[2];
        first = 3;
    } else if (const char* env = std::getenv("SIMKEY_CONTROL")) {
        path = env;
    }
    if (path.empty() || first >= argc) {
        std::cerr << "usage: simkeyctl [--control PATH] COMMAND [ARGS...]\n"
                     "  (PATH defaults to $SIMKEY_CONTROL)\n"
                     "commands: ping, touch, deny, finger match|mismatch, pending, autotouch on|off,\n"
                     "  remove, insert, power-cycle, reset-card key|nfc|fs, force-sw XXXX [n],\n"
                     "  force-ctap XX [n], fault NAME [n], clear-faults, log, log-clear,\n"
                     "  fido21 on|off, otp-clock [+|-]SECONDS, fs-status, fs-drop-session,\n"
                     "  fs-sm required|optional, status, quit\n";
        return 2;
    }
    std::string command;
    // "finger" and "match" become "finger match", and the newline then ends the command.
    for (int i = first; i < argc; ++i) command += (i > first ? " " : "") + std::string(argv[i]);
    command += "\n";

    sockaddr_un addr{};
    // A path that exactly fills sun_path is refused too, as the terminating zero needs a byte.
    if (path.size() >= sizeof addr.sun_path) {
        std::cerr << "simkeyctl: socket path too long\n";
        return 1;
    }
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A partly sent command counts as a failure. MSG_NOSIGNAL turns a closed peer into an error
    // return instead of a fatal SIGPIPE.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, command.data(), command.size(), MSG_NOSIGNAL) != ssize_t(command.size())) {
        std::cerr << "simkeyctl: cannot reach " << path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    ::shutdown(fd, SHUT_WR);
    // Reading goes on until the daemon closes its end, so a reply may be longer than buf.
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
    ::close(fd);
    std::cout << reply;
    // rfind from position 0 tests the start of the string only. An empty reply therefore gives 1.
    return reply.rfind("OK", 0) == 0 ? 0 : 1;
}

#include "FreePorts.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace kytest {

namespace {

bool portFree(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

uint16_t findFreePortBlock(int count) {
    std::random_device rd;
    std::mt19937 gen(rd());
    // Below the kernel's ephemeral range, so outgoing connections do not take them.
    std::uniform_int_distribution<int> pick(20000 / 2, (32000 - count) / 2);
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t base = uint16_t(pick(gen) * 2);
        bool free = true;
        for (int i = 0; i < count && free; ++i) free = portFree(uint16_t(base + i));
        if (free) return base;
    }
    return 0;
}

PortLock::PortLock() {
    fd_ = ::open("/tmp/kytest-vpcd-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

PortLock::~PortLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

}  // namespace kytest

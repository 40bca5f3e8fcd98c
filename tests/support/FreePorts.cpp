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

bool blockFree(uint16_t base, int count) {
    for (int i = 0; i < count; ++i)
        if (!portFree(uint16_t(base + i))) return false;
    return true;
}

// Tries `accept` on random even block starts; the first accepted, or 0.
template <typename Accept>
uint16_t pickBlock(int count, Accept accept) {
    std::random_device rd;
    std::mt19937 gen(rd());
    // Below the kernel's ephemeral range, so outgoing connections do not take them.
    std::uniform_int_distribution<int> pick(20000 / 2, (32000 - count) / 2);
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t base = uint16_t(pick(gen) * 2);
        if (accept(base)) return base;
    }
    return 0;
}

// Locks (or unlocks) the file's bytes numbered like the ports; false when
// another process holds any of them.
bool lockPorts(int fd, uint16_t base, int count, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = base;
    range.l_len = count;
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

}  // namespace

uint16_t findFreePortBlock(int count) {
    return pickBlock(count, [count](uint16_t base) { return blockFree(base, count); });
}

PortBlock::PortBlock(int count) {
    fd_ = ::open("/tmp/kytest-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {  // no shared file: the bind check alone
        base_ = findFreePortBlock(count);
        return;
    }
    base_ = pickBlock(count, [this, count](uint16_t base) {
        if (!lockPorts(fd_, base, count, F_WRLCK)) return false;
        if (blockFree(base, count)) return true;
        lockPorts(fd_, base, count, F_UNLCK);
        return false;
    });
}

PortBlock::~PortBlock() {
    if (fd_ >= 0) ::close(fd_);  // drops the locks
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

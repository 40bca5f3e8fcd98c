// Finding TCP ports for the virtual readers of one test suite.
#pragma once

#include <cstdint>

namespace kytest {

// A free block of `count` consecutive TCP ports on all addresses, starting at
// an even number; 0 when none was found.
uint16_t findFreePortBlock(int count);

// Serialises port choice and reader start-up between test processes:
// held from choosing ports until the readers have bound them.
class PortLock {
public:
    PortLock();
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace kytest

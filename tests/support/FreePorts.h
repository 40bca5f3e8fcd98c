// Finding TCP ports for the virtual readers of one test suite.
#pragma once

#include <cstdint>

namespace kytest {

// A free block of `count` consecutive TCP ports on all addresses, starting at
// an even number; 0 when none was found.
uint16_t findFreePortBlock(int count);

// A block of `count` consecutive free TCP ports, held for this process until
// destroyed (a byte-range lock per port in one shared file), so parallel test
// processes never pick the same ports and need not wait on each other while
// their readers start. base() is 0 when none was found.
class PortBlock {
public:
    explicit PortBlock(int count);
    ~PortBlock();
    PortBlock(const PortBlock&) = delete;
    PortBlock& operator=(const PortBlock&) = delete;
    uint16_t base() const { return base_; }

private:
    int fd_ = -1;
    uint16_t base_ = 0;
};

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

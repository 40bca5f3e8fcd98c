// A time of day that a test sets. The pages (through Qt's date) and the FIDO
// library (through its own clock) read the time of day with the calls this
// test program replaces, so a test can put both at a chosen second at once
// instead of waiting for it. Unset, the calls answer the real time; the
// monotonic clock, which every timer and time-out uses, is never changed.
#pragma once

#include <cstdint>

extern "C" {
// Fixes the time of day at a number of seconds since 1970 (UTC).
void kyTestSetWallClock(int64_t unixSeconds);
// Gives the real time of day back.
void kyTestClearWallClock(void);
}

namespace kytest {

// Holds a set time of day for one scope.
class WallClockScope {
public:
    WallClockScope() = default;
    ~WallClockScope() { kyTestClearWallClock(); }
    WallClockScope(const WallClockScope&) = delete;
    WallClockScope& operator=(const WallClockScope&) = delete;
    void set(int64_t unixSeconds) { kyTestSetWallClock(unixSeconds); }
};

} // namespace kytest

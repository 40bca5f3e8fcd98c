// Samples taken by a running vendor fingerprint enrolment. The HID front ends
// carry it in their keep-alive and busy answers in place of the usual status,
// so that the host can show how far the enrolment has come.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace simkey {

class EnrollProgress {
public:
    void set(uint8_t samplesTaken) { value_ = samplesTaken; }
    void clear() { value_ = kNone; }
    std::optional<uint8_t> get() const {
        int v = value_;
        if (v == kNone) return std::nullopt;
        return uint8_t(v);
    }

private:
    static constexpr int kNone = -1;
    std::atomic<int> value_{kNone};
};

}  // namespace simkey

// The person at the key: touches and fingers, delivered by the control socket
// or by a test, and waited for by commands that need them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace simkey {

enum class UserEvent { Touch, Deny, FingerMatch, FingerMismatch };

enum class WaitOutcome { Touched, Denied, FingerMatched, FingerMismatched, Cancelled, TimedOut };

class UserPresence {
public:
    // Queues an event; a wait that starts later consumes it.
    void post(UserEvent e);
    // With auto-touch every wait is answered at once (touch, or a matching finger).
    void setAutoTouch(bool on);
    bool autoTouch() const { return autoTouch_; }
    void clear();
    size_t pending() const;

    // Waits for a touch (a finger on the sensor counts as one).
    WaitOutcome waitTouch(const std::atomic<bool>* cancel, uint32_t timeoutMs);
    // Waits for a finger; a plain touch counts as a finger that does not match.
    // blocks (may be empty) is called once when no finger is there yet.
    WaitOutcome waitFinger(const std::atomic<bool>* cancel, uint32_t timeoutMs,
                           const std::function<void()>& blocks = {});

    // True while a command waits for the person (keep-alive status "user needed").
    bool waiting() const { return waiting_; }

private:
    WaitOutcome wait(bool finger, const std::atomic<bool>* cancel, uint32_t timeoutMs,
                     const std::function<void()>& blocks);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<UserEvent> events_;
    std::atomic<bool> autoTouch_{false};
    std::atomic<bool> waiting_{false};
};

}  // namespace simkey

/*
 * Hands the person's actions to the command that waits for them. post queues events from one
 * thread, and wait, shared by waitTouch and waitFinger, takes the oldest one on another and
 * translates it for the kind of wait. An event left in the queue answers a later wait unless clear
 * removes it first.
 */
#include "UserPresence.h"

#include <chrono>

namespace simkey {

void UserPresence::post(UserEvent e) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
    }
    cv_.notify_all();
}

void UserPresence::setAutoTouch(bool on) { autoTouch_ = on; }

void UserPresence::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

size_t UserPresence::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

WaitOutcome UserPresence::waitTouch(const std::atomic<bool>* cancel, uint32_t timeoutMs) {
    return wait(false, cancel, timeoutMs, {});
}

WaitOutcome UserPresence::waitFinger(const std::atomic<bool>* cancel, uint32_t timeoutMs,
                                     const std::function<void()>& blocks) {
    return wait(true, cancel, timeoutMs, blocks);
}

// A Touch gives Touched in a touch wait but FingerMismatched in a finger wait, and a
// FingerMismatch still gives Touched when only a touch is wanted.
static WaitOutcome outcomeOf(UserEvent e, bool finger) {
    switch (e) {
    case UserEvent::Deny: return WaitOutcome::Denied;
    case UserEvent::Touch: return finger ? WaitOutcome::FingerMismatched : WaitOutcome::Touched;
    case UserEvent::FingerMatch: return finger ? WaitOutcome::FingerMatched : WaitOutcome::Touched;
    case UserEvent::FingerMismatch: return finger ? WaitOutcome::FingerMismatched : WaitOutcome::Touched;
    }
    return WaitOutcome::Denied;
}

WaitOutcome UserPresence::wait(bool finger, const std::atomic<bool>* cancel, uint32_t timeoutMs,
                               const std::function<void()>& blocks) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    WaitOutcome result = WaitOutcome::TimedOut;
    bool told = false;
    for (;;) {
        if (cancel && cancel->load()) {
            result = WaitOutcome::Cancelled;
            break;
        }
        // Queued events come before auto-touch, so a posted Deny still refuses with auto-touch on,
        // and before the deadline, so a timeout of 0 can still take one.
        if (!events_.empty()) {
            result = outcomeOf(events_.front(), finger);
            events_.pop_front();
            break;
        }
        if (autoTouch_) {
            result = finger ? WaitOutcome::FingerMatched : WaitOutcome::Touched;
            break;
        }
        if (steady_clock::now() >= deadline) break;
        if (blocks && !told) {
            told = true;
            // Runs with mutex_ held, so the callback must not call post, clear or pending.
            blocks();
        }
        // Short slices so that a cancel set by another thread is seen promptly.
        cv_.wait_for(lock, std::min<steady_clock::duration>(milliseconds(20), deadline - steady_clock::now()));
    }
    waiting_ = false;
    return result;
}

}  // namespace simkey

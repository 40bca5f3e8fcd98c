/*
 * Keeps the faults a test has armed until the code answering the host consumes them. Forced
 * answers and transport faults are counters that the take methods run down. A hold is a handshake:
 * holdAfter arms it, holdHere blocks the command's thread, waitHeld sees that, and release or
 * clear lets it go. One mutex guards all of it, so the two sides may run on different threads.
 */
#include "Faults.h"

#include <chrono>

namespace simkey {

std::optional<TransportFault> transportFaultByName(const std::string& name) {
    static const std::map<std::string, TransportFault> kNames = {
        {"hid-drop", TransportFault::HidDropReply},     {"hid-bad-seq", TransportFault::HidBadSequence},
        {"hid-busy", TransportFault::HidChannelBusy},   {"feature-timeout", TransportFault::FeatureTimeout},
        {"feature-io", TransportFault::FeatureIoError}, {"card-mute", TransportFault::CardMute},
    };
    auto it = kNames.find(name);
    if (it == kNames.end()) return std::nullopt;
    return it->second;
}

void FaultInjector::forceStatusWord(uint16_t sw, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    sw_ = sw;
    swCount_ = count;
}

void FaultInjector::forceCtapStatus(uint8_t status, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    ctap_ = status;
    ctapCount_ = count;
}

// The count replaces what was left: 3 followed by 1 leaves 1, and 0 withdraws the fault.
void FaultInjector::inject(TransportFault fault, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    transport_[fault] = count;
}

void FaultInjector::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A zero count is enough to disarm; the stored status values are then not read.
    swCount_ = ctapCount_ = 0;
    transport_.clear();
    holdArmed_ = holding_ = false;
    holdChanged_.notify_all();
}

void FaultInjector::holdAfter(const std::string& channel, uint32_t pass) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdChannel_ = channel;
    holdPass_ = pass;
    holdArmed_ = true;
    holding_ = false;
}

// Returns false on a time-out. Testing holding_ under the lock also catches a command held before
// this call.
bool FaultInjector::waitHeld(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return holdChanged_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return holding_; });
}

void FaultInjector::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdArmed_ = holding_ = false;
    holdChanged_.notify_all();
}

bool FaultInjector::holdHere(const std::string& channel, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!holdArmed_ || holding_ || channel != holdChannel_) return false;
    // With a pass of 2, two commands bring it to 0 and go through, and the third is held.
    if (holdPass_ > 0) {
        --holdPass_;
        return false;
    }
    holding_ = true;
    // Wakes waitHeld; the same condition variable later carries the release back.
    holdChanged_.notify_all();
    // Woken by release or clear; the stop flag is looked at now and then.
    while (holding_ && !stop) holdChanged_.wait_for(lock, std::chrono::milliseconds(100));
    // Disarmed on the way out, so one holdAfter catches one command.
    holdArmed_ = holding_ = false;
    return true;
}

std::optional<uint16_t> FaultInjector::takeStatusWord() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (swCount_ == 0) return std::nullopt;
    --swCount_;
    return sw_;
}

std::optional<uint8_t> FaultInjector::takeCtapStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ctapCount_ == 0) return std::nullopt;
    --ctapCount_;
    return ctap_;
}

bool FaultInjector::take(TransportFault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = transport_.find(fault);
    if (it == transport_.end() || it->second == 0) return false;
    --it->second;
    return true;
}

}  // namespace simkey

#include "Faults.h"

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

void FaultInjector::inject(TransportFault fault, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    transport_[fault] = count;
}

void FaultInjector::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    swCount_ = ctapCount_ = 0;
    transport_.clear();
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

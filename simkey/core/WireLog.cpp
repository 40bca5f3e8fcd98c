/*
 * Keeps the newest capacity_ messages as numbered hex lines, behind one mutex.
 */
#include "WireLog.h"

namespace simkey {

void WireLog::add(const std::string& channel, char direction, const uint8_t* data, size_t len) {
    std::string line = channel + " " + direction + " " + toHex(data, len);
    std::lock_guard<std::mutex> lock(mutex_);
    // clear does not reset seq_, so a first line numbered 41 means 40 earlier ones are gone.
    entries_.push_back(std::to_string(++seq_) + " " + line);
    while (entries_.size() > capacity_) entries_.pop_front();
}

std::vector<std::string> WireLog::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

void WireLog::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

}  // namespace simkey

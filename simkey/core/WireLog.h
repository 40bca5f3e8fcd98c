// A bounded in-memory record of what crossed the key's interfaces, for tests.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Bytes.h"

namespace simkey {

class WireLog {
public:
    explicit WireLog(size_t capacity = 2000) : capacity_(capacity) {}
    // direction: '>' into the key, '<' out of it.
    void add(const std::string& channel, char direction, const uint8_t* data, size_t len);
    void add(const std::string& channel, char direction, const Bytes& b) { add(channel, direction, b.data(), b.size()); }
    // One line per entry: "<seq> <channel> <dir> <HEX>".
    std::vector<std::string> lines() const;
    void clear();

private:
    size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<std::string> entries_;
    uint64_t seq_ = 0;
};

}  // namespace simkey

// Reads the big-endian fields of a file-system applet command body in order;
// any read past the end fails and stays failed.
#pragma once

#include <string>

#include "../core/Bytes.h"

namespace simkey {

class FsBody {
public:
    explicit FsBody(const Bytes& data) : data_(data) {}

    uint16_t u16() { return ok(2) ? readU16(next(2)) : 0; }
    uint32_t u32() { return ok(4) ? readU32(next(4)) : 0; }
    Bytes take(size_t n) {
        if (!ok(n)) return {};
        const uint8_t* p = next(n);
        return Bytes(p, p + n);
    }
    Bytes rest() { return take(data_.size() - at_); }
    // True when every read fitted and nothing is left over.
    bool complete() const { return good_ && at_ == data_.size(); }
    bool good() const { return good_; }
    size_t left() const { return good_ ? data_.size() - at_ : 0; }

private:
    bool ok(size_t n) {
        if (good_ && data_.size() - at_ >= n) return true;
        good_ = false;
        return false;
    }
    const uint8_t* next(size_t n) {
        const uint8_t* p = data_.data() + at_;
        at_ += n;
        return p;
    }
    const Bytes& data_;
    size_t at_ = 0;
    bool good_ = true;
};

}  // namespace simkey

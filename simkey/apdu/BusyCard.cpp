#include "BusyCard.h"

namespace simkey {

namespace {
bool isWait(const Bytes& raw) { return raw == Bytes{0x00, 0xC0, 0x00, 0x00, 0x00}; }
}  // namespace

Bytes BusyCard::transmit(const Bytes& raw, uint32_t& armed, const std::function<Bytes()>& run) {
    if (held_ && isWait(raw)) {
        if (left_ > 0) {
            --left_;
            return swOnly(kBusy);
        }
        Bytes reply = std::move(*held_);
        held_.reset();
        return reply;
    }
    held_.reset();  // a new command drops an answer nobody waited for
    if (armed == 0) return run();
    held_ = run();
    left_ = armed - 1;
    armed = 0;
    return swOnly(kBusy);
}

}  // namespace simkey

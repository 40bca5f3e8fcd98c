// A card that is busy for a while: the next command is carried out, but its
// answer is held back behind N answers 9060, the first to the command itself
// and one to each 00 C0 00 00 00 the host sends to wait for it.
#pragma once

#include <functional>
#include <optional>

#include "Apdu.h"

namespace simkey {

class BusyCard {
public:
    static constexpr uint16_t kBusy = 0x9060;

    // The answer to raw: run carries the command out when it is not a wait.
    // armed: busy answers asked for the next command (of any interface); the
    // command that takes them sets it back to 0.
    Bytes transmit(const Bytes& raw, uint32_t& armed, const std::function<Bytes()>& run);

    void reset() {
        held_.reset();
        left_ = 0;
    }

private:
    uint32_t left_ = 0;   // busy answers still owed for the held reply
    std::optional<Bytes> held_;
};

}  // namespace simkey

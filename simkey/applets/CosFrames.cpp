#include "CosFrames.h"

namespace simkey {

namespace {
constexpr uint8_t kCos = 0xEE;
const Bytes kOpen{'K', 'Y', 'C', 'O', 'S', 0x08, 0x02, 0x01};
const Bytes kClose{'K', 'Y', 'C', 'O', 'S', 0x08, 0x00};
constexpr uint16_t kWrongData = 0x6A80;
}  // namespace

std::optional<Bytes> processCosFrame(const CommandApdu& cmd) {
    if (cmd.cla != kCos) return std::nullopt;
    if (cmd.ins != kCos || cmd.p1 != kCos || cmd.p2 != kCos) return swOnly(sw::kInsNotSupported);
    if (cmd.data != kOpen && cmd.data != kClose) return swOnly(kWrongData);
    return swOnly(sw::kOk);
}

}  // namespace simkey

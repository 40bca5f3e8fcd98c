#include "VendorEnrollment.h"

#include <algorithm>

namespace simkey {

namespace {
// 00 00 01, index, 16 alias bytes, 00 96 00 1E 00 1E; a 16-byte authentication
// block may follow.
constexpr size_t kEnrollData = 26;
constexpr size_t kAuthBlock = 16;
constexpr size_t kAliasAt = 4;
constexpr size_t kAliasLength = 16;
constexpr uint8_t kNoIndex = 0xFF;
}  // namespace

std::optional<Bytes> VendorEnrollment::process(const CommandApdu& cmd) {
    if (cmd.cla != 0x80 || cmd.ins != 0x57) return std::nullopt;
    if (cmd.p1 == 0x02 && cmd.p2 == 0x00) return enroll(cmd);
    if (cmd.p1 == 0x05 && cmd.p2 == 0x00) return swOnly(sw::kOk);
    return std::nullopt;
}

// Like the deletion, the enrolment does not check the authentication block.
Bytes VendorEnrollment::enroll(const CommandApdu& cmd) {
    const Bytes& d = cmd.data;
    if (d.size() != kEnrollData && d.size() != kEnrollData + kAuthBlock) return swOnly(sw::kWrongLength);
    if (d[0] != 0x00 || d[1] != 0x00 || d[2] != 0x01 || d[3] == kNoIndex) return swOnly(vendorsw::kBadData);
    const uint8_t index = d[3];
    if (state_.fingers.size() >= cfg_.maxFingerprints) return swOnly(vendorsw::kStoreFull);
    if (std::any_of(state_.fingers.begin(), state_.fingers.end(),
                    [&](const EnrolledFinger& f) { return f.index == index; }))
        return swOnly(vendorsw::kIndexInUse);

    const auto aliasBegin = d.begin() + kAliasAt;
    const auto aliasEnd = std::find(aliasBegin, aliasBegin + kAliasLength, uint8_t{0});
    if (uint16_t failed = takeSamples()) return swOnly(failed);
    state_.fingers.push_back(EnrolledFinger{index, std::string(aliasBegin, aliasEnd)});
    changed_();
    return swOnly(sw::kOk);
}

// A sample of poor quality (a finger that does not match) is taken again.
uint16_t VendorEnrollment::takeSamples() {
    uint32_t taken = 0;
    progress_.set(0);
    while (taken < cfg_.enrollSamples) {
        switch (presence_.waitFinger(context_.cancel, cfg_.userActionTimeoutMs)) {
        case WaitOutcome::FingerMatched:
            ++taken;
            progress_.set(uint8_t(std::min<uint32_t>(taken, 0xFF)));
            break;
        case WaitOutcome::FingerMismatched: break;
        default: return vendorsw::kNoFinger;
        }
    }
    return 0;
}

}  // namespace simkey

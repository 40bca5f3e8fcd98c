/*
 * Takes each raw command through parsing, GET RESPONSE, chaining, the card's own commands, SELECT
 * and then the selected applet. Their replies go through deliver, which parks the data in pending_
 * for nextChunk to hand out; getResponse draws later pieces from the same buffer. The chain, the
 * unread data and the selection last between transmit calls.
 */
#include "ApduRouter.h"

#include <algorithm>

namespace simkey {

namespace {
constexpr uint8_t kChainBit = 0x10;
constexpr size_t kShortReplyMax = 256;
constexpr size_t kChainMax = 65536;
}  // namespace

ApduRouter::ApduRouter(std::vector<Applet*> applets, Applet* defaultApplet, bool chunkReplies)
    : applets_(std::move(applets)), default_(defaultApplet), selected_(defaultApplet), chunkReplies_(chunkReplies) {}

void ApduRouter::reset() {
    selected_ = default_;
    chain_ = Chain{};
    pending_.clear();
    pendingSw_ = sw::kOk;
    for (Applet* a : applets_) a->cardReset();
}

Bytes ApduRouter::transmit(const Bytes& raw) {
    auto parsed = parseApdu(raw);
    if (!parsed) {
        chain_ = Chain{};
        return swOnly(sw::kWrongLength);
    }
    CommandApdu cmd = std::move(*parsed);
    if (cmd.cla == 0xFF) return swOnly(sw::kClaNotSupported);

    // Has to come before the clear below, which drops the unread rest of a reply as soon as
    // another command gets this far.
    if ((cmd.ins == 0xC0) && (cmd.cla == 0x00 || cmd.cla == 0x80)) return getResponse(cmd);
    pending_.clear();

    // Command chaining: keep the pieces until the last one arrives.
    const bool more = (cmd.cla & kChainBit) != 0;
    // The mismatching command is not carried out either; it only ends the chain.
    if (chain_.active && (cmd.ins != chain_.ins || cmd.p1 != chain_.p1 || cmd.p2 != chain_.p2)) {
        chain_ = Chain{};
        return swOnly(sw::kLastCommandExpected);
    }
    if (more || chain_.active) {
        if (chain_.data.size() + cmd.data.size() > kChainMax) {
            chain_ = Chain{};
            return swOnly(sw::kWrongLength);
        }
        if (!chain_.active) chain_ = Chain{true, cmd.ins, cmd.p1, cmd.p2, {}};
        append(chain_.data, cmd.data);
        if (more) return swOnly(sw::kOk);
        // The last piece is already appended, so the applet sees one whole command, with the Le of
        // that last piece.
        cmd.data = std::move(chain_.data);
        chain_ = Chain{};
    }
    cmd.cla = uint8_t(cmd.cla & ~kChainBit);

    if (cardCommands_)
        if (auto reply = cardCommands_(cmd)) return deliver(std::move(*reply), cmd);
    if (cmd.cla == 0x00 && cmd.ins == 0xA4 && cmd.p1 == 0x04) return deliver(select(cmd), cmd);
    if (!selected_) return swOnly(sw::kInsNotSupported);
    return deliver(selected_->process(cmd), cmd);
}

Bytes ApduRouter::select(const CommandApdu& cmd) {
    for (Applet* a : applets_) {
        if (a->answersTo(cmd.data)) {
            selected_ = a;
            return withSw(a->selectResponse(), sw::kOk);
        }
    }
    // selected_ is untouched here, so a failed SELECT leaves the earlier applet in use.
    return swOnly(sw::kFileNotFound);
}

// Needs a reply of at least two bytes, since the last two are split off as the status word.
Bytes ApduRouter::deliver(Bytes reply, const CommandApdu& cmd) {
    uint16_t finalSw = uint16_t(reply[reply.size() - 2] << 8 | reply[reply.size() - 1]);
    reply.resize(reply.size() - 2);
    size_t limit = kShortReplyMax;
    if (!chunkReplies_) limit = reply.size();
    else if (cmd.extended) limit = cmd.hasLe ? cmd.ne : 65536;
    else if (cmd.hasLe) limit = cmd.ne;
    pending_ = std::move(reply);
    pendingSw_ = finalSw;
    return nextChunk(limit, finalSw);
}

Bytes ApduRouter::nextChunk(size_t limit, uint16_t finalSw) {
    size_t take = std::min(limit, pending_.size());
    Bytes out(pending_.begin(), pending_.begin() + long(take));
    pending_.erase(pending_.begin(), pending_.begin() + long(take));
    if (pending_.empty()) return withSw(std::move(out), finalSw);
    // With 600 bytes and a limit of 256, 344 remain, capped to 256, whose low byte gives 6100; the
    // next 256 leave 88, so 6158; the last piece carries the applet's own status.
    size_t left = std::min(pending_.size(), kShortReplyMax);
    return withSw(std::move(out), uint16_t(sw::kBytesRemaining | (left & 0xFF)));
}

Bytes ApduRouter::getResponse(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(sw::kIncorrectP1P2);
    if (pending_.empty()) return swOnly(sw::kConditionsNotSatisfied);
    size_t limit = cmd.hasLe ? cmd.ne : kShortReplyMax;
    return nextChunk(limit, pendingSw_);
}

}  // namespace simkey

// One interface's card session: applet selection, command chaining and
// long replies handed out with 61xx and GET RESPONSE.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "Applets.h"

namespace simkey {

class ApduRouter {
public:
    // defaultApplet (may be null) is the one selected after power-up. Card
    // interfaces hand long replies out in 61xx pieces; the HID interfaces
    // carry whole replies (chunkReplies false).
    ApduRouter(std::vector<Applet*> applets, Applet* defaultApplet, bool chunkReplies = true);

    Bytes transmit(const Bytes& raw);
    void reset();

    // Commands the card itself answers, asked before selection and the
    // applets; nullopt passes the command on.
    using CardCommands = std::function<std::optional<Bytes>(const CommandApdu&)>;
    void setCardCommands(CardCommands handler) { cardCommands_ = std::move(handler); }

    const Applet* selected() const { return selected_; }

private:
    Bytes select(const CommandApdu& cmd);
    Bytes getResponse(const CommandApdu& cmd);
    Bytes deliver(Bytes reply, const CommandApdu& cmd);
    Bytes nextChunk(size_t limit, uint16_t finalSw);

    std::vector<Applet*> applets_;
    Applet* default_;
    Applet* selected_;
    bool chunkReplies_;
    CardCommands cardCommands_;

    struct Chain {
        bool active = false;
        uint8_t ins = 0, p1 = 0, p2 = 0;
        Bytes data;
    } chain_;

    Bytes pending_;  // reply data not yet fetched
    uint16_t pendingSw_ = sw::kOk;
};

}  // namespace simkey

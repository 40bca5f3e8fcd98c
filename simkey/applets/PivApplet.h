// The part of a PIV card application that a factory reset needs: the card
// management key (9B) with GENERAL AUTHENTICATE, the PIN and PUK with their
// retry counters, RESET with the management key or once both are blocked,
// and the data objects.
#pragma once

#include <map>

#include "../apdu/Applets.h"
#include "PinCounter.h"

namespace simkey {

struct ManagementKey {
    uint8_t algorithm = 0;  // a cipher:: id
    Bytes key;
};

class PivApplet : public Applet {
public:
    // The card starts, and every RESET returns it, with this management key.
    explicit PivApplet(ManagementKey factoryKey);
    const Bytes& aid() const override;
    Bytes selectResponse() const override;
    Bytes process(const CommandApdu& cmd) override;

private:
    enum class Pending { None, Challenge, Witness };

    Bytes verify(const CommandApdu& cmd);
    Bytes generalAuthenticate(const CommandApdu& cmd);
    Bytes issue(Pending kind, uint8_t replyTag);
    Bytes answerWitness(const Bytes& witness, const Bytes& challenge);
    Bytes respondToChallenge(const Bytes& response);
    Bytes challengeResponse(const CommandApdu& cmd);
    Bytes endManagement();
    Bytes reset(const CommandApdu& cmd);
    Bytes putData(const CommandApdu& cmd);
    Bytes getData(const CommandApdu& cmd);
    void factoryReset();

    ManagementKey factoryKey_;
    ManagementKey key_;
    PinCounter pin_;
    PinCounter puk_;
    bool managementVerified_ = false;
    Pending pending_ = Pending::None;
    Bytes pendingBlock_;  // the challenge or witness the card issued last
    std::map<Bytes, Bytes> objects_;
};

}  // namespace simkey

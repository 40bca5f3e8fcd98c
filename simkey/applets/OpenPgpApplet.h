// A minimal OpenPGP card application: the passwords PW1 and PW3 with their
// retry counters, and the life cycle (TERMINATE DF, ACTIVATE FILE) that a
// factory reset goes through.
#pragma once

#include "../apdu/Applets.h"
#include "PinCounter.h"

namespace simkey {

class OpenPgpApplet : public Applet {
public:
    OpenPgpApplet();
    const Bytes& aid() const override;
    Bytes selectResponse() const override { return {}; }
    Bytes process(const CommandApdu& cmd) override;

    bool terminated() const { return terminated_; }

private:
    Bytes verify(const CommandApdu& cmd);
    Bytes terminate();
    Bytes activate();
    PinCounter* password(uint8_t reference);

    PinCounter pw1_;
    PinCounter pw3_;
    bool terminated_ = false;
};

}  // namespace simkey

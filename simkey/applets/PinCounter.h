// A card PIN with its retry counter and its verified flag, as PIV and OpenPGP
// keep them: a wrong value costs one try, none left means blocked.
#pragma once

#include "../core/Bytes.h"

namespace simkey {

class PinCounter {
public:
    enum class Outcome { Verified, Wrong, Blocked };

    PinCounter(Bytes factoryValue, uint8_t maxTries);

    // A blocked PIN compares nothing; a wrong one loses a try and the verified flag.
    Outcome verify(const Bytes& candidate);
    // Back to the factory value with every try left.
    void reset();
    void clearVerified() { verified_ = false; }

    bool verified() const { return verified_; }
    bool blocked() const { return remaining_ == 0; }
    uint8_t remaining() const { return remaining_; }

private:
    Bytes factory_;
    Bytes value_;
    uint8_t maxTries_;
    uint8_t remaining_;
    bool verified_ = false;
};

}  // namespace simkey

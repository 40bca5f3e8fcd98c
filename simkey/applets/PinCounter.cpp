/*
 * Keeps a secret value behind a try counter: verify() rewrites counter and flag together, and
 * reset() restores all three from the factory copy.
 */
#include "PinCounter.h"

#include "../core/Crypto.h"

namespace simkey {

// value_ copies the member factory_, which is declared before it, because factoryValue has already
// been moved from.
PinCounter::PinCounter(Bytes factoryValue, uint8_t maxTries)
    : factory_(std::move(factoryValue)), value_(factory_), maxTries_(maxTries), remaining_(maxTries) {}

PinCounter::Outcome PinCounter::verify(const Bytes& candidate) {
    if (blocked()) {
        verified_ = false;
        return Outcome::Blocked;
    }
    if (crypto::equal(candidate, value_)) {
        remaining_ = maxTries_;
        verified_ = true;
        return Outcome::Verified;
    }
    // Cannot wrap, as blocked() returned above at zero. With three tries the third wrong value
    // still answers Wrong, the next call Blocked.
    --remaining_;
    verified_ = false;
    return Outcome::Wrong;
}

void PinCounter::reset() {
    value_ = factory_;
    remaining_ = maxTries_;
    verified_ = false;
}

}  // namespace simkey

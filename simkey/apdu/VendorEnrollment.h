// The key's vendor fingerprint enrolment (80 57 02): every sample is taken
// within the one command, and the samples taken so far are published for the
// HID interfaces' keep-alive and busy answers. Also the vendor fingerprint
// cancel (80 57 05): a running enrolment is stopped by its interface's own
// cancel, so once a command has ended there is nothing left to stop.
#pragma once

#include <functional>
#include <optional>

#include "../core/Config.h"
#include "../core/EnrollProgress.h"
#include "../core/KeyState.h"
#include "../core/UserPresence.h"
#include "../ctap/Authenticator.h"
#include "Apdu.h"

namespace simkey {

namespace vendorsw {
// The enrolment ended without all its samples: time-out, cancel or refusal.
constexpr uint16_t kNoFinger = sw::kConditionsNotSatisfied;
constexpr uint16_t kBadData = 0x6A80;
constexpr uint16_t kStoreFull = 0x6A84;
constexpr uint16_t kIndexInUse = 0x6A89;
}  // namespace vendorsw

class VendorEnrollment {
public:
    // context: the request being served (its cancel); changed: called after
    // the persistent state was changed.
    VendorEnrollment(const DeviceConfig& cfg, PersistentState& state, UserPresence& presence,
                     const CtapRequestContext& context, EnrollProgress& progress, std::function<void()> changed)
        : cfg_(cfg), state_(state), presence_(presence), context_(context), progress_(progress),
          changed_(std::move(changed)) {}

    // The reply, or nullopt for a command that is not one of these.
    std::optional<Bytes> process(const CommandApdu& cmd);

private:
    Bytes enroll(const CommandApdu& cmd);
    uint16_t takeSamples();

    const DeviceConfig& cfg_;
    PersistentState& state_;
    UserPresence& presence_;
    const CtapRequestContext& context_;
    EnrollProgress& progress_;
    std::function<void()> changed_;
};

}  // namespace simkey

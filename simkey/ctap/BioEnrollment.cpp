// authenticatorBioEnrollment (and its preview command code) for the fingerprint sensor.
#include <algorithm>

#include "Authenticator.h"
#include "CtapConstants.h"

namespace simkey {

using namespace ctap;

namespace {

enum SubCommand : uint8_t {
    kEnrollBegin = 1,
    kEnrollCaptureNextSample = 2,
    kCancelCurrentEnrollment = 3,
    kEnumerateEnrollments = 4,
    kSetFriendlyName = 5,
    kRemoveEnrollment = 6,
    kGetFingerprintSensorInfo = 7,
};

constexpr uint8_t kModalityFingerprint = 1;
constexpr uint8_t kFingerprintKindTouch = 1;
constexpr uint8_t kSampleGood = 0x00;
constexpr uint8_t kSamplePoorQuality = 0x07;

// Inverse of indexOf: finger 3 gets the id 00 03.
Bytes templateId(uint8_t index) { return Bytes{0x00, index}; }

// Template ids are 00 followed by the finger's index.
std::optional<uint8_t> indexOf(const CborValue* id) {
    // A null pointer, another CBOR type, a wrong length or a non-zero first byte all give nullopt.
    // enrollStep reports that as a missing parameter, while rename and remove treat it as an id
    // that matches no finger.
    if (!id || !id->isBytes() || id->asBytes().size() != 2 || id->asBytes()[0] != 0) return std::nullopt;
    return id->asBytes()[1];
}

}  // namespace

// Waits for one touch and reports it, counting down enrollment_.remaining. enrollStep must have
// set or checked enrollment_ first, since the index and the count are read from it. The finger
// joins state_.fingers only when the count reaches zero, so an unfinished enrolment leaves no
// trace in the stored state.
Authenticator::Reply Authenticator::captureSample(const CtapRequestContext& ctx, uint32_t timeoutMs, bool first) {
    uint8_t sample = kSampleGood;
    switch (presence_.waitFinger(ctx.cancel, timeoutMs)) {
    case WaitOutcome::FingerMatched: break;
    // A mismatch is still a successful reply: the host sees the poor quality code and an unchanged
    // count, and can ask for another sample.
    case WaitOutcome::FingerMismatched: sample = kSamplePoorQuality; break;
    // Cancel, timeout and denial drop the whole enrolment, including the samples already counted,
    // so the host has to start again with enrollBegin.
    case WaitOutcome::Cancelled: enrollment_ = {}; return fail(kErrKeepaliveCancel);
    case WaitOutcome::TimedOut: enrollment_ = {}; return fail(kErrUserActionTimeout);
    case WaitOutcome::Denied: enrollment_ = {}; return fail(kErrOperationDenied);
    default: break;
    }
    // With enrollSamples at 3, three good touches report 2, 1 and 0 remaining. The test against
    // zero keeps the unsigned count from wrapping.
    if (sample == kSampleGood && enrollment_.remaining > 0) --enrollment_.remaining;
    CborValue m = CborValue::map();
    // Only the reply to enrollBegin carries the template id. The host must send it back with each
    // later sample.
    if (first) m.set(4, CborValue::bytes(templateId(enrollment_.index)));
    m.set(5, CborValue::uint(sample));
    m.set(6, CborValue::uint(enrollment_.remaining));
    // The reply already holds the id and the count, so enrollment_ can be cleared here. Its index
    // has to be copied into the new finger before that. The name starts empty until
    // setFriendlyName.
    if (enrollment_.remaining == 0) {
        state_.fingers.push_back(EnrolledFinger{enrollment_.index, std::string()});
        enrollment_ = {};
        changed();
    }
    return ok(m);
}

// enrollBegin or enrollCaptureNextSample, once the request has been authorised.
Authenticator::Reply Authenticator::enrollStep(uint8_t subCommand, const CborValue* subParams,
                                               const CtapRequestContext& ctx) {
    // The host's timeout can shorten the configured one but not extend it: with 30000 configured,
    // 5000 gives 5000 and 60000 gives 30000. A missing, zero or non-integer value keeps the
    // configured time. The minimum is taken in 64 bits, so a huge value can't wrap when narrowed.
    uint32_t timeoutMs = cfg_.userActionTimeoutMs;
    if (const CborValue* t = subParams ? subParams->find(3) : nullptr; t && t->isUnsigned() && t->raw() > 0)
        timeoutMs = uint32_t(std::min<uint64_t>(t->raw(), cfg_.userActionTimeoutMs));

    if (subCommand == kEnrollBegin) {
        // A full store is refused before enrollment_ is touched, so an enrolment already under way
        // survives this error.
        if (state_.fingers.size() >= cfg_.maxFingerprints) return fail(kErrKeyStoreFull);
        // Picks the lowest free index from 1 upwards. With fingers 1 and 3 enrolled the new one
        // gets 2, so the index of a removed finger is used again.
        uint8_t index = 1;
        while (std::any_of(state_.fingers.begin(), state_.fingers.end(),
                           [&](const EnrolledFinger& f) { return f.index == index; }))
            ++index;
        // This overwrites an enrolment in progress. Its template id stops working unless the new
        // one gets the same index.
        enrollment_ = Enrollment{true, index, cfg_.enrollSamples};
        return captureSample(ctx, timeoutMs, true);
    }
    auto index = indexOf(subParams ? subParams->find(1) : nullptr);
    if (!index) return fail(kErrMissingParameter);
    // A sample counts only towards the enrolment that is open, named by the id that enrollBegin
    // returned.
    if (!enrollment_.active || *index != enrollment_.index) return fail(kErrInvalidParameter);
    return captureSample(ctx, timeoutMs, false);
}

// The key's enrolment without a token serves a key that has no PIN yet (its
// first finger); once a PIN is set, a finger may be added only under the PIN's
// token, or anyone holding the key could add their own.
Authenticator::Reply Authenticator::bioEnrollmentNoToken(const CborValue& params, const CtapRequestContext& ctx) {
    const CborValue* modality = params.find(1);
    const CborValue* sub = params.find(2);
    const CborValue* subParams = params.find(3);
    if (!modality || !sub) return fail(kErrMissingParameter);
    if (!modality->isUnsigned() || !sub->isUnsigned() || (subParams && !subParams->isMap()))
        return fail(kErrCborUnexpectedType);
    if (modality->raw() != kModalityFingerprint) return fail(kErrInvalidParameter);
    // The full 64-bit value is compared, so the narrowing cast in the call to enrollStep can't
    // lose bits.
    if (sub->raw() != kEnrollBegin && sub->raw() != kEnrollCaptureNextSample) return fail(kErrInvalidSubcommand);
    if (state_.pinSet) return fail(kErrPuatRequired);
    return enrollStep(uint8_t(sub->raw()), subParams, ctx);
}

// Works in two passes. The first answers what needs no token (modality, sensor info, cancel) and
// rejects unknown subcommands; the rest must pass verifyToken before the second pass acts on it. A
// new subcommand has to be added to both switches, and where it stands in the first decides
// whether it needs a token.
Authenticator::Reply Authenticator::bioEnrollment(const CborValue& params, bool preview,
                                                  const CtapRequestContext& ctx) {
    const CborValue* modality = params.find(1);
    const CborValue* sub = params.find(2);
    const CborValue* subParams = params.find(3);
    const CborValue* getModality = params.find(6);
    // Answered before the modality and subcommand checks, because a getModality request need not
    // carry either of them.
    if (getModality) {
        if (!getModality->isBool()) return fail(kErrCborUnexpectedType);
        CborValue m = CborValue::map();
        m.set(1, CborValue::uint(kModalityFingerprint));
        return ok(m);
    }
    if (!modality || !sub) return fail(kErrMissingParameter);
    if (!modality->isUnsigned() || !sub->isUnsigned() || (subParams && !subParams->isMap()))
        return fail(kErrCborUnexpectedType);
    if (modality->raw() != kModalityFingerprint) return fail(kErrInvalidParameter);

    const uint8_t subCommand = sub->raw() <= 0xFF ? uint8_t(sub->raw()) : 0;
    switch (subCommand) {
    case kGetFingerprintSensorInfo: {
        CborValue m = CborValue::map();
        m.set(1, CborValue::uint(kModalityFingerprint));
        m.set(2, CborValue::uint(kFingerprintKindTouch));
        m.set(3, CborValue::uint(cfg_.enrollSamples));
        m.set(8, CborValue::uint(cfg_.maxFriendlyName));
        return ok(m);
    }
    // Succeeds even when no enrolment is open.
    case kCancelCurrentEnrollment: enrollment_ = {}; return ok();
    case kEnrollBegin:
    case kEnrollCaptureNextSample:
    case kEnumerateEnrollments:
    case kSetFriendlyName:
    case kRemoveEnrollment: break;
    default: return fail(kErrInvalidSubcommand);
    }

    // The MAC covers the modality, the subcommand and the encoded parameters, so for
    // enumerateEnrollments the message starts with 01 04. A parameter computed for one subcommand
    // therefore doesn't fit another.
    Bytes message{kModalityFingerprint, subCommand};
    append(message, ctapcbor::encodeSubParams(params, 3));
    uint8_t st = verifyToken(params.find(4), params.find(5), message, kPermBioEnrollment, preview, nullptr);
    if (st != kOk) return fail(st);

    switch (subCommand) {
    case kEnrollBegin:
    case kEnrollCaptureNextSample: return enrollStep(subCommand, subParams, ctx);
    case kEnumerateEnrollments: {
        // Having no fingers is an error here, not an empty list.
        if (state_.fingers.empty()) return fail(kErrInvalidOption);
        CborValue list = CborValue::array();
        for (const auto& f : state_.fingers) {
            CborValue info = CborValue::map();
            info.set(1, CborValue::bytes(templateId(f.index)));
            info.set(2, CborValue::text(f.name));
            list.push(info);
        }
        CborValue m = CborValue::map();
        m.set(7, list);
        return ok(m);
    }
    case kSetFriendlyName:
    case kRemoveEnrollment: {
        const CborValue* idV = subParams ? subParams->find(1) : nullptr;
        if (!idV) return fail(kErrMissingParameter);
        auto index = indexOf(idV);
        // A malformed id leaves index empty and matches nothing, so it ends in the same error as
        // an unknown id.
        auto it = std::find_if(state_.fingers.begin(), state_.fingers.end(),
                               [&](const EnrolledFinger& f) { return index && f.index == *index; });
        if (it == state_.fingers.end()) return fail(kErrInvalidOption);
        if (subCommand == kRemoveEnrollment) {
            // Removing the last finger makes hasUv() false, after which getUvToken refuses with
            // kErrNotAllowed.
            state_.fingers.erase(it);
        } else {
            const CborValue* name = subParams->find(2);
            if (!name) return fail(kErrMissingParameter);
            if (!name->isText()) return fail(kErrCborUnexpectedType);
            // The limit counts bytes of UTF-8, not characters, so an accented letter may use two.
            // All checks on the name come before the assignment, and a refused name leaves the old
            // one in place.
            if (name->asText().size() > cfg_.maxFriendlyName) return fail(kErrInvalidParameter);
            it->name = name->asText();
        }
        changed();
        return ok();
    }
    }
    return fail(kErrInvalidSubcommand);
}

}  // namespace simkey

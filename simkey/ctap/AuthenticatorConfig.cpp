// authenticatorConfig: toggleAlwaysUv and setMinPINLength.
#include "Authenticator.h"
#include "CtapConstants.h"

namespace simkey {

using namespace ctap;

namespace {
// Subcommand numbers as the host sends them. config() accepts toggleAlwaysUv and setMinPINLength
// and answers the first value here with kErrInvalidSubcommand.
enum SubCommand : uint8_t { kEnableEnterpriseAttestation = 1, kToggleAlwaysUv = 2, kSetMinPinLength = 3 };
}

Authenticator::Reply Authenticator::config(const CborValue& params) {
    const CborValue* sub = params.find(1);
    const CborValue* subParams = params.find(2);
    const CborValue* auth = params.find(4);
    if (!sub) return fail(kErrMissingParameter);
    if (!sub->isUnsigned() || (subParams && !subParams->isMap())) return fail(kErrCborUnexpectedType);
    // A value over 0xFF becomes 0, which is no subcommand, because a plain cast would turn 0x102
    // into 2 and run toggleAlwaysUv.
    const uint8_t subCommand = sub->raw() <= 0xFF ? uint8_t(sub->raw()) : 0;
    if (subCommand != kToggleAlwaysUv && subCommand != kSetMinPinLength) return fail(kErrInvalidSubcommand);

    if (auth) {
        // The token's MAC covers 32 bytes of FF, the command byte, the subcommand and the encoded
        // subcommand parameters, in that order. A host that builds the message differently fails
        // in verifyToken.
        Bytes message(32, 0xFF);
        message.push_back(kConfig);
        message.push_back(subCommand);
        append(message, ctapcbor::encodeSubParams(params, 2));
        uint8_t st = verifyToken(params.find(3), auth, message, kPermAuthenticatorConfig, false, nullptr);
        if (st != kOk) return fail(st);
    } else if (state_.pinSet || hasUv() || state_.alwaysUv) {
        // Without a token parameter the command runs only while the key has no PIN, no enrolled
        // finger and alwaysUv off.
        return fail(kErrPuatRequired);
    }

    if (subCommand == kToggleAlwaysUv) {
        state_.alwaysUv = !state_.alwaysUv;
        changed();
        return ok();
    }

    uint32_t newMin = state_.minPinLength;
    bool forceChange = false;
    if (subParams) {
        const CborValue* len = subParams->find(1);
        const CborValue* rpIds = subParams->find(2);
        const CborValue* force = subParams->find(3);
        if ((len && !len->isUnsigned()) || (rpIds && !rpIds->isArray()) || (force && !force->isBool()))
            return fail(kErrCborUnexpectedType);
        if (rpIds && !rpIds->items().empty()) return fail(kErrInvalidParameter);
        // Lengths above 63 are clamped to 64 before narrowing, so 4294967302 can't wrap to 6 and
        // pass. The 64 then fails the range check below.
        if (len) newMin = len->raw() > 63 ? 64 : uint32_t(len->raw());
        forceChange = force && force->asBool();
    }
    // The minimum can only stay or grow, up to 63. Both refusals come before the first write to
    // state_, so a failed request changes nothing.
    if (newMin < state_.minPinLength || newMin > 63) return fail(kErrPinPolicyViolation);
    if (forceChange && !state_.pinSet) return fail(kErrPinNotSet);
    state_.minPinLength = newMin;
    // The PIN itself isn't stored, so its saved code point count decides: a 4-character PIN under
    // a new minimum of 6 must be changed before getPinToken issues a token again.
    if (forceChange || (state_.pinSet && state_.pinCodePoints < newMin)) state_.forcePinChange = true;
    changed();
    return ok();
}

}  // namespace simkey

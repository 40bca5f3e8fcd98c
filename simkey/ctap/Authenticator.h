// The key's CTAP2 authenticator: one request in, status byte and CBOR out.
// The caller holds the key's lock for the whole call.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../core/Bytes.h"
#include "../core/Cbor.h"
#include "../core/Config.h"
#include "../core/Crypto.h"
#include "../core/KeyState.h"
#include "../core/UserPresence.h"

namespace simkey {

struct CtapRequestContext {
    const std::atomic<bool>* cancel = nullptr;
    // Over NFC the tap itself is the user's presence.
    bool presenceImplied = false;
    // Called when a finger wait has to block (the NFC front end answers 91 00 meanwhile).
    std::function<void()> fingerWaitBlocks;
};

class Authenticator {
public:
    Authenticator(const DeviceConfig& cfg, PersistentState& state, UserPresence& presence,
                  std::function<void()> stateChanged);

    // request = command byte followed by its CBOR parameters; the result is the
    // status byte followed by the CBOR reply (status alone on failure).
    Bytes process(const Bytes& request, const CtapRequestContext& ctx);

    // A new power-up: fresh key agreement, no token, reset window opens.
    void powerUp();
    // The PIN token in force, for the vendor commands that a host proves with it.
    std::optional<Bytes> pinToken() const {
        return token_.valid ? std::optional<Bytes>(token_.token) : std::nullopt;
    }

private:
    struct Reply {
        uint8_t status = 0;
        std::optional<CborValue> body;
    };
    static Reply ok(CborValue body) { return Reply{0, std::move(body)}; }
    static Reply ok() { return Reply{0, std::nullopt}; }
    static Reply fail(uint8_t status) { return Reply{status, std::nullopt}; }

    struct PinToken {
        bool valid = false;
        Bytes token;
        uint8_t permissions = 0;
        bool legacy = false;  // from getPinToken: accepted by the preview commands
        std::optional<std::string> rpId;
    };
    struct Enrollment {
        bool active = false;
        uint8_t index = 0;
        uint32_t remaining = 0;
    };
    struct RpEnumeration {
        std::vector<std::string> rpIds;
        size_t next = 0;
    };
    struct CredEnumeration {
        std::vector<size_t> indexes;
        size_t next = 0;
    };
    struct AssertionQueue {
        std::vector<size_t> indexes;
        size_t next = 0;
        Bytes clientDataHash;
        std::string rpId;
        uint8_t flags = 0;
    };

    Reply dispatch(uint8_t command, const CborValue& params, const CtapRequestContext& ctx);

    // getInfo, reset, selection
    Reply getInfo();
    Reply reset(const CtapRequestContext& ctx);
    Reply selection(const CtapRequestContext& ctx);

    // clientPIN
    Reply clientPin(const CborValue& params, const CtapRequestContext& ctx);
    Reply getKeyAgreement();
    Reply setPin(const CborValue& params);
    Reply changePin(const CborValue& params);
    Reply getPinToken(const CborValue& params, bool withPermissions);
    Reply getUvToken(const CborValue& params, const CtapRequestContext& ctx);
    std::optional<Bytes> sharedSecret(const CborValue& params, uint8_t& status);
    uint8_t checkPinHash(const Bytes& shared, const CborValue& params);
    uint8_t checkNewPin(const Bytes& shared, const Bytes& newPinEnc, Bytes& pin);
    Reply issueToken(const Bytes& shared, uint8_t permissions, bool legacy, std::optional<std::string> rpId);
    void regenerateKeyAgreement();
    void invalidateToken();

    // Token checks shared by every command that takes a pinUvAuthParam.
    uint8_t verifyToken(const CborValue* protocol, const CborValue* param, const Bytes& message,
                        uint8_t permission, bool preview, const std::string* rpId);

    // makeCredential, getAssertion
    Reply makeCredential(const CborValue& params, const CtapRequestContext& ctx);
    Reply getAssertion(const CborValue& params, const CtapRequestContext& ctx);
    Reply getNextAssertion();
    Reply assertionFor(size_t credentialIndexOrWrapped, const Bytes& credentialId, const crypto::EcKey& key,
                       AssertionQueue& q, bool withUser, size_t total);
    uint8_t userPresence(const CtapRequestContext& ctx);
    uint8_t emptyPinAuth(const CtapRequestContext& ctx);
    std::optional<Bytes> wrapKey(const crypto::EcKey& key, const Bytes& rpIdHash);
    std::optional<crypto::EcKey> unwrapKey(const Bytes& credentialId, const Bytes& rpIdHash);

    // credentialManagement
    Reply credentialManagement(const CborValue& params, bool preview);
    Reply credentialUser(size_t index, bool first, size_t total);
    Reply rpEntry(const std::string& rpId, bool first, size_t total);

    // bioEnrollment
    Reply bioEnrollment(const CborValue& params, bool preview, const CtapRequestContext& ctx);
    Reply captureSample(const CtapRequestContext& ctx, uint32_t timeoutMs, bool first);
    Reply bioEnrollmentNoToken(const CborValue& params, const CtapRequestContext& ctx);
    Reply enrollStep(uint8_t subCommand, const CborValue* subParams, const CtapRequestContext& ctx);

    // authenticatorConfig
    Reply config(const CborValue& params);

    bool hasUv() const { return !state_.fingers.empty(); }
    void changed() { stateChanged_(); }

    const DeviceConfig& cfg_;
    PersistentState& state_;
    UserPresence& presence_;
    std::function<void()> stateChanged_;

    std::optional<crypto::EcKey> keyAgreement_;
    PinToken token_;
    uint32_t pinMismatches_ = 0;  // consecutive, since power-up
    std::chrono::steady_clock::time_point powerUpAt_;
    Enrollment enrollment_;
    std::optional<RpEnumeration> rpEnum_;
    std::optional<CredEnumeration> credEnum_;
    std::optional<AssertionQueue> assertions_;
};

// Helpers shared by the command files.
namespace ctapcbor {
CborValue coseKey(const Bytes& x, const Bytes& y, int64_t alg);
Bytes encodeSubParams(const CborValue& params, int64_t key);
size_t utf8CodePoints(const Bytes& s);
}  // namespace ctapcbor

}  // namespace simkey

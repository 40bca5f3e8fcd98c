// The key's PIV card application with the maker's vendor extensions. Its
// commands are split by concern over several files:
//   PivCredentials.cpp  PIN, PUK and management key (VERIFY, CHANGE REFERENCE,
//                       RESET RETRY COUNTER, GENERAL AUTHENTICATE of 9B, EE,
//                       FF, EB, EF and their metadata)
//   PivKeys.cpp         the asymmetric keys: GENERATE, import and delete (FE),
//                       GENERAL AUTHENTICATE, key metadata and PIN policies
//   PivObjects.cpp      data objects: GET DATA, PUT DATA, object information
//   PivVendor.cpp       device information, random, vendor information,
//                       default credentials and RESET
//   PivBiometrics.cpp   the fingerprint reference 96
// Persistent values live in PivState (the key's state file); verification
// states are volatile and end with a card reset.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "../apdu/Applets.h"
#include "../core/KeyState.h"
#include "../core/UserPresence.h"
#include "PivConfig.h"
#include "PivState.h"

namespace simkey {

// What the fingerprint reference needs of the rest of the key.
struct PivFingerSource {
    UserPresence* presence = nullptr;
    const std::vector<EnrolledFinger>* fingers = nullptr;
    uint32_t timeoutMs = 30000;
};

class PivApplet : public Applet {
public:
    // state starts at the factory values of cfg unless it was loaded;
    // changed is called after each change of state.
    PivApplet(PivConfig cfg, PivState& state, std::function<void()> changed, PivFingerSource fingers = {});

    const Bytes& aid() const override;
    bool answersTo(const Bytes& name) const override;
    Bytes selectResponse() const override;
    Bytes process(const CommandApdu& cmd) override;
    void cardReset() override;

    // Test controls: refuse the default-credential command; replace the
    // first bytes of the device information.
    void setDefaultCredentialsServed(bool on) { defaultsServed_ = on; }
    void setDeviceInfoPrefix(Bytes prefix) { deviceInfoPrefix_ = std::move(prefix); }

private:
    using Handler = Bytes (PivApplet::*)(const CommandApdu&);
    struct Command {
        uint8_t cla, ins;
        Handler handler;
    };
    static const Command kCommands[];

    // Credentials.
    struct PinRef {
        Bytes* hash;
        uint8_t* remaining;
        uint8_t max;
        bool* verified;
        const std::string* factory;
    };
    bool pinRef(uint8_t ref, PinRef& out);
    uint16_t checkPin(PinRef& pin, const Bytes& block);
    void setPin(PinRef& pin, const Bytes& block);
    Bytes verify(const CommandApdu& cmd);
    Bytes changeReference(const CommandApdu& cmd);
    Bytes resetRetryCounter(const CommandApdu& cmd);
    Bytes generalAuthenticate(const CommandApdu& cmd);
    Bytes managementAuthenticate(const CommandApdu& cmd);
    Bytes issue(bool witness, uint8_t replyTag);
    bool takeChallengeResponse(const Bytes& response);
    Bytes answerWitness(const Bytes& witness, const Bytes& challenge);
    Bytes challengeResponse(const CommandApdu& cmd);
    Bytes managementStatus(const CommandApdu& cmd);
    Bytes setManagementKey(const CommandApdu& cmd);
    Bytes unblockWithManagementKey(const CommandApdu& cmd);
    Bytes metadata(const CommandApdu& cmd);
    Bytes credentialMetadata(uint8_t ref);
    void pinVerified();
    bool writeAllowed() const { return managementVerified_ || pinVerified_; }

    // Keys.
    Bytes generate(const CommandApdu& cmd);
    Bytes importOrDelete(const CommandApdu& cmd);
    Bytes keyOperation(const CommandApdu& cmd);
    Bytes keyMetadata(uint8_t ref);
    bool pinPolicyAllows(uint8_t ref, const PivKeySlot& key);

    // Objects.
    Bytes putData(const CommandApdu& cmd);
    Bytes getData(const CommandApdu& cmd);
    Bytes objectInfo(const CommandApdu& cmd);
    size_t memoryUsed(const Bytes& except) const;
    void factoryObjects();

    // Vendor commands.
    Bytes deviceInfo(const CommandApdu& cmd);
    Bytes random(const CommandApdu& cmd);
    Bytes vendorInfo(const CommandApdu& cmd);
    Bytes defaultCredentials(const CommandApdu& cmd);
    Bytes reset(const CommandApdu& cmd);
    Bytes deviceInfoHeader() const;
    void factoryReset();

    // Fingerprint reference 96.
    Bytes verifyBiometric(const CommandApdu& cmd);
    Bytes pollBiometric(const CommandApdu& cmd);
    Bytes cancelBiometric(const CommandApdu& cmd);
    Bytes biometricState(const CommandApdu& cmd);
    Bytes setBiometricState(const CommandApdu& cmd);

    void changed() {
        if (changed_) changed_();
    }

    PivConfig cfg_;
    PivState& state_;
    std::function<void()> changed_;
    PivFingerSource fingers_;

    // Volatile: ends with a card reset.
    bool pinVerified_ = false;
    bool pinFresh_ = false;  // verified since the last key use that needed it each time
    bool pukVerified_ = false;
    bool managementVerified_ = false;
    enum class Pending { None, Challenge, Witness } pending_ = Pending::None;
    Bytes pendingBlock_;  // the challenge or witness the card issued last
    bool bioWaiting_ = false;
    std::chrono::steady_clock::time_point bioStarted_;
    Bytes sessionData_;  // of the last fingerprint match

    bool defaultsServed_ = true;
    Bytes deviceInfoPrefix_;
};

}  // namespace simkey

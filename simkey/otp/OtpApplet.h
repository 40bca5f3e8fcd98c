// The key's OTP applet: the account store and its codes, the OTP password
// and fingerprint protection, the session, the keyboard HOTP seed and its
// settings. Its commands reach it through the vendor applet; it runs under
// the key's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "../apdu/Apdu.h"
#include "../core/Config.h"
#include "../core/Crypto.h"
#include "../core/KeyState.h"
#include "../core/UserPresence.h"
#include "OtpSession.h"

namespace simkey {

class OtpApplet {
public:
    // Seconds since 1970-01-01 UTC; decides when an unlock expires.
    using Clock = std::function<int64_t()>;
    // The FIDO PIN token the authenticator has issued, if one is in force.
    using PinTokenSource = std::function<std::optional<Bytes>()>;

    // changed is called after every change of the persistent state.
    OtpApplet(const DeviceConfig& cfg, PersistentState& state, UserPresence& presence, std::function<void()> changed);

    // The reply (data and status word), or nullopt for a command that is not the applet's.
    std::optional<Bytes> process(const CommandApdu& cmd);

    // Power lost: the session, the unlock and any half-done exchange are gone.
    void powerDown();
    // The external reader's field went away. It powers only a key that is
    // used over it, so a session made over another interface is kept.
    void fieldLost();
    // The interface of the commands that follow is the external reader.
    void setOverNfc(bool nfc) { overNfc_ = nfc; }
    void setClock(Clock clock) { clock_ = std::move(clock); }
    void setPinTokenSource(PinTokenSource source) { pinToken_ = std::move(source); }

private:
    Bytes calculate(const CommandApdu& cmd);
    Bytes calculateAll(uint64_t t);
    Bytes calculateTotp(const Bytes& data, uint64_t t);
    Bytes calculateHotp(const Bytes& data);
    Bytes listContinuation(const CommandApdu& cmd);
    Bytes writeRecord(const CommandApdu& cmd);
    Bytes addAccount(OtpAccount account);
    Bytes deleteAccount(const std::string& issuer, const std::string& name);
    Bytes reset();
    Bytes accountInfo() const;
    Bytes status(const CommandApdu& cmd);
    Bytes keyExchange(const CommandApdu& cmd);
    Bytes setPassword(const CommandApdu& cmd);
    Bytes changePassword(const CommandApdu& cmd);
    Bytes unlockFamily(const CommandApdu& cmd);
    Bytes proveAndSwitch(const Bytes& data);
    Bytes openByFinger();
    Bytes fingerPoll();
    Bytes seedWrite(const CommandApdu& cmd);
    Bytes devicePublicKey();
    Bytes setting(const CommandApdu& cmd);
    Bytes getChallenge(const CommandApdu& cmd);
    Bytes fingerprintVerifySetting(const CommandApdu& cmd);

    // With a password set, account data moves only in an unlocked session;
    // the status word that refuses, or nullopt.
    std::optional<uint16_t> lockedOut();
    // The answer to a data-bearing command: sealed when a password is set.
    Bytes answer(const Bytes& data) const;
    // Checks a password proof against the outstanding challenge.
    std::optional<uint16_t> checkProof(const Bytes& iv, const Bytes& proofCipher);
    uint16_t wrongPassword();
    void unlock();
    // A record or seed payload of the plain form: host key || C, C under
    // SHA-256 of the ECDH secret with the device key.
    std::optional<Bytes> openPlain(const Bytes& data, const Bytes& iv);
    const crypto::EcKey* deviceKey();
    OtpAccount* findAccount(const std::string& issuer, const std::string& name);
    bool waitTouch();
    uint8_t maxTries() const { return uint8_t(cfg_.otpMaxPasswordTries); }
    void changed() { changed_(); }

    const DeviceConfig& cfg_;
    PersistentState& state_;
    UserPresence& presence_;
    std::function<void()> changed_;
    Clock clock_;

    otp::OtpSession session_;
    bool unlocked_ = false;
    int64_t unlockedAt_ = 0;
    Bytes challenge_;  // the last challenge of a password proof, until used
    std::deque<Bytes> listChunks_;  // the list chunks not yet fetched
    bool fingerWait_ = false;
    std::chrono::steady_clock::time_point fingerDeadline_;
    std::optional<crypto::EcKey> deviceKey_;
    bool overNfc_ = false;
    bool sessionOverNfc_ = false;
    PinTokenSource pinToken_;
    Bytes lastChallenge_;  // the last GET CHALLENGE answer, until a setting uses it
};

}  // namespace simkey

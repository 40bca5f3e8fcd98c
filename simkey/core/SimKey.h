// The simulated key: its state behind one lock, the CTAP2 authenticator, the
// card sessions of each interface, and the person at the key. Front ends
// (in-process, HID socket, vpcd) all come through here.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "../apdu/ApduRouter.h"
#include "../apdu/BusyCard.h"
#include "../applets/FsApplet.h"
#include "../applets/SmartCardSide.h"
#include "../apdu/VendorCommands.h"
#include "../apdu/VendorEnrollment.h"
#include "../ctap/Authenticator.h"
#include "../otp/OtpApplet.h"
#include "Config.h"
#include "EnrollProgress.h"
#include "Faults.h"
#include "KeyState.h"
#include "NfcWait.h"
#include "UserPresence.h"
#include "WireLog.h"

namespace simkey {

enum class Interface {
    VendorHid,   // interface 0: APDUs in feature reports
    FidoHid,     // interface 1: APDUs in the CTAPHID vendor command
    KeyCcid,     // the key's own smart-card interface
    NfcReader,   // the key held to an external reader
    FsCard,      // the file-system card, a card of its own
};

const char* interfaceName(Interface i);

class SimKey {
public:
    // Without an initial state the key starts in its factory state. Throws
    // std::runtime_error when the random generator cannot make a master key.
    explicit SimKey(DeviceConfig cfg, std::optional<PersistentState> initial = std::nullopt);
    ~SimKey();
    SimKey(const SimKey&) = delete;
    SimKey& operator=(const SimKey&) = delete;

    const DeviceConfig& config() const { return cfg_; }

    // A CTAP2 command as the CTAPHID CBOR command carries it.
    Bytes ctap(const Bytes& request, const std::atomic<bool>* cancel = nullptr);
    // One APDU on an interface's own card session.
    Bytes transmitApdu(Interface iface, const Bytes& apdu, const std::atomic<bool>* cancel = nullptr);
    // Card reset / power-on of one interface: selection and chaining are dropped.
    void resetSession(Interface iface);

    // Unplug and plug: the volatile state of the authenticator starts again.
    void powerCycle();
    void setPresent(bool present);
    bool present() const { return present_; }
    // Called (outside the key's lock) whenever presence changes.
    void addPresenceListener(std::function<void(bool)> listener);

    UserPresence& presence() { return presence_; }
    FaultInjector& faults() { return faults_; }
    WireLog& wireLog() { return wireLog_; }
    // Samples taken by a running vendor enrolment (kept after it until the next command).
    std::optional<uint8_t> enrollProgress() const { return enrollProgress_.get(); }

    PersistentState stateSnapshot() const;
    // As stateSnapshot, but gives up (nullopt) while a command holds the key,
    // e.g. waiting for a touch.
    std::optional<PersistentState> tryStateSnapshot(int waitMs) const;
    // Called with the key's lock held after every change of the persistent state.
    void setStateListener(std::function<void(const PersistentState&)> listener);
    void setFido21(bool on);
    // The next card command answers 9060 this many times before its reply.
    void setBusy(uint32_t answers);
    // The PIV applet's test controls (see PivApplet).
    void setPivDefaultCredentials(bool served);
    void setPivDeviceInfoPrefix(const Bytes& prefix);
    // The file-system card's test controls (see FsApplet).
    void fsDropSession();
    void setFsSmRequired(bool on);
    std::string fsSummary() const;
    // The OTP applet, for its clock.
    OtpApplet& otp() { return *otp_; }

private:
    Bytes ctapLocked(const Bytes& request, const CtapRequestContext& ctx);
    Bytes transmitLocked(Interface iface, const Bytes& apdu, const std::atomic<bool>* cancel,
                         const std::function<void()>& fingerWaitBlocks);

    DeviceConfig cfg_;
    mutable std::timed_mutex mutex_;  // the key's one lock
    PersistentState state_;
    UserPresence presence_;
    FaultInjector faults_;
    WireLog wireLog_;
    std::unique_ptr<Authenticator> authenticator_;
    std::function<void(const PersistentState&)> stateListener_;

    // The context of the APDU being served, read by the applets' CTAP carriage.
    CtapRequestContext apduContext_;
    std::unique_ptr<FidoApplet> fidoApplet_;
    std::unique_ptr<VendorApplet> vendorApplet_;
    std::unique_ptr<VendorCommands> vendorCommands_;
    std::unique_ptr<OtpApplet> otp_;
    std::unique_ptr<SmartCardSide> smartCard_;  // PIV, OpenPGP and their switches
    std::unique_ptr<FsApplet> fsApplet_;        // the file-system card's only applet
    std::unique_ptr<ApduRouter> routers_[5];
    BusyCard busy_[5];
    uint32_t busyArmed_ = 0;

    std::atomic<bool> present_{true};
    std::mutex listenersMutex_;
    std::vector<std::function<void(bool)>> presenceListeners_;

    EnrollProgress enrollProgress_;
    std::unique_ptr<VendorEnrollment> vendorEnrollment_;
    // Last, so that a command waiting in the background stops before the rest goes.
    std::unique_ptr<NfcWait> nfcWait_;
};

}  // namespace simkey

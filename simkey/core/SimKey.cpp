/*
 * Wires the authenticator, the applets and one router per interface around a single persistent
 * state, and serves CTAP requests and APDUs through them. A request holds mutex_ for its whole
 * run, including a wait for a touch or finger, and is logged on the way in and out. APDUs that
 * carry CTAP come back through ctapLocked with the context kept in apduContext_. NFC commands go
 * through nfcWait_ first, which calls transmitLocked from a thread of its own. Changes to the
 * state are reported to stateListener_ under the same lock.
 */
#include "SimKey.h"

#include <chrono>
#include <stdexcept>

namespace simkey {

const char* interfaceName(Interface i) {
    switch (i) {
    case Interface::VendorHid: return "vendor-hid";
    case Interface::FidoHid: return "fido-hid";
    case Interface::KeyCcid: return "key-ccid";
    case Interface::NfcReader: return "nfc";
    case Interface::FsCard: return "fs-card";
    }
    return "?";
}

SimKey::SimKey(DeviceConfig cfg, std::optional<PersistentState> initial) : cfg_(std::move(cfg)) {
    if (!initial) initial = factoryState(cfg_);
    if (!initial) throw std::runtime_error("random generator failed");
    state_ = std::move(*initial);
    // The callback looks up stateListener_ when it fires, so a listener set after construction is
    // still called.
    authenticator_ = std::make_unique<Authenticator>(cfg_, state_, presence_, [this] {
        if (stateListener_) stateListener_(state_);
    });
    // Calls ctapLocked and not ctap, because transmitLocked already holds mutex_ when an applet
    // gets here, and one thread cannot lock a timed_mutex twice.
    CtapFunction carriage = [this](const Bytes& request) { return ctapLocked(request, apduContext_); };
    fidoApplet_ = std::make_unique<FidoApplet>(carriage);
    vendorApplet_ = std::make_unique<VendorApplet>(carriage);
    vendorCommands_ = std::make_unique<VendorCommands>(cfg_, state_, carriage, [this] {
        if (stateListener_) stateListener_(state_);
    });
    vendorEnrollment_ =
        std::make_unique<VendorEnrollment>(cfg_, state_, presence_, apduContext_, enrollProgress_, [this] {
            if (stateListener_) stateListener_(state_);
        });
    // Enrolment is asked first, and an empty result from it passes the command on to
    // vendorCommands_.
    VendorFunction vendor = [this](const CommandApdu& cmd) {
        if (auto reply = vendorEnrollment_->process(cmd)) return reply;
        return vendorCommands_->process(cmd);
    };
    fidoApplet_->setVendorCommands(vendor);
    vendorApplet_->setVendorCommands(vendor);
    otp_ = std::make_unique<OtpApplet>(cfg_, state_, presence_, [this] {
        if (stateListener_) stateListener_(state_);
    });
    otp_->setPinTokenSource([this] { return authenticator_->pinToken(); });
    vendorApplet_->setVendorCommands([this, vendor](const CommandApdu& cmd) {
        if (auto reply = otp_->process(cmd)) return reply;
        return vendor(cmd);
    });
    // The key's own interfaces; the file-system card has no PIV applet.
    constexpr size_t kInterfaces = size_t(Interface::FsCard);
    // kInterfaces is 4, the value of FsCard, so indexes 0 to 3 cover the key's own interfaces.
    // This holds only while FsCard stays last in the enum.
    smartCard_ = std::make_unique<SmartCardSide>(
        cfg_, state_, presence_, [this] {
            if (stateListener_) stateListener_(state_);
        },
        kInterfaces);
    auto cardApplets = [this](Interface i) {
        std::vector<Applet*> applets{fidoApplet_.get(), vendorApplet_.get()};
        for (Applet* a : smartCard_->applets(size_t(i))) applets.push_back(a);
        return applets;
    };
    for (Interface i : {Interface::VendorHid, Interface::FidoHid, Interface::KeyCcid, Interface::NfcReader}) {
        const bool hid = i == Interface::VendorHid || i == Interface::FidoHid;
        // The HID routers are given the vendor applet as their starting applet, the CCID and NFC
        // ones none.
        routers_[int(i)] = std::make_unique<ApduRouter>(cardApplets(i), hid ? vendorApplet_.get() : nullptr, !hid);
        const bool nfc = i == Interface::NfcReader;
        routers_[int(i)]->setCardCommands([this, nfc](const CommandApdu& cmd) { return smartCard_->cardCommand(cmd, nfc); });
    }
    fsApplet_ = std::make_unique<FsApplet>(cfg_.fs, state_.fs, [this] {
        if (stateListener_) stateListener_(state_);
    });
    // The card's only applet is selected from power-up, so a host that meets a
    // reset between wrapped commands sees 6FD8 and negotiates again.
    routers_[int(Interface::FsCard)] =
        std::make_unique<ApduRouter>(std::vector<Applet*>{fsApplet_.get()}, fsApplet_.get());
    // Goes straight to transmitLocked, since transmitApdu would send an NFC command back into
    // nfcWait_, whose serial_ may be held by the very call that waits for this one.
    nfcWait_ = std::make_unique<NfcWait>(
        [this](const Bytes& apdu, const std::atomic<bool>* cancel, const std::function<void()>& blocks) {
            return transmitLocked(Interface::NfcReader, apdu, cancel, blocks);
        },
        wireLog_, cfg_.keepaliveIntervalMs);
}

SimKey::~SimKey() = default;

// The caller must hold mutex_. A forced status is the whole reply, and the authenticator does not
// see that request, so its state and enumerations stay as they were.
Bytes SimKey::ctapLocked(const Bytes& request, const CtapRequestContext& ctx) {
    wireLog_.add("ctap", '>', request);
    Bytes reply;
    if (auto forced = faults_.takeCtapStatus())
        reply = Bytes{*forced};
    else
        reply = authenticator_->process(request, ctx);
    wireLog_.add("ctap", '<', reply);
    return reply;
}

Bytes SimKey::ctap(const Bytes& request, const std::atomic<bool>* cancel) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    enrollProgress_.clear();
    CtapRequestContext ctx;
    ctx.cancel = cancel;
    return ctapLocked(request, ctx);
}

Bytes SimKey::transmitApdu(Interface iface, const Bytes& apdu, const std::atomic<bool>* cancel) {
    if (iface == Interface::NfcReader) return nfcWait_->transmit(apdu, cancel);
    return transmitLocked(iface, apdu, cancel, {});
}

Bytes SimKey::transmitLocked(Interface iface, const Bytes& apdu, const std::atomic<bool>* cancel,
                             const std::function<void()>& fingerWaitBlocks) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    enrollProgress_.clear();
    const std::string channel = interfaceName(iface);
    wireLog_.add(channel, '>', apdu);
    Bytes reply;
    if (auto forced = faults_.takeStatusWord()) {
        reply = swOnly(*forced);
    } else {
        // Set before routing because the CTAP carriage reads the context from here, and cleared
        // afterwards because cancel points to a flag owned by the caller or the NFC job.
        apduContext_ = CtapRequestContext{cancel, iface == Interface::NfcReader, fingerWaitBlocks};
        otp_->setOverNfc(iface == Interface::NfcReader);
        ApduRouter& router = *routers_[int(iface)];
        reply = busy_[int(iface)].transmit(apdu, busyArmed_, [&] { return router.transmit(apdu); });
        apduContext_ = CtapRequestContext{};
    }
    wireLog_.add(channel, '<', reply);
    return reply;
}

void SimKey::resetSession(Interface iface) {
    // Comes before the lock: the background command needs mutex_ to run and end, so joining its
    // thread while holding mutex_ could wait forever.
    if (iface == Interface::NfcReader) nfcWait_->drop();
    std::lock_guard<std::timed_mutex> lock(mutex_);
    routers_[int(iface)]->reset();
    busy_[int(iface)].reset();
    // The external reader's field is the key's power there.
    if (iface == Interface::NfcReader) otp_->fieldLost();
}

void SimKey::powerCycle() {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    authenticator_->powerUp();
    otp_->powerDown();
    for (auto& r : routers_) r->reset();
    for (auto& b : busy_) b.reset();
}

void SimKey::setPresent(bool present) {
    // Only a change from false to true counts as a power-up. present_ starts as true, so a first
    // setPresent(true) leaves the sessions alone.
    if (present && !present_) powerCycle();  // plugging in is a power-up
    present_ = present;
    std::vector<std::function<void(bool)>> listeners;
    {
        std::lock_guard<std::mutex> lock(listenersMutex_);
        // The copy lets a listener add another one without locking listenersMutex_ twice; one
        // added that way is first called by a later setPresent.
        listeners = presenceListeners_;
    }
    for (auto& l : listeners) l(present);
}

void SimKey::addPresenceListener(std::function<void(bool)> listener) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    presenceListeners_.push_back(std::move(listener));
}

PersistentState SimKey::stateSnapshot() const {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    return state_;
}

std::optional<PersistentState> SimKey::tryStateSnapshot(int waitMs) const {
    std::unique_lock<std::timed_mutex> lock(mutex_, std::chrono::milliseconds(waitMs));
    if (!lock.owns_lock()) return std::nullopt;
    return state_;
}

void SimKey::setStateListener(std::function<void(const PersistentState&)> listener) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    // The listener runs with mutex_ held, so it must not call stateSnapshot or another method that
    // locks it.
    stateListener_ = std::move(listener);
}

void SimKey::setBusy(uint32_t answers) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    // Replaces the count rather than adding to it, so setBusy(3) followed at once by setBusy(1)
    // leaves 1.
    busyArmed_ = answers;
}

void SimKey::setPivDefaultCredentials(bool served) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    smartCard_->setPivDefaultCredentialsServed(served);
}

void SimKey::setPivDeviceInfoPrefix(const Bytes& prefix) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    smartCard_->setPivDeviceInfoPrefix(prefix);
}

void SimKey::fsDropSession() {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    fsApplet_->dropSession();
}

void SimKey::setFsSmRequired(bool on) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    fsApplet_->setSmRequired(on);
}

std::string SimKey::fsSummary() const {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    return fsApplet_->summary();
}

void SimKey::setFido21(bool on) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    // getInfo and dispatch read this flag on each request, so the change applies from the next
    // command on.
    state_.fido21 = on;
    if (stateListener_) stateListener_(state_);
}

}  // namespace simkey

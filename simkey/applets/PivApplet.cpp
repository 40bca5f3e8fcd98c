/*
 * Routes card commands to their handlers: process() looks up class and instruction in one table
 * and passes the whole command to the member function found there, whose reply it returns
 * unchanged. answersTo() decides which names select the application, and selectResponse() builds a
 * fixed description of it. Handlers work on the persistent state_, set up by the constructor if
 * needed, and on volatile session members that cardReset() clears.
 */
#include "PivApplet.h"

#include <algorithm>

#include "Tlv.h"

namespace simkey {

namespace {
// The shortest partial AID that still names this application.
constexpr size_t kMinAidPrefix = 5;
}  // namespace

// One row per instruction; the handler checks P1, P2 and the data.
const PivApplet::Command PivApplet::kCommands[] = {
    {0x00, 0x20, &PivApplet::verify},
    {0x00, 0x24, &PivApplet::changeReference},
    {0x00, 0x2C, &PivApplet::resetRetryCounter},
    {0x00, 0x87, &PivApplet::generalAuthenticate},
    {0x00, 0xEF, &PivApplet::challengeResponse},
    {0x00, 0xEE, &PivApplet::managementStatus},
    {0x00, 0xFF, &PivApplet::setManagementKey},
    {0x00, 0xEB, &PivApplet::unblockWithManagementKey},
    {0x00, 0xF7, &PivApplet::metadata},
    {0x00, 0x47, &PivApplet::generate},
    {0x00, 0xFE, &PivApplet::importOrDelete},
    {0x00, 0xDB, &PivApplet::putData},
    {0x00, 0xCB, &PivApplet::getData},
    {0x00, 0xE9, &PivApplet::objectInfo},
    {0x00, 0x5C, &PivApplet::deviceInfo},
    {0x00, 0xE8, &PivApplet::random},
    {0x00, 0xFB, &PivApplet::reset},
    {0x80, 0x33, &PivApplet::vendorInfo},
    {0x80, 0x11, &PivApplet::pollBiometric},
    {0x80, 0x57, &PivApplet::cancelBiometric},
    {0x80, 0xF7, &PivApplet::biometricState},
};

// state is kept by reference and must outlive the applet. One already marked initialised keeps its
// values, even where cfg names others.
PivApplet::PivApplet(PivConfig cfg, PivState& state, std::function<void()> changed, PivFingerSource fingers)
    : cfg_(std::move(cfg)), state_(state), changed_(std::move(changed)), fingers_(fingers) {
    if (!state_.initialised) factoryReset();
}

const Bytes& PivApplet::aid() const {
    static const Bytes kAid{0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
    return kAid;
}

// Hosts select with the whole AID or with a leading part of it (A0 00 00 03 08
// 00 00 10 00 is common).
bool PivApplet::answersTo(const Bytes& name) const {
    const Bytes& full = aid();
    // Accepts 5 to 11 bytes. The upper bound also keeps std::equal, which runs to the end of name,
    // from reading past full.
    return name.size() >= kMinAidPrefix && name.size() <= full.size() &&
           std::equal(name.begin(), name.end(), full.begin());
}

// Application property template: PIX with version, the authority's AID and
// the algorithms the card names.
Bytes PivApplet::selectResponse() const {
    Bytes authority;
    appendTlv(authority, 0x4F, Bytes{0xA0, 0x00, 0x00, 0x03, 0x08});
    Bytes algorithms;
    for (uint8_t alg : {cipher::kTripleDes, cipher::kAes128, cipher::kAes192, cipher::kAes256})
        appendTlv(algorithms, 0x80, Bytes{alg});
    appendTlv(algorithms, 0x06, Bytes{0x00});
    Bytes body;
    // The last six bytes of aid(), following the five in authority; a change to one must be made
    // in both.
    appendTlv(body, 0x4F, Bytes{0x00, 0x00, 0x10, 0x00, 0x01, 0x00});
    appendTlv(body, 0x79, authority);
    appendTlv(body, 0xAC, algorithms);
    Bytes out;
    appendTlv(out, 0x61, body);
    return out;
}

Bytes PivApplet::process(const CommandApdu& cmd) {
    // Tells the two errors apart: 80 20 gives kInsNotSupported because other rows use class 80,
    // while 90 20 matches no class and gives kClaNotSupported.
    bool claKnown = false;
    for (const Command& c : kCommands) {
        if (c.cla != cmd.cla) continue;
        claKnown = true;
        if (c.ins == cmd.ins) return (this->*c.handler)(cmd);
    }
    return swOnly(claKnown ? sw::kInsNotSupported : sw::kClaNotSupported);
}

// Leaves state_ alone, so a reset gives back no PIN or PUK tries. bioStarted_ can stay stale, as
// it is read only while bioWaiting_ is set.
void PivApplet::cardReset() {
    pinVerified_ = pinFresh_ = pukVerified_ = managementVerified_ = false;
    pending_ = Pending::None;
    pendingBlock_.clear();
    bioWaiting_ = false;
    // Wiped first, since clear() only drops the size and may leave the bytes in the buffer. Once
    // empty, no session data is accepted until another finger matches.
    wipe(sessionData_);
    sessionData_.clear();
}

}  // namespace simkey

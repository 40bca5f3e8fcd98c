// The maker's vendor commands of the PIV applet and RESET.
#include <algorithm>

#include "../core/Crypto.h"
#include "PivApplet.h"
#include "PivStatus.h"
#include "Tlv.h"

namespace simkey {

using namespace pivsw;

namespace {

constexpr size_t kDeviceInfoMin = 40;
constexpr size_t kMaxSerial = 16;
constexpr size_t kHeaderLength = 9;  // "PIV", version, device code
constexpr size_t kMaxRandom = 256;
constexpr uint8_t kTagUserId = 0xBB;
constexpr uint8_t kTagSerial = 0xD1;
constexpr uint32_t kModelCode = 0x4B590A10;

}  // namespace

// "PIV", the version and the device code; a test may replace the first bytes.
Bytes PivApplet::deviceInfoHeader() const {
    Bytes out{'P', 'I', 'V'};
    appendU16(out, cfg_.version);
    appendU32(out, cfg_.deviceCode);
    std::copy(deviceInfoPrefix_.begin(), deviceInfoPrefix_.begin() + long(std::min(deviceInfoPrefix_.size(), out.size())),
              out.begin());
    return out;
}

// 00 5C 00 00: the header, two unused and two kept words, total and free
// memory, then the serial number text with its length.
Bytes PivApplet::deviceInfo(const CommandApdu& cmd) {
    if (cmd.p1 != 0x00 || cmd.p2 != 0x00) return swOnly(sw::kIncorrectP1P2);
    Bytes out = deviceInfoHeader();
    out.resize(out.size() + 6, 0);
    const size_t used = std::min<size_t>(memoryUsed({}), cfg_.memory);
    appendU32(out, cfg_.memory);
    appendU32(out, uint32_t(cfg_.memory - used));
    const std::string serial = cfg_.serial.substr(0, kMaxSerial);
    out.push_back(uint8_t(serial.size()));
    out.insert(out.end(), serial.begin(), serial.end());
    if (out.size() < kDeviceInfoMin) out.resize(kDeviceInfoMin, 0);
    return withSw(out, sw::kOk);
}

// 00 E8 00 00 with the count as two bytes (optionally after a 02 length byte).
Bytes PivApplet::random(const CommandApdu& cmd) {
    if (cmd.p1 != 0x00 || cmd.p2 != 0x00) return swOnly(sw::kIncorrectP1P2);
    const Bytes& d = cmd.data;
    size_t at = d.size() == 3 && d[0] == 0x02 ? 1 : 0;
    if (d.size() != at + 2) return swOnly(sw::kWrongLength);
    const size_t count = readU16(d.data() + at);
    if (count == 0 || count > kMaxRandom) return swOnly(kWrongData);
    auto bytes = crypto::random(count);
    if (!bytes) return swOnly(sw::kConditionsNotSatisfied);
    return withSw(*bytes, sw::kOk);
}

// 80 33 00 00: BB 00 gives BB, length, model, firmware and the 16
// vendor-information bytes; D1 10 and 16 bytes gives the serial number.
Bytes PivApplet::vendorInfo(const CommandApdu& cmd) {
    if (cmd.p1 != 0x00 || cmd.p2 != 0x00) return swOnly(sw::kIncorrectP1P2);
    if (cmd.data.empty()) return swOnly(sw::kWrongLength);
    if (cmd.data[0] == kTagSerial) {
        Bytes out{kTagSerial, uint8_t(cfg_.serial.size())};
        out.insert(out.end(), cfg_.serial.begin(), cfg_.serial.end());
        return withSw(out, sw::kOk);
    }
    if (cmd.data[0] != kTagUserId) return swOnly(kWrongData);
    Bytes out{kTagUserId, uint8_t(7 + cfg_.vendorInfo.size())};
    appendU32(out, kModelCode);
    for (int i = 0; i < 3; ++i) out.push_back(uint8_t(cfg_.firmware >> (16 - 8 * i)));
    append(out, cfg_.vendorInfo);
    return withSw(out, sw::kOk);
}

// 00 CB A6 D3: the nine header bytes of the device information, then 80 PIN,
// 81 PUK and 9B management key, each with a one-byte length: the factory values.
Bytes PivApplet::defaultCredentials(const CommandApdu&) {
    if (!defaultsServed_) return swOnly(sw::kIncorrectP1P2);
    Bytes out = deviceInfoHeader();
    out.resize(kHeaderLength);
    appendTlv(out, kPinRef, Bytes(cfg_.pin.begin(), cfg_.pin.end()));
    appendTlv(out, kPukRef, Bytes(cfg_.puk.begin(), cfg_.puk.end()));
    appendTlv(out, kManagementKeyRef, cfg_.managementKey);
    return withSw(out, sw::kOk);
}

// RESET needs the management key's authority, or, for a holder who has lost
// that key, both the PIN and the PUK blocked.
Bytes PivApplet::reset(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(sw::kIncorrectP1P2);
    const bool bothBlocked = state_.pinRemaining == 0 && state_.pukRemaining == 0;
    if (!managementVerified_ && !bothBlocked) return swOnly(sw::kConditionsNotSatisfied);
    factoryReset();
    return swOnly(sw::kOk);
}

// PIN, PUK, management key and algorithm and the factory objects come back;
// keys and every other object go, and so does every verification.
void PivApplet::factoryReset() {
    cardReset();
    state_ = PivState{};
    state_.initialised = true;
    state_.pinHash = crypto::sha256(paddedPin(cfg_.pin));
    state_.pukHash = crypto::sha256(paddedPin(cfg_.puk));
    state_.pinRemaining = cfg_.pinTries;
    state_.pukRemaining = cfg_.pukTries;
    state_.managementAlgorithm = cfg_.managementAlgorithm;
    state_.managementKey = cfg_.managementKey;
    factoryObjects();
    changed();
}

}  // namespace simkey

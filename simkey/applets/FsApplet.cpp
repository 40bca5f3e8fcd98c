#include "FsApplet.h"

#include <sstream>

#include "../core/Crypto.h"
#include "BlockCipher.h"
#include "FsBody.h"

namespace simkey {

namespace {

constexpr uint8_t kCla = 0x80;
constexpr uint8_t kInsSecureMessaging = 0x31;
constexpr size_t kInfoSize = 288;
constexpr size_t kLabelMax = 32;
constexpr size_t kChallengeMax = 256;
constexpr size_t kDeviceAuthSize = 32;
constexpr uint16_t kMaxContainersShown = 32;

void putText(Bytes& out, size_t at, size_t width, const std::string& text) {
    for (size_t i = 0; i < text.size() && i < width; ++i) out[at + i] = uint8_t(text[i]);
}

void putU32(Bytes& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

}  // namespace

// One row per instruction; the handler checks P1, P2 and the body.
const FsApplet::Command FsApplet::kCommands[] = {
    {0x04, false, &FsApplet::getInfo},
    {0x02, false, &FsApplet::setLabel},
    {0x50, false, &FsApplet::getChallenge},
    {0x10, false, &FsApplet::deviceAuth},
    {0x20, true, &FsApplet::createApplication},
    {0x24, false, &FsApplet::deleteApplication},
    {0x26, false, &FsApplet::openApplication},
    {0x14, true, &FsApplet::pinState},
    {0x18, true, &FsApplet::verify},
    {0x16, true, &FsApplet::changePin},
    {0x1A, true, &FsApplet::changePin},
    {0x1C, false, &FsApplet::logout},
    {0x30, false, &FsApplet::createFile},
    {0x32, false, &FsApplet::deleteFile},
    {0x36, false, &FsApplet::fileInfo},
    {0x34, false, &FsApplet::enumFiles},
    {0x38, false, &FsApplet::readBinary},
    {0x3A, false, &FsApplet::updateBinary},
    {0x40, false, &FsApplet::createContainer},
    {0x42, false, &FsApplet::openContainer},
    {0x48, false, &FsApplet::deleteContainer},
    {0x4A, false, &FsApplet::containerInfo},
    {0x79, false, &FsApplet::deleteKey},
    {0x54, false, &FsApplet::generateRsa},
    {0x70, false, &FsApplet::generateEc},
    {0x88, false, &FsApplet::readPublicKey},
    {0x56, true, &FsApplet::importKeyPair},
    {0x58, true, &FsApplet::rsaPrivate},
    {0x74, true, &FsApplet::eccSign},
    {0x82, true, &FsApplet::ecdh},
    {0xA0, true, &FsApplet::importSessionKey},
    {0xC4, true, &FsApplet::destroySessionKey},
    {0xAC, true, &FsApplet::decryptInit},
    {0xB0, true, &FsApplet::decryptUpdate},
    {0xB2, true, &FsApplet::decryptUpdate},
};

FsApplet::FsApplet(FsConfig cfg, FsState& state, std::function<void()> changed)
    : cfg_(std::move(cfg)), state_(state), changed_(std::move(changed)),
      channel_(cfg_.exchangeField, cfg_.derivationField) {}

const Bytes& FsApplet::aid() const {
    static const Bytes kAid{0xF0, 0x00, 0x00, 0x03, 0x43, 0x4E, 0x47, 0x01};
    return kAid;
}

Bytes FsApplet::process(const CommandApdu& cmd) {
    if (cmd.cla != kCla) return swOnly(sw::kClaNotSupported);
    if (cmd.ins != kInsSecureMessaging) return dispatch(cmd, false);
    if (cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    if (cmd.p1 == 0x00) return channel_.exchange(cmd.data);
    if (cmd.p1 == 0x01) return secureMessaging(cmd);
    return swOnly(fssw::kBadP1P2);
}

Bytes FsApplet::dispatch(const CommandApdu& cmd, bool wrapped) {
    for (const Command& c : kCommands) {
        if (c.ins != cmd.ins) continue;
        if (c.sm && !wrapped && cfg_.smRequired) return swOnly(fssw::kSecurityStatus);
        return (this->*c.handler)(cmd);
    }
    return swOnly(sw::kInsNotSupported);
}

// The inner command's whole answer travels wrapped in one reply: no 61xx
// inside the channel.
Bytes FsApplet::secureMessaging(const CommandApdu& cmd) {
    const fssm::Keys* session = channel_.session();
    fssm::Unwrapped inner = fssm::unwrapCommand(session, cmd.data);
    if (inner.sw != sw::kOk) return swOnly(inner.sw);
    fssm::Keys keys = *session;  // the answer goes back under the keys the command came with
    Bytes answer;
    auto parsed = parseApdu(inner.apdu);
    wipe(inner.apdu);
    if (!parsed)
        answer = swOnly(sw::kWrongLength);
    else if (parsed->cla != kCla)
        answer = swOnly(sw::kClaNotSupported);
    else if (parsed->ins == kInsSecureMessaging)
        answer = swOnly(fssw::kConditions);
    else
        answer = dispatch(*parsed, true);
    if (parsed) wipe(parsed->data);
    Bytes wrapped = fssm::wrapAnswer(keys, answer);
    wipe(answer);
    wipe(keys.enc);
    wipe(keys.mac);
    return withSw(std::move(wrapped), sw::kOk);
}

void FsApplet::cardReset() {
    channel_.end();
    logins_.clear();
    wipe(challenge_);
    challenge_.clear();
    deviceAuthenticated_ = false;
    temporary_.reset();
    if (pendingImport_) wipe(pendingImport_->sessionKey);
    pendingImport_.reset();
    for (auto& [id, k] : sessionKeys_) wipe(k.key);
    sessionKeys_.clear();
}

Bytes FsApplet::getInfo(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    if (!cmd.data.empty()) return swOnly(sw::kWrongLength);
    Bytes info(kInfoSize, 0);
    putText(info, 4, 64, cfg_.manufacturer);
    putText(info, 68, 64, cfg_.model);
    for (size_t i = 0; i < state_.label.size() && i < kLabelMax; ++i) info[132 + i] = state_.label[i];
    putText(info, 164, 32, cfg_.serial);
    info[196] = 0x01;  // hardware 1.0
    info[198] = 0x01;  // firmware 1.0
    const size_t used = memoryUsed();
    putU32(info, 216, cfg_.memory);
    putU32(info, 220, used < cfg_.memory ? uint32_t(cfg_.memory - used) : 0);
    info[224] = uint8_t(cfg_.maxApduData >> 8);
    info[225] = uint8_t(cfg_.maxApduData);
    info[230] = uint8_t(kMaxContainersShown);
    return withSw(std::move(info), sw::kOk);
}

Bytes FsApplet::setLabel(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    if (cmd.data.empty() || cmd.data.size() > kLabelMax) return swOnly(sw::kWrongLength);
    state_.label = cmd.data;
    changed();
    return swOnly(sw::kOk);
}

Bytes FsApplet::getChallenge(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    if (!cmd.data.empty() || !cmd.hasLe || cmd.ne == 0 || cmd.ne > kChallengeMax) return swOnly(sw::kWrongLength);
    auto random = crypto::random(cmd.ne);
    if (!random) return swOnly(fssw::kConditions);
    challenge_ = *random;
    return withSw(std::move(*random), sw::kOk);
}

// The host proves it knows the device-authentication key: AES-256-ECB of the
// last 32-byte challenge. Kept until reset.
Bytes FsApplet::deviceAuth(const CommandApdu& cmd) {
    if (cmd.p1 != 0x00 || cmd.p2 != 0x03) return swOnly(fssw::kBadP1P2);
    if (cmd.data.size() != kDeviceAuthSize) return swOnly(sw::kWrongLength);
    if (challenge_.size() != kDeviceAuthSize) return swOnly(fssw::kConditions);
    Bytes expected;
    for (size_t at = 0; at < kDeviceAuthSize; at += 16) {
        auto block = cipher::encryptBlock(cipher::kAes256, cfg_.deviceAuthKey,
                                          Bytes(challenge_.begin() + long(at), challenge_.begin() + long(at + 16)));
        if (!block) return swOnly(fssw::kConditions);
        append(expected, *block);
    }
    wipe(challenge_);
    challenge_.clear();
    deviceAuthenticated_ = crypto::equal(expected, cmd.data);
    wipe(expected);
    return swOnly(deviceAuthenticated_ ? sw::kOk : fssw::kAuthFailed);
}

FsApplication* FsApplet::application(uint16_t handle) {
    for (auto& [name, app] : state_.applications)
        if (app.handle == handle) return &app;
    return nullptr;
}

FsContainer* FsApplet::container(FsApplication& app, uint16_t handle) {
    for (auto& [name, c] : app.containers)
        if (c.handle == handle) return &c;
    return nullptr;
}

// Handles are unique on the card and survive resets; FFFF names the
// temporary key pair's owner.
std::optional<uint16_t> FsApplet::newHandle() {
    if (state_.nextHandle == 0 || state_.nextHandle == 0xFFFF) return std::nullopt;
    return state_.nextHandle++;
}

std::optional<fskey::Key> FsApplet::privateKey(const FsContainer& c, int spec) const {
    if (c.keys[spec].privateKey.empty()) return std::nullopt;
    return fskey::Key::fromPrivateDer(c.keys[spec].privateKey);
}

std::string FsApplet::summary() const {
    std::ostringstream out;
    out << "session=" << (channel_.session() ? int(channel_.session()->index) : 0)
        << " applications=" << state_.applications.size();
    for (const auto& [name, app] : state_.applications) {
        out << " app=" << name << ":" << app.handle << " soTries=" << int(app.pins[0].remaining) << "/"
            << int(app.pins[0].limit) << " userTries=" << int(app.pins[1].remaining) << "/" << int(app.pins[1].limit)
            << " files=";
        const char* sep = "";
        for (const auto& [path, f] : app.files) {
            out << sep << path << ":" << f.data.size() << ":" << f.access;
            sep = ",";
        }
        out << " containers=";
        sep = "";
        for (const auto& [cname, c] : app.containers) {
            out << sep << cname << ":" << c.handle << ":";
            for (const FsKeyPair& k : c.keys) out << (k.privateKey.empty() ? '-' : 'p') << (k.publicKey.empty() ? '-' : 'P');
            sep = ",";
        }
    }
    return out.str();
}

}  // namespace simkey

/*
 * Creates the key's persistent state, turns it into a CBOR map and back, and keeps that map in a
 * file. Saving goes through stateToCbor and a temporary file that replaces the old one; loading
 * decodes the file and has stateFromCbor check it entry by entry. The entry names are the file
 * format, so writer and reader must change together. Loading is all or nothing: one bad entry
 * rejects the whole state.
 */
#include "KeyState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "Crypto.h"
#include "StateFields.h"

namespace simkey {

std::optional<PersistentState> factoryState(const DeviceConfig& cfg) {
    // Drawn anew on each call, so two factory states do not share a master key. Without random
    // bytes there is no state at all.
    auto master = crypto::random(32);
    if (!master) return std::nullopt;
    PersistentState s;
    s.masterKey = *master;
    s.pinRetries = uint8_t(cfg.maxPinRetries);
    s.uvRetries = uint8_t(cfg.maxUvRetries);
    s.minPinLength = cfg.minPinLength;
    s.fido21 = cfg.fido21;
    return s;
}

namespace {

CborValue credentialToCbor(const ResidentCredential& c) {
    CborValue m = CborValue::map();
    m.set("credentialId", CborValue::bytes(c.credentialId));
    m.set("rpId", CborValue::text(c.rpId));
    m.set("rpName", CborValue::text(c.rpName));
    m.set("userId", CborValue::bytes(c.userId));
    m.set("userName", CborValue::text(c.userName));
    m.set("displayName", CborValue::text(c.displayName));
    m.set("icon", CborValue::text(c.icon));
    m.set("x", CborValue::bytes(c.publicX));
    m.set("y", CborValue::bytes(c.publicY));
    m.set("credProtect", CborValue::uint(c.credProtect));
    return m;
}

// Every entry is required, empty texts included. An entry added here as required would make files
// written earlier unreadable.
std::optional<ResidentCredential> credentialFromCbor(const CborValue& m) {
    ResidentCredential c;
    if (!getBytes(m, "credentialId", c.credentialId) || !getText(m, "rpId", c.rpId) ||
        !getText(m, "rpName", c.rpName) || !getBytes(m, "userId", c.userId) ||
        !getText(m, "userName", c.userName) || !getText(m, "displayName", c.displayName) ||
        !getText(m, "icon", c.icon) || !getBytes(m, "x", c.publicX) || !getBytes(m, "y", c.publicY) ||
        !getUint(m, "credProtect", c.credProtect))
        return std::nullopt;
    return c;
}

}  // namespace

CborValue stateToCbor(const PersistentState& s) {
    CborValue m = CborValue::map();
    // stateFromCbor accepts this number alone, so raising it shuts out existing files unless the
    // reader learns both.
    m.set("version", CborValue::uint(1));
    m.set("masterKey", CborValue::bytes(s.masterKey));
    m.set("pinSet", CborValue::boolean(s.pinSet));
    m.set("pinHash", CborValue::bytes(s.pinHash));
    m.set("pinCodePoints", CborValue::uint(s.pinCodePoints));
    m.set("pinRetries", CborValue::uint(s.pinRetries));
    m.set("uvRetries", CborValue::uint(s.uvRetries));
    m.set("minPinLength", CborValue::uint(s.minPinLength));
    m.set("forcePinChange", CborValue::boolean(s.forcePinChange));
    m.set("alwaysUv", CborValue::boolean(s.alwaysUv));
    m.set("fido21", CborValue::boolean(s.fido21));
    m.set("signCount", CborValue::uint(s.signCount));
    CborValue creds = CborValue::array();
    for (const auto& c : s.credentials) creds.push(credentialToCbor(c));
    m.set("credentials", creds);
    CborValue fingers = CborValue::array();
    for (const auto& f : s.fingers) {
        CborValue fm = CborValue::map();
        fm.set("index", CborValue::uint(f.index));
        fm.set("name", CborValue::text(f.name));
        fingers.push(fm);
    }
    m.set("fingers", fingers);
    m.set("otp", otpStateToCbor(s.otp));
    m.set("appletSwitches", CborValue::uint(s.appletSwitches));
    m.set("piv", pivStateToCbor(s.piv));
    m.set("xtoken", fsStateToCbor(s.fs));
    return m;
}

std::optional<PersistentState> stateFromCbor(const CborValue& m) {
    PersistentState s;
    uint32_t version = 0;
    // The checks run left to right and stop at the first failure; the partly filled state is then
    // discarded.
    if (!m.isMap() || !getUint(m, "version", version) || version != 1 || !getBytes(m, "masterKey", s.masterKey) ||
        s.masterKey.size() != 32 || !getBool(m, "pinSet", s.pinSet) || !getBytes(m, "pinHash", s.pinHash) ||
        !getUint(m, "pinCodePoints", s.pinCodePoints) || !getUint(m, "pinRetries", s.pinRetries) ||
        !getUint(m, "uvRetries", s.uvRetries) || !getUint(m, "minPinLength", s.minPinLength) ||
        !getBool(m, "forcePinChange", s.forcePinChange) || !getBool(m, "alwaysUv", s.alwaysUv) ||
        !getBool(m, "fido21", s.fido21) || !getUint(m, "signCount", s.signCount))
        return std::nullopt;
    // The hash length matters only once a PIN is set; before that the entry must exist but may be
    // empty.
    if (s.pinSet && s.pinHash.size() != 16) return std::nullopt;
    const CborValue* creds = m.find(std::string("credentials"));
    const CborValue* fingers = m.find(std::string("fingers"));
    // find gives null for an absent entry, so both lists must be present, even when they hold
    // nothing.
    if (!creds || !creds->isArray() || !fingers || !fingers->isArray()) return std::nullopt;
    for (const auto& c : creds->items()) {
        auto rc = credentialFromCbor(c);
        if (!rc) return std::nullopt;
        s.credentials.push_back(*rc);
    }
    for (const auto& f : fingers->items()) {
        EnrolledFinger ef;
        if (!getUint(f, "index", ef.index) || !getText(f, "name", ef.name)) return std::nullopt;
        s.fingers.push_back(ef);
    }
    // The applet states are parsed by their own helpers, which get the result of find directly,
    // null included. A nullopt from one of them rejects the whole file.
    auto otp = otpStateFromCbor(m.find(std::string("otp")));
    if (!otp) return std::nullopt;
    s.otp = std::move(*otp);
    // Files written before the switches were kept have every applet on.
    if (m.find(std::string("appletSwitches")) && !getUint(m, "appletSwitches", s.appletSwitches)) return std::nullopt;
    auto piv = pivStateFromCbor(m.find(std::string("piv")));
    if (!piv) return std::nullopt;
    s.piv = std::move(*piv);
    auto fs = fsStateFromCbor(m.find(std::string("xtoken")));
    if (!fs) return std::nullopt;
    s.fs = std::move(*fs);
    return s;
}

// Replaces the file in one step: a reader of path sees the old state or the new one, not a
// half-written mix. Returns false when the new state did not get into place.
bool saveStateFile(const std::string& path, const PersistentState& s) {
    Bytes data = cborEncode(stateToCbor(s));
    // Beside the target, because rename replaces a file in one step only within the same file
    // system.
    std::string tmp = path + ".tmp";
    // Mode 0600, as the data holds the master key and the PIN hash; truncation clears what an
    // interrupted save may have left.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    // write may take fewer bytes than asked: of 5000, a first call taking 4096 leaves 904 for the
    // next round.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    // The data must reach the disk before the rename, or a power cut could leave the final name on
    // an incomplete file.
    bool ok = done == data.size() && ::fsync(fd) == 0;
    ::close(fd);
    // The encoded copy contains secrets and is not needed past this point, whether or not the
    // write succeeded.
    wipe(data);
    // On failure the temporary file is removed and the previous state stays as it was.
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// A file that is missing, does not decode or fails a check gives nullopt alike, so the caller
// cannot tell a first start from a damaged file by the result.
std::optional<PersistentState> loadStateFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Bytes data;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && data.size() < (1u << 24)) data.insert(data.end(), buf, buf + n);
    ::close(fd);
    auto decoded = cborDecode(data);
    // Wiped before the result is looked at, so a failed decode clears the raw bytes too.
    wipe(data);
    if (!decoded.value) return std::nullopt;
    return stateFromCbor(*decoded.value);
}

}  // namespace simkey

/*
 * Loads the simulated key's settings from two text files, one describing the device and one
 * holding the key's own secrets. Each file is parsed into a flat table of "section.name" entries,
 * a Reader copies the known names into the DeviceConfig, and range checks then decide whether the
 * whole is usable. Names that are absent leave the field as it was, so missing values come to
 * light in those checks and not while reading. Unknown names are ignored without an error. The
 * last two functions find the files when no path is given.
 */
#include "Config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace simkey {

namespace {

// Takes \r as a blank too, so files with CRLF line ends read the same. A text of blanks only
// becomes empty.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10. out is written only on
// success.
bool parseNumber(const std::string& text, uint64_t max, uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not reset it, so an older error would otherwise
    // fail a good number.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // The minus sign needs its own test because strtoull accepts it and wraps the result to a
    // large positive number.
    if (errno != 0 || *end != '\0' || v > max || text[0] == '-') return false;
    out = v;
    return true;
}

class Reader {
public:
    // Both arguments are kept by reference or pointer and must outlive the reader; error may be
    // null.
    Reader(const ConfigEntries& e, std::string* error) : entries_(e), error_(error) {}

    template <typename T>
    void number(const char* key, T& field) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        uint64_t v = 0;
        // T(~T(0)) is the largest value of an unsigned T: for uint8_t it is 255, so "256" is
        // refused instead of being cut to 0. A signed T would not get its proper limit this way.
        if (!parseNumber(it->second, uint64_t(T(~T(0))), v)) return fail(key);
        field = T(v);
    }
    void flag(const char* key, bool& field) {
        // Starting from the present value keeps the field unchanged when the entry is absent or
        // bad. Any number other than 0 means true.
        uint32_t v = field ? 1 : 0;
        number(key, v);
        field = v != 0;
    }
    void text(const char* key, std::string& field) {
        auto it = entries_.find(key);
        if (it != entries_.end()) field = it->second;
    }
    void bytes(const char* key, Bytes& field, size_t exactLen = 0) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        auto b = fromHex(it->second);
        // An exactLen of 0 accepts any length, even an empty value.
        if (!b || (exactLen && b->size() != exactLen)) return fail(key);
        field = *b;
    }
    bool ok() const { return ok_; }

private:
    void fail(const char* key) {
        // Only the first bad entry is reported. Reading goes on after it, so later fields may
        // still be filled and the caller has to ask ok() at the end.
        if (ok_ && error_) *error_ = std::string("bad value for ") + key;
        ok_ = false;
    }
    const ConfigEntries& entries_;
    std::string* error_;
    bool ok_ = true;
};

}  // namespace

std::string DeviceConfig::keyReaderName() const {
    char pid[8];
    // Four upper-case hex digits with leading zeros: 0x1F gives "001F". The closing parenthesis is
    // added here, so the prefix has to bring the opening one.
    std::snprintf(pid, sizeof pid, "%04X", ccidProductId);
    return keyReaderPrefix + pid + ")";
}

// Adds to out without clearing it: a repeated name takes the last value, and after an error the
// lines before it remain. With section [piv], the line "pin_tries = 3" is stored as
// "piv.pin_tries" with the value "3".
bool parseConfigText(const std::string& text, ConfigEntries& out, std::string* error) {
    std::istringstream in(text);
    std::string line, section;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // A # starts a comment anywhere in the line, so no value can contain one.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = trim(line);
        if (line.empty()) continue;
        if (line.front() == '[') {
            // The length test refuses "[]", which has no name between the brackets.
            if (line.back() != ']' || line.size() < 3) {
                if (error) *error = "line " + std::to_string(lineNo) + ": bad section";
                return false;
            }
            section = trim(line.substr(1, line.size() - 2));
            continue;
        }
        // The first = splits the line, so a value may hold further ones. The section test refuses
        // entries ahead of any section header.
        size_t eq = line.find('=');
        if (eq == std::string::npos || section.empty()) {
            if (error) *error = "line " + std::to_string(lineNo) + ": expected name = value";
            return false;
        }
        // Texts keep trailing characters such as "(" but lose surrounding blanks.
        std::string name = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        out[section + "." + name] = value;
    }
    return true;
}

namespace {

bool readEntries(const std::string& path, ConfigEntries& out, std::string* error) {
    std::ifstream f(path);
    if (!f) {
        if (error) *error = "cannot read " + path;
        return false;
    }
    std::stringstream ss;
    // The text is read whole and parsed with its own error string, so that the path can be put in
    // front of the message.
    ss << f.rdbuf();
    std::string why;
    if (!parseConfigText(ss.str(), out, &why)) {
        if (error) *error = path + ": " + why;
        return false;
    }
    return true;
}

// The shared device file: what the key shows of itself and what the host knows of it.
void readDeviceFile(Reader& r, DeviceConfig& cfg) {
    r.number("key.vendor_id", cfg.vendorId);
    r.number("key.product_id", cfg.productId);
    r.number("key.release", cfg.release);
    r.number("key.ccid_product_id", cfg.ccidProductId);
    r.number("key.hid_instance", cfg.hidInstance);
    r.text("key.serial", cfg.serial);
    r.bytes("key.user_id", cfg.userId, 16);
    r.bytes("key.aaguid", cfg.aaguid, 16);
    r.number("key.firmware_version", cfg.firmwareVersion);
    r.text("reader.key_reader_prefix", cfg.keyReaderPrefix);
    r.text("reader.nfc_reader_name", cfg.nfcReaderName);
    r.bytes("reader.key_atr", cfg.keyAtr);
    r.bytes("reader.nfc_atr", cfg.nfcAtr);
    r.text("reader.fs_reader_name", cfg.fsReaderName);
    r.bytes("reader.fs_atr", cfg.fsAtr);
    r.flag("ctap.fido_2_1", cfg.fido21);
    r.number("ctap.max_pin_retries", cfg.maxPinRetries);
    r.number("ctap.max_uv_retries", cfg.maxUvRetries);
    r.number("ctap.min_pin_length", cfg.minPinLength);
    r.number("ctap.max_resident_credentials", cfg.maxResidentCredentials);
    r.number("ctap.max_fingerprints", cfg.maxFingerprints);
    r.number("ctap.enroll_samples", cfg.enrollSamples);
    r.number("ctap.max_friendly_name", cfg.maxFriendlyName);
    r.number("ctap.reset_window_ms", cfg.resetWindowMs);
    r.number("ctap.user_action_timeout_ms", cfg.userActionTimeoutMs);
    r.number("ctap.keepalive_interval_ms", cfg.keepaliveIntervalMs);
    r.number("ctap.max_message_size", cfg.maxMessageSize);
    r.bytes("otp.otp_verification_key", cfg.otpVerificationKey, 132);
    r.number("otp.otp_key_id", cfg.otpKeyId);
    r.number("otp.session_version", cfg.otpSessionVersion);
    r.number("otp.capacity", cfg.otpCapacity);
    r.number("otp.max_password_tries", cfg.otpMaxPasswordTries);
    r.number("otp.unlock_timeout_s", cfg.otpUnlockTimeoutS);
}

// The key's own file: its private keys and the secrets it was made with. A
// section of its own (an applet's keys) adds its lines here.
void readPivSection(Reader& r, PivConfig& piv) {
    // The management key is not read here; readKeyFile takes it from the secrets section.
    r.text("piv.pin", piv.pin);
    r.text("piv.puk", piv.puk);
    r.number("piv.management_algorithm", piv.managementAlgorithm);
    r.number("piv.pin_tries", piv.pinTries);
    r.number("piv.puk_tries", piv.pukTries);
    r.number("piv.version", piv.version);
    r.number("piv.device_code", piv.deviceCode);
    r.text("piv.serial", piv.serial);
    r.bytes("piv.guid", piv.guid, 16);
    r.bytes("piv.vendor_info", piv.vendorInfo, 16);
    r.number("piv.memory", piv.memory);
}

// PINs of six to eight characters, tries the status words can count (1 to
// 15), a management key that fits its algorithm, a serial that fits the
// device information.
bool pivValuesValid(const PivConfig& piv) {
    auto pinOk = [](const std::string& p) { return p.size() >= 6 && p.size() <= 8; };
    constexpr uint32_t kMinMemory = 1024, kMaxMemory = 16u << 20;
    // A key size of 0 is refused on its own, since an empty management key would otherwise match
    // it. The size comparison also ties key and algorithm together, so changing one in the file
    // may require changing the other.
    return pinOk(piv.pin) && pinOk(piv.puk) && piv.pinTries >= 1 && piv.pinTries <= 15 && piv.pukTries >= 1 &&
           piv.pukTries <= 15 && cipher::keySize(piv.managementAlgorithm) != 0 &&
           piv.managementKey.size() == cipher::keySize(piv.managementAlgorithm) && piv.serial.size() <= 16 &&
           piv.memory >= kMinMemory && piv.memory <= kMaxMemory;
}

void readXTokenSection(Reader& r, FsConfig& fs) {
    r.bytes("xtoken.device_auth_key", fs.deviceAuthKey, 32);
    r.bytes("xtoken.app_record_head", fs.appRecordHead, 16);
    r.bytes("xtoken.sm_open_field", fs.exchangeField, 5);
    r.bytes("xtoken.sm_derivation_field", fs.derivationField, 5);
    r.text("xtoken.manufacturer", fs.manufacturer);
    r.text("xtoken.model", fs.model);
    r.text("xtoken.serial", fs.serial);
    r.number("xtoken.memory", fs.memory);
    r.number("xtoken.max_apdu_data", fs.maxApduData);
    r.flag("xtoken.sm_required", fs.smRequired);
    r.flag("xtoken.device_auth_for_applications", fs.deviceAuthForApplications);
}

// The four shared values present, texts that fit the information record, a
// piece size between a short APDU's and what the host's reply buffer takes.
bool xtokenValuesValid(const FsConfig& fs) {
    constexpr uint32_t kMinMemory = 4096, kMaxMemory = 16u << 20;
    constexpr uint16_t kMinPiece = 256, kMaxPiece = 4096;
    // The reader checks a length only when the entry is present, so the sizes are tested again to
    // catch entries that were left out.
    return fs.deviceAuthKey.size() == 32 && fs.appRecordHead.size() == 16 && fs.exchangeField.size() == 5 &&
           fs.derivationField.size() == 5 && fs.manufacturer.size() <= 64 && fs.model.size() <= 64 &&
           !fs.serial.empty() && fs.serial.size() <= 32 && fs.memory >= kMinMemory && fs.memory <= kMaxMemory &&
           fs.maxApduData >= kMinPiece && fs.maxApduData <= kMaxPiece;
}

void readKeyFile(Reader& r, DeviceConfig& cfg) {
    r.bytes("secrets.signing_key", cfg.signingKey, 32);
    r.bytes("secrets.signing_key_id", cfg.signingKeyId);
    r.bytes("secrets.otp_signing_key", cfg.otpSigningKey, 66);
    r.bytes("secrets.applet_switch_unlock", cfg.appletSwitchUnlock, 16);
    r.bytes("secrets.applet_switch_key", cfg.appletSwitchKey, 24);
    r.bytes("secrets.piv_management_key", cfg.pivManagementKey);
    readPivSection(r, cfg.piv);
    // Has to follow the reading of pivManagementKey, and pivValuesValid later relies on this copy.
    cfg.piv.managementKey = cfg.pivManagementKey;
    readXTokenSection(r, cfg.fs);
}

// Tests the values as they stand after reading, so whatever cfg held before counts where the file
// is silent. The ATRs need two bytes at least.
bool deviceValuesComplete(const DeviceConfig& cfg) {
    return cfg.aaguid.size() == 16 && cfg.keyAtr.size() >= 2 && cfg.nfcAtr.size() >= 2 &&
           !cfg.keyReaderPrefix.empty() && !cfg.nfcReaderName.empty() && cfg.maxPinRetries != 0 &&
           cfg.maxPinRetries <= 255 && cfg.maxUvRetries != 0 && cfg.maxUvRetries <= 255 &&
           cfg.minPinLength >= 4 && cfg.minPinLength <= 63 && cfg.enrollSamples != 0 &&
           cfg.enrollSamples <= 255 && cfg.maxFingerprints != 0 && cfg.maxFingerprints <= 255 &&
           cfg.maxMessageSize >= 1024 && cfg.maxMessageSize <= 7609 && cfg.otpCapacity != 0 &&
           cfg.otpCapacity <= 100 && cfg.otpMaxPasswordTries != 0 && cfg.otpMaxPasswordTries <= 255;
}

bool keyValuesComplete(const DeviceConfig& cfg) {
    // Being non-empty is enough here: the reader has enforced the exact lengths, except for the
    // PIV management key, whose length pivValuesValid compares with its algorithm. The signing
    // key's identifier is not required.
    return !cfg.signingKey.empty() && !cfg.otpSigningKey.empty() && !cfg.appletSwitchUnlock.empty() &&
           !cfg.appletSwitchKey.empty() && !cfg.pivManagementKey.empty();
}

}  // namespace

// Both files are parsed before cfg is touched, so an unreadable file or a syntax error leaves it
// alone. A failure after that returns false with cfg partly filled, and it should not be used
// then.
bool loadDeviceConfig(const std::string& devicePath, const std::string& keyPath, DeviceConfig& cfg,
                      std::string* error) {
    ConfigEntries device, key;
    if (!readEntries(devicePath, device, error) || !readEntries(keyPath, key, error)) return false;

    Reader deviceReader(device, error);
    readDeviceFile(deviceReader, cfg);
    if (!deviceReader.ok()) return false;
    Reader keyReader(key, error);
    readKeyFile(keyReader, cfg);
    if (!keyReader.ok()) return false;

    if (!deviceValuesComplete(cfg)) {
        if (error) *error = "incomplete or out-of-range device configuration " + devicePath;
        return false;
    }
    if (!keyValuesComplete(cfg)) {
        if (error) *error = "the key's own configuration " + keyPath + " lacks a private key or secret";
        return false;
    }
    // Runs after the completeness check, so an absent management key is reported as a missing
    // secret and not as a value out of range.
    if (!pivValuesValid(cfg.piv)) {
        if (error) *error = "the [piv] values of " + keyPath + " are out of range";
        return false;
    }
    if (!xtokenValuesValid(cfg.fs)) {
        if (error) *error = "the [xtoken] values of " + keyPath + " are missing or out of range";
        return false;
    }
    return true;
}

// Tries the environment variable, then two places relative to the executable, then the path set at
// build time or a name in the working directory. The variable's path is returned without a look at
// the file; an empty variable counts as unset.
std::string defaultConfigPath() {
    if (const char* env = std::getenv("KY_DEVICE_CONF"); env && *env) return env;
    char exe[4096];
    // readlink writes no terminating zero, so one byte is held back for the one added below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string dir(exe);
        // Cuts after the last slash and keeps it: "/opt/bin/tool" becomes "/opt/bin/", ready for a
        // relative name.
        dir.erase(dir.find_last_of('/') + 1);
        for (const char* rel : {"ky-device.conf", "../bin/ky-device.conf"}) {
            std::string candidate = dir + rel;
            if (access(candidate.c_str(), R_OK) == 0) return candidate;
        }
    }
#ifdef SIMKEY_SOURCE_CONFIG
    return SIMKEY_SOURCE_CONFIG;
#else
    return "ky-device.conf";
#endif
}

// Searches in the same order as defaultConfigPath, but with a single place relative to the
// executable, in a directory beside the executable's own.
std::string defaultKeyConfigPath() {
    if (const char* env = std::getenv("SIMKEY_CONF"); env && *env) return env;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string dir(exe);
        dir.erase(dir.find_last_of('/') + 1);
        std::string candidate = dir + "../simkey/simkey.conf";
        // Only a readable file is taken, so a missing one falls through to the defaults below.
        if (access(candidate.c_str(), R_OK) == 0) return candidate;
    }
#ifdef SIMKEY_SOURCE_KEY_CONFIG
    return SIMKEY_SOURCE_KEY_CONFIG;
#else
    return "simkey.conf";
#endif
}

}  // namespace simkey

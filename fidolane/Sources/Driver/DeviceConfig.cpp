#include "DeviceConfig.h"

#include <ctype.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "KyCommon.h"
#include "fidolane_abi.h"

namespace {

const char kFileName[] = "ky-device.conf";
const char kConfigEnv[] = "KY_DEVICE_CONF";

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool ParseU16(const std::string& text, uint16_t* out)
{
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || v > 0xFFFF) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

bool ParseClass(const std::string& text, uint32_t* out)
{
    if (text == "vendor_hid") *out = KY_DEVCLASS_VENDOR_HID;
    else if (text == "fido_hid") *out = KY_DEVCLASS_FIDO_HID;
    else if (text == "key_ccid") *out = KY_DEVCLASS_KEY_CCID;
    else if (text == "by_interface") *out = kDevClassByInterface;
    else return false;
    return true;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* out)
{
    if (text.size() % 2) return false;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        std::string pair = text.substr(i, 2);
        unsigned long v = strtoul(pair.c_str(), &end, 16);
        if (*end != '\0' || !isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        bytes.push_back(static_cast<uint8_t>(v));
    }
    *out = bytes;
    return true;
}

bool ParseHexOfLength(const std::string& text, size_t length, std::vector<uint8_t>* out)
{
    std::vector<uint8_t> bytes;
    if (!ParseHex(text, &bytes) || bytes.size() != length) return false;
    *out = bytes;
    return true;
}

// The [secrets] values this library uses.
bool ParseSecret(const std::string& name, const std::string& value, FidolaneDeviceConfig* cfg)
{
    if (name == "piv_management_key") return ParseHexOfLength(value, 24, &cfg->pivManagementKey);
    if (name == "applet_switch_unlock") return ParseHexOfLength(value, 16, &cfg->appletSwitchUnlock);
    if (name == "applet_switch_key") return ParseHexOfLength(value, 24, &cfg->appletSwitchKey);
    return true;
}

// The [otp] values this library uses: the trust anchor of the session exchange.
bool ParseOtp(const std::string& name, const std::string& value, FidolaneDeviceConfig* cfg)
{
    if (name == "otp_verification_key") return ParseHexOfLength(value, 132, &cfg->otpVerificationKey);
    if (name == "otp_key_id") return ParseU16(value, &cfg->otpKeyId);
    return true;
}

// The [reader] values this library uses.
bool ParseReader(const std::string& name, const std::string& value, FidolaneDeviceConfig* cfg)
{
    if (name != "key_reader_prefix") return true;
    if (value.empty()) return false;
    cfg->keyReaderPrefix = value;
    return true;
}

bool ReadFile(const std::string& path, std::string* text)
{
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return true;
}

std::string LibraryFolder()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&ActiveDeviceConfigPath), &info) || !info.dli_fname) return "";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// $KY_DEVICE_CONF names the one file to read; without it the library's own
// folder, then the source tree's copy.
std::vector<std::string> CandidatePaths()
{
    std::vector<std::string> paths;
    const char* env = getenv(kConfigEnv);
    if (env && *env) return {env};
    std::string folder = LibraryFolder();
    if (!folder.empty()) paths.push_back(folder + "/" + kFileName);
#ifdef KY_SOURCE_DEVICE_CONF
    paths.push_back(KY_SOURCE_DEVICE_CONF);
#endif
    return paths;
}

struct Loaded {
    FidolaneDeviceConfig config;
    std::string path;
    uint32_t result = 0;
};

// The first candidate that exists is the file; one that does not parse leaves
// the built-in values in force and is reported, never skipped for the next.
Loaded& LoadOnce()
{
    static Loaded loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        for (const std::string& path : CandidatePaths()) {
            if (access(path.c_str(), F_OK) != 0) continue;
            std::string text, error = "cannot read the file";
            if (!ReadFile(path, &text) || !ParseDeviceConfig(text, &loaded.config, &error)) {
                KY_LOG(KY_LOG_FAILED, "device configuration %s does not parse (%s): built-in values in use",
                       path.c_str(), error.c_str());
                loaded.result = KY_FIDO_ERR_DEVICE_CONFIG;
                return;
            }
            loaded.path = path;
            return;
        }
        KY_LOG(KY_LOG_FAILED, "no device configuration file: built-in values in use");
    });
    return loaded;
}

} // namespace

bool ParseDeviceConfig(const std::string& text, FidolaneDeviceConfig* out, std::string* error)
{
    if (!out) return false;
    FidolaneDeviceConfig cfg = *out;
    std::istringstream in(text);
    std::string line, section;
    int lineNo = 0;
    bool exactSeen = false, highByteSeen = false;
    auto fail = [&](const char* what) {
        if (error) *error = "line " + std::to_string(lineNo) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (line.empty()) continue;
        if (line.front() == '[') {
            if (line.back() != ']') return fail("bad section");
            section = Trim(line.substr(1, line.size() - 2));
            // A table named in the file replaces the built-in one.
            if (section == "product_ids.exact" && !exactSeen) {
                cfg.exactRows.clear();
                exactSeen = true;
            }
            if (section == "product_ids.high_byte" && !highByteSeen) {
                cfg.highByteRows.clear();
                highByteSeen = true;
            }
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("expected name = value");
        std::string name = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        if (section == "key" && name == "vendor_id") {
            if (!ParseU16(value, &cfg.keyCcidVendorId)) return fail("bad vendor id");
        } else if (section == "secrets") {
            if (!ParseSecret(name, value, &cfg)) return fail("bad secret value");
        } else if (section == "otp") {
            if (!ParseOtp(name, value, &cfg)) return fail("bad OTP trust anchor");
        } else if (section == "reader") {
            if (!ParseReader(name, value, &cfg)) return fail("bad reader value");
        } else if (section == "product_ids.exact" || section == "product_ids.high_byte") {
            ProductIdRow row{};
            if (!ParseU16(name, &row.id)) return fail("bad product id");
            if (!ParseClass(value, &row.devClass)) return fail("bad class");
            if (section == "product_ids.exact") {
                cfg.exactRows.push_back(row);
            } else {
                row.id &= 0xFF00;
                cfg.highByteRows.push_back(row);
            }
        }
    }
    *out = cfg;
    return true;
}

const FidolaneDeviceConfig& ActiveDeviceConfig() { return LoadOnce().config; }

std::string ActiveDeviceConfigPath() { return LoadOnce().path; }

uint32_t DeviceConfigResult() { return LoadOnce().result; }

/*
 * Reads the device configuration over the built-in values and keeps the result for the life of the
 * process. The accessors at the end all go through LoadOnce, so whichever is called first loads
 * the file and the others share that outcome. ParseDeviceConfig works on a copy: KyDeviceConfWalk
 * hands it the lines, TakeSetting passes each value to the parser of its section, and the copy
 * replaces the caller's configuration only when the whole text was accepted.
 */
#include "DeviceConfig.h"

#include <ctype.h>
#include <stdlib.h>

#include <mutex>

#include "KyCommon.h"
#include "KyDeviceConf.h"
#include "KyLasting.h"
#include "fidolane_abi.h"

namespace {

// Accepts what strtoul reads with base 0, so 0x0A10 is hexadecimal, 2576 is the same number in
// decimal, and a leading 0 means octal.
bool ParseU16(const std::string& text, uint16_t* out)
{
    // strtoul would accept a minus sign and wrap the value, so it is refused beforehand.
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 0);
    // The end pointer must reach the terminator, which refuses trailing text such as in 12ab.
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

// Turns pairs of hex digits into bytes without separators. Empty text gives an empty vector and
// true; *out is written only on success.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out)
{
    if (text.size() % 2) return false;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        std::string pair = text.substr(i, 2);
        unsigned long v = strtoul(pair.c_str(), &end, 16);
        // strtoul skips blanks and takes a sign, so the first character is checked separately:
        // "+A" would otherwise pass as 0A. A bad second character shows in the end pointer.
        if (*end != '\0' || !isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        bytes.push_back(static_cast<uint8_t>(v));
    }
    *out = bytes;
    return true;
}

// The length is in bytes, so a 24-byte key needs 48 hex digits. Empty text is refused here because
// its size is 0.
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
    // An unknown name is accepted, so a file may hold values meant for other programs.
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
    // An empty prefix would match the start of every reader name.
    if (value.empty()) return false;
    cfg->keyReaderPrefix = value;
    return true;
}

// A name = value line of the sections this library uses: nullptr, or why
// the line is refused. Other sections and names are skipped.
const char* TakeSetting(const KyDeviceConfLine& line, FidolaneDeviceConfig* cfg)
{
    const std::string& section = line.section;
    const std::string& name = line.name;
    const std::string& value = line.value;
    if (section == "key" && name == "vendor_id") {
        if (!ParseU16(value, &cfg->keyCcidVendorId)) return "bad vendor id";
    } else if (section == "secrets") {
        if (!ParseSecret(name, value, cfg)) return "bad secret value";
    } else if (section == "otp") {
        if (!ParseOtp(name, value, cfg)) return "bad OTP trust anchor";
    } else if (section == "reader") {
        if (!ParseReader(name, value, cfg)) return "bad reader value";
    } else if (section == "product_ids.exact" || section == "product_ids.high_byte") {
        ProductIdRow row{};
        if (!ParseU16(name, &row.id)) return "bad product id";
        if (!ParseClass(value, &row.devClass)) return "bad class";
        if (section == "product_ids.exact") {
            cfg->exactRows.push_back(row);
        } else {
            // ClassifyProductId compares these rows with productId & 0xFF00, so the low byte must
            // be 0 for a row to match: 0x0B12 is stored as 0x0B00.
            row.id &= 0xFF00;
            cfg->highByteRows.push_back(row);
        }
    }
    return nullptr;
}

// What the single load left behind. With result at 0, an empty path means that no file was found;
// otherwise the file was refused and config still holds the built-in values.
struct Loaded {
    FidolaneDeviceConfig config;
    std::string path;
    uint32_t result = 0;
};

// The first candidate that exists is the file; one that does not parse leaves
// the built-in values in force and is reported, never skipped for the next.
// Never destroyed: a host may call the library from its exit handlers.
Loaded& LoadOnce()
{
    static KyLasting<Loaded> lasting;
    static std::once_flag once;
    Loaded& loaded = lasting.get();
    std::call_once(once, [&loaded] {
        // The error text starts as the reason for an unreadable file, since the parser is not run
        // in that case.
        std::string path, text, error = "cannot read the file";
        bool readable = false;
        if (!KyDeviceConfRead(&path, &text, &readable)) {
            KY_LOG(KY_LOG_FAILED, "no device configuration file: built-in values in use");
            return;
        }
        // ParseDeviceConfig leaves loaded.config untouched on failure, which is what keeps the
        // built-in values in force.
        if (!readable || !ParseDeviceConfig(text, &loaded.config, &error)) {
            KY_LOG(KY_LOG_FAILED, "device configuration %s does not parse (%s): built-in values in use", path.c_str(),
                   error.c_str());
            loaded.result = KY_FIDO_ERR_DEVICE_CONFIG;
            return;
        }
        loaded.path = path;
    });
    return loaded;
}

} // namespace

bool ParseDeviceConfig(const std::string& text, FidolaneDeviceConfig* out, std::string* error)
{
    if (!out) return false;
    // Starting from the caller's values lets the file name only what it changes.
    FidolaneDeviceConfig cfg = *out;
    bool exactSeen = false, highByteSeen = false;
    // Every section is read, so a line without '=' refuses the file wherever it is.
    bool ok = KyDeviceConfWalk(
        text,
        [&](const KyDeviceConfLine& line) -> const char* {
            const std::string& section = line.section;
            if (line.kind == KyDeviceConfLine::kHeader) {
                // A table named in the file replaces the built-in one.
                if (section == "product_ids.exact" && !exactSeen) {
                    // Cleared at the header, not at the first row, so a section without rows
                    // empties the table. The flag keeps a repeated header from discarding rows
                    // already read under the first one.
                    cfg.exactRows.clear();
                    exactSeen = true;
                }
                if (section == "product_ids.high_byte" && !highByteSeen) {
                    cfg.highByteRows.clear();
                    highByteSeen = true;
                }
                return nullptr;
            }
            if (line.kind == KyDeviceConfLine::kBare) return "expected name = value";
            return TakeSetting(line, &cfg);
        },
        error);
    // Committed in one step, so a refusal late in the text cannot leave a half-changed
    // configuration.
    if (ok) *out = cfg;
    return ok;
}

const FidolaneDeviceConfig& ActiveDeviceConfig() { return LoadOnce().config; }

std::string ActiveDeviceConfigPath() { return LoadOnce().path; }

uint32_t DeviceConfigResult() { return LoadOnce().result; }

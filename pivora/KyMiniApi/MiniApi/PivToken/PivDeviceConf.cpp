// Reading the [piv] section of the shared device configuration file, found
// the way every library of the suite finds it.
#include "PivDeviceConf.h"

#include <ctype.h>
#include <stdlib.h>

#include <mutex>

#include "KyDeviceConf.h"
#include "KyLasting.h"
#include "KyLog.h"

namespace ViZevuDorera {

namespace {

const size_t kMaxPinLen = 8;  // PIN and PUK fill an 8-byte field on the card

bool ParseText(const std::string& text, std::vector<uint8_t>* out)
{
    if (text.empty() || text.size() > kMaxPinLen) return false;
    out->assign(text.begin(), text.end());
    return true;
}

// 16, 24 or 32 bytes: the key of one of the management-key algorithms.
bool ParseKey(const std::string& text, std::vector<uint8_t>* out)
{
    size_t n = text.size() / 2;
    if (text.size() % 2 || (n != 16 && n != 24 && n != 32)) return false;
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        if (!isxdigit(static_cast<unsigned char>(text[2 * i])) || !isxdigit(static_cast<unsigned char>(text[2 * i + 1])))
            return false;
        bytes[i] = uint8_t(strtoul(text.substr(2 * i, 2).c_str(), nullptr, 16));
    }
    out->swap(bytes);
    return true;
}

bool ParseValue(const std::string& name, const std::string& value, PivFallbackCredentials* cfg)
{
    if (name == "default_user_pin") return ParseText(value, &cfg->userPin);
    if (name == "default_puk") return ParseText(value, &cfg->puk);
    if (name == "default_management_key") return ParseKey(value, &cfg->managementKey);
    return true;
}

}  // namespace

bool ParsePivDeviceConf(const std::string& text, PivFallbackCredentials* out, std::string* error)
{
    if (!out) return false;
    PivFallbackCredentials cfg = *out;
    // The value itself is never part of the message: it is a secret.
    if (!KyDeviceConfSection(text, "piv",
                             [&](const std::string& name, const std::string& value) {
                                 return ParseValue(name, value, &cfg);
                             },
                             error))
        return false;
    *out = cfg;
    return true;
}

// The first candidate that exists is the file; one that does not parse
// leaves the built-in values in force and is never skipped for the next.
PivFallbackCredentials LoadPivFallbackCredentials()
{
    PivFallbackCredentials cfg;
    std::string path, text, error = "cannot read the file";
    bool readable = false;
    if (!KyDeviceConfRead(&path, &text, &readable)) {
        KY_LOG(KY_LOG_FAILED, "no device configuration file: built-in PIV values in use");
        return cfg;
    }
    if (!readable || !ParsePivDeviceConf(text, &cfg, &error))
        KY_LOG(KY_LOG_FAILED, "device configuration %s does not parse (%s): built-in PIV values in use",
               path.c_str(), error.c_str());
    return cfg;
}

const PivFallbackCredentials& ActivePivFallbackCredentials()
{
    static KyLasting<PivFallbackCredentials> loaded;  // a host may log in from its exit handlers
    static std::once_flag once;
    std::call_once(once, [] { loaded.get() = LoadPivFallbackCredentials(); });
    return loaded.get();
}

}  // namespace ViZevuDorera

// Reads the [xtoken] section of ky-device.conf. Values are never logged, only
// which line failed.
#include "XTokenConfig.h"

#include <stddef.h>

#include <mutex>

#include "KyDeviceConf.h"
#include "KyCommon.h"

namespace ViZevuDorera {

namespace {

// -1 marks a character that is no hex digit; ParseHexInto tests for it before it combines two
// digits.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text must be exactly two digits per byte, with no prefix or spaces. A bad digit can leave
// out partly written, which is why ParseXTokenConfig works on a copy.
bool ParseHexInto(const std::string& text, uint8_t* out, size_t len)
{
    if (text.size() != 2 * len) return false;
    for (size_t i = 0; i < len; ++i) {
        int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// One row per setting of the section.
struct Field {
    const char* name;
    size_t offset;
    // In bytes, so the value in the file has twice as many digits.
    size_t len;
};

// ParseField writes len bytes at offset with no further check, so each len has to equal the size
// of its member.
const Field kFields[] = {
    {"device_auth_key", offsetof(XTokenConfig, deviceAuthKey), 32},
    {"app_record_head", offsetof(XTokenConfig, appRecordHead), 16},
    {"sm_open_field", offsetof(XTokenConfig, smOpenField), 5},
    {"sm_derivation_field", offsetof(XTokenConfig, smDerivField), 5},
};

bool ParseField(const std::string& name, const std::string& value, XTokenConfig* cfg)
{
    for (const Field& f : kFields)
        if (name == f.name) return ParseHexInto(value, reinterpret_cast<uint8_t*>(cfg) + f.offset, f.len);
    // A name without a row is accepted and ignored; only a malformed value of a known setting
    // fails.
    return true;
}

// cfg starts with the built-in defaults, and a failed parse does not change it, so the defaults
// are then returned.
XTokenConfig Load()
{
    XTokenConfig cfg;
    KyDeviceConfLoadSection("xtoken", [&](const std::string& text, std::string* error) { return ParseXTokenConfig(text, &cfg, error); });
    return cfg;
}

}  // namespace

bool ParseXTokenConfig(const std::string& text, XTokenConfig* out, std::string* error)
{
    if (!out) return false;
    // Starting from *out keeps the settings that the text does not mention.
    XTokenConfig cfg = *out;
    bool ok = KyDeviceConfSection(text, "xtoken",
                                  [&](const std::string& name, const std::string& value) {
                                      return ParseField(name, value, &cfg);
                                  },
                                  error);
    if (ok) *out = cfg;
    // The copy holds the key on success and on failure, so it is wiped in both cases.
    KySecureZero(&cfg, sizeof cfg);
    return ok;
}

const XTokenConfig& ActiveXTokenConfig()
{
    static XTokenConfig config;
    static std::once_flag once;
    // Threads that arrive during the first load wait for it. Afterwards config is not written
    // again, so the returned reference can be read without a lock.
    std::call_once(once, [] { config = Load(); });
    return config;
}

}  // namespace ViZevuDorera

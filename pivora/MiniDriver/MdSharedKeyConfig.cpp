// Reads the [minidriver] section of ky-device.conf. Values are never logged.
#include "MdSharedKeyConfig.h"

#include <string.h>

#include <mutex>

#include "KyDeviceConf.h"
#include "KyCommon.h"

namespace ViZevuDorera {

namespace {

// Fills an MdSharedKeyConfig from the section's text and keeps one copy for the process.
// ActiveMdSharedKeyConfig runs Load once, and Load has ParseMdSharedKeyConfig write over the
// built-in defaults, with ParseName and ParseText checking the two values.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseName(const std::string& text, uint8_t* out)
{
    // Two digits make one byte: "5D" gives 5 << 4 | 13 = 0x5D. A bad digit late in the text leaves
    // earlier bytes already written, so out has to be a scratch copy.
    if (text.size() != 32) return false;
    for (size_t i = 0; i < 16; ++i) {
        int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

bool ParseText(const std::string& text, char* out)
{
    if (text.size() != 22) return false;
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    // 23 bytes take the 22 characters and the NUL of c_str(), filling fixedText exactly.
    memcpy(out, text.c_str(), 23);
    return true;
}

MdSharedKeyConfig Load()
{
    MdSharedKeyConfig cfg;
    KyDeviceConfLoadSection("minidriver", [&](const std::string& text, std::string* error) { return ParseMdSharedKeyConfig(text, &cfg, error); });
    return cfg;
}

}  // namespace

bool ParseMdSharedKeyConfig(const std::string& text, MdSharedKeyConfig* out, std::string* error)
{
    if (!out) return false;
    // Starting from *out keeps the current value of a setting the text does not name.
    MdSharedKeyConfig cfg = *out;
    bool ok = KyDeviceConfSection(text, "minidriver",
                                  [&](const std::string& name, const std::string& value) {
                                      if (name == "shared_key_default_name") return ParseName(value, cfg.defaultName);
                                      if (name == "shared_key_fixed_text") return ParseText(value, cfg.fixedText);
                                      // Other names in the section are accepted and ignored.
                                      return true;
                                  },
                                  error);
    if (ok) *out = cfg;
    KySecureZero(&cfg, sizeof cfg);
    return ok;
}

const MdSharedKeyConfig& ActiveMdSharedKeyConfig()
{
    static MdSharedKeyConfig config;
    static std::once_flag once;
    std::call_once(once, [] { config = Load(); });
    return config;
}

}  // namespace ViZevuDorera

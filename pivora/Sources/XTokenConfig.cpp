// Reads the [xtoken] section of ky-device.conf. Values are never logged, only
// which line failed.
#include "XTokenConfig.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "KyCommon.h"

namespace ViZevuDorera {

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

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
    size_t len;
};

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
    return true;
}

bool ReadText(const std::string& path, std::string* text)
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
    if (!dladdr(reinterpret_cast<void*>(&ActiveXTokenConfig), &info) || !info.dli_fname) return "";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::vector<std::string> CandidatePaths()
{
    const char* env = getenv(kConfigEnv);
    if (env && *env) return {env};
    std::vector<std::string> paths;
    std::string folder = LibraryFolder();
    if (!folder.empty()) paths.push_back(folder + "/" + kFileName);
#ifdef KY_SOURCE_DEVICE_CONF
    paths.push_back(KY_SOURCE_DEVICE_CONF);
#endif
    return paths;
}

XTokenConfig Load()
{
    XTokenConfig cfg;
    for (const std::string& path : CandidatePaths()) {
        if (access(path.c_str(), F_OK) != 0) continue;
        std::string text, error = "cannot read the file";
        if (!ReadText(path, &text) || !ParseXTokenConfig(text, &cfg, &error))
            KY_LOG(KY_LOG_FAILED, "device configuration %s: [xtoken] does not parse (%s): built-in values in use",
                   path.c_str(), error.c_str());
        return cfg;
    }
    return cfg;
}

}  // namespace

bool ParseXTokenConfig(const std::string& text, XTokenConfig* out, std::string* error)
{
    if (!out) return false;
    XTokenConfig cfg = *out;
    std::istringstream in(text);
    std::string line, section;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (line.empty()) continue;
        if (line.front() == '[') {
            section = line.back() == ']' ? Trim(line.substr(1, line.size() - 2)) : "";
            continue;
        }
        if (section != "xtoken") continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || !ParseField(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), &cfg)) {
            if (error) *error = "line " + std::to_string(lineNo);
            KySecureZero(&cfg, sizeof cfg);
            return false;
        }
    }
    *out = cfg;
    KySecureZero(&cfg, sizeof cfg);
    return true;
}

const XTokenConfig& ActiveXTokenConfig()
{
    static XTokenConfig config;
    static std::once_flag once;
    std::call_once(once, [] { config = Load(); });
    return config;
}

}  // namespace ViZevuDorera

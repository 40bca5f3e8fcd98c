// Reading the [piv] section of the shared device configuration file, found
// the way every library of the suite finds it.
#include "PivDeviceConf.h"

#include <ctype.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "KyLog.h"

namespace ViZevuDorera {

namespace {

const char kFileName[] = "ky-device.conf";
const char kConfigEnv[] = "KY_DEVICE_CONF";
const size_t kMaxPinLen = 8;  // PIN and PUK fill an 8-byte field on the card

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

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

std::string LibraryFolder()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&ActivePivFallbackCredentials), &info) || !info.dli_fname) return "";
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

}  // namespace

bool ParsePivDeviceConf(const std::string& text, PivFallbackCredentials* out, std::string* error)
{
    if (!out) return false;
    PivFallbackCredentials cfg = *out;
    std::istringstream in(text);
    std::string line, section;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        if (line.front() == '[') {
            if (line.back() != ']') {
                if (error) *error = "line " + std::to_string(lineNo) + ": bad section";
                return false;
            }
            section = Trim(line.substr(1, line.size() - 2));
            continue;
        }
        size_t eq = line.find('=');
        if (section != "piv") continue;
        // The value itself is never part of the message: it is a secret.
        if (eq == std::string::npos || !ParseValue(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), &cfg)) {
            if (error) *error = "line " + std::to_string(lineNo) + ": bad [piv] value";
            return false;
        }
    }
    *out = cfg;
    return true;
}

// The first candidate that exists is the file; one that does not parse
// leaves the built-in values in force and is never skipped for the next.
PivFallbackCredentials LoadPivFallbackCredentials()
{
    PivFallbackCredentials cfg;
    for (const std::string& path : CandidatePaths()) {
        if (access(path.c_str(), F_OK) != 0) continue;
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        std::string error = "cannot read the file";
        if (!in || !ParsePivDeviceConf(text.str(), &cfg, &error))
            KY_LOG(KY_LOG_FAILED, "device configuration %s does not parse (%s): built-in PIV values in use",
                   path.c_str(), error.c_str());
        return cfg;
    }
    KY_LOG(KY_LOG_FAILED, "no device configuration file: built-in PIV values in use");
    return cfg;
}

const PivFallbackCredentials& ActivePivFallbackCredentials()
{
    static PivFallbackCredentials loaded;
    static std::once_flag once;
    std::call_once(once, [] { loaded = LoadPivFallbackCredentials(); });
    return loaded;
}

}  // namespace ViZevuDorera

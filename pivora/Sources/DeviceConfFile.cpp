// Finding and walking the shared device configuration file.
#include "DeviceConfFile.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "KyCommon.h"

namespace ViZevuDorera {

namespace {

// Picks one configuration file and passes the key and value pairs of a chosen section to a
// callback. LoadDeviceConfSection gets the text from ReadDeviceConfFile and gives it to the
// caller's parse function, for which ForEachDeviceConfValue can do the walking and name the
// failing line. A file that does not exist is passed over silently, while one that cannot be read
// or parsed is logged.
const char kFileName[] = "ky-device.conf";
const char kConfigEnv[] = "KY_DEVICE_CONF";

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string LibraryFolder()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&ReadDeviceConfFile), &info) || !info.dli_fname) return "";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::vector<std::string> CandidatePaths()
{
    const char* env = getenv(kConfigEnv);
    // A non-empty variable is the sole candidate: if its file is missing, the library's folder is
    // not tried.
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

bool ReadDeviceConfFile(std::string* path, std::string* text, bool* readable)
{
    for (const std::string& candidate : CandidatePaths()) {
        if (access(candidate.c_str(), F_OK) != 0) continue;
        *path = candidate;
        std::ifstream in(candidate);
        std::stringstream ss;
        // An empty file sets the fail state of ss, not of in, so it counts as readable with empty
        // text.
        ss << in.rdbuf();
        *readable = bool(in);
        *text = *readable ? ss.str() : std::string();
        return true;
    }
    return false;
}

bool ForEachDeviceConfValue(const std::string& text, const char* section,
                            const std::function<bool(const std::string&, const std::string&)>& take,
                            std::string* error)
{
    std::istringstream in(text);
    std::string line, current;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // A # cuts the line wherever it stands, so no value can contain one: "a = 5 # note"
        // becomes "a = 5".
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        if (line.front() == '[') {
            // This also refuses a lone "[", so size() - 2 below cannot wrap.
            if (line.back() != ']') {
                if (error) *error = "line " + std::to_string(lineNo) + ": bad section";
                return false;
            }
            current = Trim(line.substr(1, line.size() - 2));
            continue;
        }
        // Lines of other sections are skipped unchecked, but a bad section line fails the walk
        // wherever it stands.
        if (current != section) continue;
        // The first = splits the line, so a=b=c gives key a and value b=c.
        size_t eq = line.find('=');
        if (eq == std::string::npos || !take(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)))) {
            if (error) *error = "line " + std::to_string(lineNo) + ": bad [" + section + "] value";
            return false;
        }
    }
    return true;
}

void LoadDeviceConfSection(const char* section,
                           const std::function<bool(const std::string& text, std::string* error)>& parse)
{
    std::string path, text, error = "cannot read the file";
    bool readable = false;
    if (!ReadDeviceConfFile(&path, &text, &readable)) return;
    if (!readable || !parse(text, &error))
        KY_LOG(KY_LOG_FAILED, "device configuration %s: [%s] does not parse (%s): built-in values in use",
               path.c_str(), section, error.c_str());
}

}  // namespace ViZevuDorera

// Finding, reading and walking the shared device configuration file.
#include "KyDeviceConf.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "KyCommon.h"

namespace {

const char kFileName[] = "ky-device.conf";
const char kConfigEnv[] = "KY_DEVICE_CONF";

// Dropping the CR matters for files with CRLF line ends, as getline removes only the newline.
std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The folder of the library this copy of the common code is linked into.
std::string LibraryFolder()
{
    Dl_info info{};
    // dladdr maps an address inside this code to the file it was loaded from, so a shared library
    // finds its own folder and not that of the host program.
    if (!dladdr(reinterpret_cast<void*>(&KyDeviceConfRead), &info) || !info.dli_fname) return "";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    // A path without a slash is taken relative to the current folder.
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// $KY_DEVICE_CONF names the one file to read; without it the library's own
// folder, then the source tree's copy.
std::vector<std::string> CandidatePaths()
{
    const char* env = getenv(kConfigEnv);
    // An empty variable counts as unset. A set one is the sole candidate, so if its file is
    // missing there is no fallback to the other places.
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

bool KyDeviceConfWalk(const std::string& text, const std::function<const char*(const KyDeviceConfLine&)>& take,
                      std::string* error)
{
    std::istringstream in(text);
    std::string raw;
    // One object serves the whole walk: section carries over from the last header, and is empty
    // for lines before the first one.
    KyDeviceConfLine line{KyDeviceConfLine::kBare, 0, "", "", ""};
    auto fail = [&](const char* why) {
        if (error) *error = "line " + std::to_string(line.number) + ": " + why;
        return false;
    };
    while (std::getline(in, raw)) {
        ++line.number;
        // The comment is cut before trimming, so a value cannot contain '#'. "a = b # c" ends up
        // as name "a" and value "b". Without a '#', find returns npos and substr keeps the whole
        // line.
        raw = Trim(raw.substr(0, raw.find('#')));
        if (raw.empty()) continue;
        line.name.clear();
        line.value.clear();
        if (raw.front() == '[') {
            // A lone "[" fails here too, so the size minus 2 below cannot wrap.
            if (raw.back() != ']') return fail("bad section");
            line.kind = KyDeviceConfLine::kHeader;
            line.section = Trim(raw.substr(1, raw.size() - 2));
        } else {
            size_t eq = raw.find('=');
            line.kind = eq == std::string::npos ? KyDeviceConfLine::kBare : KyDeviceConfLine::kSetting;
            line.name = eq == std::string::npos ? raw : Trim(raw.substr(0, eq));
            if (eq != std::string::npos) line.value = Trim(raw.substr(eq + 1));
        }
        // The reason is copied into *error at once, so the text that take returns has to live only
        // until then.
        if (const char* why = take(line)) return fail(why);
    }
    return true;
}

bool KyDeviceConfSection(const std::string& text, const char* section,
                         const std::function<bool(const std::string& name, const std::string& value)>& take,
                         std::string* error)
{
    // Built outside the callback because the walk still reads the pointer after the callback has
    // returned.
    const std::string refusal = std::string("bad [") + section + "] value";
    return KyDeviceConfWalk(
        text,
        [&](const KyDeviceConfLine& line) -> const char* {
            // Sections are matched line by line, so a section that appears twice in the file gives
            // the settings of both parts.
            if (line.kind == KyDeviceConfLine::kHeader || line.section != section) return nullptr;
            if (line.kind == KyDeviceConfLine::kBare || !take(line.name, line.value)) return refusal.c_str();
            return nullptr;
        },
        error);
}

bool KyDeviceConfRead(std::string* path, std::string* text, bool* readable)
{
    for (const std::string& candidate : CandidatePaths()) {
        // The test is for existence, not for read permission: a file that exists but cannot be
        // opened ends the search and is reported through *readable.
        if (access(candidate.c_str(), F_OK) != 0) continue;
        *path = candidate;
        std::ifstream in(candidate);
        std::stringstream ss;
        // Copying an empty file sets the fail bit on ss, not on in, so an empty file still counts
        // as readable.
        ss << in.rdbuf();
        *readable = bool(in);
        *text = *readable ? ss.str() : std::string();
        return true;
    }
    return false;
}

void KyDeviceConfLoadSection(const char* section,
                             const std::function<bool(const std::string& text, std::string* error)>& parse)
{
    // The initial error text is what gets logged when the file cannot be opened, since parse is
    // not called then.
    std::string path, text, error = "cannot read the file";
    bool readable = false;
    if (!KyDeviceConfRead(&path, &text, &readable)) return;
    if (!readable || !parse(text, &error))
        KY_LOG(KY_LOG_FAILED, "device configuration %s: [%s] does not parse (%s): built-in values in use",
               path.c_str(), section, error.c_str());
}

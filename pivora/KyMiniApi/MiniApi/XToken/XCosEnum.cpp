// File-system applet enumeration: one command lists every path of the
// application; the names of the root or of one directory are picked from it.
#include <string.h>

#include <string>
#include <vector>

#include "KyCommon.h"
#include "MiniResult.h"
#include "XCosApdu.h"

namespace ViZevuDorera {
namespace xcos {

namespace {

const uint32_t kPrefixRoom = 10;  // "D/" and its NUL: directories of at most 8 characters

// The NUL-separated list up to its empty name (or the reply's end).
std::vector<std::string> SplitPaths(const XBytes& reply)
{
    std::vector<std::string> paths;
    size_t at = 0;
    while (at < reply.size()) {
        const uint8_t* start = reply.data() + at;
        const void* nul = memchr(start, 0, reply.size() - at);
        size_t n = nul ? size_t(static_cast<const uint8_t*>(nul) - start) : reply.size() - at;
        if (!n) break;
        paths.emplace_back(reinterpret_cast<const char*>(start), n);
        at += n + 1;
    }
    return paths;
}

// The names under dir, or the root's files; false when dir does not exist.
bool PickNames(const std::vector<std::string>& paths, const char* dir, std::vector<std::string>* names)
{
    if (!dir || !*dir) {
        for (const std::string& p : paths)
            if (p.find('/') == std::string::npos) names->push_back(p);
        return true;
    }
    const std::string prefix = std::string(dir) + "/";
    bool exists = false;
    for (const std::string& p : paths) {
        if (p == prefix)
            exists = true;
        else if (p.compare(0, prefix.size(), prefix) == 0)
            names->push_back(p.substr(prefix.size()));
    }
    return exists;
}

}  // namespace

KyResult EnumFiles(CxTokenCos& cos, uint16_t app, const char* dir, char* out, uint32_t* len)
{
    if (!len) return KY_ERR_INVALID_ARG;
    if (dir && *dir && strlen(dir) + 2 > kPrefixRoom) return KY_ERR_MORE_DATA;
    XCommand cmd = XCmd(0x34, uint8_t(app >> 8), uint8_t(app));
    XBytes reply;
    KyResult r = XTransmit(cos, cmd, &reply);
    if (r != KY_OK) return KY_FAIL(r);
    std::vector<std::string> names;
    if (!PickNames(SplitPaths(reply), dir, &names)) {
        KY_LOG(KY_LOG_FAILED, "bDirExist = false");
        return KY_ERR_DIR_NOT_FOUND;
    }
    if (names.empty()) {
        *len = 0;
        return KY_OK;
    }
    std::string list;
    for (const std::string& n : names) list.append(n).push_back('\0');
    list.push_back('\0');
    const uint32_t need = uint32_t(list.size());
    if (!out || *len < need) {
        *len = need;
        return KY_ERR_MORE_DATA;
    }
    memcpy(out, list.data(), need);
    *len = need;
    return KY_OK;
}

}  // namespace xcos
}  // namespace ViZevuDorera

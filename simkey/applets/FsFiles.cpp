// Directories and files of an application. A path is "name", "dir/name" or
// "dir/" (the directory itself), at most 32 bytes. Each file has an access
// condition for reading and for writing (update and delete):
//   1, 2  everyone reads, a verified user (or security officer) writes
//   3     everyone reads, the security officer writes
//   6     the security officer reads and writes
//   7     everyone reads and writes
//   5, 8  the user reads and writes
#include <algorithm>

#include "FsApplet.h"
#include "FsBody.h"

namespace simkey {

namespace {

constexpr size_t kPathMax = 32;
constexpr size_t kEntrySize = 44;
constexpr size_t kMaxFiles = 256;
constexpr uint32_t kMaxFileSize = 0xFFFFFF;  // offsets travel in three bytes

bool validAccess(uint32_t ac) { return ac >= 1 && ac <= 8 && ac != 4; }

// "name", "dir/name" or "dir/", no empty part, no NUL.
bool validPath(const std::string& path) {
    if (path.empty() || path.size() > kPathMax || path.find('\0') != std::string::npos) return false;
    const size_t slash = path.find('/');
    if (slash == std::string::npos) return true;
    if (slash == 0 || path.find('/', slash + 1) != std::string::npos) return false;
    return true;
}

bool isDirectory(const std::string& path) { return path.back() == '/'; }

// The directory a file lies in ("dir/"), or empty at the root.
std::string directoryOf(const std::string& path) {
    const size_t slash = path.find('/');
    return slash == std::string::npos || isDirectory(path) ? std::string() : path.substr(0, slash + 1);
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

bool FsApplet::allowed(const FsApplication& app, uint32_t ac, Right right) const {
    const bool user = userVerified(app), so = soVerified(app);
    switch (ac) {
    case 1:
    case 2: return right == Right::Read || user || so;
    case 3: return right == Right::Read || so;
    case 6: return so;
    case 7: return true;
    case 5:
    case 8: return user;
    }
    return false;
}

size_t FsApplet::memoryUsed() const {
    size_t used = 0;
    for (const auto& [name, app] : state_.applications)
        for (const auto& [path, f] : app.files) used += f.data.size();
    return used;
}

Bytes FsApplet::createFile(const CommandApdu& cmd) {
    FsApplication* app = application(uint16_t(cmd.p1 << 8 | cmd.p2));
    if (cmd.data.size() != kEntrySize) return swOnly(sw::kWrongLength);
    if (!app) return swOnly(fssw::kNotFound);
    FsBody body(cmd.data);
    const Bytes field = body.take(kPathMax);
    const std::string path(field.begin(), std::find(field.begin(), field.end(), uint8_t(0)));
    const uint32_t size = body.u32();
    body.u32();  // not used by the applet
    const uint32_t ac = body.u32();
    if (!validPath(path) || !validAccess(ac) || size > kMaxFileSize) return swOnly(fssw::kWrongData);
    const std::string dir = directoryOf(path);
    if (!dir.empty() && !app->files.count(dir)) return swOnly(fssw::kNoFile);
    if (app->files.count(path)) return swOnly(fssw::kFileExists);
    const bool directory = isDirectory(path);
    if (app->files.size() >= kMaxFiles || (!directory && memoryUsed() + size > cfg_.memory))
        return swOnly(fssw::kNoMemory);
    FsFile f;
    f.directory = directory;
    f.access = ac;
    if (!directory) f.data.assign(size, 0);
    app->files[path] = std::move(f);
    changed();
    return swOnly(sw::kOk);
}

// A directory goes only once it is empty.
Bytes FsApplet::deleteFile(const CommandApdu& cmd) {
    FsApplication* app = application(uint16_t(cmd.p1 << 8 | cmd.p2));
    if (cmd.data.empty()) return swOnly(sw::kWrongLength);
    if (!app) return swOnly(fssw::kNotFound);
    const std::string path = text(cmd.data);
    if (!validPath(path)) return swOnly(fssw::kWrongData);
    auto it = app->files.find(path);
    if (it == app->files.end()) return swOnly(fssw::kNoFile);
    if (!allowed(*app, it->second.access, Right::Write)) return swOnly(fssw::kSecurityStatus);
    if (it->second.directory) {
        for (const auto& [other, f] : app->files)
            if (directoryOf(other) == path) return swOnly(fssw::kDirNotEmpty);
    }
    app->files.erase(it);
    changed();
    return swOnly(sw::kOk);
}

// Size, a word the applet does not use, access condition.
Bytes FsApplet::fileInfo(const CommandApdu& cmd) {
    FsApplication* app = application(uint16_t(cmd.p1 << 8 | cmd.p2));
    if (cmd.data.empty()) return swOnly(sw::kWrongLength);
    if (!app) return swOnly(fssw::kNotFound);
    const std::string path = text(cmd.data);
    if (!validPath(path)) return swOnly(fssw::kWrongData);
    auto it = app->files.find(path);
    if (it == app->files.end()) return swOnly(fssw::kNoFile);
    Bytes reply;
    appendU32(reply, uint32_t(it->second.data.size()));
    appendU32(reply, 0xFFFFFFFF);
    appendU32(reply, it->second.access);
    return withSw(std::move(reply), sw::kOk);
}

// Every path of the application, each ended by a NUL, then an empty name.
Bytes FsApplet::enumFiles(const CommandApdu& cmd) {
    FsApplication* app = application(uint16_t(cmd.p1 << 8 | cmd.p2));
    if (!cmd.data.empty()) return swOnly(sw::kWrongLength);
    if (!app) return swOnly(fssw::kNotFound);
    Bytes reply;
    for (const auto& [path, f] : app->files) {
        reply.insert(reply.end(), path.begin(), path.end());
        reply.push_back(0);
    }
    reply.push_back(0);
    return withSw(std::move(reply), sw::kOk);
}

// Body: application, offset (low 16 bits; P2 carries bits 16-23), length,
// path length, path. Length 0 reads from the offset in pieces of at most
// maxApduData bytes, 6A9E while more follows.
Bytes FsApplet::readBinary(const CommandApdu& cmd) {
    if (cmd.p1 != 0) return swOnly(fssw::kBadP1P2);
    FsBody body(cmd.data);
    FsApplication* app = application(body.u16());
    const uint32_t offset = uint32_t(cmd.p2) << 16 | body.u16();
    const uint16_t length = body.u16();
    const uint16_t pathLen = body.u16();
    const std::string path = text(body.take(pathLen));
    if (!body.complete() || pathLen == 0) return swOnly(sw::kWrongLength);
    if (!app) return swOnly(fssw::kNotFound);
    if (!validPath(path)) return swOnly(fssw::kWrongData);
    auto it = app->files.find(path);
    if (it == app->files.end() || it->second.directory) return swOnly(fssw::kNoFile);
    if (!allowed(*app, it->second.access, Right::Read)) return swOnly(fssw::kSecurityStatus);
    const Bytes& data = it->second.data;
    if (offset > data.size()) return swOnly(fssw::kWrongOffset);
    if (length > cfg_.maxApduData) return swOnly(sw::kWrongLength);
    const size_t left = data.size() - offset;
    const size_t take = std::min<size_t>(left, length ? length : cfg_.maxApduData);
    Bytes piece(data.begin() + long(offset), data.begin() + long(offset + take));
    const bool more = length == 0 && take < left;
    return withSw(std::move(piece), more ? fssw::kMoreData : sw::kOk);
}

// Body: application, offset (low 16 bits; P2 bits 16-23), path length, path,
// data length, data. P1 01: more pieces follow; P1 00, the last piece, makes
// the file end after it. A file may grow past its created size.
Bytes FsApplet::updateBinary(const CommandApdu& cmd) {
    if (cmd.p1 > 1) return swOnly(fssw::kBadP1P2);
    FsBody body(cmd.data);
    FsApplication* app = application(body.u16());
    const uint32_t offset = uint32_t(cmd.p2) << 16 | body.u16();
    const uint16_t pathLen = body.u16();
    const std::string path = text(body.take(pathLen));
    const uint16_t dataLen = body.u16();
    const Bytes data = body.take(dataLen);
    if (!body.complete() || pathLen == 0 || dataLen == 0) return swOnly(sw::kWrongLength);
    if (!app) return swOnly(fssw::kNotFound);
    if (!validPath(path)) return swOnly(fssw::kWrongData);
    auto it = app->files.find(path);
    if (it == app->files.end() || it->second.directory) return swOnly(fssw::kNoFile);
    if (!allowed(*app, it->second.access, Right::Write)) return swOnly(fssw::kSecurityStatus);
    Bytes& content = it->second.data;
    if (offset > content.size()) return swOnly(fssw::kWrongOffset);
    const size_t end = size_t(offset) + dataLen;
    const size_t newSize = cmd.p1 == 0 ? end : std::max(content.size(), end);
    if (newSize > kMaxFileSize || memoryUsed() - content.size() + newSize > cfg_.memory)
        return swOnly(fssw::kNoMemory);
    content.resize(newSize);
    std::copy(data.begin(), data.end(), content.begin() + long(offset));
    changed();
    return swOnly(sw::kOk);
}

}  // namespace simkey

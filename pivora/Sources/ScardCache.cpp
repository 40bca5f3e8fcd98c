// The smart-card cache: one file per item under
// $XDG_RUNTIME_DIR/pivora/scard-cache/<card id hex>/ (else
// ~/.cache/pivora/scard-cache/...), folders 0700 and files 0600, written
// through a temporary file and a rename so a reader never sees half an item.
#include "ScardCache.h"

#include <PCSC/winscard.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KyCommon.h"
#include "MiniResult.h"

namespace ViZevuDorera {

namespace {

// The hex form doubles the length: 120 characters become 240, and the 7 of ".XXXXXX" that
// ScardWriteCache appends bring it to 247, under the usual limit of 255.
const size_t kMaxNameLen = 120;  // hex-encoded, the file name stays below NAME_MAX

// Two lower-case digits per byte, high nibble first. A name encoded this way cannot hold a slash
// or a dot, so it stays one path component: "a/b" becomes "612f62".
std::string HexOf(const uint8_t* data, size_t len)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        s += kDigits[data[i] >> 4];
        s += kDigits[data[i] & 15];
    }
    return s;
}

// A folder of ours: made 0700 when absent, refused when it is a link or
// belongs to someone else.
bool OwnFolder(const std::string& path)
{
    // EEXIST goes on to the lstat check, which decides by the type and owner of what is there.
    // lstat looks at a link itself, so a link to a folder fails S_ISDIR.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// A variable that is set but empty counts as unset. With neither variable usable the result is
// empty, and CardFolder passes that on.
std::string CacheRoot()
{
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return std::string(runtime) + "/pivora";
    const char* home = getenv("HOME");
    if (!home || !*home) return "";
    return std::string(home) + "/.cache/pivora";
}

// The card's folder, made on the way when `create`; empty when unusable.
std::string CardFolder(const uint8_t cardId[16], bool create)
{
    std::string root = CacheRoot();
    if (root.empty()) return "";
    std::string cache = root + "/scard-cache";
    std::string card = cache + "/" + HexOf(cardId, 16);
    if (create) {
        // mkdir makes one level only, so ~/.cache has to exist before ~/.cache/pivora can be made.
        // The result is ignored because the check of root on the next line decides.
        if (root.find("/.cache/") != std::string::npos) OwnFolder(root.substr(0, root.rfind('/')));
        // Parent before child, and the first refusal stops the chain, so nothing is made below a
        // folder that was refused.
        if (!OwnFolder(root) || !OwnFolder(cache) || !OwnFolder(card)) return "";
        return card;
    }
    // A lookup creates nothing: a card without a folder simply gives an empty path, which
    // ScardReadCache turns into a miss.
    struct stat st;
    if (lstat(card.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return "";
    return card;
}

// Both entry points check here before a path is built. An empty name is refused, and the limit
// counts bytes before hex encoding.
bool ValidArgs(const uint8_t* cardId, const char* name)
{
    return cardId && name && *name && strlen(name) <= kMaxNameLen;
}

// The item's content when it is a regular file of ours; false otherwise.
bool ReadItem(const std::string& path, std::vector<uint8_t>* content)
{
    // O_NOFOLLOW makes open fail on a link. The checks below use the descriptor, so they describe
    // the very file that is read even if the path is replaced meanwhile.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // At least 4 bytes guarantees that the freshness value is there, and the upper bound lets the
    // size fit the 32-bit lengths of the interface.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size >= 4 &&
              st.st_size <= 0x7FFFFFFF;
    if (ok) {
        content->resize(size_t(st.st_size));
        ok = read(fd, content->data(), content->size()) == ssize_t(content->size());
    }
    close(fd);
    return ok;
}

// write may take fewer bytes than asked, so the rest is sent again from where it stopped; an
// interrupted call is repeated. A length of 0 succeeds without touching data, which may then be
// null.
bool WriteAll(int fd, const void* data, size_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

}  // namespace

KyResult ScardReadCache(const uint8_t cardId[16], uint32_t freshness, const char* name, uint8_t* data,
                        uint32_t* pLen)
{
    if (!pLen || !ValidArgs(cardId, name)) return KyResult(SCARD_E_INVALID_PARAMETER);
    // The caller's room is saved before *pLen is cleared, so the misses below return KY_OK with
    // length 0.
    uint32_t room = *pLen;
    *pLen = 0;
    std::string folder = CardFolder(cardId, false);
    std::vector<uint8_t> content;
    if (folder.empty() || !ReadItem(folder + "/" + HexOf(reinterpret_cast<const uint8_t*>(name), strlen(name)),
                                    &content))
        return KY_OK;
    // The value is in host byte order, as ScardWriteCache stored it from memory.
    uint32_t stored;
    memcpy(&stored, content.data(), sizeof stored);
    if (stored != freshness) return KY_OK;
    // ReadItem refused files under 4 bytes, so this cannot wrap: a file of 10 bytes holds 6 bytes
    // of data.
    uint32_t len = uint32_t(content.size() - 4);
    if (data && room < len) {
        *pLen = len;
        return KyResult(SCARD_E_INSUFFICIENT_BUFFER);
    }
    if (data && len) memcpy(data, content.data() + 4, len);
    *pLen = len;
    KySecureZero(content.data(), uint32_t(content.size()));
    return KY_OK;
}

KyResult ScardWriteCache(const uint8_t cardId[16], uint32_t freshness, const char* name, const uint8_t* data,
                         uint32_t len)
{
    if (!ValidArgs(cardId, name) || (!data && len)) return KyResult(SCARD_E_INVALID_PARAMETER);
    std::string folder = CardFolder(cardId, true);
    if (folder.empty()) return KY_FAIL(KyResult(SCARD_E_NO_ACCESS));
    std::string path = folder + "/" + HexOf(reinterpret_cast<const uint8_t*>(name), strlen(name));
    // The temporary file lies in the item's own folder, so the rename stays on one file system and
    // replaces an older item in one step.
    std::string temp = path + ".XXXXXX";
    // mkstemp writes the chosen name into its argument, which therefore must be a writable,
    // NUL-terminated buffer.
    std::vector<char> tmpl(temp.begin(), temp.end());
    tmpl.push_back('\0');
    int fd = mkstemp(tmpl.data());  // mode 0600
    if (fd < 0) return KY_FAIL(KyResult(SCARD_E_NO_ACCESS));
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, &freshness, sizeof freshness) && WriteAll(fd, data, len);
    // close stands first so that it runs even after a failed write; its own error also counts, and
    // the item is then not renamed into place.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmpl.data(), path.c_str()) == 0;
    if (!ok) {
        // The half-made file goes, and an older item under the final name stays as it was.
        unlink(tmpl.data());
        return KY_FAIL(KyResult(SCARD_E_NO_ACCESS));
    }
    return KY_OK;
}

}  // namespace ViZevuDorera

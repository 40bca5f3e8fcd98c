// The per-user certificate store in files: where it lies, making it
// owner-only, and its entries written whole (a temporary file renamed).
#include "CertStore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KyCommon.h"
#include "KyHash.h"
#include "KyLog.h"
#include "MiniResult.h"

namespace ViZevuDorera {

namespace {

// Keeps certificates as pairs of files in one folder per store name. Opening checks or makes each
// folder level and records the path only when all of them pass; listing, adding and deleting
// refuse to work while that path is empty. The .der file decides whether an entry exists, and the
// .prov file only supplements it. Adding therefore writes the .der last and deleting removes it
// first.
const char kDerSuffix[] = ".der";
const char kProvSuffix[] = ".prov";
const uint32_t kThumbprintDigits = 40;
// Adding and listing share this limit of 1 MiB, so a certificate accepted by one is not too large
// for the other.
const uint32_t kDerMax = 1u << 20;

// The store name becomes a single path component; a slash, "." or ".." would lead to a folder
// other than a direct child of certstore.
bool IsBareName(const char* name)
{
    return name && name[0] && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Accepts only the form Thumbprint produces, so upper-case digits fail. Delete relies on this
// before putting its argument into a path.
bool IsThumbprint(const std::string& s)
{
    if (s.size() != kThumbprintDigits) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The data folder of the user: an absolute $XDG_DATA_HOME, else ~/.local/share.
bool DataHome(std::string* out)
{
    const char* xdg = getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
        *out = xdg;
        return true;
    }
    const char* home = getenv("HOME");
    if (!home || home[0] != '/') return false;
    *out = std::string(home) + "/.local/share";
    return true;
}

// A folder of ours: a real directory (no link) owned by this user. Made
// 0700 when missing and make is set.
bool OwnFolder(const std::string& path, bool make)
{
    // lstat does not follow a link, so a link at this level fails the directory test. After mkdir
    // it runs again, because the first call failed and left st unfilled.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (!make || errno != ENOENT || mkdir(path.c_str(), 0700) != 0) return false;
        if (lstat(path.c_str(), &st) != 0) return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// Succeeds only if end of file is reached within max bytes. With max 664, a 700-byte file is read
// whole and then refused by size, while a 5000-byte file stops the loop after its second read with
// n still positive. At most one buffer beyond max is stored.
bool ReadAll(const std::string& path, std::vector<uint8_t>* out, uint32_t max)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    uint8_t buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && out->size() <= max) out->insert(out->end(), buf, buf + n);
    close(fd);
    return n == 0 && out->size() <= max;
}

// The whole file or nothing: a temporary file renamed over the name.
bool WriteAll(const std::string& path, const void* data, size_t len)
{
    std::string tmp = path + ".tmp";
    // A temporary file left by an interrupted write would make the O_EXCL open fail.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    // The data is flushed before the rename, so the final name is not given to content still
    // waiting to be written.
    bool ok = done == len && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Each byte gives two digits, high half first, so 0xA7 becomes "a7". An empty string means the
// hash failed.
std::string CCertStore::Thumbprint(const uint8_t* der, uint32_t len)
{
    uint8_t digest[20];
    if (KyHash(KY_HASH_SHA1, der, len, digest) != sizeof digest) return std::string();
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

KyResult CCertStore::Open(const char* storeName, bool existingOnly)
{
    // Cleared first, so a failed Open leaves the object closed instead of on its former store.
    m_folder.clear();
    std::string path;
    if (!IsBareName(storeName) || !DataHome(&path)) return KY_FAIL(KY_ERR_NOT_FOUND);
    // The data folder itself is the user's; below it every level is ours.
    struct stat st;
    // stat follows links, so the data folder may itself be a link, unlike the levels below. Only
    // its last component is made; its parent must exist.
    if (stat(path.c_str(), &st) != 0) {
        if (existingOnly || mkdir(path.c_str(), 0700) != 0) return KY_FAIL(KY_ERR_NOT_FOUND);
    }
    for (const char* level : {"pivora", "certstore", storeName}) {
        path += "/";
        path += level;
        if (!OwnFolder(path, !existingOnly)) return KY_FAIL(KY_ERR_NOT_FOUND);
    }
    // Tightens a store folder that already existed with wider permissions. chmod follows links, so
    // it comes after the ownership and link checks.
    if (chmod(path.c_str(), 0700) != 0) return KY_FAIL(KY_ERR_NOT_FOUND);
    m_folder = path;
    return KY_OK;
}

KyResult CCertStore::List(std::vector<CertStoreEntry>* entries) const
{
    if (m_folder.empty() || !entries) return KY_FAIL(KY_ERR_NOT_FOUND);
    entries->clear();
    DIR* dir = opendir(m_folder.c_str());
    if (!dir) return KY_FAIL(KY_ERR_NOT_FOUND);
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        size_t suffix = sizeof kDerSuffix - 1;
        // The exact length of 44 characters also leaves out .prov files and temporary names such
        // as those ending in .der.tmp.
        if (name.size() != kThumbprintDigits + suffix || name.compare(kThumbprintDigits, suffix, kDerSuffix) != 0)
            continue;
        std::string thumbprint = name.substr(0, kThumbprintDigits);
        if (IsThumbprint(thumbprint)) names.push_back(thumbprint);
    }
    closedir(dir);
    for (const std::string& thumbprint : names) {
        CertStoreEntry entry;
        entry.thumbprint = thumbprint;
        // An unreadable or oversized certificate is skipped and the rest are still listed.
        if (!ReadAll(m_folder + "/" + thumbprint + kDerSuffix, &entry.der, kDerMax)) continue;
        std::vector<uint8_t> prov;
        // A missing record or one of the wrong size leaves hasKeyProv false, and the certificate
        // is listed without it.
        if (ReadAll(m_folder + "/" + thumbprint + kProvSuffix, &prov, sizeof(CertKeyProvRecord)) &&
            prov.size() == sizeof(CertKeyProvRecord)) {
            memcpy(&entry.keyProv, prov.data(), sizeof entry.keyProv);
            // The name fields end within the record, whatever the file holds.
            entry.keyProv.container[CERT_STORE_NAME_MAX - 1] = 0;
            entry.keyProv.provider[CERT_STORE_PROVIDER_MAX - 1] = 0;
            entry.hasKeyProv = entry.keyProv.version == 1;
        }
        entries->push_back(std::move(entry));
    }
    return KY_OK;
}

// The name depends only on the DER bytes, so adding the same certificate again replaces both
// files. If the second write fails for a new certificate, the record left behind is not listed.
KyResult CCertStore::Add(const uint8_t* der, uint32_t len, const CertKeyProvRecord& keyProv)
{
    if (m_folder.empty() || !der || len == 0 || len > kDerMax) return KY_FAIL(KY_ERR_BAD_DATA);
    std::string thumbprint = Thumbprint(der, len);
    if (thumbprint.empty()) return KY_FAIL(KY_ERR_BAD_DATA);
    std::string base = m_folder + "/" + thumbprint;
    // The record first: a certificate is never listed with a stale one.
    if (!WriteAll(base + kProvSuffix, &keyProv, sizeof keyProv) || !WriteAll(base + kDerSuffix, der, len))
        return KY_FAIL(KY_ERR_BAD_DATA);
    return KY_OK;
}

KyResult CCertStore::Delete(const std::string& thumbprint)
{
    if (m_folder.empty() || !IsThumbprint(thumbprint)) return KY_FAIL(KY_ERR_INVALID_ARG);
    std::string base = m_folder + "/" + thumbprint;
    // A missing .der counts as deleted, so repeating the call succeeds and still removes a
    // leftover record.
    if (unlink((base + kDerSuffix).c_str()) != 0 && errno != ENOENT) return KY_FAIL(KY_ERR_BAD_DATA);
    unlink((base + kProvSuffix).c_str());
    return KY_OK;
}

}  // namespace ViZevuDorera

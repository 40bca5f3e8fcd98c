// The shared file cache in front of the PIV virtual files: what may enter it,
// and each operation reading through it or keeping it in step with the card.
#include "PivCache.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "KyCommon.h"
#include "KyLog.h"
#include "MiniResult.h"

namespace ViZevuDorera {

namespace {

// The public-key directory: six bytes, kept as bytes.
const char kPubKeyDir[] = "\x3C\xBB\xBA\xB4\xE6\x3E";
const char kMscp[] = "mscp";
const char kPkcs11[] = "pkcs11";

// Both ends belong to the range. ReadP11Object takes the first table entry as the private-key
// attributes, so the order of the table matters.
struct ObjectRange {
    uint32_t first, last;
};

// Private-key attributes, private data, private secret keys.
const ObjectRange kPrivateObjects[] = {{0x5FFF50, 0x5FFF67}, {0x5FFF68, 0x5FFF6F}, {0x5FFF70, 0x5FFF73}};

// True only for exactly n digits and then the NUL. A shorter string fails at its own NUL, so
// nothing past its end is read.
bool IsHex(const char* s, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return s[n] == '\0';
}

// Compares three characters only, so both prefixes must be three long.
bool HasPrefix(const char* name, const char* a, const char* b)
{
    return strncmp(name, a, 3) == 0 || strncmp(name, b, 3) == 0;
}

// Lower-case digits, as in CMiniUtil::CertFileName, so both build the same name for one container:
// "ksc" and 26 give "ksc1a".
void KeyName(const char* kind, uint8_t cntIndex, char out[8])
{
    snprintf(out, 8, "%s%02x", kind, cntIndex);
}

// Eight upper-case digits: 0x5FFF50 becomes "005FFF50", the form IsCacheableFile accepts under
// pkcs11.
void P11Name(uint32_t objectId, char out[12])
{
    snprintf(out, 12, "%08X", objectId);
}

}  // namespace

// Must succeed before the other operations: until m_vfile is set they refuse or do nothing. The
// stamps are recorded here so that CheckStamp has a starting point for noticing later changes.
bool CPivCache::Attach(uint8_t* region, CPivVFile* vfile, bool keep)
{
    DropLocal();
    if (!vfile || !m_cache.Attach(region, PIV_CACHE_REGION_SIZE, keep)) return false;
    m_vfile = vfile;
    m_stamp = vfile->ChangeStamp();
    m_authStamp = vfile->AuthStamp();
    return true;
}

void CPivCache::DropPrivate()
{
    m_privateData.clear();
}

// Empties only what this process remembers. In the shared cache, stamped answers expire by their
// own stamp, while file entries are kept in step by the write and delete methods.
void CPivCache::DropLocal()
{
    DropPrivate();
    m_present.clear();
    m_offsets.clear();
    m_failed.clear();
    m_defaultsCurrent = false;
}

// Brings the local answers up to date and tells whether new ones may be kept. True does not mean
// nothing changed: if m_stamp is 7 and the card's stamp is 8, the old answers are dropped, 8 is
// taken over and the result is still true.
bool CPivCache::CheckStamp()
{
    if (!m_vfile || !m_vfile->HasChangeStamp()) {
        // Without a change stamp, a change made by another process would go unnoticed, so nothing
        // is remembered.
        DropLocal();
        return false;
    }
    // A logout anywhere takes what was read under a login; the public
    // answers stay.
    const uint64_t auth = m_vfile->AuthStamp();
    if (auth != m_authStamp) {
        DropPrivate();
        m_authStamp = auth;
    }
    uint64_t now = m_vfile->ChangeStamp();
    if (now == m_stamp) return true;
    DropLocal();
    m_stamp = now;
    return true;
}

// CheckStamp has to run first, because it clears the flag when the card has changed.
bool CPivCache::DefaultsCurrent()
{
    return CheckStamp() && m_defaultsCurrent;
}

void CPivCache::SetDefaultsCurrent()
{
    // Takes over the present stamp before setting the flag. Otherwise changes made just before
    // this call would clear it at the next DefaultsCurrent.
    if (CheckStamp()) m_defaultsCurrent = true;
}

// A list of what is allowed in: anything else goes straight to the card. "kxc0F" under mscp
// passes, "kxc0" and "kxc0G" do not.
bool CPivCache::IsCacheableFile(const char* directory, const char* name)
{
    if (!name) return false;
    // A null and an empty directory both mean the root, where cardcf, in any letter case, is the
    // only file cached.
    if (!directory || !*directory) return strcasecmp(name, "cardcf") == 0;
    if (strcmp(directory, kMscp) == 0) return strlen(name) == 5 && HasPrefix(name, "ksc", "kxc") && IsHex(name + 3, 2);
    if (strcmp(directory, kPubKeyDir) == 0)
        return strlen(name) == 5 && HasPrefix(name, "ksp", "kxp") && IsHex(name + 3, 2);
    if (strcmp(directory, kPkcs11) == 0) return strlen(name) == 8 && IsHex(name, 8);
    return false;
}

bool CPivCache::IsPrivateObject(uint32_t objectId)
{
    for (const ObjectRange& r : kPrivateObjects)
        if (objectId >= r.first && objectId <= r.last) return true;
    return false;
}

// The return value only says whether the entry was found; how the copy went is in *result. A copy
// that fails on a hit is still a hit, so callers return *result rather than go on to the card.
bool CPivCache::CopyHit(const char* directory, const char* name, uint8_t* out, uint32_t* length, KyResult* result,
                        const char* what)
{
    uint8_t* hit = nullptr;
    uint32_t len = 0;
    if (!m_cache.Find(directory, name, &hit, &len)) return false;
    KY_LOG(KY_LOG_TRACE, "%s: %s/%s", what, directory ? directory : "", name);
    *result = KyCopyBytesOut(hit, len, out, length);
    // Find handed over a copy of its own, which is freed whether or not copying it out worked.
    KyBufFree(&hit);
    return true;
}

KyResult CPivCache::ReadFile(const char* directory, const char* name, uint8_t* data, uint32_t* length)
{
    if (!m_vfile) return KY_ERR_INVALID_ARG;
    if (!length) return KY_ERR_PARAM;
    if (!IsCacheableFile(directory, name)) return m_vfile->VFReadFile(directory, name, data, length);
    KyResult r = KY_OK;
    if (CopyHit(directory, name, data, length, &r, "Read file from cache")) return r;
    r = m_vfile->VFReadFile(directory, name, data, length);
    // With a null buffer the card gave only a length, so there are no bytes to keep.
    if (r == KY_OK && data) {
        KY_LOG(KY_LOG_TRACE, "Add file to cache: %s/%s", directory ? directory : "", name);
        m_cache.Write(directory, name, data, *length);
    }
    return r;
}

KyResult CPivCache::WriteFile(const char* directory, const char* name, const uint8_t* data, uint32_t length)
{
    if (!m_vfile) return KY_ERR_INVALID_ARG;
    // The card comes first, so bytes it refused never replace the cached entry.
    KyResult r = m_vfile->VFWriteFile(directory, name, data, length);
    if (r == KY_OK && IsCacheableFile(directory, name)) {
        KY_LOG(KY_LOG_TRACE, "Write file to cache: %s/%s", directory ? directory : "", name);
        m_cache.Write(directory, name, data, length);
    }
    return r;
}

KyResult CPivCache::DeleteDirectory(const char* name)
{
    if (!m_vfile) return KY_ERR_INVALID_ARG;
    KyResult r = m_vfile->VFDeleteDirectory(name);
    if (r != KY_OK || !name) return r;
    // Only these three directories have entries to drop, and only once the card has deleted the
    // directory.
    for (const char* cached : {kMscp, kPubKeyDir, kPkcs11})
        if (strcmp(name, cached) == 0) m_cache.RemoveByPrefix(cached);
    return r;
}

// The entry goes before the card is asked. If the card then refuses, the cost is one more card
// read, not an entry for a file that is gone.
KyResult CPivCache::DeleteFile(const char* directory, const char* name)
{
    // A null directory is valid for a root file; only a call with neither part is refused here.
    if (!m_vfile || (!directory && !name)) return KY_ERR_INVALID_ARG;
    if (IsCacheableFile(directory, name)) {
        KY_LOG(KY_LOG_TRACE, "Delete file from cache: %s/%s", directory ? directory : "", name);
        m_cache.Remove(directory, name);
    }
    return m_vfile->VFDeleteFile(directory, name);
}

// The cache is searched by cntIndex and keySpec but the card is asked by keyRef, so all three must
// describe the same key. keySpec 2 with index 3 looks for "ksp03".
KyResult CPivCache::ReadPubKey(uint8_t keyRef, uint8_t cntIndex, uint32_t keySpec, uint8_t record[527])
{
    if (!m_vfile) return KY_ERR_INVALID_ARG;
    if (!record) return KY_ERR_PARAM;
    char name[8];
    KeyName(keySpec == 2 ? "ksp" : "kxp", cntIndex, name);
    uint8_t* hit = nullptr;
    uint32_t len = 0;
    if (m_cache.Find(kPubKeyDir, name, &hit, &len)) {
        // Other processes can write the region, and len bytes are about to be copied into the
        // caller's fixed record, so only the exact record size is accepted.
        bool valid = len == sizeof(PivPubKeyRecord);
        if (valid) {
            KY_LOG(KY_LOG_TRACE, "Read pubkey from cache: %s/%s", kPubKeyDir, name);
            memcpy(record, hit, len);
        } else {
            KY_LOG(KY_LOG_FAILED, "Pubkey from cache is invalid");
            KyLogHex(KY_LOG_FAILED, __FILE__, __LINE__, hit, len);
            // Dropping the bad entry lets the card read below put a good one in its place.
            m_cache.Remove(kPubKeyDir, name);
        }
        KyBufFree(&hit);
        if (valid) return KY_OK;
    }
    PivKeyMetadata meta;
    KyResult r = piv::GetKeyMetadata(*m_vfile, keyRef, &meta);
    if (r != KY_OK) return r;
    memcpy(record, &meta.publicKey, sizeof meta.publicKey);
    m_cache.Write(kPubKeyDir, name, record, sizeof meta.publicKey);
    return KY_OK;
}

// Public-key entries carry no change stamp, so code that replaces or deletes a key must call this
// or KeepPubKey; otherwise ReadPubKey goes on returning the old key.
void CPivCache::RemovePubKey(uint8_t cntIndex, uint32_t keySpec)
{
    char name[8];
    KeyName(keySpec == 2 ? "ksp" : "kxp", cntIndex, name);
    m_cache.Remove(kPubKeyDir, name);
}

// Stores a record the caller already has, so the next ReadPubKey needs no card command. Written
// whole, it has the length ReadPubKey checks for.
void CPivCache::KeepPubKey(uint8_t cntIndex, uint32_t keySpec, const PivPubKeyRecord& record)
{
    if (!m_vfile) return;
    char name[8];
    KeyName(keySpec == 2 ? "ksp" : "kxp", cntIndex, name);
    KY_LOG(KY_LOG_TRACE, "Add pubkey to cache: %s/%s", kPubKeyDir, name);
    m_cache.Write(kPubKeyDir, name, reinterpret_cast<const uint8_t*>(&record), sizeof record);
}

// Puts in a certificate the caller already has, without touching the card. An empty certificate or
// a name that is not cacheable is silently ignored.
void CPivCache::KeepCntCert(const char* name, const uint8_t* cert, uint32_t length)
{
    if (!m_vfile || !cert || !length || !IsCacheableFile(kMscp, name)) return;
    KY_LOG(KY_LOG_TRACE, "Add file to cache: %s/%s", kMscp, name);
    m_cache.Write(kMscp, name, cert, length);
}

// Shares its mscp entries with ReadFile. certObject is used only when the cache has no entry, so
// name and certObject must belong to the same certificate.
KyResult CPivCache::ReadCntCert(const char* name, uint32_t certObject, uint8_t* out, uint32_t* length)
{
    if (!m_vfile) return KY_ERR_INVALID_ARG;
    if (!length) return KY_ERR_PARAM;
    // A null name also ends here, since IsCacheableFile refuses it.
    if (!IsCacheableFile(kMscp, name)) return m_vfile->ReadCertObject(certObject, out, length);
    KyResult r = KY_OK;
    if (CopyHit(kMscp, name, out, length, &r, "Read file from cache")) return r;
    r = m_vfile->ReadCertObject(certObject, out, length);
    // Neither a size query nor an empty certificate is cached, so the next call asks the card
    // again.
    if (r == KY_OK && out && *length) m_cache.Write(kMscp, name, out, *length);
    return r;
}

KyResult CPivCache::WriteCntCert(uint32_t certObject, const char* name, const uint8_t* cert, uint32_t length)
{
    if (!m_vfile) return KY_ERR_INVALID_ARG;
    KyResult r = m_vfile->WriteCertObject(cert, length, certObject);
    // A name that is not cacheable does not fail the call; the certificate is then on the card
    // only.
    if (r == KY_OK && IsCacheableFile(kMscp, name)) {
        KY_LOG(KY_LOG_TRACE, "Write file to cache: %s/%s", kMscp, name);
        m_cache.Write(kMscp, name, cert, length);
    }
    return r;
}

KyResult CPivCache::DeleteCntCert(uint32_t certObject, uint8_t cntIndex, uint32_t keySpec)
{
    char name[8];
    KeyName(keySpec == 2 ? "ksc" : "kxc", cntIndex, name);
    return DeleteCertObject(name, certObject);
}

// With a null name only the card object is deleted. As in DeleteFile, the cache entry goes first.
KyResult CPivCache::DeleteCertObject(const char* name, uint32_t certObject)
{
    if (!m_vfile) return KY_ERR_INVALID_ARG;
    if (name) {
        KY_LOG(KY_LOG_TRACE, "Delete file from cache: %s/%s", kMscp, name);
        m_cache.Remove(kMscp, name);
    }
    return m_vfile->DeleteCertObject(certObject);
}

// The answers of the card's object-information command are kept for every
// process in the shared cache, each under the change stamp it was read at
// (the stamp's 8 bytes, then the answer): one read at another stamp is
// stale and goes.
bool CPivCache::FindStamped(const char* name, std::vector<uint8_t>* answer)
{
    uint8_t* hit = nullptr;
    uint32_t len = 0;
    if (!m_cache.Find(nullptr, name, &hit, &len)) return false;
    uint64_t stamp = 0;
    // The length test must come before the memcpy: a record shorter than 8 bytes has no whole
    // stamp and counts as stale. A 9-byte record with the right stamp yields a 1-byte answer.
    const bool current = len >= sizeof stamp && (memcpy(&stamp, hit, sizeof stamp), stamp == m_stamp);
    if (current) answer->assign(hit + sizeof stamp, hit + len);
    KyBufFree(&hit);
    if (!current) m_cache.Remove(nullptr, name);
    return current;
}

// Labels the answer with m_stamp, so callers run CheckStamp just before; an older m_stamp would
// make the record look stale to everyone else.
void CPivCache::KeepStamped(const char* name, const uint8_t* answer, uint32_t len)
{
    std::vector<uint8_t> record(sizeof m_stamp);
    memcpy(record.data(), &m_stamp, sizeof m_stamp);
    record.insert(record.end(), answer, answer + len);
    m_cache.Write(nullptr, name, record.data(), uint32_t(record.size()));
}

// Looks in three places, cheapest first: this process's map, the shared cache, then the card. An
// answer found further out is copied inward for the next call.
KyResult CPivCache::IsObjectPresent(uint32_t objectId, bool* present)
{
    if (!m_vfile) return KY_ERR_INVALID_ARG;
    if (!present) return KY_ERR_PARAM;
    // The result is not needed: whichever it is, the map now holds nothing from before a change.
    CheckStamp();
    auto kept = m_present.find(objectId);
    if (kept != m_present.end()) {
        *present = kept->second;
        return KY_OK;
    }
    char name[12];
    // The mask keeps the name at seven characters: 0x5FC105 gives "P5FC105". IsCacheableFile
    // refuses such names, so ReadFile cannot return these records as files.
    snprintf(name, sizeof name, "P%06X", objectId & 0xFFFFFF);
    std::vector<uint8_t> shared;
    if (FindStamped(name, &shared) && shared.size() == 1) {
        *present = shared[0] != 0;
        m_present[objectId] = *present;
        return KY_OK;
    }
    KyResult r = piv::IsObjectInfoZero(*m_vfile, objectId, present);
    // Asked again after the card command, since both the map entry and the shared record are kept
    // under the stamp as it is now.
    if (r == KY_OK && CheckStamp()) {
        m_present[objectId] = *present;
        const uint8_t answer = *present ? 1 : 0;
        KeepStamped(name, &answer, 1);
    }
    return r;
}

KyResult CPivCache::ObjectOffsets(uint32_t first, uint8_t count, uint8_t* offsets, uint32_t* n)
{
    if (!m_vfile) return KY_ERR_INVALID_ARG;
    if (!n) return KY_ERR_PARAM;
    CheckStamp();
    // count fills the low 8 bits, so different queries cannot share a key: 0x5FFF50 with count
    // 0x18 gives 0x5FFF5018.
    const uint64_t key = uint64_t(first) << 8 | count;
    auto kept = m_offsets.find(key);
    if (kept != m_offsets.end()) return KyCopyBytesOut(kept->second.data(), uint32_t(kept->second.size()), offsets, n);
    char name[12];
    snprintf(name, sizeof name, "O%06X%02X", first & 0xFFFFFF, count);
    std::vector<uint8_t> answer;
    if (FindStamped(name, &answer)) {
        KyResult r = KyCopyBytesOut(answer.data(), uint32_t(answer.size()), offsets, n);
        // The swap leaves answer without its bytes, so the copy to the caller has to come first.
        m_offsets[key].swap(answer);
        return r;
    }
    // len goes in as the room available and comes back as the length of the answer, to which the
    // vector is then cut.
    answer.resize(256);
    uint32_t len = uint32_t(answer.size());
    KyResult r = piv::GetObjectInfo(*m_vfile, first, count, answer.data(), &len);
    if (r != KY_OK) return r;
    answer.resize(len);
    r = KyCopyBytesOut(answer.data(), len, offsets, n);
    // The answer is kept even if the copy to the caller failed, so a retry with a larger buffer
    // needs no card command.
    if (CheckStamp()) {
        KeepStamped(name, answer.data(), len);
        m_offsets[key].swap(answer);
    }
    return r;
}

// Public objects are served from the shared cache. Private ones skip it and are looked up only in
// this process, where a logout or a card change drops them.
KyResult CPivCache::ReadP11Object(uint8_t* out, uint32_t objectId, uint32_t* length)
{
    if (!m_vfile) return KY_ERR_INVALID_ARG;
    if (!length) return KY_ERR_PARAM;
    bool isPrivate = IsPrivateObject(objectId);
    char name[12];
    P11Name(objectId, name);
    KyResult r = KY_OK;
    if (!isPrivate && CopyHit(kPkcs11, name, out, length, &r, "Read p11 object from cache")) return r;
    CheckStamp();
    // An object found missing is answered from here until the change stamp moves and DropLocal
    // empties the map.
    auto failed = m_failed.find(objectId);
    if (failed != m_failed.end()) return failed->second;
    // Of the private objects only a private key's attributes are kept (in
    // this process); private data and secret keys are read each time.
    const bool keyAttributes = objectId >= kPrivateObjects[0].first && objectId <= kPrivateObjects[0].last;
    auto kept = m_privateData.find(objectId);
    if (keyAttributes && kept != m_privateData.end())
        return KyCopyBytesOut(kept->second.data(), uint32_t(kept->second.size()), out, length);
    // The whole object, whatever the caller asked, so a size query and the
    // read after it cost one read.
    KyWipedBytes data(PIV_OBJECT_MAX_LEN);
    uint32_t len = uint32_t(data.size());
    r = piv::GetWrappedObject(*m_vfile, objectId, data.data(), &len);
    // Run before anything is stored, so that dropping outdated answers cannot take the new one
    // with it.
    bool keep = CheckStamp();
    // Only "not found" is remembered. Other failures, such as a missing login, can pass without
    // the change stamp moving.
    if (r == KY_ERR_FILE_NOT_FOUND && keep) m_failed[objectId] = r;
    if (r == KY_OK) {
        // A reported length beyond the buffer is treated as no data rather than read past the end.
        data.resize(len <= data.size() ? len : 0);
        r = KyCopyBytesOut(data.data(), uint32_t(data.size()), out, length);
        if (isPrivate) {
            // Swapped in only after the copy above, because the swap takes the bytes out of data.
            if (keep && keyAttributes) m_privateData[objectId].swap(data);
        } else if (!data.empty()) {
            KY_LOG(KY_LOG_TRACE, "Add p11 object to cache: %s/%s", kPkcs11, name);
            m_cache.Write(kPkcs11, name, data.data(), uint32_t(data.size()));
        }
    }
    return r;
}

KyResult CPivCache::WriteP11Object(uint32_t objectId, const uint8_t* data, uint32_t length)
{
    if (!m_vfile) return KY_ERR_INVALID_ARG;
    KyResult r = piv::PutWrappedObject(*m_vfile, objectId, data, length);
    // Private contents stay out of the region that other processes share.
    if (r == KY_OK && length && !IsPrivateObject(objectId)) {
        char name[12];
        P11Name(objectId, name);
        KY_LOG(KY_LOG_TRACE, "Write p11 object to cache: %s/%s", kPkcs11, name);
        m_cache.Write(kPkcs11, name, data, length);
    }
    return r;
}

KyResult CPivCache::DeleteP11Object(uint32_t objectId)
{
    if (!m_vfile) return KY_ERR_INVALID_ARG;
    char name[12];
    P11Name(objectId, name);
    KY_LOG(KY_LOG_TRACE, "Delete p11 object from cache: %s/%s", kPkcs11, name);
    m_cache.Remove(kPkcs11, name);
    // Deleting means writing the object with no data; its cache entry is already gone by then.
    return piv::PutData(*m_vfile, objectId, nullptr, 0);
}

}  // namespace ViZevuDorera

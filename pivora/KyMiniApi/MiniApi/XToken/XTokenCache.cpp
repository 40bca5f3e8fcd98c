// CxTokenCache: the shared file cache of the file-system token, and the
// containers' public keys kept in it.
#include "XTokenCache.h"

#include <ctype.h>
#include <string.h>

#include <string>

#include "KyCommon.h"
#include "KyLog.h"
#include "MiniResult.h"

namespace ViZevuDorera {

// The two characters for "cache" between angle brackets, in GBK: the name
// other processes of the same card look under, so the bytes stay as they are.
const char kXTokenPubKeyDir[7] = {'\x3C', '\xBB', '\xBA', '\xB4', '\xE6', '\x3E', '\0'};

namespace {

const uint32_t kPubKeyRecordMax = 1024;
const uint32_t kPubKeyHead = 8;  // uint32 KyKeyType, uint32 key length
const char* const kPrivatePrefixes[] = {"atdatt", "atprks", "atprkx", "atsekt"};

bool IsHex2(const char* s)
{
    return isxdigit(static_cast<unsigned char>(s[0])) && isxdigit(static_cast<unsigned char>(s[1])) && !s[2];
}

bool Is(const char* a, const char* b)
{
    return a && strcmp(a, b) == 0;
}

bool IsMissing(KyResult r)
{
    return r == KY_ERR_FILE_NOT_FOUND || r == (KY_ERR_CARD_SW | 0x6A93u);
}

void PubKeyName(uint8_t index, uint32_t keySpec, char out[8])
{
    KySprintf(out, 8, "%s%02x", keySpec == 2 ? "ksp" : "kxp", index);
}

uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The record's length for its type and key length, 0 for a length no key has.
uint32_t PubKeyRecordLen(uint32_t keyType, uint32_t keyLen)
{
    if (keyLen == 0 || keyLen > 512) return 0;
    if (keyType == KY_KEYTYPE_RSA) return kPubKeyHead + keyLen + 4;
    if (keyLen > 256) return 0;
    return kPubKeyHead + 2 * keyLen;
}

bool RecordToBlob(const uint8_t* rec, uint32_t len, KyKeyBlob* blob)
{
    if (len <= 7) return false;
    const uint32_t type = Le32(rec), keyLen = Le32(rec + 4);
    if (PubKeyRecordLen(type, keyLen) != len) return false;
    memset(blob, 0, sizeof *blob);
    blob->keyType = type;
    blob->keyLen = keyLen;
    const uint8_t* p = rec + kPubKeyHead;
    if (type == KY_KEYTYPE_RSA) {
        memcpy(blob->u.rsa.n, p, keyLen);
        memcpy(blob->u.rsa.e, p + keyLen, 4);
        blob->u.rsa.exponentLen = 4;
    } else {
        memcpy(blob->u.ecc.X, p, keyLen);
        memcpy(blob->u.ecc.Y, p + keyLen, keyLen);
    }
    return true;
}

// The public half of a blob as a cache record; 0 when it does not fit.
uint32_t BlobToRecord(const KyKeyBlob& blob, uint8_t* rec, uint32_t room)
{
    const uint32_t len = PubKeyRecordLen(blob.keyType, blob.keyLen);
    if (len == 0 || len > room) return 0;
    PutLe32(rec, blob.keyType);
    PutLe32(rec + 4, blob.keyLen);
    uint8_t* p = rec + kPubKeyHead;
    if (blob.keyType == KY_KEYTYPE_RSA) {
        memcpy(p, blob.u.rsa.n, blob.keyLen);
        // The exponent right-aligned in four bytes.
        uint8_t e[4] = {};
        const uint32_t eLen = blob.u.rsa.exponentLen > 4 ? 4 : blob.u.rsa.exponentLen;
        memcpy(e + 4 - eLen, blob.u.rsa.e + blob.u.rsa.exponentLen - eLen, eLen);
        memcpy(p + blob.keyLen, e, 4);
    } else {
        memcpy(p, blob.u.ecc.X, blob.keyLen);
        memcpy(p + blob.keyLen, blob.u.ecc.Y, blob.keyLen);
    }
    return len;
}

}  // namespace

void CxTokenCache::Bind(CMiniFileCache* cache, CxTokenCos* cos)
{
    m_cache = cache;
    m_cos = cos;
}

bool CxTokenCache::IsPrivateObjectFile(const char* name)
{
    if (!name) return false;
    for (const char* prefix : kPrivatePrefixes)
        if (strncmp(name, prefix, strlen(prefix)) == 0) return true;
    return false;
}

bool CxTokenCache::IsCacheableFile(const char* dir, const char* name)
{
    if (!name) return false;
    if (Is(dir, "mscp"))
        return (strncmp(name, "ksc", 3) == 0 || strncmp(name, "kxc", 3) == 0) && strlen(name) == 5 && IsHex2(name + 3);
    // Private objects are read from the card each time, which checks the PIN.
    if (Is(dir, "pkcs11")) return !IsPrivateObjectFile(name);
    if (Is(dir, kXTokenPubKeyDir)) return true;
    return (!dir || !*dir) && strcmp(name, "cardcf") == 0;
}

KyResult CxTokenCache::ReadFile(uint16_t app, const char* dir, const char* name, uint8_t* data, uint32_t* len)
{
    if (!IsBound()) return KY_FAIL(KY_ERR_INVALID_ARG);
    const bool cacheable = IsCacheableFile(dir, name);
    if (cacheable) {
        uint8_t* hit = nullptr;
        uint32_t hitLen = 0;
        if (m_cache->Find(dir, name, &hit, &hitLen)) {
            // An empty certificate entry stands for a certificate the card
            // does not have (see ReadCert): the card's answer for it.
            if (hitLen == 0 && Is(dir, "mscp")) {
                KyBufFree(&hit);
                KY_LOG(KY_LOG_TRACE, "No cert in cache: %s/%s", dir, name);
                return KY_ERR_FILE_NOT_FOUND;
            }
            KY_LOG(KY_LOG_TRACE, "Read file from cache: %s/%s", dir ? dir : "", name);
            KyResult r = KyCopyBytesOut(hit, hitLen, data, len);
            KyBufFree(&hit);
            return r;
        }
    }
    // A private key's attribute file is kept in this process only, while the
    // card's change stamp stands still (a logout moves it); private data and
    // secret keys are read from the card each time.
    const bool keepPrivate = Is(dir, "pkcs11") && strncmp(name, "atprk", 5) == 0 && m_cos->CheckStamp();
    char keyText[96];
    KySprintf(keyText, sizeof keyText, "%04X/%s/%s", unsigned(app), dir ? dir : "", name);
    const std::string key = keyText;
    if (keepPrivate) {
        auto kept = m_cos->keptPrivate.find(key);
        if (kept != m_cos->keptPrivate.end())
            return KyCopyBytesOut(kept->second.data(), uint32_t(kept->second.size()), data, len);
    }
    KyResult r = xcos::ReadFile(*m_cos, app, dir, name, data, len);
    if (r == KY_OK && data && keepPrivate && m_cos->CheckStamp())
        m_cos->keptPrivate[key].assign(data, data + *len);
    if (r == KY_OK && data && cacheable) {
        KY_LOG(KY_LOG_TRACE, "Add file to cache: %s/%s", dir ? dir : "", name);
        m_cache->Write(dir, name, data, *len);
    }
    return r;
}

KyResult CxTokenCache::WriteFile(uint16_t app, const char* dir, const char* name, const uint8_t* data, uint32_t len)
{
    return Write(xcos::WriteFile, app, dir, name, data, len);
}

KyResult CxTokenCache::WriteFileHeadLast(uint16_t app, const char* dir, const char* name, const uint8_t* data,
                                         uint32_t len)
{
    return Write(xcos::WriteFileHeadLast, app, dir, name, data, len);
}

KyResult CxTokenCache::Write(CardWrite write, uint16_t app, const char* dir, const char* name, const uint8_t* data,
                             uint32_t len)
{
    if (!IsBound()) return KY_FAIL(KY_ERR_INVALID_ARG);
    KyResult r = write(*m_cos, app, dir, name, data, len);
    if (r != KY_OK) {
        // The card may hold part of the new content: the cached copy is stale.
        if (IsCacheableFile(dir, name)) m_cache->Remove(dir, name);
        return r;
    }
    if (IsCacheableFile(dir, name)) {
        KY_LOG(KY_LOG_TRACE, "Write file to cache: %s/%s", dir ? dir : "", name);
        m_cache->Write(dir, name, data, len);
    }
    return KY_OK;
}

KyResult CxTokenCache::DeleteFile(uint16_t app, const char* dir, const char* name)
{
    if (!IsBound()) return KY_FAIL(KY_ERR_INVALID_ARG);
    if (IsCacheableFile(dir, name)) {
        KY_LOG(KY_LOG_TRACE, "Delete file from cache: %s/%s", dir ? dir : "", name);
        m_cache->Remove(dir, name);
    }
    return xcos::DeleteFile(*m_cos, app, dir, name);
}

KyResult CxTokenCache::DeleteDirectory(uint16_t app, const char* dir)
{
    if (!IsBound()) return KY_FAIL(KY_ERR_INVALID_ARG);
    KyResult r = xcos::DeleteDirectory(*m_cos, app, dir);
    if (r != KY_OK) return r;
    if (Is(dir, "mscp") || Is(dir, kXTokenPubKeyDir) || Is(dir, "pkcs11")) {
        std::string prefix = std::string(dir) + "/";
        m_cache->RemoveByPrefix(prefix.c_str());
    }
    return KY_OK;
}

void CxTokenCache::Clear()
{
    if (m_cache) m_cache->Clear();
}

KyResult CxTokenCache::ReadPublicKey(uint32_t keySpec, KyKeyBlob* blob, uint16_t app, uint16_t cnt, uint8_t index)
{
    if (!IsBound() || !blob) return KY_FAIL(KY_ERR_INVALID_ARG);
    char name[8];
    PubKeyName(index, keySpec, name);
    uint8_t* hit = nullptr;
    uint32_t hitLen = 0;
    if (m_cache->Find(kXTokenPubKeyDir, name, &hit, &hitLen)) {
        KY_LOG(KY_LOG_TRACE, "Read pubkey from cache: %s/%s", kXTokenPubKeyDir, name);
        const bool ok = RecordToBlob(hit, hitLen, blob);
        if (!ok) {
            KY_LOG(KY_LOG_FAILED, "Pubkey from cache is invalid");
            KyLogHex(KY_LOG_FAILED, __FILE__, __LINE__, hit, hitLen);
            m_cache->Remove(kXTokenPubKeyDir, name);
        }
        KyBufFree(&hit);
        if (ok) return KY_OK;
    }
    KyResult r = xcos::ReadPublicKey(*m_cos, app, cnt, keySpec, blob);
    if (r != KY_OK) return r;
    uint8_t rec[kPubKeyRecordMax];
    const uint32_t len = BlobToRecord(*blob, rec, sizeof rec);
    if (len) {
        KY_LOG(KY_LOG_TRACE, "Add pubkey to cache: %s/%s", kXTokenPubKeyDir, name);
        m_cache->Write(kXTokenPubKeyDir, name, rec, len);
    }
    return KY_OK;
}

void CxTokenCache::DropPublicKey(uint8_t index, uint32_t keySpec)
{
    if (!m_cache) return;
    char name[8];
    PubKeyName(index, keySpec, name);
    m_cache->Remove(kXTokenPubKeyDir, name);
}

KyResult CxTokenCache::ReadCert(uint16_t app, uint8_t index, uint32_t keySpec, uint8_t* data, uint32_t* len)
{
    if (!IsBound()) return KY_FAIL(KY_ERR_INVALID_ARG);
    char name[8];
    CMiniUtil::CertFileName(index, keySpec, name, sizeof name);
    // A certificate the card does not have is remembered as an empty entry
    // (a certificate is never empty), so that listing a container without
    // one asks the card only once. Writing, deleting or creating the file
    // replaces or drops the entry.
    KyResult r = ReadFile(app, "mscp", name, data, len);
    if (r == KY_OK && data && !xcos::HeadWritten(data, *len)) {
        // A write that never ended: no certificate, and the file goes.
        KY_LOG(KY_LOG_TRACE, "mscp/%s was never written whole: deleted", name);
        xcos::DeleteFile(*m_cos, app, "mscp", name);
        r = KY_ERR_FILE_NOT_FOUND;
    }
    if (IsMissing(r)) m_cache->Write("mscp", name, nullptr, 0);
    return r;
}

void CxTokenCache::Forget(const char* dir, const char* name)
{
    if (m_cache && IsCacheableFile(dir, name)) m_cache->Remove(dir, name);
}

KyResult CxTokenCache::WriteCert(uint16_t app, uint8_t index, uint32_t keySpec, const uint8_t* data, uint32_t len)
{
    if (!IsBound()) return KY_FAIL(KY_ERR_INVALID_ARG);
    char name[8];
    CMiniUtil::CertFileName(index, keySpec, name, sizeof name);
    xcos::DeleteFile(*m_cos, app, "mscp", name);  // a missing file is fine
    KyResult r = xcos::CreateFile(*m_cos, app, "mscp", name, len, 1);
    if (r != KY_OK) {
        m_cache->Remove("mscp", name);
        return r;
    }
    r = WriteFileHeadLast(app, "mscp", name, data, len);
    // A file the content never reached would read as a certificate of filler.
    if (r != KY_OK) xcos::DeleteFile(*m_cos, app, "mscp", name);
    return r;
}

KyResult CxTokenCache::DeleteCert(uint16_t app, uint8_t index, uint32_t keySpec)
{
    char name[8];
    CMiniUtil::CertFileName(index, keySpec, name, sizeof name);
    KyResult r = DeleteFile(app, "mscp", name);
    return IsMissing(r) ? KY_OK : r;
}

}  // namespace ViZevuDorera

// CxTokenCache: the file-system token's shared file cache in front of the
// card files read often (container certificates, "cardcf", PKCS#11 objects
// that everyone may read) and of the containers' public keys, which live in
// a pseudo-directory of the cache only. Runs with the token lock held, which
// also keeps the shared region consistent between processes.
#pragma once
#include <stdint.h>

#include "KyKeyBlob.h"
#include "KyResult.h"
#include "MiniFileCache.h"
#include "MiniUtil.h"
#include "XTokenCos.h"

namespace ViZevuDorera {

// The public-key pseudo-directory: six bytes (not UTF-8), kept as they are.
extern const char kXTokenPubKeyDir[7];

class CxTokenCache {
public:
    // The cache works on the token's attached file cache and command layer;
    // null for either unbinds it.
    void Bind(CMiniFileCache* cache, CxTokenCos* cos);
    bool IsBound() const { return m_cache && m_cos; }
    static bool IsCacheableFile(const char* dir, const char* name);
    // Object files only the user may read (access condition 8): "atdatt",
    // "atprks", "atprkx", "atsekt"; the card checks the PIN on each read.
    static bool IsPrivateObjectFile(const char* name);

    // data null: *len gets the size.
    KyResult ReadFile(uint16_t app, const char* dir, const char* name, uint8_t* data, uint32_t* len);
    KyResult WriteFile(uint16_t app, const char* dir, const char* name, const uint8_t* data, uint32_t len);
    // The same with xcos::WriteFileHeadLast.
    KyResult WriteFileHeadLast(uint16_t app, const char* dir, const char* name, const uint8_t* data, uint32_t len);
    KyResult DeleteFile(uint16_t app, const char* dir, const char* name);
    KyResult DeleteDirectory(uint16_t app, const char* dir);
    // Empties the whole cache (the card's files were replaced).
    void Clear();
    // Drops what the cache knows of one file (a new file of that name was made).
    void Forget(const char* dir, const char* name);

    // The public key of a container key: the cached record when it is sound,
    // else the card's answer, which is then cached.
    KyResult ReadPublicKey(uint32_t keySpec, KyKeyBlob* blob, uint16_t app, uint16_t cnt, uint8_t index);
    void DropPublicKey(uint8_t index, uint32_t keySpec);

    // A missing certificate gives KY_ERR_FILE_NOT_FOUND, from the card once,
    // then from the cache.
    KyResult ReadCert(uint16_t app, uint8_t index, uint32_t keySpec, uint8_t* data, uint32_t* len);
    KyResult WriteCert(uint16_t app, uint8_t index, uint32_t keySpec, const uint8_t* data, uint32_t len);
    // A certificate that is not there counts as deleted.
    KyResult DeleteCert(uint16_t app, uint8_t index, uint32_t keySpec);

private:
    using CardWrite = KyResult (*)(CxTokenCos&, uint16_t, const char*, const char*, const uint8_t*, uint32_t);
    KyResult Write(CardWrite write, uint16_t app, const char* dir, const char* name, const uint8_t* data,
                   uint32_t len);

    CMiniFileCache* m_cache = nullptr;
    CxTokenCos* m_cos = nullptr;
};

}  // namespace ViZevuDorera

// CPivCache: the token's shared file cache in front of the PIV files read
// often (container certificates, public-key records, PKCS#11 objects,
// "cardcf"). Private objects never enter it. Runs with the token lock held,
// which also keeps the shared region consistent between processes.
#pragma once
#include <stdint.h>

#include "MiniFileCache.h"
#include "MiniUtil.h"
#include "PivVFile.h"

namespace ViZevuDorera {

#define PIV_CACHE_REGION_SIZE 0x80000u

class CPivCache {
public:
    // A fresh, empty cache over the region; false without a vfile.
    bool Attach(uint8_t* region, CPivVFile* vfile);
    static bool IsCacheableFile(const char* directory, const char* name);
    // Private-key attributes, private data and private secret keys.
    static bool IsPrivateObject(uint32_t objectId);

    KyResult ReadFile(const char* directory, const char* name, uint8_t* data, uint32_t* length);
    KyResult WriteFile(const char* directory, const char* name, const uint8_t* data, uint32_t length);
    KyResult DeleteDirectory(const char* name);
    KyResult DeleteFile(const char* directory, const char* name);
    KyResult ReadPubKey(uint8_t keyRef, uint8_t cntIndex, uint32_t keySpec, uint8_t record[527]);
    // Drops the cached public-key record of a container key (the key changed or went).
    void RemovePubKey(uint8_t cntIndex, uint32_t keySpec);
    KyResult ReadCntCert(const char* name, uint32_t certObject, uint8_t* out, uint32_t* length);
    KyResult WriteCntCert(uint32_t certObject, const char* name, const uint8_t* cert, uint32_t length);
    KyResult DeleteCntCert(uint32_t certObject, uint8_t cntIndex, uint32_t keySpec);
    KyResult DeleteCertObject(const char* name, uint32_t certObject);
    KyResult IsObjectPresent(uint32_t objectId, bool* present);
    KyResult ReadP11Object(uint8_t* out, uint32_t objectId, uint32_t* length);
    KyResult WriteP11Object(uint32_t objectId, const uint8_t* data, uint32_t length);
    KyResult DeleteP11Object(uint32_t objectId);

    CMiniFileCache& FileCache() { return m_cache; }

private:
    // A hit copied out by the size-query rule.
    bool CopyHit(const char* directory, const char* name, uint8_t* out, uint32_t* length, KyResult* result,
                 const char* what);

    CMiniFileCache m_cache;
    CMiniUtil m_util;  // the token classes' helpers (no state)
    CPivVFile* m_vfile = nullptr;
};

}  // namespace ViZevuDorera

// CPivCache: the token's shared file cache in front of the PIV files read
// often (container certificates, public-key records, PKCS#11 objects,
// "cardcf"). Private objects never enter it. Runs with the token lock held,
// which also keeps the shared region consistent between processes.
#pragma once
#include <stdint.h>

#include <map>
#include <vector>

#include "KyWipedBytes.h"
#include "MiniFileCache.h"
#include "MiniUtil.h"
#include "PivVFile.h"

namespace ViZevuDorera {

#define PIV_CACHE_REGION_SIZE 0x80000u

class CPivCache {
public:
    // The cache over the region, emptied unless keep; false without a vfile
    // (or, with keep, without a sound cache in the region).
    bool Attach(uint8_t* region, CPivVFile* vfile, bool keep = false);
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
    // Keeps what a map load has just read from the card for a container key,
    // as ReadPubKey and ReadCntCert would have kept it.
    void KeepPubKey(uint8_t cntIndex, uint32_t keySpec, const PivPubKeyRecord& record);
    void KeepCntCert(const char* name, const uint8_t* cert, uint32_t length);
    KyResult ReadCntCert(const char* name, uint32_t certObject, uint8_t* out, uint32_t* length);
    KyResult WriteCntCert(uint32_t certObject, const char* name, const uint8_t* cert, uint32_t length);
    KyResult DeleteCntCert(uint32_t certObject, uint8_t cntIndex, uint32_t keySpec);
    KyResult DeleteCertObject(const char* name, uint32_t certObject);
    KyResult IsObjectPresent(uint32_t objectId, bool* present);
    // The offsets of the objects present in count objects from first (the
    // card's object information), kept like IsObjectPresent. A write that
    // picks a free object asks the card itself.
    KyResult ObjectOffsets(uint32_t first, uint8_t count, uint8_t* offsets, uint32_t* n);
    KyResult ReadP11Object(uint8_t* out, uint32_t objectId, uint32_t* length);
    KyResult WriteP11Object(uint32_t objectId, const uint8_t* data, uint32_t length);
    KyResult DeleteP11Object(uint32_t objectId);

    CMiniFileCache& FileCache() { return m_cache; }

    // ---- Answers this process keeps (never in shared memory) ----
    // Checked against the card's change stamp (CPivCos) before every use: a
    // command of any process that may change the card drops all of them.
    // Whether the default-credential refresh is still current.
    bool DefaultsCurrent();
    void SetDefaultsCurrent();
    // Drops every kept answer (a change signal, a connect, a disconnect).
    void DropLocal();
    // Drops the private objects' attribute data (a logout).
    void DropPrivate();

private:
    // Drops what the card's change stamp says is old; false without a stamp
    // (nothing is kept then: there is no change detection to check it by).
    bool CheckStamp();
    // Answers kept for every process in the shared cache under the change
    // stamp they were read at (name: the record's key, without directory).
    bool FindStamped(const char* name, std::vector<uint8_t>* answer);
    void KeepStamped(const char* name, const uint8_t* answer, uint32_t len);
    // A hit copied out by the size-query rule.
    bool CopyHit(const char* directory, const char* name, uint8_t* out, uint32_t* length, KyResult* result,
                 const char* what);

    CMiniFileCache m_cache;
    CMiniUtil m_util;  // the token classes' helpers (no state)
    CPivVFile* m_vfile = nullptr;

    // Kept answers and the change stamp they were read at.
    uint64_t m_stamp = 0;
    uint64_t m_authStamp = 0;  // what private answers were read under
    std::map<uint32_t, bool> m_present;                      // IsObjectPresent
    std::map<uint64_t, std::vector<uint8_t>> m_offsets;      // ObjectOffsets by first and count
    std::map<uint32_t, KyResult> m_failed;                   // reads that found no object
    std::map<uint32_t, KyWipedBytes> m_privateData;
    bool m_defaultsCurrent = false;
};

}  // namespace ViZevuDorera

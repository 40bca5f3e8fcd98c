// The customer configuration sections (general, file-system token, PIV token)
// read from pivora.cfg, each loaded at its first request.
#pragma once
#include <stdint.h>

#include <mutex>

#include "KyResult.h"

namespace ViZevuDorera {

#define KY_CFG_MAX_ATR      16
#define KY_CFG_ATR_LEN      33
#define KY_TOKEN_TYPE_XTOKEN 1u
#define KY_TOKEN_TYPE_PIV    2u

#pragma pack(push, 1)
// One ATR pattern: the card matches when (mask[i] & atr[i]) == this atr[i].
struct KyAtrEntry {
    uint8_t mask[KY_CFG_ATR_LEN];
    uint8_t atr[KY_CFG_ATR_LEN];
    uint32_t atrLen;
};
#pragma pack(pop)
static_assert(sizeof(KyAtrEntry) == 70, "KyAtrEntry layout");

struct CustCommonConfig {
    char customerId[65];
    KyAtrEntry atrs[KY_CFG_MAX_ATR];
    uint32_t tokenType[KY_CFG_MAX_ATR];
    uint32_t atrCount;
    char cspName[128];
    char kspName[128];
    char manufacturer[33];
    char libraryDescription[33];
    char slotDescription[33];
};

struct CustXTokenConfig {
    uint32_t minPinLen;
    uint32_t maxPinLen;
    uint8_t defaultUserPin[64];
    uint32_t defaultUserPinLen;
    uint8_t defaultSoPin[64];
    uint32_t defaultSoPinLen;
    char defaultLabel[65];
};

struct CustPivConfig {
    uint32_t minPinLen;
    uint32_t maxPinLen;
    uint8_t defaultUserPin[32];
    uint32_t defaultUserPinLen;
    uint32_t minPukLen;
    uint32_t maxPukLen;
    uint8_t defaultPuk[32];
    uint32_t defaultPukLen;
    uint32_t minSoKeyLen;
    uint32_t maxSoKeyLen;
    uint8_t defaultSoKey[64];
    uint32_t defaultSoKeyLen;
    uint8_t defaultAuthAlg;
    uint8_t enableExtAuth;
    char confirmLibrary[32];
    char defaultLabel[65];
};

class ICustCommon {
public:
    virtual ~ICustCommon() = default;
    // Never null; a section that failed to load reads as zeros and is tried
    // again at the next request.
    virtual const CustCommonConfig* GetCommonConfig() = 0;
    virtual const CustXTokenConfig* GetXTokenConfig() = 0;
    virtual const CustPivConfig* GetPivConfig() = 0;
};

// The process-wide singleton, made at its first call; null only when it
// could not be made.
// The lock under which both customer singletons are made and deleted.
std::mutex& CustSingletonLock();

ICustCommon* GetCustCommon();
void DeleteCustCommon();

// The configuration file: the executable's folder, then the folder of this
// library, each followed by "pivora.cfg"; the first that exists.
KyResult CustConfigPath(char* out, uint32_t size);

// Tests only: the configuration file to read in place of the looked-up one
// (null looks it up again); sections already loaded stay as they are.
void SetCustConfigPathForTest(const char* path);

// Loads one section from a configuration file; for tests and the sections.
KyResult LoadCommonConfig(const char* path, CustCommonConfig* out);
KyResult LoadXTokenConfig(const char* path, CustXTokenConfig* out);
KyResult LoadPivConfig(const char* path, CustPivConfig* out);

}  // namespace ViZevuDorera

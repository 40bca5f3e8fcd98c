// Small helpers of both token classes (no state).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "KyKeyBlob.h"
#include "KyResult.h"
#include "TokenShm.h"

namespace ViZevuDorera {

class CMiniUtil {
public:
    // Stamps the event area with this process and now (a stamp from the
    // future is logged and kept).
    static void GetAccessTime(TokenShmEvents* events, uint32_t* pid);
    // True when the stamp lies within the last 3000 ms (or in the future).
    static bool CheckAccessTime(uint64_t stamp);
    // dest holds 33: at most 32 characters and a NUL.
    static bool KyStrNCopy(char* dest, const char* src);
    // "kscNN" (signature) or "kxcNN" (exchange) with NN hexadecimal.
    static bool ParseKeyFileName(const char* name, uint32_t* keySpec, uint8_t* index);
    static void CertFileName(uint8_t index, uint32_t keySpec, char* out, uint32_t size);
    // The key algorithms a token generates, as algorithm values (bits << 16 |
    // key type): RSA 1024, 2048, 3072, 4096, then P-256, P-384, P-521.
    static const uint32_t* AlgSpecs(size_t* count);
    static bool IsSupportedAlgSpec(uint32_t u4AlgSpec);
    static uint32_t KeyBits(const KyKeyBlob* key);
    static int WcsCompare(const uint16_t* a, const uint16_t* b);
    // MGF1; at most 256 blocks.
    static KyResult Mgf1(uint32_t maskLen, const uint8_t* seed, uint32_t seedLen, uint32_t hashAlgId, uint8_t* mask);
    // EMSA-PSS encoding of mHash into em (emLen bytes) with a fresh salt.
    static KyResult EncodePss(uint32_t sLen, uint32_t hLen, uint32_t emLen, uint32_t hashAlgId,
                              const uint8_t* mHash, uint8_t* em);
};

}  // namespace ViZevuDorera

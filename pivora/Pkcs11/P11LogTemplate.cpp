// logTemplate and logMechanism: an application's attribute array, without
// the values of key material and of vendor attributes, and its mechanism,
// without the addresses a parameter structure holds.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "KyLog.h"
#include "KyString.h"
#include "P11Mech.h"
#include "P11Objects.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

const CK_ATTRIBUTE_TYPE kKeyMaterial[] = {CKA_VALUE,      CKA_PRIVATE_EXPONENT, CKA_PRIME_1,     CKA_PRIME_2,
                                          CKA_EXPONENT_1, CKA_EXPONENT_2,       CKA_COEFFICIENT, kCkaSm2D};

// Key material, and vendor attributes, whose meaning the log cannot know.
bool IsWithheld(CK_ATTRIBUTE_TYPE type)
{
    if (type & CKA_VENDOR_DEFINED) return true;
    return std::find(std::begin(kKeyMaterial), std::end(kKeyMaterial), type) != std::end(kKeyMaterial);
}

// Enough of a parameter's bytes to recognise it in the log.
const uint32_t kParamDumpMax = 256;

void LogParamBytes(const void* bytes, CK_ULONG len)
{
    KyLog(kLogTrace, __FILE__, __LINE__, "mech param:");
    KyLogHexValue(kLogTrace, __FILE__, __LINE__, static_cast<const uint8_t*>(bytes),
                  uint32_t(len < kParamDumpMax ? len : kParamDumpMax));
}

}  // namespace

// The lines go out in as few records as they fit (one per template as a
// rule): in a short-lived process each new record costs fresh ring pages,
// and an object listing logs thousands of attributes.
void logTemplate(const CK_ATTRIBUTE* array, CK_ULONG count, const char* file, int line)
{
    if (!array) return;
    // A record holds at most kLogTextMax characters; one entry needs at most
    // its head line (54), two line breaks, a capped dump and its length note
    // (at most 33), so it always fits after a flush.
    constexpr size_t kLogTextMax = 4096;
    constexpr size_t kEntryMax = 64 + KY_LOG_VALUE_MAX * 2 + 48;
    static_assert(kEntryMax + 1 <= kLogTextMax, "one entry fits a record");
    char text[kLogTextMax + 1];
    size_t used = 0;
    // snprintf's result is what it would have written: never past the end.
    auto advance = [&](int n) { used += std::min<size_t>(n > 0 ? size_t(n) : 0, kLogTextMax - used); };
    auto flush = [&] {
        if (used == 0) return;
        text[used] = '\0';
        KyLog(kLogTrace, file, line, "%s", text);
        used = 0;
    };
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = array[i];
        if (used + 1 + kEntryMax > kLogTextMax) flush();
        if (used) text[used++] = '\n';
        advance(snprintf(text + used, kLogTextMax + 1 - used, "...........attr type: 0x%08X, attr Len: 0x%08X",
                         unsigned(a.type), unsigned(a.ulValueLen)));
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen == 0 || !a.pValue || IsWithheld(a.type))
            continue;
        const CK_ULONG len = a.ulValueLen;
        const uint32_t shown = uint32_t(std::min<CK_ULONG>(len, KY_LOG_VALUE_MAX));
        text[used++] = '\n';
        KyBinToHexRaw(static_cast<const uint8_t*>(a.pValue), shown, text + used);
        used += size_t(shown) * 2;
        if (len > KY_LOG_VALUE_MAX)
            advance(snprintf(text + used, kLogTextMax + 1 - used, "... (%lu bytes)", (unsigned long)len));
    }
    flush();
}

// An IV or a version is dumped as it is. A parameter that is a structure
// holds pointers, whose values (addresses) say nothing and must not reach
// the log: of the ECDH parameter the public data is dumped, of any other
// structure nothing.
void logMechanism(const CK_MECHANISM* m)
{
    if (!m) return;
    KyLog(kLogTrace, __FILE__, __LINE__, "...........mechanism: 0x%08X", unsigned(m->mechanism));
    if (!m->pParameter || !m->ulParameterLen) return;
    // Lengths the mechanism does not take are logged, never the bytes they claim.
    if (!mechParamFits(*m)) {
        KyLog(kLogTrace, __FILE__, __LINE__, "mech param: %lu bytes, lengths beyond what the mechanism takes",
              (unsigned long)m->ulParameterLen);
        return;
    }
    switch (m->mechanism) {
    case CKM_ECDH1_DERIVE:
    case CKM_ECDH1_COFACTOR_DERIVE: {
        if (m->ulParameterLen != sizeof(CK_ECDH1_DERIVE_PARAMS)) return;
        CK_ECDH1_DERIVE_PARAMS p;
        memcpy(&p, m->pParameter, sizeof p);
        KyLog(kLogTrace, __FILE__, __LINE__, "kdf: 0x%08lX, shared data: %lu bytes", (unsigned long)p.kdf,
              (unsigned long)p.ulSharedDataLen);
        if (p.pPublicData && p.ulPublicDataLen) LogParamBytes(p.pPublicData, p.ulPublicDataLen);
        return;
    }
    case CKM_SSL3_MASTER_KEY_DERIVE:
    case CKM_SSL3_KEY_AND_MAC_DERIVE:
    case CKM_RSA_PKCS_OAEP:
        return;
    default:
        LogParamBytes(m->pParameter, m->ulParameterLen);
    }
}

}  // namespace p11
}  // namespace ViZevuDorera

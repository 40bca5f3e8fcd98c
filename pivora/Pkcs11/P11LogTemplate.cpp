// logTemplate: an application's attribute array in the log, without the
// values of key material and of vendor attributes.
#include <algorithm>

#include "KyLog.h"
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

}  // namespace

void logTemplate(const CK_ATTRIBUTE* array, CK_ULONG count, const char* file, int line)
{
    if (!array) return;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = array[i];
        KyLog(kLogTrace, file, line, "...........attr type: 0x%08X, attr Len: 0x%08X", unsigned(a.type),
              unsigned(a.ulValueLen));
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || !a.pValue || IsWithheld(a.type)) continue;
        KyLogHexValue(kLogTrace, file, line, static_cast<const uint8_t*>(a.pValue),
                      uint32_t(std::min<CK_ULONG>(a.ulValueLen, 0xFFFFFFFFu)));
    }
}

}  // namespace p11
}  // namespace ViZevuDorera

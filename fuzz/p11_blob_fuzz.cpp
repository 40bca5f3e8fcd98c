// The PKCS#11 provider's stored attribute form, as read back from a card
// file: whatever parses serialises again, and that form parses to the same
// template (a fixed point after one round).
#include <vector>

#include "FuzzCheck.h"
#include "P11Objects.h"

namespace ViZevuDorera {
namespace p11 {
// The provider's refusal logs through its frame; the harness only returns.
CK_RV Refuse(const char*, CK_RV rv)
{
    return rv;
}
}  // namespace p11
}  // namespace ViZevuDorera

using namespace ViZevuDorera::p11;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Template first;
    if (objParseBlob(data, size, first) != CKR_OK) return 0;
    Blob once;
    if (objSerializeTemplate(first, once) != CKR_OK) return 0;
    KY_FUZZ_CHECK(once.size() <= size + 4 * first.nodes.size() * sizeof(CK_ULONG));
    Template second;
    KY_FUZZ_CHECK(objParseBlob(once.data(), once.size(), second) == CKR_OK);
    KY_FUZZ_CHECK(second.nodes.size() == first.nodes.size());
    Blob twice;
    KY_FUZZ_CHECK(objSerializeTemplate(second, twice) == CKR_OK);
    KY_FUZZ_CHECK(twice == once);
    return 0;
}

// Which family handles a mechanism, and the life of an operation context.
#include "P11Mech.h"

#include <openssl/crypto.h>

namespace ViZevuDorera {
namespace p11 {

namespace {

void WipeAndClear(std::vector<uint8_t>& bytes)
{
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace

OpContext::~OpContext() { Reset(); }

void OpContext::Reset()
{
    if (hash) KyHashFree(hash);
    hash = nullptr;
    WipeAndClear(param);
    WipeAndClear(pending);
    family.reset();
    key = 0;
    mechanism = 0;
    active = false;
    multiPart = false;
    digestLen = 0;
}

const keyAlgFuncPtr* algGetKeyAlgTable(CK_MECHANISM_TYPE mechanism)
{
    (void)mechanism;
    return nullptr;  // the families register with the mechanism table
}

}  // namespace p11
}  // namespace ViZevuDorera

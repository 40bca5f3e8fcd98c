// PKCS#12 import with the seeds' password ("pw"), so mutated files get past
// the MAC and the decryption into the bags: a failure zeroes the key record,
// the size query and the import into a room of that size agree, a room one
// byte short is refused, and nothing may fault.
#include <string.h>

#include <vector>

#include "FuzzCheck.h"
#include "FuzzInit.h"
#include "KyBer.h"
#include "KyP12.h"

namespace {

// Iteration counts are taken as the file states them, and a large one costs
// seconds per derivation: such inputs are slow, not interesting, and are left
// to the importer's own tests. Any INTEGER above this, in the tree or in the
// DER that its primitive values hold (where the PFX nests its parts), makes
// the input one to pass over. Counts are never encrypted, so this finds them.
constexpr uint64_t kMaxIntegerValue = 10000;
constexpr uint32_t kMaxNesting = 6;

bool HoldsLargeInteger(const uint8_t* data, uint32_t size, uint32_t nesting);

bool TreeHoldsLargeInteger(const KyBerNode* node, uint32_t nesting)
{
    for (; node; node = node->next) {
        if (node->child) {
            if (TreeHoldsLargeInteger(node->child, nesting)) return true;
            continue;
        }
        if (node->tag == 0x02 && node->length > 0) {
            if (node->length > 8) continue;  // no count: a key's or a serial's number
            uint64_t value = 0;
            for (uint32_t i = 0; i < node->length; ++i) value = (value << 8) | node->value[i];
            if (value > kMaxIntegerValue) return true;
        } else if (node->length >= 2 && HoldsLargeInteger(node->value, node->length, nesting + 1)) {
            return true;
        }
    }
    return false;
}

bool HoldsLargeInteger(const uint8_t* data, uint32_t size, uint32_t nesting)
{
    if (nesting > kMaxNesting) return false;
    KyBerNode* tree = nullptr;
    if (KyBerDecode(data, size, &tree) != KY_OK) return false;
    bool large = TreeHoldsLargeInteger(tree, nesting);
    KyBerFreeNode(&tree);
    return large;
}

bool IsZero(const KyKeyBlob& key)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&key);
    for (size_t i = 0; i < sizeof key; ++i)
        if (bytes[i]) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (HoldsLargeInteger(data, uint32_t(size), 0)) return 0;
    // A failed import must leave no key material behind in the caller's record.
    KyKeyBlob key;
    memset(&key, 0xA5, sizeof key);
    uint32_t certLen = 0;
    if (KyP12Import(data, uint32_t(size), "pw", &key, nullptr, &certLen) != KY_OK) {
        KY_FUZZ_CHECK(IsZero(key));
        return 0;
    }

    std::vector<uint8_t> cert(certLen ? certLen : 1);
    if (certLen > 0) {
        uint32_t shortRoom = certLen - 1;
        KY_FUZZ_CHECK(KyP12Import(data, uint32_t(size), "pw", &key, cert.data(), &shortRoom) ==
                      KYR_BUFFER_TOO_SMALL);
        KY_FUZZ_CHECK(shortRoom == certLen && IsZero(key));
    }
    uint32_t room = certLen;
    KY_FUZZ_CHECK(KyP12Import(data, uint32_t(size), "pw", &key, cert.data(), &room) == KY_OK);
    KY_FUZZ_CHECK(room == certLen);
    return 0;
}

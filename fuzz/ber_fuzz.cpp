// BER/DER trees: whatever decodes must encode back to exactly the same bytes
// (the decoder keeps each node's length width), and the value readers must
// stay inside every decoded node.
#include <string.h>

#include <vector>

#include "FuzzCheck.h"
#include "FuzzInit.h"
#include "KyBer.h"
#include "KyCommon.h"

namespace {

void ReadValues(const KyBerNode* node)
{
    for (; node; node = node->next) {
        int32_t i = 0;
        KyBerGetInt(node, &i);
        uint32_t units = 0;
        if (KyBerGetString(node, KY_BER_TEXT_UTF8, nullptr, &units) == KY_OK && units < (1u << 20)) {
            std::vector<char> text(units);
            KyBerGetString(node, KY_BER_TEXT_UTF8, text.data(), &units);
        }
        uint32_t count = 0;
        KyBerNode** children = nullptr;
        if (KyBerGetChildArray(node, &children, &count) == KY_OK)
            KyBufFree(reinterpret_cast<uint8_t**>(&children));
        ReadValues(node->child);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KyBerNode* tree = nullptr;
    if (KyBerDecode(data, uint32_t(size), &tree) != KY_OK) return 0;
    KY_FUZZ_CHECK(size <= 0xFFFFFFFFu);

    uint32_t len = 0;
    KY_FUZZ_CHECK(KyBerEncode(tree, nullptr, &len) == KY_OK);
    KY_FUZZ_CHECK(len == size);
    std::vector<uint8_t> out(len);
    KY_FUZZ_CHECK(KyBerEncode(tree, out.data(), &len) == KY_OK);
    KY_FUZZ_CHECK(len == size && memcmp(out.data(), data, size) == 0);

    ReadValues(tree);
    KyBerFreeNode(&tree);
    return 0;
}

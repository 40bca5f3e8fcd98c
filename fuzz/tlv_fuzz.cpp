// The smart-card TLV parser with its default callbacks: every node it builds
// must hold a readable value of its stated length and link back to its parent.
#include "FuzzCheck.h"
#include "KyTlv.h"

namespace {

uint32_t Walk(const KyTlvNode* node, const KyTlvNode* parent, uint32_t depth)
{
    KY_FUZZ_CHECK(depth <= KY_TLV_MAX_DEPTH + 1);
    uint32_t sum = 0;
    for (; node; node = node->next) {
        KY_FUZZ_CHECK(node->parent == parent);
        if (node->value) {
            // Touch every byte so an allocation shorter than the length shows.
            for (uint32_t i = 0; i < node->length; ++i) sum += node->value[i];
        }
        sum += Walk(node->child, node, depth + 1);
    }
    return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KyTlvParser* parser = nullptr;
    KY_FUZZ_CHECK(KyTlvCreateParser(nullptr, nullptr, nullptr, &parser) == KY_OK);
    KyTlvNode* root = nullptr;
    if (KyTlvParse(parser, data, uint32_t(size), &root) == KY_OK && root) {
        volatile uint32_t sink = Walk(root, nullptr, 0);
        (void)sink;
        KY_FUZZ_CHECK(KyTlvFind(root, root->tag) == root);
    }
    KyTlvFreeList(&root);
    KyTlvFreeParser(&parser);
    return 0;
}

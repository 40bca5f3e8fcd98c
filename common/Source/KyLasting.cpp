// The unload pass of the lasting objects of the library this file is linked into.
#include "KyLasting.h"

#include <atomic>

namespace {

std::atomic<KyLastingNode*> g_lasting{nullptr};

// Runs when the library is unloaded, after its other unload steps (the
// lowest priority runs last), which may still use the objects.
__attribute__((destructor(101))) void DestroyLastingObjects()
{
    KyLastingNode* node = g_lasting.exchange(nullptr);
    while (node) {
        KyLastingNode* next = node->next;
        node->destroy(node);
        node = next;
    }
}

} // namespace

void KyLastingRegister(KyLastingNode* node)
{
    KyLastingNode* head = g_lasting.load();
    do {
        node->next = head;
    } while (!g_lasting.compare_exchange_weak(head, node));
}

// The XML reader over raw bytes: load, then walk every element's name, text
// and a few attributes as the config readers do. Built with
// KY_FUZZ_GUARD_PAGE, the input ends right before a page that cannot be read:
// the system TinyXML is not instrumented, so a read past the input from inside
// it shows only as a fault there.
#include <sys/mman.h>
#include <tinyxml.h>
#include <unistd.h>

#include <string.h>

#include <vector>

#include "FuzzCheck.h"
#include "KyXml.h"

namespace {

void Walk(TiXmlNode* node, uint32_t depth)
{
    const char* text = nullptr;
    KyXmlGetClassName(node, &text);
    KyXmlGetText(node, &text);
    KyXmlGetAttribute(node, "name", &text);
    KyXmlGetAttribute(node, "value", &text);
    TiXmlNode* single = nullptr;
    KyXmlGetSingleChild(node, "item", &single);
    uint32_t count = 0;
    if (depth > 64 || KyXmlGetChildren(node, nullptr, &count) != KY_OK || count == 0) return;
    std::vector<TiXmlNode*> children(count);
    KY_FUZZ_CHECK(KyXmlGetChildren(node, children.data(), &count) == KY_OK);
    for (TiXmlNode* child : children) Walk(child, depth + 1);
}

void Load(const uint8_t* data, size_t size)
{
    TiXmlDocument* doc = nullptr;
    if (KyXmlLoadFromMemory(data, uint32_t(size), &doc) != KY_OK) return;
    TiXmlNode* root = doc;
    int32_t encoding = 0;
    KyXmlGetEncoding(root, &encoding);
    Walk(root, 0);
    KyXmlFree(root);
}

// The input copied to end exactly where an inaccessible page begins.
class GuardedCopy {
public:
    GuardedCopy(const uint8_t* data, size_t size)
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        room_ = (size + page - 1) / page * page;
        length_ = room_ + page;
        void* map = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        KY_FUZZ_CHECK(map != MAP_FAILED);
        base_ = static_cast<uint8_t*>(map);
        KY_FUZZ_CHECK(mprotect(base_ + room_, page, PROT_NONE) == 0);
        data_ = base_ + room_ - size;
        if (size) memcpy(data_, data, size);
    }
    ~GuardedCopy() { munmap(base_, length_); }
    GuardedCopy(const GuardedCopy&) = delete;
    GuardedCopy& operator=(const GuardedCopy&) = delete;
    const uint8_t* data() const { return data_; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t room_ = 0;
    size_t length_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
#ifdef KY_FUZZ_GUARD_PAGE
    GuardedCopy guarded(data, size);
    Load(guarded.data(), size);
#else
    Load(data, size);
#endif
    return 0;
}

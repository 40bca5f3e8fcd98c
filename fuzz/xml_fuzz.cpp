// The XML reader over raw bytes: load, then walk every element's name, text
// and a few attributes as the config readers do.
#include <tinyxml.h>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TiXmlDocument* doc = nullptr;
    if (KyXmlLoadFromMemory(data, uint32_t(size), &doc) != KY_OK) return 0;
    TiXmlNode* root = doc;
    int32_t encoding = 0;
    KyXmlGetEncoding(root, &encoding);
    Walk(root, 0);
    KyXmlFree(root);
    return 0;
}

// Callback-driven BER-TLV parsing. Headers come from the parser's callback;
// whatever it answers, a value is only read inside the bytes that remain.
#include "KyTlv.h"
#include "KyLog.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

// Declared ahead because ParseElement and ParseList call each other: the list calls it for each
// element, and a constructed element calls back for its children.
KyResult ParseList(const KyTlvParser* parser, const uint8_t* data, uint32_t len, KyTlvNode* parent,
                   uint32_t depth, KyTlvNode** list);

// One element at data: a node with its value or its children; *used its size.
KyResult ParseElement(const KyTlvParser* parser, const uint8_t* data, uint32_t len,
                      KyTlvNode* parent, uint32_t depth, KyTlvNode** out, uint32_t* used)
{
    KyTlvNode probe{};
    uint32_t tag = 0, constructed = 0;
    // The callback reports its value length through probe, which starts zeroed, so a parser that
    // leaves the length unset yields an empty value.
    uint32_t header = parser->headerParser(data, len, &tag, &probe, &constructed);
    // The order matters: header > len is ruled out before len - header is computed, which would
    // otherwise wrap. The 0xFF bound exists because headerLen is a single byte.
    if (header == 0 || header > len || probe.length > len - header || header > 0xFF)
        return KYR_BAD_DATA;
    KyTlvNode* node = static_cast<KyTlvNode*>(calloc(1, sizeof(KyTlvNode)));
    if (!node) return KYR_NO_MEMORY;
    node->tag = tag;
    node->length = probe.length;
    node->headerLen = static_cast<uint8_t>(header);
    node->parent = parent;
    // An empty value still gets one byte, so a null result can only mean that memory ran out.
    node->value = static_cast<uint8_t*>(calloc(probe.length ? probe.length : 1, 1));
    if (!node->value) {
        free(node);
        return KYR_NO_MEMORY;
    }
    memcpy(node->value, data + header, probe.length);
    if (constructed) {
        KyResult r = KY_OK;
        // Top-level elements have depth 0, so a constructed element at depth 31 is refused (31 + 1
        // >= 32), even when it is empty.
        if (depth + 1 >= KY_TLV_MAX_DEPTH) r = KYR_BAD_DATA;
        else if (probe.length) {
            // The record is packed: its members are not addressed directly.
            KyTlvNode* children = nullptr;
            // Children are parsed from the caller's buffer, not from node->value, so the copy can
            // be dropped afterwards whatever the outcome.
            r = ParseList(parser, data + header, probe.length, node, depth + 1, &children);
            node->child = children;
        }
        free(node->value);
        node->value = nullptr;
        if (r != KY_OK) {
            // The node is not linked to any sibling yet, so this releases just the node itself.
            KyTlvFreeList(&node);
            return r;
        }
    }
    *out = node;
    *used = header + probe.length;
    return KY_OK;
}

KyResult ParseList(const KyTlvParser* parser, const uint8_t* data, uint32_t len, KyTlvNode* parent,
                   uint32_t depth, KyTlvNode** list)
{
    KyTlvNode* first = nullptr;
    KyTlvNode* last = nullptr;
    uint32_t sum = 0;
    // Each element uses at least one header byte and at most the bytes left, so sum grows on every
    // turn and stops exactly at len. A len of 0 gives a null list and KY_OK.
    while (sum < len) {
        KyTlvNode* node = nullptr;
        uint32_t used = 0;
        KyResult r = ParseElement(parser, data + sum, len - sum, parent, depth, &node, &used);
        if (r != KY_OK) {
            KY_LOG_RESULT(r);
            // ParseElement has already released the element that failed; only the finished
            // siblings before it remain to be freed.
            KyTlvFreeList(&first);
            return r;
        }
        if (last) last->next = node;
        else first = node;
        last = node;
        sum += used;
    }
    *list = first;
    return KY_OK;
}

} // namespace

// Example: 9F 02 06 and six value bytes give tag 0x9F02, length 6 and a return of 3.
uint32_t KyTlvDefaultHeaderParser(const uint8_t* data, uint32_t len, uint32_t* tag,
                                  KyTlvNode* node, uint32_t* constructed)
{
    if (!data || len < 2 || !tag || !node || !constructed) return 0;
    uint32_t pos = 0;
    uint32_t t = data[pos++];
    // Low five bits all set announce a second tag byte. The first byte then moves up by eight
    // bits, which is why the constructed flag is tested at 0x2000 instead of 0x20.
    bool twoByte = (t & 0x1F) == 0x1F;
    if (twoByte) t = (t << 8) | data[pos++];
    if (pos >= len) return 0;
    uint8_t first = data[pos++];
    uint32_t value = 0;
    if (first < 0x80) {
        value = first;
    } else if (first > 0x80) {
        uint32_t n = first & 0x7F;
        // Four length bytes are the most that fit in value. Example: 82 01 00 has n = 2 and gives
        // 0x0100, or 256.
        if (n > 4 || n > len - pos) return 0;
        for (uint32_t i = 0; i < n; ++i) value = (value << 8) | data[pos + i];
        pos += n;
    }
    if (value > len - pos) return 0;
    *tag = t;
    *constructed = twoByte ? ((t & 0x2000) != 0) : ((t & 0x20) != 0);
    node->length = value;
    return pos;
}

uint32_t KyTlvDefaultTagWriter(uint32_t tag, uint8_t* out)
{
    uint32_t n = tag > 0xFF ? 2 : 1;
    if (out) {
        if (n == 2) *out++ = static_cast<uint8_t>(tag >> 8);
        *out = static_cast<uint8_t>(tag);
    }
    return n;
}

// With out null only the size is returned, so a caller can measure first. Example: 256 needs n = 2
// and is written as 82 01 00, returning 3.
uint32_t KyTlvDefaultLengthWriter(uint32_t len, uint8_t* out)
{
    if (len < 0x80) {
        if (out) out[0] = static_cast<uint8_t>(len);
        return 1;
    }
    uint32_t n = len > 0xFFFFFF ? 4 : len > 0xFFFF ? 3 : len > 0xFF ? 2 : 1;
    if (out) {
        out[0] = static_cast<uint8_t>(0x80 | n);
        for (uint32_t i = 0; i < n; ++i) out[n - i] = static_cast<uint8_t>(len >> (8 * i));
    }
    return n + 1;
}

KyResult KyTlvCreateParser(KyTlvHeaderParser headerParser, KyTlvTagWriter tagWriter,
                           KyTlvLengthWriter lengthWriter, KyTlvParser** parser)
{
    if (!parser) return KYR_BAD_PARAM;
    // The callbacks come as a complete set or not at all; a mix of own and default ones is
    // refused.
    int given = (headerParser ? 1 : 0) + (tagWriter ? 1 : 0) + (lengthWriter ? 1 : 0);
    if (given != 0 && given != 3) return KYR_BAD_PARAM;
    KyTlvParser* p = static_cast<KyTlvParser*>(calloc(1, sizeof(KyTlvParser)));
    if (!p) return KYR_NO_MEMORY;
    p->headerParser = headerParser ? headerParser : KyTlvDefaultHeaderParser;
    p->tagWriter = tagWriter ? tagWriter : KyTlvDefaultTagWriter;
    p->lengthWriter = lengthWriter ? lengthWriter : KyTlvDefaultLengthWriter;
    *parser = p;
    return KY_OK;
}

KyResult KyTlvFreeParser(KyTlvParser** parser)
{
    if (!parser || !*parser) return KYR_BAD_PARAM;
    free(*parser);
    *parser = nullptr;
    return KY_OK;
}

// On failure *root is left untouched, so it must not be read unless KY_OK came back.
KyResult KyTlvParse(const KyTlvParser* parser, const uint8_t* data, uint32_t len, KyTlvNode** root)
{
    if (!parser || !data || !root) return KYR_BAD_PARAM;
    return ParseList(parser, data, len, nullptr, 0, root);
}

// Looks at this level only; to search inside a constructed node, pass its child list.
KyTlvNode* KyTlvFind(KyTlvNode* list, uint32_t tag)
{
    for (KyTlvNode* n = list; n; n = n->next) {
        if (n->tag == tag) return n;
    }
    return nullptr;
}

KyResult KyTlvFreeList(KyTlvNode** list)
{
    if (!list) return KYR_BAD_PARAM;
    // An explicit stack replaces recursion. Links are read before their node is freed, and pushing
    // the child last releases a subtree before the siblings that follow it.
    std::vector<KyTlvNode*> pending;
    if (*list) pending.push_back(*list);
    while (!pending.empty()) {
        KyTlvNode* n = pending.back();
        pending.pop_back();
        KyTlvNode* next = n->next;  // copies: the record is packed
        KyTlvNode* child = n->child;
        if (next) pending.push_back(next);
        if (child) pending.push_back(child);
        free(n->value);
        free(n);
    }
    *list = nullptr;
    return KY_OK;
}

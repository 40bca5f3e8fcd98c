// A callback-driven BER-TLV parser for smart-card data: a buffer becomes a
// list of sibling nodes, constructed values parsed into children.
#pragma once
#include <stdint.h>
#include "KyResult.h"

#pragma pack(push, 1)
typedef struct KyTlvNode {
    uint32_t tag;
    uint32_t length;
    uint8_t* value;              // owned; NULL for constructed nodes once parsed
    uint8_t headerLen;
    struct KyTlvNode* next;
    struct KyTlvNode* child;
    struct KyTlvNode* parent;
} KyTlvNode;
#pragma pack(pop)

// Reads one header: returns its length, or 0 when the header is bad or the
// value does not fit in len. Sets *tag, node->length and *constructed.
typedef uint32_t (*KyTlvHeaderParser)(const uint8_t* data, uint32_t len, uint32_t* tag,
                                      KyTlvNode* node, uint32_t* constructed);
typedef uint32_t (*KyTlvTagWriter)(uint32_t tag, uint8_t* out);      // 1 or 2
typedef uint32_t (*KyTlvLengthWriter)(uint32_t len, uint8_t* out);   // 1 to 5

typedef struct KyTlvParser {
    KyTlvHeaderParser headerParser;
    KyTlvTagWriter tagWriter;
    KyTlvLengthWriter lengthWriter;
} KyTlvParser;

// Nesting deeper than this is refused.
#define KY_TLV_MAX_DEPTH 32u

// All three NULL selects the defaults.
KyResult KyTlvCreateParser(KyTlvHeaderParser headerParser, KyTlvTagWriter tagWriter,
                           KyTlvLengthWriter lengthWriter, KyTlvParser** parser);
// Frees the parser and clears the pointer.
KyResult KyTlvFreeParser(KyTlvParser** parser);
KyResult KyTlvParse(const KyTlvParser* parser, const uint8_t* data, uint32_t len, KyTlvNode** root);
KyTlvNode* KyTlvFind(KyTlvNode* list, uint32_t tag);
KyResult KyTlvFreeList(KyTlvNode** list);

// The default callbacks.
uint32_t KyTlvDefaultHeaderParser(const uint8_t* data, uint32_t len, uint32_t* tag,
                                  KyTlvNode* node, uint32_t* constructed);
uint32_t KyTlvDefaultTagWriter(uint32_t tag, uint8_t* out);
uint32_t KyTlvDefaultLengthWriter(uint32_t len, uint8_t* out);

// In-memory BER/DER trees: parse bytes into nodes, build nodes, encode back.
// A node parsed with a wider length field than needed keeps that width.
#pragma once
#include <stdint.h>
#include "KyResult.h"

typedef struct KyBerNode {
    uint16_t tag;                // one byte, or (first << 8) | second when first & 0x1F == 0x1F
    uint32_t length;             // value length; for constructed nodes the children's encoded size
    uint8_t* value;              // primitive content (heap), NULL for constructed nodes
    uint8_t headerLen;           // tag and length bytes this node is encoded with
    uint32_t constructed;        // 1 when the constructed bit of the tag is set
    struct KyBerNode* next;
    struct KyBerNode* child;
    struct KyBerNode* parent;
} KyBerNode;

// Nesting deeper than this is refused by the decoder and the encoder.
#define KY_BER_MAX_DEPTH 32u

// Tag bytes (1 or 2); written to out when given.
uint32_t KyBerEncodeTag(uint32_t tag, uint8_t* out);
// Length field of at least fieldSize bytes (capped at 16); written when out is given.
uint32_t KyBerEncodeLength(uint32_t len, uint32_t fieldSize, uint8_t* out);

KyResult KyBerNewNode(uint32_t tag, uint32_t minHeaderLen, uint32_t len, const uint8_t* value,
                      KyBerNode** node);
KyResult KyBerAddChild(KyBerNode* parent, KyBerNode* child);
// A constructed node holding exactly first and second (taken over on success).
KyResult KyBerNewPair(uint32_t tag, KyBerNode* first, KyBerNode* second, KyBerNode** node);
KyResult KyBerDecode(const uint8_t* data, uint32_t len, KyBerNode** node);
KyResult KyBerEncode(const KyBerNode* node, uint8_t* out, uint32_t* outLen);
// Child pointers in order; sizes counted in elements.
KyResult KyBerGetChildren(const KyBerNode* node, KyBerNode** nodes, uint32_t* count);
// A new array of the child pointers, freed with KyBufFree; none gives NULL and 0.
KyResult KyBerGetChildArray(const KyBerNode* node, KyBerNode*** array, uint32_t* count);
KyResult KyBerGetInt(const KyBerNode* node, int32_t* value);

// KyBerGetString output types.
#define KY_BER_TEXT_UTF8  1u
#define KY_BER_TEXT_UTF16 2u
#define KY_BER_TEXT_UTF32 4u
// The text of an ASN.1 string value; sizes in output units, terminator included.
KyResult KyBerGetString(const KyBerNode* node, uint32_t outType, void* out, uint32_t* outLen);

void KyBerDeleteTree(KyBerNode* node);
// Frees a whole tree and clears the pointer; NULL is accepted.
void KyBerFreeNode(KyBerNode** node);

// The n-th child (0 based), or NULL.
KyBerNode* KyBerChildAt(const KyBerNode* node, uint32_t index);

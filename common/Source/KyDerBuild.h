// Builders of the DER nodes that certificates, requests and keys are made of.
// Each makes a new KyBerNode that the caller frees with KyBerFreeNode or
// hands to a parent; out of memory is 0xE0600002.
#pragma once
#include <stdint.h>
#include "KyBer.h"
#include "KyResult.h"

KyResult KyDerNewNode(uint32_t tag, KyBerNode** node);
KyResult KyDerNewPrimitive(uint32_t tag, const uint8_t* bytes, uint32_t len, KyBerNode** node);
// Minimal INTEGER of big-endian bytes (00 in front when the top bit is set).
KyResult KyDerNewInteger(const uint8_t* bytes, uint32_t len, KyBerNode** node);
KyResult KyDerNewIntegerU32(uint32_t value, KyBerNode** node);
KyResult KyDerNewBitString(const uint8_t* bytes, uint32_t len, KyBerNode** node);
KyResult KyDerNewOctetString(const uint8_t* bytes, uint32_t len, KyBerNode** node);
KyResult KyDerNewNull(KyBerNode** node);
KyResult KyDerNewOid(const char* text, KyBerNode** node);
KyResult KyDerNewUtf8String(const uint8_t* bytes, uint32_t len, KyBerNode** node);
KyResult KyDerNewPrintableString(const char* text, KyBerNode** node);
KyResult KyDerNewUtcTime(const char* text, KyBerNode** node);
KyResult KyDerNewGeneralizedTime(const char* text, KyBerNode** node);
KyResult KyDerNewSequence(KyBerNode** node);
// SEQUENCE { OID, params }; without params a NULL is added. params is taken.
KyResult KyDerNewAlgId(const char* oidText, KyBerNode* params, KyBerNode** node);
// A new constructed node of tag holding *node; *node becomes the wrapper.
KyResult KyDerWrap(uint32_t tag, KyBerNode** node);
// A new constructed node holding *first then *second; *first becomes the
// wrapper and *second is taken (set to NULL).
KyResult KyDerWrap2(uint32_t tag, KyBerNode** first, KyBerNode** second);

#ifdef __cplusplus
#include <memory>
#include <vector>

// Owner of a node tree inside the library's C++ code.
struct KyBerNodeDeleter {
    void operator()(KyBerNode* node) const { KyBerDeleteTree(node); }
};
using KyBerNodePtr = std::unique_ptr<KyBerNode, KyBerNodeDeleter>;

// Appends *child to parent, taking it: on failure the child is freed.
KyResult KyDerAppend(KyBerNode* parent, KyBerNode** child);
// The DER of a tree in a vector.
KyResult KyDerEncodeToVector(const KyBerNode* node, std::vector<uint8_t>& out);
// Overwrites every value of a tree with zeros (before freeing secrets).
void KyDerWipeValues(KyBerNode* node);
// Decodes data into an owned tree.
KyResult KyDerDecodeTree(const uint8_t* data, uint32_t len, KyBerNodePtr& tree);
#endif

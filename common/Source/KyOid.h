// Object identifiers: dotted text to DER and back, and the tables that turn
// algorithm, cipher and curve OIDs into the library's ids.
#pragma once
#include <stdint.h>
#include "KyResult.h"

struct KyBerNode;

#define KY_OID_TEXT_MAX 63u   // characters of dotted text that are read
#define KY_OID_DER_MAX  64u   // room for the TLV of any text of KY_OID_TEXT_MAX characters

// Dotted text (its first 63 characters) to 06 || length || content in out,
// which holds KY_OID_DER_MAX bytes; *outLen receives the TLV length.
KyResult KyDerEncodeOid(const char* text, uint8_t* out, uint32_t* outLen);
// An 06 TLV (short-form length, inside tlvLen bytes) to dotted text cut to outSize.
KyResult KyDerDecodeOid(const uint8_t* tlv, uint32_t tlvLen, char* out, uint32_t outSize);
// The same on a node (tag 06).
KyResult KyDerDecodeOidNode(const KyBerNode* node, char* out, uint32_t outSize);

// True when node is an OID node of that dotted text.
bool KyDerOidIs(const KyBerNode* node, const char* text);

// Classes of KyDerOidToAlg besides key types and curve ids.
#define KY_OID_CLASS_DIGEST 0u   // a bare digest algorithm
#define KY_OID_CLASS_EC     3u   // an EC key or signature whose curve is given elsewhere

KyResult KyDerOidToAlg(const KyBerNode* oid, uint32_t* cls, uint32_t* hashAlgId);
// Cipher mode of KyDerOidToCipher.
#define KY_CIPHER_MODE_ECB 0u
#define KY_CIPHER_MODE_CBC 1u
KyResult KyDerOidToCipher(const KyBerNode* oid, uint32_t* hashAlgId, uint32_t* symmAlgId,
                          uint32_t* mode);
// The dotted OID of a named curve (out holds at least KY_OID_TEXT_MAX + 1 bytes).
KyResult KyDerCurveOid(uint32_t curveId, char* out);

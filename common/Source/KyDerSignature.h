// Signature values and bit strings: ECDSA/SM2 DER <-> r || s, the signature
// BIT STRING of a certificate, and the bytes of a BIT STRING.
#pragma once
#include <stdint.h>
#include "KyResult.h"

struct KyBerNode;

// r || s (two equal halves) to SEQUENCE { INTEGER r, INTEGER s }.
KyResult KyDerEncodeEccSignature(const uint8_t* rs, uint32_t rsLen, uint8_t* out, uint32_t* outLen);
// SEQUENCE { r, s } to r || s, the shorter half left-padded to the longer.
KyResult KyDerDecodeEccSignatureRaw(const uint8_t* der, uint32_t len, uint8_t* out, uint32_t* outLen);
// The same with each half right-aligned in exactly keyLen bytes.
KyResult KyDerDecodeEccSignature(const uint8_t* der, uint32_t len, uint32_t keyLen, uint8_t* out,
                                 uint32_t* outLen);
// A signature BIT STRING: RSA as it stands, other key types decoded to r || s
// (fitted to the curve's coordinate length when the key type names a curve).
KyResult KyDerReadSignatureValue(const KyBerNode* bitString, uint32_t keyType, uint8_t* out,
                                 uint32_t* outLen);

// BIT STRING content (unused-bits byte first) to its bytes, unused bits cleared.
KyResult KyDerReadBitString(const uint8_t* bytes, uint32_t len, uint8_t* out, uint32_t* outLen);
KyResult KyDerReadBitStringTlv(const uint8_t* tlv, uint32_t len, uint8_t* out, uint32_t* outLen);
KyResult KyDerReadBitStringNode(const KyBerNode* node, uint8_t* out, uint32_t* outLen);

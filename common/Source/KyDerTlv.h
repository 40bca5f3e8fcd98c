// Single DER TLVs: the header reader every parser here shares, skipping and
// reading one element, and writing one element.
#pragma once
#include <stdint.h>
#include "KyResult.h"

// Long-form length fields longer than this are refused (the encoder can keep
// a field of at most 16 bytes, the first byte included).
#define KY_DER_MAX_LENGTH_BYTES 15u

// One header at data: tag (one or two bytes), value length, header length.
// Each out-pointer may be NULL. The value must lie inside len.
KyResult KyDerReadTlv(const uint8_t* data, uint32_t len, uint32_t* tag, uint32_t* valueLen,
                      uint32_t* headerLen);
// The TLV at *data must carry expectedTag; *data and *len move past it.
KyResult KyDerSkipTlv(const uint8_t** data, uint32_t* len, uint32_t expectedTag);
// The INTEGER at *data without its leading zero bytes; *outLen is the room in,
// the length out. *data and *len move past it.
KyResult KyDerReadInteger(const uint8_t** data, uint32_t* len, uint8_t* out, uint32_t* outLen);
// Writes one DER TLV into out (outSize bytes of room); returns the bytes
// written, 0 on failure. INTEGER values are made minimal, BIT STRINGs get an
// unused-bits byte 0, and tag 06 takes dotted OID text (valueLen ignored).
uint32_t KyDerEncodeTlv(uint32_t tag, const uint8_t* value, uint32_t valueLen, uint8_t* out,
                        uint32_t outSize);

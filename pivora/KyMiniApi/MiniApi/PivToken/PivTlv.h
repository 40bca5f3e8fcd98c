// BER-TLV as the PIV application speaks it: the one reader of card answers
// (tags of one to three bytes, lengths of up to four bytes, nesting bounded)
// and the builder of command data (minimal definite lengths).
#pragma once
#include <stdint.h>

#include <vector>

#include "KyResult.h"
#include "KyWipedBytes.h"

namespace ViZevuDorera {

// Constructed values deeper than this are refused as bad data.
#define PIV_TLV_MAX_DEPTH 8u

struct PivTlv {
    uint32_t tag = 0;
    const uint8_t* value = nullptr;
    uint32_t length = 0;
    uint32_t size = 0;  // header and value
};

// The header at the start of data (tag and length), whose value may go on
// beyond len, as in the first piece of an object split over several.
KyResult PivTlvReadHeader(const uint8_t* data, uint32_t len, uint32_t* tag, uint32_t* length,
                          uint32_t* headerLen);
// The TLV at the start of data; its value must lie inside len.
KyResult PivTlvRead(const uint8_t* data, uint32_t len, PivTlv* tlv);
// Every TLV of data, and the contents of constructed ones down to
// PIV_TLV_MAX_DEPTH levels, lies exactly inside len.
KyResult PivTlvCheck(const uint8_t* data, uint32_t len);
// The first TLV with the tag among the siblings of data, in order. Not found
// is KY_ERR_NOT_FOUND; a malformed sibling before it is bad data.
KyResult PivTlvFind(const uint8_t* data, uint32_t len, uint32_t tag, PivTlv* found);
// data must hold exactly one TLV, and it must carry the tag.
KyResult PivTlvSingle(const uint8_t* data, uint32_t len, uint32_t tag, PivTlv* found);

// Appends the tag (one to three bytes, as written: 0x7F49, 0x5FC105).
void PivTlvPutTag(KyWipedBytes& out, uint32_t tag);
// Appends a minimal definite length.
void PivTlvPutLength(KyWipedBytes& out, uint32_t length);
void PivTlvPut(KyWipedBytes& out, uint32_t tag, const uint8_t* value, uint32_t length);
// 5C, the byte count (1 to 4, the fewest that hold the number) and the number.
void PivTlvPutObjectTag(KyWipedBytes& out, uint32_t objectTag);
// Bytes the number needs (1 to 4).
uint32_t PivTagBytes(uint32_t tag);

}  // namespace ViZevuDorera

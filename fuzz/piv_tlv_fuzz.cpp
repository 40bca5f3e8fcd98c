// The PIV command layer's one BER-TLV reader: whatever it accepts lies inside
// the bytes it was given, and its answers agree with one another.
#include "FuzzCheck.h"
#include "PivToken/PivTlv.h"

using namespace ViZevuDorera;

namespace {

void CheckInside(const PivTlv& tlv, const uint8_t* data, uint32_t len)
{
    KY_FUZZ_CHECK(tlv.value >= data && tlv.size <= len);
    KY_FUZZ_CHECK(tlv.value + tlv.length == data + tlv.size);
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < tlv.length; ++i) sink = sink + tlv.value[i];
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint32_t len = uint32_t(size);
    PivTlv first;
    bool read = PivTlvRead(data, len, &first) == KY_OK;
    if (read) CheckInside(first, data, len);

    uint32_t tag = 0, length = 0, header = 0;
    if (PivTlvReadHeader(data, len, &tag, &length, &header) == KY_OK) {
        KY_FUZZ_CHECK(header <= len);
        if (read) KY_FUZZ_CHECK(tag == first.tag && length == first.length && header + length == first.size);
    }

    // A well-formed list: every sibling reads and the walk ends exactly at len.
    if (PivTlvCheck(data, len) == KY_OK) {
        uint32_t at = 0;
        while (at < len) {
            PivTlv sibling;
            KY_FUZZ_CHECK(PivTlvRead(data + at, len - at, &sibling) == KY_OK);
            CheckInside(sibling, data + at, len - at);
            PivTlv found;
            KY_FUZZ_CHECK(PivTlvFind(data, len, sibling.tag, &found) == KY_OK);
            KY_FUZZ_CHECK(found.tag == sibling.tag && found.value <= sibling.value);
            at += sibling.size;
        }
        KY_FUZZ_CHECK(at == len);
    }

    if (read) {
        PivTlv found;
        if (PivTlvFind(data, len, first.tag, &found) == KY_OK) KY_FUZZ_CHECK(found.value == first.value);
        if (PivTlvSingle(data, len, first.tag, &found) == KY_OK) KY_FUZZ_CHECK(first.size == len);
    }
    return 0;
}

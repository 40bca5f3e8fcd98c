// simkey's CBOR decoder: whatever it accepts, its encoder writes in canonical
// form, and that form decodes to the same value (maps in canonical order) and
// encodes to itself again. Decoding only a first item never reads past it.
#include "FuzzCheck.h"
#include "core/Cbor.h"

#include <algorithm>

namespace {

using simkey::Bytes;
using simkey::CborValue;

// The value with every map's entries in the order the encoder writes them.
CborValue Canonical(const CborValue& v)
{
    if (v.isArray()) {
        CborValue out = CborValue::array();
        for (const CborValue& item : v.items()) out.push(Canonical(item));
        return out;
    }
    if (!v.isMap()) return v;
    std::vector<std::pair<Bytes, CborValue::Entry>> sorted;
    for (const CborValue::Entry& e : v.entries())
        sorted.push_back({simkey::cborEncode(e.first), {Canonical(e.first), Canonical(e.second)}});
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
    });
    std::vector<CborValue::Entry> entries;
    for (auto& s : sorted) entries.push_back(std::move(s.second));
    return CborValue::map(std::move(entries));
}

void CheckRoundTrip(const CborValue& value)
{
    const Bytes encoded = simkey::cborEncode(value);
    const auto again = simkey::cborDecode(encoded);
    KY_FUZZ_CHECK(again.value);
    KY_FUZZ_CHECK(again.consumed == encoded.size());
    KY_FUZZ_CHECK(*again.value == Canonical(value));
    KY_FUZZ_CHECK(simkey::cborEncode(*again.value) == encoded);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto whole = simkey::cborDecode(data, size);
    KY_FUZZ_CHECK(whole.value ? whole.error == simkey::CborError::None : whole.error != simkey::CborError::None);
    if (whole.value) CheckRoundTrip(*whole.value);

    // The first item alone, as a reader of a stream takes it.
    const auto first = simkey::cborDecode(data, size, true);
    if (!first.value) return 0;
    KY_FUZZ_CHECK(first.consumed >= 1 && first.consumed <= size);
    const auto exact = simkey::cborDecode(data, first.consumed);
    KY_FUZZ_CHECK(exact.value && *exact.value == *first.value);
    CheckRoundTrip(*first.value);
    return 0;
}

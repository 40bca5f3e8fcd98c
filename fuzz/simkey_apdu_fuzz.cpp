// simkey's command APDU parser: whatever it accepts, written back in the same
// form (short or extended), must be exactly the bytes it read.
#include "FuzzCheck.h"
#include "apdu/Apdu.h"

namespace {

using simkey::Bytes;

void PutLength(Bytes& out, uint32_t value, bool extended)
{
    if (extended) out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

Bytes Write(const simkey::CommandApdu& a)
{
    Bytes out{a.cla, a.ins, a.p1, a.p2};
    if (a.extended) out.push_back(0);
    if (!a.data.empty()) {
        PutLength(out, uint32_t(a.data.size()), a.extended);
        out.insert(out.end(), a.data.begin(), a.data.end());
    }
    // Le 256 (short) or 65536 (extended) is written as zeros.
    if (a.hasLe) PutLength(out, a.ne, a.extended);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Bytes raw(data, data + size);
    auto apdu = simkey::parseApdu(raw);
    if (!apdu) return 0;
    KY_FUZZ_CHECK(apdu->hasLe ? (apdu->ne >= 1 && apdu->ne <= 65536) : apdu->ne == 0);
    KY_FUZZ_CHECK(apdu->data.size() <= (apdu->extended ? 65535u : 255u));
    KY_FUZZ_CHECK(Write(*apdu) == raw);
    return 0;
}

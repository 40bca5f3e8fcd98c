// fidolane's CBOR reader over a key's reply: every item is read through each
// accessor, no accessor ever points or moves past the reply, and the reader's
// skip agrees with an independent walk, refusing only what nests too deeply.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "CborReader.h"
#include "FuzzCheck.h"

namespace {

// Nesting the reader follows when it steps over an item (the outermost item is
// level 0); one level more is refused.
constexpr int kReaderDepth = 8;
// The walk below stops here; it is only asked about the reader's levels.
constexpr int kWalkLimit = kReaderDepth + 2;

struct Bounds {
    const uint8_t* begin;
    const uint8_t* end;
    bool Holds(const uint8_t* p) const { return p >= begin && p <= end; }
    bool Holds(const uint8_t* p, uint32_t len) const
    {
        return Holds(p) && len <= static_cast<size_t>(end - p);
    }
};

// Walks one item as RFC 8949 defines it, without the reader's help. Returns
// false for a malformed or cut-off item (or one deeper than kWalkLimit, which
// is reported through *tooDeep); *deepest is the deepest level seen.
bool Walk(const uint8_t*& p, const uint8_t* end, int depth, int* deepest, bool* tooDeep)
{
    if (depth > kWalkLimit) {
        *tooDeep = true;
        return false;
    }
    if (depth > *deepest) *deepest = depth;
    if (p >= end) return false;
    const uint8_t major = *p >> 5, info = *p & 0x1F;
    ++p;
    uint64_t arg = info;
    if (info >= 24) {
        if (info > 27) return false;
        const size_t n = size_t(1) << (info - 24);
        if (static_cast<size_t>(end - p) < n) return false;
        arg = 0;
        for (size_t i = 0; i < n; ++i) arg = arg << 8 | *p++;
    }
    switch (major) {
    case 2:
    case 3:
        if (arg > static_cast<uint64_t>(end - p)) return false;
        p += arg;
        return true;
    case 4:
    case 5: {
        if (arg > static_cast<uint64_t>(end - p)) return false;
        const uint64_t items = major == 5 ? arg * 2 : arg;
        for (uint64_t i = 0; i < items; ++i)
            if (!Walk(p, end, depth + 1, deepest, tooDeep)) return false;
        return true;
    }
    case 6: return Walk(p, end, depth + 1, deepest, tooDeep);
    default: return true;
    }
}

// Reads the item at r through every typed accessor, each from its own copy of
// the reader, and checks what each hands back lies inside the reply.
void ReadEachWay(const CborReader& r, const Bounds& b)
{
    {
        CborReader at = r;
        CborMajor major;
        uint64_t arg;
        if (at.Head(&major, &arg)) KY_FUZZ_CHECK(b.Holds(at.Position()) && at.Position() > r.Position());
    }
    {
        CborReader at = r;
        uint64_t u;
        if (at.Uint(&u)) KY_FUZZ_CHECK(b.Holds(at.Position()));
    }
    {
        CborReader at = r;
        int64_t i;
        if (at.Int(&i)) KY_FUZZ_CHECK(b.Holds(at.Position()));
    }
    using StringRead = bool (CborReader::*)(const uint8_t**, uint32_t*);
    for (StringRead read : {&CborReader::Bytes, &CborReader::Text, &CborReader::String}) {
        CborReader at = r;
        const uint8_t* data = nullptr;
        uint32_t len = 0;
        if ((at.*read)(&data, &len)) {
            KY_FUZZ_CHECK(b.Holds(data, len));
            KY_FUZZ_CHECK(at.Position() == data + len);
        }
    }
    {
        CborReader at = r;
        bool v;
        if (at.Bool(&v)) KY_FUZZ_CHECK(at.Position() == r.Position() + 1);
    }
    for (int asMap = 0; asMap < 2; ++asMap) {
        CborReader at = r;
        uint32_t count = 0;
        const bool ok = asMap ? at.Map(&count) : at.Array(&count);
        if (!ok) continue;
        // A count the rest of the reply cannot hold is refused up front.
        KY_FUZZ_CHECK(count <= static_cast<size_t>(b.end - at.Position()));
        if (!asMap) continue;
        // Look up a few keys a reply parser asks for; the value found (or the
        // walk's end) stays inside the reply.
        for (int64_t key : {1, 3, -1}) {
            CborReader find = at;
            if (find.FindKey(count, key)) {
                KY_FUZZ_CHECK(b.Holds(find.Position()));
                find.Skip();
            }
            KY_FUZZ_CHECK(b.Holds(find.Position()));
        }
        for (const char* key : {"id", "rk", "up"}) {
            CborReader find = at;
            if (find.FindKey(count, key)) find.Skip();
            KY_FUZZ_CHECK(b.Holds(find.Position()));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A reply of exactly its length on the heap, so a read past it is caught.
    std::vector<uint8_t> reply(data, data + size);
    const Bounds b{reply.data(), reply.data() + reply.size()};

    // Item after item to the end, as a parser reading a stream of them would.
    CborReader r(b.begin, b.end);
    const uint8_t* walkAt = b.begin;
    while (!r.AtEnd()) {
        ReadEachWay(r, b);
        int deepest = 0;
        bool tooDeep = false;
        const bool walked = Walk(walkAt, b.end, 0, &deepest, &tooDeep);
        const uint8_t* before = r.Position();
        const bool skipped = r.Skip();
        KY_FUZZ_CHECK(b.Holds(r.Position()));
        // The depth limit holds: a skip that succeeds never went below it, and
        // a well-formed item within it is always skipped.
        if (skipped) {
            KY_FUZZ_CHECK(walked && deepest <= kReaderDepth);
            KY_FUZZ_CHECK(r.Position() == walkAt);
            KY_FUZZ_CHECK(r.Position() > before);
        } else {
            KY_FUZZ_CHECK(!walked || deepest > kReaderDepth);
            break;
        }
    }
    return 0;
}

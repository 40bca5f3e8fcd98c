#include "GetInfoReply.h"

#include <string.h>

#include <algorithm>

#include "Driver/ByteBuffer.h"

namespace {

constexpr uint8_t kCborTrue = 0xF5;
constexpr uint8_t kCborFalse = 0xF4;
constexpr uint32_t kMinPinLengthKey = 0x0D;
constexpr int kMaxDepth = 8;

const uint8_t* Search(const uint8_t* begin, const uint8_t* end, const uint8_t* pattern, size_t n)
{
    const uint8_t* at = std::search(begin, end, pattern, pattern + n);
    return at == end ? nullptr : at;
}

// Reads one CBOR head: major type and argument. False when it runs past end
// or uses an indefinite length.
bool ReadHead(const uint8_t*& p, const uint8_t* end, uint8_t* major, uint64_t* arg)
{
    if (p >= end) return false;
    *major = *p >> 5;
    uint8_t info = *p & 0x1F;
    ++p;
    if (info < 24) {
        *arg = info;
        return true;
    }
    if (info > 27) return false;
    uint32_t n = 1u << (info - 24);
    if (static_cast<uint64_t>(end - p) < n) return false;
    *arg = 0;
    for (uint32_t i = 0; i < n; ++i) *arg = (*arg << 8) | *p++;
    return true;
}

bool SkipItem(const uint8_t*& p, const uint8_t* end, int depth)
{
    uint8_t major;
    uint64_t arg;
    if (depth > kMaxDepth || !ReadHead(p, end, &major, &arg)) return false;
    switch (major) {
    case 0:
    case 1:
    case 7: return true;
    case 2:
    case 3:
        if (arg > static_cast<uint64_t>(end - p)) return false;
        p += arg;
        return true;
    case 4:
    case 5: {
        uint64_t items = major == 5 ? arg * 2 : arg;
        for (uint64_t i = 0; i < items; ++i)
            if (!SkipItem(p, end, depth + 1)) return false;
        return true;
    }
    case 6: return SkipItem(p, end, depth + 1);
    }
    return false;
}

} // namespace

uint32_t SendGetInfo(const Carriage& carriage, Reply* reply)
{
    const uint8_t c = 0x04;
    bool extended = carriage.Kind() == CarriageKind::NfcBinding &&
                    carriage.Driver()->GetProtocol(carriage.Record()) != 1;
    return carriage.Ctap(&c, 1, reply, 0, extended);
}

bool FindAaguid(const Reply& reply, uint32_t from, uint8_t out[16])
{
    static const uint8_t kHead[] = {0x03, 0x50};
    if (from >= reply.Length()) return false;
    const uint8_t* end = reply.Data() + reply.Length();
    const uint8_t* at = Search(reply.Data() + from, end, kHead, sizeof kHead);
    if (!at || end - at < static_cast<long>(sizeof kHead + 16)) return false;
    memcpy(out, at + sizeof kHead, 16);
    return true;
}

OptionState FindOption(const Reply& reply, const char* name)
{
    const uint8_t* pattern = reinterpret_cast<const uint8_t*>(name);
    size_t n = strlen(name);
    const uint8_t* end = reply.Data() + reply.Length();
    const uint8_t* at = Search(reply.Data(), end, pattern, n);
    if (!at) return OptionState::Absent;
    uint8_t value = at + n < end ? at[n] : 0;
    if (value == kCborTrue) return OptionState::On;
    if (value == kCborFalse) return OptionState::Off;
    return OptionState::Absent;
}

bool ReadMinPinLength(const Reply& reply, uint32_t cborAt, uint32_t* value)
{
    if (cborAt >= reply.Length()) return false;
    const uint8_t* p = reply.Data() + cborAt;
    const uint8_t* end = reply.Data() + reply.Length();
    uint8_t major;
    uint64_t entries;
    if (!ReadHead(p, end, &major, &entries) || major != 5) return false;
    for (uint64_t i = 0; i < entries; ++i) {
        const uint8_t* key = p;
        uint8_t keyMajor;
        uint64_t keyValue;
        if (!ReadHead(key, end, &keyMajor, &keyValue)) return false;
        if (keyMajor == 0 && keyValue == kMinPinLengthKey) {
            uint8_t valueMajor;
            uint64_t v;
            if (!ReadHead(key, end, &valueMajor, &v) || valueMajor != 0 || v > 0xFFFFFFFFu) return false;
            *value = static_cast<uint32_t>(v);
            return true;
        }
        if (!SkipItem(p, end, 0) || !SkipItem(p, end, 0)) return false;
    }
    return false;
}

/*
 * Sends the CTAP getInfo command and pulls single values out of its raw reply. The AAGUID and the
 * options are found by byte search, without parsing the CBOR around them, while minPINLength is
 * reached by walking the map. The readers share no state and leave the reply unchanged, so one
 * reply can serve them all in any order.
 */
#include "GetInfoReply.h"

#include <string.h>

#include <algorithm>

#include "CborReader.h"
#include "Driver/ByteBuffer.h"

namespace {

constexpr uint32_t kMinPinLengthKey = 0x0D;

// std::search reports a missing pattern as end; turning that into null means a hit always has n
// readable bytes behind it.
const uint8_t* Search(const uint8_t* begin, const uint8_t* end, const uint8_t* pattern, size_t n)
{
    const uint8_t* at = std::search(begin, end, pattern, pattern + n);
    return at == end ? nullptr : at;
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
    // The copy needs 2 + 16 = 18 bytes from the match on, so a head with only 17 bytes left is
    // refused and out stays untouched.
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
    // A name that ends the reply has no value byte; the 0 put in its place is neither CBOR boolean
    // and so ends as Absent.
    uint8_t value = at + n < end ? at[n] : 0;
    if (value == kCborTrue) return OptionState::On;
    if (value == kCborFalse) return OptionState::Off;
    return OptionState::Absent;
}

bool ReadMinPinLength(const Reply& reply, uint32_t cborAt, uint32_t* value)
{
    if (cborAt >= reply.Length()) return false;
    CborReader cbor(reply.Data() + cborAt, reply.Data() + reply.Length());
    uint32_t entries;
    uint64_t v;
    // The order matters: Map yields the entry count FindKey needs, and FindKey must stop at the
    // key before Uint can read its value.
    if (!cbor.Map(&entries) || !cbor.FindKey(entries, kMinPinLengthKey) || !cbor.Uint(&v) || v > 0xFFFFFFFFu)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

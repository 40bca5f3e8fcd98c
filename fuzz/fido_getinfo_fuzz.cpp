// fidolane's readers of the replies device information reads (getInfo, serial,
// user id, OTP password state), over a reply area exactly as long as the reply
// (so a read past it is caught). What they find is held against the bytes, and
// minPINLength against simkey's CBOR decoder wherever that decoder accepts the
// reply's map.
#include <string.h>

#include <algorithm>

#include "FuzzCheck.h"
#include "GetInfoReply.h"
#include "Manager/DevInfo.h"
#include "core/Cbor.h"

namespace {

constexpr uint8_t kAaguidHead[] = {0x03, 0x50};

void CheckAaguid(const Reply& reply, uint32_t from)
{
    uint8_t out[16];
    if (!FindAaguid(reply, from, out)) return;
    const uint8_t* end = reply.Data() + reply.Length();
    const uint8_t* at = std::search(reply.Data() + from, end, kAaguidHead, kAaguidHead + 2);
    KY_FUZZ_CHECK(end - at >= 18);
    KY_FUZZ_CHECK(memcmp(out, at + 2, 16) == 0);
}

void CheckOption(const Reply& reply, const char* name)
{
    const OptionState state = FindOption(reply, name);
    if (state == OptionState::Absent) return;
    const uint8_t* end = reply.Data() + reply.Length();
    const uint8_t* at = std::search(reply.Data(), end, name, name + strlen(name));
    KY_FUZZ_CHECK(end - at > static_cast<long>(strlen(name)));
    KY_FUZZ_CHECK(at[strlen(name)] == (state == OptionState::On ? 0xF5 : 0xF4));
}

// The reader's nesting limit is eight levels; simkey's decoder is held to
// fewer so that every map it accepts is one the reader can step through.
constexpr int kCrossCheckDepth = 6;

void CheckMinPinLength(const Reply& reply, uint32_t cborAt)
{
    uint32_t value = 0;
    const bool found = ReadMinPinLength(reply, cborAt, &value);
    if (cborAt >= reply.Length()) {
        KY_FUZZ_CHECK(!found);
        return;
    }
    const auto decoded = simkey::cborDecode(reply.Data() + cborAt, reply.Length() - cborAt, true, kCrossCheckDepth);
    if (!decoded.value || !decoded.value->isMap()) return;
    const simkey::CborValue* entry = decoded.value->find(0x0D);
    const bool expected = entry && entry->isUnsigned() && entry->raw() <= 0xFFFFFFFFu;
    KY_FUZZ_CHECK(found == expected);
    if (expected) KY_FUZZ_CHECK(value == entry->raw());
}

// The record's fields filled from a reply at dataAt: never from beyond the
// reply, never beyond the field.
void CheckDevInfo(const Reply& reply, uint32_t dataAt)
{
    BlkDevInfoTag info;
    memset(&info, 0xA5, sizeof info);
    ApplySerial(reply, dataAt, &info);
    KY_FUZZ_CHECK(info.m_u4DevSnLen <= sizeof info.m_szDevSn);
    KY_FUZZ_CHECK(info.m_u4DevSnLen == 0 || uint64_t(dataAt) + 2 + info.m_u4DevSnLen <= reply.Length());
    if (info.m_u4DevSnLen) KY_FUZZ_CHECK(memcmp(info.m_szDevSn, reply.Data() + dataAt + 2, info.m_u4DevSnLen) == 0);

    ApplyUserId(reply, dataAt, &info);
    for (uint32_t i = 0; i < sizeof info.m_u1UserId; ++i) KY_FUZZ_CHECK(info.m_u1UserId[i] == reply.At(dataAt + 9 + i));

    memset(&info, 0xA5, sizeof info);
    ApplyOtpPassword(reply, dataAt, &info);
    if (info.m_u1PinAlg != 0xA5) KY_FUZZ_CHECK(uint64_t(dataAt) + 6 <= reply.Length());

    memset(&info, 0, sizeof info);
    ApplyGetInfo(reply, dataAt, &info);
    uint8_t aaguid[16] = {};
    FindAaguid(reply, dataAt, aaguid);
    KY_FUZZ_CHECK(memcmp(info.m_u1Aaguid, aaguid, 16) == 0);
    const OptionState alwaysUv = FindOption(reply, "alwaysUv");
    KY_FUZZ_CHECK(info.m_u1AlwaysUv == (alwaysUv == OptionState::Absent ? 0 : alwaysUv == OptionState::On ? 0x81 : 0x80));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The driver never hands over more than one reply area.
    if (size > kReplyCapacity) return 0;
    const uint32_t len = static_cast<uint32_t>(size);
    // The area is never empty in the library (an empty one would have no data
    // pointer at all), so an empty reply gets one byte of room.
    Reply reply(std::max(len, 1u));
    if (len) memcpy(reply.Data(), data, len);
    reply.SetLength(len);

    for (uint32_t from : {0u, 1u, len / 2, len}) CheckAaguid(reply, from);
    for (const char* name : {"alwaysUv", "clientPin", "uv"}) CheckOption(reply, name);
    // The map starts after the status byte, or later inside a tunnel's frame.
    for (uint32_t cborAt : {0u, 1u, 7u, len}) CheckMinPinLength(reply, cborAt);
    for (uint32_t dataAt : {0u, 1u, 5u, len}) CheckDevInfo(reply, dataAt);
    return 0;
}

// A key played by the fuzzer behind the driver interface. The input's head
// picks the device kind (and so the manager), what the driver reports about
// the key, and the operations to run one after the other on one manager; the
// rest is the key's successive replies, each a two-byte big-endian length and
// that many bytes. Once the replies run out every exchange fails, so each
// operation ends. The operations parse every reply the key gives (device
// information, PIN key agreement and tokens, credential management,
// fingerprints in CTAP and vendor form, OTP lists, codes and the password
// state); what they hand back is held to its buffers.
//
// KY_FUZZ_GROUP limits the operations to one group (plus reading the device
// information, which switches a key between its CTAP 2.1 and vendor forms);
// without it every operation may run, up to four in a row.
#include <string.h>

#include <vector>

#include "FidoKeyOperations.h"
#include "FuzzInit.h"
#include "support/ScriptedDriver.h"

namespace {

using namespace fidokey;
using Bytes = std::vector<uint8_t>;

#ifndef KY_FUZZ_GROUP
#define KY_FUZZ_GROUP AllGroups
#endif

// The driver's side of the played key: replies as the real channels hand
// them over (CTAPHID: command, length, data; a card: at least a status word).
class FuzzedKey : public ScriptedKeyDriver {
public:
    FuzzedKey(KyDevKind kind, const uint8_t* data, size_t size) : kind_(kind), at_(data), end_(data + size) {}

    uint8_t cardReset = 0;

    uint32_t Transmit(DeviceRecord* record, const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen,
                      uint32_t flags) override
    {
        const uint32_t capacity = *respLen;
        *respLen = 0;
        Bytes reply;
        if (!NextReply(&reply)) return KY_FIDO_ERR_TIMEOUT;
        if (kind_ == KY_DEVKIND_FIDO_HID) {
            if (reply.empty()) return KY_FIDO_ERR_HID_FRAME;
            const uint32_t bcnt = static_cast<uint32_t>(reply.size() - 1);
            reply.insert(reply.begin() + 1, {uint8_t(bcnt >> 8), uint8_t(bcnt)});
        } else if (kind_ != KY_DEVKIND_VENDOR_HID && reply.size() < 2) {
            return KY_FIDO_ERR_RESPONSE;
        }
        if (reply.size() > capacity) return KY_FIDO_ERR_RESPONSE;
        key = [&reply](const Bytes&) { return reply; };
        *respLen = capacity;
        return ScriptedKeyDriver::Transmit(record, cmd, cmdLen, resp, respLen, flags);
    }

    uint32_t GetInfo(DeviceRecord*, uint8_t item, void* out, uint32_t* len) override
    {
        static const char kName[] = "Fuzz Key";
        switch (item) {
        case kInfoFidoType: *static_cast<uint8_t*>(out) = fidoType, *len = 1; return 0;
        case kInfoCardReset: *static_cast<uint8_t*>(out) = cardReset, *len = 1; return 0;
        case kInfoChannelStatus: *static_cast<uint8_t*>(out) = 0, *len = 1; return 0;
        case kInfoVidPid: {
            const uint32_t vidPid = 0x7A6B0A10;
            memcpy(out, &vidPid, sizeof vidPid);
            *len = sizeof vidPid;
            return 0;
        }
        case kInfoDeviceName:
            if (*len < sizeof kName - 1) return KY_FIDO_ERR_BUFFER_TOO_SMALL;
            memcpy(out, kName, sizeof kName - 1);
            *len = sizeof kName - 1;
            return 0;
        default: *len = 0; return 0;
        }
    }

private:
    bool NextReply(Bytes* reply)
    {
        if (end_ - at_ < 2) return false;
        size_t n = size_t(at_[0]) << 8 | at_[1];
        at_ += 2;
        if (n > size_t(end_ - at_)) n = size_t(end_ - at_);
        reply->assign(at_, at_ + n);
        at_ += n;
        return true;
    }

    KyDevKind kind_;
    const uint8_t* at_;
    const uint8_t* end_;
};

constexpr Group kGroup = KY_FUZZ_GROUP;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<const Operation*> choices = Choices(kGroup);
    if (size < 2) return 0;
    const uint8_t setup = data[0];
    const size_t count = 1 + data[1] % MaxOperations(kGroup);
    if (size < 2 + count) return 0;
    const uint8_t* picks = data + 2;
    data += 2 + count;
    size -= 2 + count;

    const KyDevKind kind = KyDevKind(1 + (setup & 3));
    FuzzedKey key(kind, data, size);
    key.fidoType = (setup >> 2) & 3;
    key.cardReset = (setup >> 4) & 1;
    key.protocol = (setup >> 5) & 1 ? 1 : 2;
    DeviceRecord record;
    auto manager = ManagerOf(kind, &key);
    for (size_t i = 0; i < count; ++i) choices[picks[i] % choices.size()]->run({*manager, &record});
    return 0;
}

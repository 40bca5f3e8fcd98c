/*
 * Asks a key for its settings, serial, user id and OTP password state, and decodes the replies
 * into one BlkDevInfoTag. The query functions only send a fixed command and return the transport's
 * result, so callers check the status words before passing a reply to the matching Apply function.
 * The offsets passed in let one decoder serve carriages that put the data at different places.
 * ApplyTail reads flags that ApplySettings stores, so it has to run after it.
 */
#include "DevInfo.h"

#include <string.h>

#include "Driver/DeviceRecord.h"
#include "GetInfoReply.h"
#include "KyLog.h"

namespace {

constexpr uint32_t kSettingsLength = 10;
constexpr uint32_t kUserIdAt = 9;
constexpr uint32_t kOtpPasswordLength = 4;
constexpr uint32_t kModelsWithoutOtpKeyboard[] = {0x4B590A11, 0x4B590A13};

bool Bit(uint8_t b, int n) { return (b >> n) & 1; }

} // namespace

void FillIdentity(const Carriage& carriage, BlkDevInfoTag* info, bool withIds)
{
    // len goes in as the buffer's capacity and is then used as the name's length. If the driver
    // reports an error, the name fields stay as they were.
    char name[kDeviceNameSize + 4] = {};
    uint32_t len = sizeof name;
    if (!carriage.Driver()->GetInfo(carriage.Record(), kInfoDeviceName, name, &len)) {
        // Leaves room for the terminator: a name as long as the field or longer is cut to one byte
        // less.
        if (len >= sizeof info->m_szDevName) len = sizeof info->m_szDevName - 1;
        memcpy(info->m_szDevName, name, len);
        info->m_szDevName[len] = 0;
        info->m_u4DevNameLen = len;
    }
    if (!withIds) return;
    uint32_t vidPid = 0;
    len = sizeof vidPid;
    if (!carriage.Driver()->GetInfo(carriage.Record(), kInfoVidPid, &vidPid, &len)) {
        // The vendor id is in the high half: 0x12345678 gives vendor 0x1234 and product 0x5678.
        info->m_u2Vid = static_cast<uint16_t>(vidPid >> 16);
        info->m_u2Pid = static_cast<uint16_t>(vidPid);
    }
}

void ApplySettings(const uint8_t* d, BlkDevInfoTag* info, bool withModel)
{
    // In b0 a set bit means the interface is off. From a zeroed record, b0 = 0x02 gives channels
    // 0x01 | 0x04 = 0x05, with OTP off and CCID on. Channel bits are only added here, never
    // cleared.
    const uint8_t b0 = d[0], b1 = d[1], b9 = d[9];
    if (!Bit(b0, 0)) info->m_u1SupportChannel |= 0x01;
    if (Bit(b0, 1)) {
        info->m_u1EnableOTP = 0;
    } else {
        info->m_u1SupportChannel |= 0x02;
        info->m_u1EnableOTP = 1;
    }
    if (Bit(b0, 2)) {
        info->m_u1EnableCCID = 0;
    } else {
        info->m_u1SupportChannel |= 0x04;
        info->m_u1EnableCCID = 1;
    }
    info->m_u1EnableFido = 1;
    // Bits 0 and 2 of this byte act when clear, the others when set. Apart from the OTP flag, a
    // bit that does not act leaves the record's old value, so a reused record keeps earlier flags.
    if (!Bit(b1, 0)) info->m_u1AutoEnter = 1;
    if (Bit(b1, 1)) info->m_u1PinFlag = 1;
    // Has to follow the b0 step, which may just have set this flag. The channel bit 0x02 stays, so
    // a key can support OTP and still have it disabled.
    if (!Bit(b1, 2)) info->m_u1EnableOTP = 0;
    if (Bit(b1, 3)) info->m_u1EnableFP = 1;
    if (Bit(b1, 4)) info->m_u1EnableNFC = 1;
    if (Bit(b1, 5)) info->m_u1LongPress = 1;
    if (Bit(b1, 6)) info->m_u1Locked = 1;
    if (Bit(b1, 7)) info->m_u1HasConfig = 1;
    // Big-endian: 4B 59 0A 11 gives 0x4B590A11, the form kModelsWithoutOtpKeyboard is compared in.
    if (withModel)
        info->m_u4DevModel = uint32_t(d[2]) << 24 | uint32_t(d[3]) << 16 | uint32_t(d[4]) << 8 | d[5];
    info->m_u4CosVersion = uint32_t(d[6]) << 16 | uint32_t(d[7]) << 8 | d[8];
    info->m_u1OtpFeature = Bit(b9, 0);
    info->m_u1Fido21 = Bit(b9, 1);
    info->m_u1FpEnrolled = Bit(b9, 2);
    info->m_u1UseNumeric = Bit(b9, 3);
    // Added on top of the 0 or 1 chosen from b0, so the field ends as 0x00, 0x01, 0x80 or 0x81,
    // and a test for equality with 1 misses 0x81.
    if (Bit(b9, 4)) info->m_u1EnableCCID |= 0x80;
    // Only bit 0 is replaced; the other bits survive, and 0x80 is added below but not removed.
    info->m_u1ForceVerify = static_cast<uint8_t>((info->m_u1ForceVerify & ~1u) | Bit(b9, 6));
    if (Bit(b9, 7)) info->m_u1ForceVerify |= 0x80;
}

uint32_t QuerySettings(const Carriage& carriage, Reply* reply)
{
    uint8_t apdu[5 + kSettingsLength] = {0x80, 0xC5, 0x02, 0x00, kSettingsLength};
    return carriage.Vendor(apdu, sizeof apdu, reply);
}

uint32_t QuerySerial(const Carriage& carriage, Reply* reply)
{
    // Five header bytes and 0x12 = 18 data bytes make 23: D1, the length 0x10 and 16 zero bytes.
    uint8_t apdu[23] = {0x80, 0x33, 0x00, 0x00, 0x12, 0xD1, 0x10};
    return carriage.Vendor(apdu, sizeof apdu, reply);
}

uint32_t QueryUserId(const Carriage& carriage, Reply* reply)
{
    const uint8_t apdu[] = {0x80, 0x33, 0x00, 0x00, 0x02, 0xBB, 0x00};
    return carriage.Vendor(apdu, sizeof apdu, reply);
}

uint32_t QueryOtpPassword(const Carriage& carriage, Reply* reply)
{
    const uint8_t apdu[] = {0x80, 0xC5, 0x05, 0x04, 0x04};
    return carriage.Vendor(apdu, sizeof apdu, reply);
}

void ApplySerial(const Reply& reply, uint32_t dataAt, BlkDevInfoTag* info)
{
    // The length byte may claim more than the reply holds or the field takes.
    uint32_t n = reply.At(dataAt + 1);
    const uint32_t header = dataAt + 2, sw = 2;
    // Comparing before subtracting keeps the unsigned difference from wrapping on a short reply.
    // With dataAt 0, a 20-byte reply offers 20 - 2 - 2 = 16 bytes, so a claimed length of 32
    // becomes 16.
    uint32_t available = reply.Length() > header + sw ? reply.Length() - header - sw : 0;
    if (n > available) n = available;
    if (n > sizeof info->m_szDevSn) n = sizeof info->m_szDevSn;
    memcpy(info->m_szDevSn, reply.Data() + dataAt + 2, n);
    // A serial that fills the field gets no terminator, so readers must go by m_u4DevSnLen.
    if (n < sizeof info->m_szDevSn) info->m_szDevSn[n] = 0;
    info->m_u4DevSnLen = n;
}

void ApplyUserId(const Reply& reply, uint32_t dataAt, BlkDevInfoTag* info)
{
    for (uint32_t i = 0; i < sizeof info->m_u1UserId; ++i) info->m_u1UserId[i] = reply.At(dataAt + kUserIdAt + i);
}

void ApplyOtpPassword(const Reply& reply, uint32_t dataAt, BlkDevInfoTag* info)
{
    // Needs the four state bytes and the two status bytes; a shorter reply changes nothing.
    if (reply.Length() < dataAt + kOtpPasswordLength + 2) return;
    info->m_u1PinAlg = reply.At(dataAt);
    info->m_u1PinRetry = reply.At(dataAt + 1);
    info->m_u1PinLen = reply.At(dataAt + 2);
    info->m_u1PinMaxRetry = reply.At(dataAt + 3);
}

void ApplyGetInfo(const Reply& reply, uint32_t from, BlkDevInfoTag* info)
{
    FindAaguid(reply, from, info->m_u1Aaguid);
    OptionState alwaysUv = FindOption(reply, "alwaysUv");
    if (alwaysUv == OptionState::Absent) return;
    // 0x80 records that the key reports the option and 0x01 that it is on: 0x80 is off, 0x81 is
    // on, and an absent option leaves the field alone.
    info->m_u1AlwaysUv = 0x80;
    if (alwaysUv == OptionState::On) {
        info->m_u1AlwaysUv |= 0x01;
        KY_LOG(KY_LOG_FAILED, "AlwaysUv tag set!");
    }
}

bool ModelWithoutOtpKeyboard(uint32_t model)
{
    for (uint32_t m : kModelsWithoutOtpKeyboard)
        if (m == model) return true;
    return false;
}

uint32_t ApplyTail(IDevManager* manager, void* hDev, BlkDevInfoTag* info, uint32_t* fido21)
{
    // The managers pass their own m_u4Fido21 here, so Fido21() already answers for this key when
    // FidoFpEnum is called below.
    uint32_t result = KY_FIDO_OK;
    *fido21 = info->m_u1Fido21;
    if (info->m_u1EnableFP == 1 && info->m_u1Fido21 == 0) {
        result = manager->FidoFpEnum(hDev, &info->m_fpList, nullptr, 0);
        if (info->m_fpList.m_u1Count > 0) info->m_u1FpEnrolled = 1;
    }
    // Runs before the model rule on purpose of the result: a listed model loses m_u1EnableOTP but
    // keeps the OTP feature flag its settings gave.
    if (info->m_u1EnableOTP == 0) info->m_u1OtpFeature = 0;
    if (ModelWithoutOtpKeyboard(info->m_u4DevModel)) info->m_u1EnableOTP = 0;
    return result;
}

// The device-information sequence of each manager.
#include "DevInfo.h"
#include "FidoDevManager.h"
#include "GetInfoReply.h"
#include "GmDevManager.h"
#include "KyCommon.h"
#include "KyLog.h"
#include "ReaderDevManager.h"

namespace {

constexpr uint32_t kDevInfoReply = 1280;
constexpr int kReaderAttempts = 6;
// The pause falls only between attempts, so six failures wait 5 * 350 = 1750 ms in all.
constexpr uint32_t kReaderRetryPauseMs = 350;
constexpr uint32_t kNfcModel = 0xFFFF1001;

// The driver's result is not examined; the type stays 0 unless the driver writes one.
uint8_t FidoTypeOf(const Carriage& carriage)
{
    uint8_t type = 0;
    uint32_t n = 1;
    carriage.Driver()->GetInfo(carriage.Record(), kInfoFidoType, &type, &n);
    return type;
}

// The settings reply: 10 data bytes and 90 00.
uint32_t ReadSettings(const Carriage& carriage, Reply* reply)
{
    uint32_t err = QuerySettings(carriage, reply);
    // Transport errors pass through unchanged, while a refused status and a short reply go through
    // FAIL_RESULT.
    if (err) return err;
    if ((err = Carriage::SwResult(*reply))) return FAIL_RESULT(err);
    // ApplySettings reads ten bytes without a length of its own, so this check must come first.
    // With data at offset 3, the reply needs at least 15 bytes.
    if (reply->Length() < carriage.VendorDataAt() + 10 + 2) return FAIL_RESULT(KY_FIDO_ERR_RESPONSE);
    return KY_FIDO_OK;
}

} // namespace

// Only the settings and the serial are required here. A failed user id, getInfo, fingerprint list
// or OTP password query leaves its fields as they were and the call still succeeds. The one reply
// buffer is reused, so each reply is applied before the next query.
uint32_t GmDevManager::FidoGetDevInfo(void* hDev, BlkDevInfoTag* info)
{
    if (!info) return KY_FIDO_ERR_PARAM;
    Carriage carriage = Prepare(hDev);
    FillIdentity(carriage, info, true);

    Reply reply(kDevInfoReply);
    if (!QueryUserId(carriage, &reply) && !Carriage::SwResult(reply)) ApplyUserId(reply, 0, info);

    uint32_t err = ReadSettings(carriage, &reply);
    if (err) return err;
    ApplySettings(reply.Data(), info, true);

    if (!SendGetInfo(carriage, &reply) && !Carriage::SwResult(reply)) ApplyGetInfo(reply, 1, info);

    if ((err = QuerySerial(carriage, &reply))) return err;
    if ((err = Carriage::SwResult(reply))) return FAIL_RESULT(err);
    ApplySerial(reply, 0, info);

    info->m_u4FidoType = FidoTypeOf(carriage);
    info->m_u1TokenType = static_cast<uint8_t>(m_u4DevKind);
    // Needs the settings applied above. The fingerprint list's result is dropped, unlike in
    // FidoDevManager.
    ApplyTail(this, hDev, info, &m_u4Fido21);

    // The OTP password state; a key without it leaves the fields alone.
    if (!QueryOtpPassword(carriage, &reply) && !Carriage::SwResult(reply)) ApplyOtpPassword(reply, 0, info);
    return KY_FIDO_OK;
}

uint32_t FidoDevManager::FidoGetDevInfo(void* hDev, BlkDevInfoTag* info)
{
    if (!info) return KY_FIDO_ERR_PARAM;
    Carriage carriage = CarriageOf(hDev);
    FillIdentity(carriage, info, true);

    Reply reply;
    uint32_t err = ReadSettings(carriage, &reply);
    if (err) return err;
    // Vendor data starts after three frame bytes on this carriage, hence the 3 here and for the
    // serial.
    ApplySettings(reply.Data() + 3, info, true);

    // The second form carries its own three-byte header, whose 0x00 0x17 is 23, the length of the
    // command behind it. If that fails too, its error is the one returned.
    if ((err = QuerySerial(carriage, &reply))) {
        // Sent once more in the frame form some firmware expects.
        uint8_t frame[3 + 23] = {0x89, 0x00, 0x17, 0x80, 0x33, 0x00, 0x00, 0x12, 0xD1, 0x10};
        if ((err = carriage.Raw(frame, sizeof frame, &reply))) return err;
    }
    if (!Carriage::SwResult(reply)) ApplySerial(reply, 3, info);

    if ((err = SendGetInfo(carriage, &reply))) return err;
    // A transport failure has already ended the call, but a reply of another form or with a
    // nonzero status only leaves the AAGUID and alwaysUv fields unfilled.
    if (reply.At(0) == 0x90 && carriage.Status(reply) == 0) ApplyGetInfo(reply, 8, info);

    info->m_u4FidoType = FidoTypeOf(carriage);
    info->m_u1TokenType = KY_DEVKIND_FIDO_HID;
    // A failed fingerprint list becomes the result of the whole call, although the record is
    // already filled.
    return ApplyTail(this, hDev, info, &m_u4Fido21);
}

uint32_t ReaderDevManager::DevInfoAttempt(const Carriage& carriage, BlkDevInfoTag* info)
{
    Reply reply;
    // The user id from the vendor applet, or from the FIDO applet's policy command.
    if (!QueryUserId(carriage, &reply) && !Carriage::SwResult(reply)) {
        ApplyUserId(reply, 0, info);
    } else {
        SelectFidoApplet(carriage);
        uint8_t apdu[5 + 16] = {0x80, 0xC5, 0x02, 0x0A, 0x10};
        for (int i = 5; i < 21; ++i) apdu[i] = 0xFF;
        // 18 is the 16 id bytes plus the two status bytes. In this reply the id starts at 0, not
        // at 9 as in ApplyUserId.
        if (!carriage.Vendor(apdu, sizeof apdu, &reply) && !Carriage::SwResult(reply) && reply.Length() >= 18)
            for (uint32_t i = 0; i < 16; ++i) info->m_u1UserId[i] = reply.At(i);
    }

    // Selected again because the branch that got the user id at once has not selected the FIDO
    // applet.
    SelectFidoApplet(carriage);
    uint32_t err = QuerySerial(carriage, &reply);
    if (err) return err;
    if (!Carriage::SwResult(reply)) ApplySerial(reply, 0, info);

    info->m_u1TokenType = KY_DEVKIND_READER;
    FillIdentity(carriage, info, false);

    // A FIDO applet that cannot be selected only skips this block, but once it is selected a
    // failed getInfo ends the attempt and leads to a retry.
    if (!SelectFidoApplet(carriage)) {
        if ((err = SendGetInfo(carriage, &reply))) return err;
        if ((err = Carriage::SwResult(reply))) return FAIL_RESULT(err);
        ApplyGetInfo(reply, 1, info);
        if (FindOption(reply, "clientPin") == OptionState::On) {
            info->m_u1PinFlag = 1;
            KY_LOG(KY_LOG_FAILED, "PIN set!");
        }
    }
    info->m_u1EnableFido = 1;

    // Defaults for a key read over NFC. They come before the settings, which may overwrite the
    // CCID, OTP and feature fields; without a usable settings reply they stand. m_u1HasConfig
    // stays 1 either way, since ApplySettings only sets it.
    info->m_u1EnableCCID = 0x81;
    info->m_u1OtpFeature = 1;
    info->m_u1EnableOTP = 0;
    info->m_u1HasConfig = 1;
    info->m_u4DevModel = kNfcModel;

    SelectOtpApplet(carriage);
    if (!QueryOtpPassword(carriage, &reply) && !Carriage::SwResult(reply)) ApplyOtpPassword(reply, 0, info);
    // Unlike the selection above, this one must succeed, as the settings are read next.
    if ((err = SelectOtpApplet(carriage))) return err;

    // Settings are optional here: without ten data bytes and the status the attempt still
    // succeeds, and m_u4Fido21 keeps its earlier value.
    if (QuerySettings(carriage, &reply) || Carriage::SwResult(reply) || reply.Length() < 12) return KY_FIDO_OK;
    // The model stays the NFC one; the interface bits read as the key's.
    uint32_t model = info->m_u4DevModel;
    ApplySettings(reply.Data(), info, false);
    info->m_u4DevModel = model;
    // ApplyTail is not used on this path, so the flag behind Fido21() is copied here.
    m_u4Fido21 = info->m_u1Fido21;
    return KY_FIDO_OK;
}

uint32_t ReaderDevManager::FidoGetDevInfo(void* hDev, BlkDevInfoTag* info)
{
    if (!info) return KY_FIDO_ERR_PARAM;
    Carriage carriage = CarriageOf(hDev);
    uint32_t err = KY_FIDO_OK;
    // Each attempt starts over from the user id but writes to the same record, so fields filled by
    // a failed attempt remain unless a later one replaces them. The last error is returned.
    for (int attempt = 0; attempt < kReaderAttempts; ++attempt) {
        if (attempt) KyOsSleep(kReaderRetryPauseMs);
        if (!(err = DevInfoAttempt(carriage, info))) break;
    }
    return err;
}

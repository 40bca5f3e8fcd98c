/*
 * Turns a carriage into the transmit function the OTP code calls, and loads the configured
 * verification key once for the whole process.
 */
#include "OtpAccess.h"

#include <string.h>

#include <mutex>

#include "Driver/DeviceConfig.h"
#include "KyCommon.h"

OtpTransmit OtpTransmitOver(const Carriage& carriage)
{
    // The carriage is captured by value, so the returned function does not depend on the caller's
    // object staying alive.
    return [carriage](const uint8_t* apdu, uint32_t len, uint8_t* reply, uint32_t* replyLen, bool sensitive) {
        if (!carriage.Driver() || !apdu || !reply || !replyLen) return uint32_t(KY_FIDO_ERR_PARAM);
        const uint32_t header = carriage.VendorDataAt();
        // The caller's capacity does not count the frame header, so it is added here: room for 258
        // bytes and a 4-byte header make 262.
        Reply area(*replyLen + header);
        uint32_t err = carriage.Vendor(apdu, len, &area, sensitive ? KY_XMIT_SENSITIVE : 0);
        if (err) return err;
        if (area.Length() < header) return uint32_t(KY_FIDO_ERR_RESPONSE);
        const uint32_t n = area.Length() - header;
        if (n > *replyLen) return uint32_t(KY_FIDO_ERR_RESPONSE);
        memcpy(reply, area.Data() + header, n);
        *replyLen = n;
        return uint32_t(KY_FIDO_OK);
    };
}

const OtpTrustAnchor& ConfiguredOtpTrustAnchor()
{
    static OtpTrustAnchor anchor;
    static std::once_flag once;
    // call_once makes threads that arrive together wait until the anchor is filled; later
    // configuration changes are not picked up.
    std::call_once(once, [] {
        const FidolaneDeviceConfig& cfg = ActiveDeviceConfig();
        if (cfg.otpVerificationKey.size() == sizeof anchor.verificationKey)
            memcpy(anchor.verificationKey, cfg.otpVerificationKey.data(), sizeof anchor.verificationKey);
        anchor.keyId = cfg.otpKeyId;
    });
    return anchor;
}

// The default credentials of a PIV card: what the card says, what the
// configuration says for the configured device, or the build's fallback.
#include <string.h>

#include "CustImpCommon.h"
#include "KyCommon.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "PivVFile.h"
#include "pivora_qapi.h"

// The fallback defaults are settings of the build (-D...="value").
#ifndef PIVORA_FALLBACK_USER_PIN
#define PIVORA_FALLBACK_USER_PIN "907351"
#endif
#ifndef PIVORA_FALLBACK_PUK
#define PIVORA_FALLBACK_PUK "50917384"
#endif
#ifndef PIVORA_FALLBACK_SO_KEY
// Hexadecimal text, unlike the PIN and PUK, which are used as their characters. These 48 digits
// decode to 24 bytes; a build's own value must fit the 64-byte buffer it is decoded into.
#define PIVORA_FALLBACK_SO_KEY "A73C5E91D248B60F6AC1E357298D14BF93E62A7C5D38F2C4"
#endif

namespace ViZevuDorera {

namespace {

const uint8_t kDefaultsApdu[] = {0x00, 0xCB, 0xA6, 0xD3, 0x01, 0x00};
const uint8_t kDeviceInfoApdu[] = {0x00, 0x5C, 0x00, 0x00, 0x00};
// The device-information head of the devices the configuration describes.
const uint8_t kConfiguredDevice[9] = {0x50, 0x49, 0x56, 0x02, 0x01, 0x20, 0x25, 0x09, 0x04};
// Used twice: as the offset of the first credential in the card's answer and as the number of
// bytes compared with kConfiguredDevice.
const uint32_t kHeadLen = 9;

// Index of the credential among the card's three (PIN, PUK, management key).
uint32_t ElementOf(uint8_t pinId)
{
    // Any id other than the user PIN's and the PUK's selects the management key, so no id is
    // refused.
    return pinId == KY_PIN_ID_USER ? 0 : pinId == KY_PIN_ID_PUK ? 1 : 2;
}

KyResult Send(IDevice* device, const uint8_t* apdu, uint32_t len, uint8_t* answer, uint32_t* answerLen)
{
    device->AddRef();
    KyRef<IDevice> hold(device);
    return device->SendApdu(nullptr, apdu, len, answer, answerLen);
}

// The card's element for pinId in the answer to 00 CB A6 D3.
bool CardElement(const uint8_t* answer, uint32_t len, uint8_t pinId, const uint8_t** value, uint32_t* valueLen)
{
    uint32_t at = kHeadLen;
    for (uint32_t i = 0; i < 3; ++i) {
        // The first test makes sure the length byte is inside the answer before the second one
        // reads it. With lengths 6, 8 and 24 the elements start at 9, 17 and 27, and the answer
        // needs 53 bytes.
        if (at + 2 > len || at + 2 + answer[at + 1] > len) return false;
        if (i == ElementOf(pinId)) {
            *value = answer + at + 2;
            *valueLen = answer[at + 1];
            return true;
        }
        at += 2 + answer[at + 1];
    }
    return false;
}

}  // namespace

KyResult CPivVFile::GetDefaultCredential(uint8_t pinId, uint8_t* out, uint32_t* length)
{
    if (!length) return KY_ERR_INVALID_ARG;
    uint8_t answer[KY_DEVICE_RECV_LEN];
    uint32_t answerLen = sizeof answer;
    IDevice* device = GetDevice();
    const uint8_t* value = nullptr;
    uint32_t valueLen = 0;
    KyResult r;
    // A missing device, a failed command and an answer too short for the wanted element all lead
    // on to the configuration below.
    if (device && Send(device, kDefaultsApdu, sizeof kDefaultsApdu, answer, &answerLen) == KY_OK &&
        CardElement(answer, answerLen, pinId, &value, &valueLen)) {
        r = KyCopyBytesOut(value, valueLen, out, length);
        // The answer can hold all three credentials, not just the one asked for. It is wiped after
        // the copy because value points into it.
        KySecureZero(answer, sizeof answer);
        return r;
    }
    KySecureZero(answer, sizeof answer);
    // The first exchange may have changed the length, so the full capacity is set again.
    answerLen = sizeof answer;
    r = device ? Send(device, kDeviceInfoApdu, sizeof kDeviceInfoApdu, answer, &answerLen) : KY_ERR_NO_DEVICE;
    // Without a device record the fallback is not used either: an error here ends the call.
    if (r != KY_OK) return KY_FAIL(r);
    ICustCommon* cust = GetCustCommon();
    const CustPivConfig* cfg = cust ? cust->GetPivConfig() : nullptr;
    // The length is tested first so that the comparison stays within the bytes received.
    if (cfg && answerLen >= kHeadLen && memcmp(answer, kConfiguredDevice, kHeadLen) == 0) {
        if (pinId == KY_PIN_ID_USER) return KyCopyBytesOut(cfg->defaultUserPin, cfg->defaultUserPinLen, out, length);
        if (pinId == KY_PIN_ID_PUK) return KyCopyBytesOut(cfg->defaultPuk, cfg->defaultPukLen, out, length);
        return KyCopyBytesOut(cfg->defaultSoKey, cfg->defaultSoKeyLen, out, length);
    }
    if (pinId == KY_PIN_ID_USER) return KyCopyBytesOut(PIVORA_FALLBACK_USER_PIN, KyStrLen(PIVORA_FALLBACK_USER_PIN), out, length);
    if (pinId == KY_PIN_ID_PUK) return KyCopyBytesOut(PIVORA_FALLBACK_PUK, KyStrLen(PIVORA_FALLBACK_PUK), out, length);
    uint8_t key[64];
    uint32_t keyLen = sizeof key;
    r = KyHexToBin(PIVORA_FALLBACK_SO_KEY, uint32_t(-1), key, &keyLen);
    if (r == KY_OK) r = KyCopyBytesOut(key, keyLen, out, length);
    // Runs after a failed decoding too, so no part of the key stays on the stack.
    KySecureZero(key, sizeof key);
    return r;
}

}  // namespace ViZevuDorera

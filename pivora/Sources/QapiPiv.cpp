// The app interface's PIN and information exports on the current token.
// Each selects the PIV application and runs its operation under one token
// lock, so no other program's command falls between the two. PIN, PUK and
// key values pass through buffers that are wiped before the export returns.
#include <string.h>

#include "ExportGuard.h"
#include "KyCommon.h"
#include "MiniApi_i.h"
#include "MiniResult.h"
#include "QapiToken.h"

using namespace ViZevuDorera;

namespace {

const uint32_t kValueMax = 64;           // bytes of a PIN, PUK or key value
const uint32_t kHexDigitsMax = 2 * kValueMax;
const uint32_t kFormatTries = 10;
const uint32_t kPinInfoTries = 4;
const uint32_t kPinInfoPauseMs = 100;
const uint8_t kWrongPin[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A value as the token takes it; null stays null.
struct Value {
    uint8_t bytes[kValueMax] = {};
    uint32_t len = 0;
    bool given = false;
    ~Value() { KySecureZero(bytes, sizeof bytes); }
    const uint8_t* data() const { return given ? bytes : nullptr; }
};

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A management key crosses as hexadecimal text (an odd last digit is
// ignored); every other value as its own bytes.
KyResult DecodeValue(int pinId, const char* text, Value* out)
{
    if (!text) return KY_OK;
    out->given = true;
    if (pinId == KY_PIN_ID_ADMIN) {
        size_t digits = strnlen(text, kHexDigitsMax + 1);
        if (digits > kHexDigitsMax) return KY_FAIL(KY_ERR_PARAM);
        for (size_t i = 0; i + 1 < digits; i += 2) {
            int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
            if (hi < 0 || lo < 0) return KY_FAIL(KY_ERR_PARAM);
            out->bytes[out->len++] = uint8_t(hi << 4 | lo);
        }
        return KY_OK;
    }
    size_t len = strnlen(text, kValueMax + 1);
    if (len > kValueMax) return KY_FAIL(KY_ERR_PARAM);
    memcpy(out->bytes, text, len);
    out->len = uint32_t(len);
    return KY_OK;
}

// Selects the application and runs op on the current token, both under the
// token lock.
template <typename Op>
KyResult OnToken(Op&& op)
{
    KyRef<IMiniToken> token(QapiTakeToken());
    if (!token.get()) return KY_FAIL(KY_ERR_PARAM);
    bool locked = false;
    KyResult r = token->Lock(&locked, 0xFFFFFFFF);
    if (r != KY_OK) return KY_FAIL(r);
    token->SetProperty(KY_SETPROP_SELECT_APP, nullptr, 0, 0);
    r = op(token.get());
    token->Unlock(locked);
    return r;
}

// Tries a wrong value until the card reports the credential blocked.
void BlockCredential(uint32_t pinId)
{
    for (uint32_t i = 0; i < kFormatTries; ++i) {
        KyResult r = OnToken([&](IMiniToken* t) { return t->AuthPin(pinId, kWrongPin, sizeof kWrongPin); });
        if (r == KY_ERR_PIN_BLOCKED) return;
    }
}

}  // namespace

extern "C" PIVORA_API uint32_t Q_GetDevInfo(BlkPivDevInfoTag& info)
{
    BlkPivDevInfoTag* p = &info;
    return ExportCall("Q_GetDevInfo", [&]() -> KyResult {
        KY_LOG(KY_LOG_FAILED, "Q_GetDevInfo called");
        if (!p) return KY_FAIL(KY_ERR_PARAM);
        return OnToken([&](IMiniToken* t) { return t->GetDevInfo(p); });
    });
}

extern "C" PIVORA_API uint32_t Q_PivAuthPin(int pinId, const char* pin)
{
    return ExportCall("Q_PivAuthPin", [&]() -> KyResult {
        Value value;
        KyResult r = DecodeValue(pinId, pin, &value);
        if (r != KY_OK) return r;
        return OnToken([&](IMiniToken* t) { return t->AuthPin(uint32_t(pinId), value.data(), value.len); });
    });
}

extern "C" PIVORA_API uint32_t Q_PivChangePin(int pinId, const char* oldPin, const char* newPin, uint8_t u1AuthAlgId)
{
    return ExportCall("Q_PivChangePin", [&]() -> KyResult {
        Value oldValue, newValue;
        KyResult r = DecodeValue(pinId, oldPin, &oldValue);
        if (r == KY_OK) r = DecodeValue(pinId, newPin, &newValue);
        if (r != KY_OK) return r;
        return OnToken([&](IMiniToken* t) {
            return t->ChangePin(uint32_t(pinId), oldValue.data(), oldValue.len, newValue.data(), newValue.len, 0,
                                u1AuthAlgId);
        });
    });
}

extern "C" PIVORA_API uint32_t Q_PivUnblock(int pinId, const uint8_t* puk, uint32_t pukLen, const uint8_t* newPin,
                                            uint32_t newPinLen)
{
    return ExportCall("Q_PivUnblock", [&]() -> KyResult {
        return OnToken([&](IMiniToken* t) { return t->UnblockPin(uint32_t(pinId), puk, pukLen, newPin, newPinLen, 0); });
    });
}

extern "C" PIVORA_API uint32_t Q_PivGetPinInfo(int pinId, BlkPinInfoTag& info)
{
    BlkPinInfoTag* p = &info;
    return ExportCall("Q_PivGetPinInfo", [&]() -> KyResult {
        if (!p) return KY_FAIL(KY_ERR_PARAM);
        // The caller learns of a failure from the record alone.
        for (uint32_t i = 0; i < kPinInfoTries; ++i) {
            if (i > 0) KyOsSleep(kPinInfoPauseMs);
            KyResult r = OnToken([&](IMiniToken* t) { return t->GetPinInfo(uint32_t(pinId), p, true); });
            if (r == KY_OK) break;
        }
        return KY_OK;
    });
}

extern "C" PIVORA_API uint32_t Q_PivGetDefaultPin(int pinId, int* len, char* out)
{
    return ExportCall("Q_PivGetDefaultPin", [&]() -> KyResult {
        if (!len || !out) return KY_FAIL(KY_ERR_PARAM);
        Value value;
        value.len = kValueMax;
        KyResult r = OnToken([&](IMiniToken* t) { return t->GetDefaultPin(uint32_t(pinId), &value.len, value.bytes); });
        if (r != KY_OK) return r;
        // A management key goes out as hexadecimal text: at most 129 characters.
        if (pinId == KY_PIN_ID_ADMIN) KyBinToHexRaw(value.bytes, value.len, out);
        else memcpy(out, value.bytes, value.len);
        if (pinId == KY_PIN_ID_ADMIN) out[2 * value.len] = '\0';
        *len = int(value.len);
        return KY_OK;
    });
}

extern "C" PIVORA_API uint32_t Q_FormatDev(void)
{
    return ExportCall("Q_FormatDev", []() -> KyResult {
        KyRef<IMiniToken> token(QapiTakeToken());
        if (!token.get()) return KY_FAIL(KY_ERR_PARAM);
        // The card resets its PIV application only with PIN and PUK blocked.
        BlockCredential(KY_PIN_ID_USER);
        BlockCredential(KY_PIN_ID_PUK);
        return OnToken([](IMiniToken* t) { return t->FormatDev(nullptr, nullptr, 0, nullptr, 0); });
    });
}

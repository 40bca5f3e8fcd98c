// Token-level entry points: C_InitToken, C_GetTokenInfo and C_GenerateRandom.
#include <openssl/crypto.h>
#include <string.h>
#include <time.h>

#include "MiniResult.h"
#include "KyWipedBytes.h"
#include "P11Frame.h"

using namespace ViZevuDorera;
using namespace ViZevuDorera::p11;

namespace {

constexpr uint32_t kSwRefNotFound = 0x6A88;  // no administrator PIN yet: a fresh card

// The request of C_InitToken: SO PIN and label, wiped when it goes.
struct InitTokenRequest {
    uint8_t soPin[kMaxPinLen];
    uint8_t soPinLen = 0;
    char label[33] = {};
    bool hasLabel = false;
    ~InitTokenRequest() { OPENSSL_cleanse(soPin, sizeof soPin); }
    // The SO PIN as the card will take it: one the record cannot hold whole is
    // refused, never cut, before anything reaches the card.
    CK_RV SetSoPin(const uint8_t* pin, CK_ULONG len)
    {
        if (len > kMaxPinLen) return Refuse("SO PIN longer than the token takes", CKR_PIN_LEN_RANGE);
        soPinLen = uint8_t(len);
        if (len) memcpy(soPin, pin, len);
        return CKR_OK;
    }
};

// The 32 label bytes with trailing blanks dropped; all blanks give no label.
void TakeLabel(const CK_UTF8CHAR* pLabel, InitTokenRequest& request)
{
    if (!pLabel) return;
    memcpy(request.label, pLabel, 32);
    int end = 32;
    while (end > 0 && (request.label[end - 1] == ' ' || request.label[end - 1] == '\0')) --end;
    request.label[end] = '\0';
    request.hasLabel = end > 0;
}

// The PIV token's SO PIN is its management key, which PKCS#11 tools pass as
// text: hexadecimal text of twice a key length the token takes is decoded.
// A length a raw key could have is decoded only when it is twice the
// configured key's, so raw key bytes keep working.
bool PivKeyFromHex(IMiniToken* token, const CK_UTF8CHAR* text, CK_ULONG len, uint8_t* key, CK_ULONG* keyLen)
{
    if (!token || !text || len % 2 != 0 || token->GetTokenType() != KY_TOKEN_TYPE_PIV) return false;
    BlkPinInfoTag info;
    memset(&info, 0, sizeof info);
    const bool known = token->GetPinInfo(KY_PIN_ID_ADMIN, &info, false) == KY_OK;
    const CK_ULONG minLen = info.m_u4MinLen, maxLen = info.m_u4MaxLen, defaultLen = info.m_u4DefaultPinLen;
    OPENSSL_cleanse(&info, sizeof info);  // it carries the default key
    const CK_ULONG size = len / 2;
    if (!known || size > kMaxPinLen || size < minLen || size > maxLen) return false;
    if (len <= maxLen && size != defaultLen) return false;
    auto digit = [](CK_UTF8CHAR c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (CK_ULONG i = 0; i < len; ++i)
        if (digit(text[i]) < 0) return false;
    for (CK_ULONG i = 0; i < size; ++i) key[i] = uint8_t(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
    *keyLen = size;
    return true;
}

CK_RV PKLib_InitToken(const InitTokenRequest& request, IMiniToken* token)
{
    if (!token) return CKR_ARGUMENTS_BAD;
    // A fresh card has no SO PIN to check: the PIV card answers "referenced
    // data not found", a file-system card without its application "file not found".
    KyResult r = token->AuthPin(KY_PIN_ID_ADMIN, request.soPin, request.soPinLen);
    // A key of a length the token never takes is a wrong one: C_InitToken has
    // no length code.
    if (r == KY_ERR_PIN_LEN) return CKR_PIN_INCORRECT;
    if (r != KY_OK && (r & 0xFFFF) != kSwRefNotFound && r != KY_ERR_FILE_NOT_FOUND) {
        KyLog(kLogWarn, __FILE__, __LINE__, "u4Result = %08X", r);
        return r;
    }
    return token->FormatDev(request.hasLabel ? request.label : nullptr, request.soPin, request.soPinLen, nullptr, 0);
}

void UtcTime(CK_CHAR out[16])
{
    char text[17] = "0000000000000000";
    const time_t now = time(nullptr);
    struct tm utc;
    if (gmtime_r(&now, &utc)) strftime(text, sizeof text, "%Y%m%d%H%M%S00", &utc);
    memcpy(out, text, 16);
}

CK_RV PKLib_GetTokenInfo_InGlobalLock(const SlotRecord& slot, CK_TOKEN_INFO* info)
{
    IMiniToken* token = slot.token;
    BlkPivDevInfoTag dev;
    memset(&dev, 0, sizeof dev);
    KyResult r = token->GetDevInfo(&dev);
    if (r != KY_OK) return r;
    // Only the configured lengths are used; a card without a user PIN yet (a
    // blank file-system card) has nothing to ask and is listed all the same.
    BlkPinInfoTag pin;
    memset(&pin, 0, sizeof pin);
    r = token->GetPinInfo(KY_PIN_ID_USER, &pin, (dev.m_u4Flags & CKF_USER_PIN_INITIALIZED) != 0);
    if (r != KY_OK) return r;

    memset(info, ' ', sizeof *info);
    PadText(info->label, sizeof info->label, dev.m_szLabel);
    PadText(info->manufacturerID, sizeof info->manufacturerID, dev.m_szManufacturer);
    PadText(info->model, sizeof info->model, dev.m_szManufacturer);
    // A longer serial keeps its last characters: cards of one series differ there.
    const size_t serialLen = strnlen(dev.m_szSerial, sizeof dev.m_szSerial);
    const size_t field = sizeof info->serialNumber;
    PadText(info->serialNumber, field, dev.m_szSerial + (serialLen > field ? serialLen - field : 0));
    info->flags = dev.m_u4Flags | CKF_RNG | CKF_LOGIN_REQUIRED;
    info->ulMaxSessionCount = info->ulMaxRwSessionCount = 0xFFFF;
    uint32_t rw = 0, total = 0;
    sessCountSessions_InGlobalLock(slot, &rw, &total);
    info->ulSessionCount = total;
    info->ulRwSessionCount = rw;
    info->ulMaxPinLen = pin.m_u4MaxLen & 0xFF;
    info->ulMinPinLen = pin.m_u4MinLen & 0xFF;
    const uint32_t t = dev.m_u4TotalMemory, f = dev.m_u4FreeMemory;
    info->ulTotalPublicMemory = t / 2;
    info->ulTotalPrivateMemory = t - t / 2;
    info->ulFreePublicMemory = f / 2;
    info->ulFreePrivateMemory = f - f / 2;
    info->hardwareVersion = {CK_BYTE(dev.m_u2HwVersion >> 8), CK_BYTE(dev.m_u2HwVersion)};
    info->firmwareVersion = {CK_BYTE(dev.m_u2FwVersion >> 8), CK_BYTE(dev.m_u2FwVersion)};
    UtcTime(info->utcTime);
    return CKR_OK;
}

}  // namespace

extern "C" {

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    return P11Call("C_InitToken", {{"slotID", slotID}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        if (!pPin && ulPinLen) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        GlobalLock hold;
        SlotRecord* slot = nullptr;
        CK_RV rv = PKLib_GetSlot_InGlobalLock(slotID, &slot);
        if (rv != CKR_OK) return rv;
        uint32_t rw = 0, total = 0;
        sessCountSessions_InGlobalLock(*slot, &rw, &total);
        if (total > 0) return Refuse("Session exists", CKR_SESSION_EXISTS);
        KyWipedBytes pivKey(kMaxPinLen);
        if (PivKeyFromHex(slot->token, pPin, ulPinLen, pivKey.data(), &ulPinLen)) pPin = pivKey.data();

        InitTokenRequest request;
        rv = request.SetSoPin(pPin, ulPinLen);
        if (rv != CKR_OK) return rv;
        TakeLabel(pLabel, request);
        return PKLib_InitToken(request, slot->token);
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return P11Call("C_GetTokenInfo", {{"slotID", slotID}}, [&]() -> CK_RV {
        if (!pInfo) return Refuse("pInfo being null", CKR_ARGUMENTS_BAD);
        if (!IsInitialised()) return NotInitialised();
        GlobalLock hold;
        SlotRecord* slot = nullptr;
        CK_RV rv = PKLib_GetSlot_InGlobalLock(slotID, &slot);
        if (rv != CKR_OK) return rv;
        return PKLib_GetTokenInfo_InGlobalLock(*slot, pInfo);
    });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    return P11Call("C_GenerateRandom", {{"hSession", hSession}}, [&]() -> CK_RV {
        if (hSession == 0) return Refuse("Session Handle invalid", CKR_SESSION_HANDLE_INVALID);
        if (!pRandomData) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        if (!IsInitialised()) return NotInitialised();
        if (ulRandomLen > 0xFFFFFFFFu) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        return InSession(hSession, [&](SlotRecord& slot, Session&) -> CK_RV {
            if (ulRandomLen == 0) return CKR_OK;  // the card refuses a zero length
            return PKLib_GetRandom(uint32_t(ulRandomLen), slot.token, pRandomData);
        });
    });
}

}  // extern "C"

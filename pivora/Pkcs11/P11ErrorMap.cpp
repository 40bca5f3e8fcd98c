// mapErrorToCkr: the one table from the token layer's result codes to
// PKCS#11 results, applied to every entry point's result.
#include "P11Frame.h"
#include "MiniResult.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

// Values PKCS#11 v2.20 defines; they pass unchanged.
struct Range {
    uint32_t first, last;
};
const Range kStandard[] = {
    {0x000, 0x003}, {0x005, 0x00A}, {0x010, 0x013}, {0x020, 0x021}, {0x030, 0x032}, {0x040, 0x041},
    {0x050, 0x051}, {0x054, 0x054}, {0x060, 0x060}, {0x062, 0x06A}, {0x070, 0x071}, {0x082, 0x082},
    {0x090, 0x091}, {0x0A0, 0x0A4}, {0x0B0, 0x0B1}, {0x0B3, 0x0B8}, {0x0C0, 0x0C1}, {0x0D0, 0x0D1},
    {0x0E0, 0x0E2}, {0x0F0, 0x0F2}, {0x100, 0x105}, {0x110, 0x110}, {0x112, 0x115}, {0x120, 0x121},
    {0x130, 0x130}, {0x150, 0x150}, {0x160, 0x160}, {0x170, 0x170}, {0x180, 0x180}, {0x190, 0x191},
    {0x1A0, 0x1A1}, {0x1B0, 0x1B1}, {0x200, 0x200}, {0x80000000, 0x80000000},
};

struct Translation {
    uint32_t code;
    CK_RV rv;
};
const Translation kTranslations[] = {
    {KY_ERR_NO_MEMORY, CKR_HOST_MEMORY},
    {KY_ERR_DRV_NO_SLOT, CKR_HOST_MEMORY},
    {KY_ERR_CARD_FULL, CKR_HOST_MEMORY},
    {KY_ERR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL},
    {0xE0602002, CKR_BUFFER_TOO_SMALL},
    {KY_ERR_AUTH_FAILED, CKR_PIN_INCORRECT},
    {KY_ERR_PIN_LEN, CKR_PIN_LEN_RANGE},
    {KY_ERR_PARAM, CKR_ARGUMENTS_BAD},
    {KY_ERR_DRV_CONTEXT, CKR_ARGUMENTS_BAD},
    {KY_ERR_INVALID_ARG, CKR_ARGUMENTS_BAD},
    {0xE0600010, CKR_TOKEN_NOT_PRESENT},
    {KY_ERR_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED},
    {KY_ERR_SECURITY_STATUS, CKR_USER_NOT_LOGGED_IN},
    {0xE060300D, CKR_USER_NOT_LOGGED_IN},
    {0xE0616982, CKR_USER_NOT_LOGGED_IN},
    {KY_ERR_NO_COMM_LAYER, CKR_CRYPTOKI_NOT_INITIALIZED},
    {0xE0601000, CKR_CRYPTOKI_NOT_INITIALIZED},
    {KY_ERR_NOT_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED},
    {0xE0601002, CKR_SLOT_ID_INVALID},
    {0xE0603000, CKR_SLOT_ID_INVALID},
    {0xE0602003, CKR_DEVICE_ERROR},
    {0xE0603001, CKR_DEVICE_ERROR},
    {KY_ERR_CANCELLED, CKR_CANCEL},
    {0xE060300E, CKR_SIGNATURE_INVALID},
    {KY_ERR_PIN_BLOCKED, CKR_PIN_LOCKED},
    {0xE0616983, CKR_PIN_LOCKED},
    {KY_ERR_NO_KEY_SLOT, CKR_DEVICE_MEMORY},
    {KY_ERR_CARD_SW | 0x6D00, CKR_DEVICE_ERROR},  // another applet kept answering
    {KY_ERR_CARD_SW | 0x6E00, CKR_DEVICE_ERROR},
};

// The card's fate, one table: PC/SC's answers for a card that is gone, then
// every other PC/SC failure as a device error. No PC/SC code reaches a caller.
const uint32_t kCardGone[] = {
    0x80100009u,  // SCARD_E_UNKNOWN_READER
    0x8010000Cu,  // SCARD_E_NO_SMARTCARD
    0x80100016u,  // SCARD_E_NOT_TRANSACTED: the card left during the transaction
    0x80100017u,  // SCARD_E_READER_UNAVAILABLE
    0x8010002Eu,  // SCARD_E_NO_READERS_AVAILABLE
    0x80100067u,  // SCARD_W_UNPOWERED_CARD
    0x80100069u,  // SCARD_W_REMOVED_CARD
};

}  // namespace

CardFate CardFateOf(uint32_t code)
{
    for (uint32_t gone : kCardGone)
        if (code == gone) return CardFate::Removed;
    if ((code & 0xFFFF0000u) == 0x80100000u) return CardFate::DeviceError;
    // The token's answers when its device may no longer hold the card.
    if (code == KY_ERR_BAD_DATA || code == KY_ERR_NO_DEVICE || code == (KY_ERR_CARD_SW | 0x6D00) ||
        code == (KY_ERR_CARD_SW | 0x6E00))
        return CardFate::Unsure;
    return CardFate::None;
}

CK_RV mapErrorToCkr(uint32_t code)
{
    if ((code & 0xFFFF0000u) == 0x80100000u)
        return CardFateOf(code) == CardFate::Removed ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
    for (const Range& range : kStandard)
        if (code >= range.first && code <= range.last) return code;
    for (const Translation& row : kTranslations)
        if (row.code == code) return row.rv;
    // Every other code leaves as a standard one: a card's refusal that no row
    // names as a device error (a PIN's retry counter as the PIN's answer), any
    // other failure as the function's.
    const uint32_t family = code >> 16;
    if (family == 0xE061) {
        LogArg("STD Error", code);
        const uint32_t sw = code & 0xFFFFu;
        if (sw == 0x63C0) return CKR_PIN_LOCKED;
        if ((sw & 0xFFF0u) == 0x63C0) return CKR_PIN_INCORRECT;
        return CKR_DEVICE_ERROR;
    }
    LogArg(family == 0xE060 || family == 0x6060 ? "STD Error" : "Unknow Error", code);
    return CKR_FUNCTION_FAILED;
}

}  // namespace p11
}  // namespace ViZevuDorera

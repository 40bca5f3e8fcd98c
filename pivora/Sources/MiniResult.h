// Result codes of the token layer, shared by the device layer, the tokens and
// the front ends. The common library's own codes are in KyResult.h.
#pragma once
#include "KyResult.h"

#define KY_ERR_NO_MEMORY        0xE0600002u
#define KY_ERR_BAD_DATA         0xE0600003u
#define KY_ERR_PIN_LEN          0xE0600004u
#define KY_ERR_BUFFER_TOO_SMALL 0xE0600005u
#define KY_ERR_AUTH_FAILED      0xE0600006u
#define KY_ERR_PARAM            0xE0600007u
#define KY_ERR_NOT_FOUND        0xE0600008u
#define KY_ERR_ALREADY_EXISTS   0xE0600012u
#define KY_ERR_NOT_SUPPORTED    0xE0600013u
#define KY_ERR_SECURITY_STATUS  0xE0600014u
#define KY_ERR_NO_COMM_LAYER    0xE060001Du
#define KY_ERR_EXCEPTION        0xE0600FFFu
#define KY_ERR_DRV_NO_SLOT      0xE0601003u
#define KY_ERR_DRV_CONTEXT      0xE0601004u
#define KY_ERR_DRV_FILTERED     0xE0601006u
#define KY_ERR_DRV_CONNECTED    0xE060100Au
#define KY_ERR_INVALID_ARG      0xE0603004u
#define KY_ERR_NO_DEVICE        0xE0603005u
#define KY_ERR_CANCELLED        0xE0603007u
#define KY_ERR_MORE_DATA        0xE060300Cu
#define KY_ERR_PIN_BLOCKED      0xE060300Fu
#define KY_ERR_DIR_NOT_FOUND    0xE060301Au
#define KY_ERR_DIR_NOT_EMPTY    0xE060301Bu
#define KY_ERR_NOT_INITIALIZED  0xE0603100u
#define KY_ERR_NO_CONTAINER     0xE0603105u
#define KY_ERR_REF_NOT_FOUND    0xE0603107u
#define KY_ERR_NO_KEY_SLOT      0xE0603108u
#define KY_ERR_FILE_NOT_FOUND   0xE060310Au
#define KY_ERR_CARD_FULL        0xE060310Bu
#define KY_ERR_ATR_LENGTH       0xE0607001u
#define KY_ERR_BUSY_TIMEOUT     0xE06190F0u
#define KY_ERR_CARD_SW          0xE0610000u

// The card's "wrong PIN, tries left" status, 63Cx: x tries remain (63C0: none).
#define KY_SW_WRONG_PIN 0x63C0u
// Whether the low 16 bits of a result are 63C0 to 63CF.
inline bool KyIsWrongPinSw(uint32_t r) { return (r & 0xFFF0u) == KY_SW_WRONG_PIN; }
// The tries a 63Cx status leaves.
inline uint32_t KyWrongPinTriesLeft(uint32_t r) { return r & 0xFu; }

// Logs a failing step once, where it fails, and gives the result back.
#define KY_FAIL(r) (KyLog(KY_LOG_FAILED, __FILE__, __LINE__, "u4Result = %08X", (unsigned)(r)), (r))

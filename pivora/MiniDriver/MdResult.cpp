// How a minidriver call ends: the middleware's result codes as Windows codes
// (one table for the middleware's own codes, one for card status words), the
// copy-out rule of the property answers, the entry guard's leave, and the
// wide-text helpers the entry points share.
#include <string.h>

#include "MdEntries.h"

namespace kymd::pivora {

namespace {

// One mapping step, from a middleware code or a bare 16-bit card status word to the Windows code
// for it.
struct CodeRow {
    uint32_t from;
    DWORD to;
};

// Searched from the top, first match wins. Several codes share one Windows code, so a mapped
// result cannot be turned back; MDLeave logs the old code for that reason.
const CodeRow kMiddlewareCodes[] = {
    {KY_ERR_NO_MEMORY, scard::E_NO_MEMORY},
    {KY_ERR_DRV_NO_SLOT, scard::E_NO_MEMORY},
    {KY_ERR_CARD_FULL, scard::E_NO_MEMORY},
    {KY_ERR_BAD_DATA, scard::E_COMM_DATA_LOST},
    {KY_ERR_PIN_LEN, scard::E_COMM_DATA_LOST},
    {KY_ERR_BUFFER_TOO_SMALL, scard::E_INSUFFICIENT_BUFFER},
    {KY_ERR_MORE_DATA, scard::E_INSUFFICIENT_BUFFER},
    {KY_ERR_AUTH_FAILED, scard::W_WRONG_CHV},
    {KY_ERR_PARAM, scard::E_INVALID_PARAMETER},
    {KY_ERR_DRV_CONTEXT, scard::E_INVALID_PARAMETER},
    {KY_ERR_INVALID_ARG, scard::E_INVALID_PARAMETER},
    {KY_ERR_NOT_FOUND, scard::E_FILE_NOT_FOUND},
    {KY_ERR_REF_NOT_FOUND, scard::E_FILE_NOT_FOUND},
    {KY_ERR_FILE_NOT_FOUND, scard::E_FILE_NOT_FOUND},
    {KY_ERR_ALREADY_EXISTS, ERROR_FILE_EXISTS},
    {0xE0603109u, ERROR_FILE_EXISTS},
    {KY_ERR_NOT_SUPPORTED, scard::E_UNSUPPORTED_FEATURE},
    {KY_ERR_SECURITY_STATUS, scard::W_SECURITY_VIOLATION},
    {0xE060001Cu, scard::E_INVALID_HANDLE},
    {KY_ERR_NO_DEVICE, scard::E_INVALID_HANDLE},
    {KY_ERR_NO_COMM_LAYER, ERROR_DLL_INIT_FAILED},
    {0xE0601000u, ERROR_DLL_INIT_FAILED},
    {KY_ERR_NOT_INITIALIZED, ERROR_DLL_INIT_FAILED},
    {0xE0602003u, scard::W_UNSUPPORTED_CARD},
    {0xE0603001u, scard::W_UNSUPPORTED_CARD},
    {KY_ERR_PIN_BLOCKED, scard::W_CHV_BLOCKED},
    {KY_ERR_DIR_NOT_FOUND, scard::E_DIR_NOT_FOUND},
    {KY_ERR_DIR_NOT_EMPTY, ERROR_DIR_NOT_EMPTY},
    {KY_ERR_NO_CONTAINER, scard::E_NO_KEY_CONTAINER},
    {KY_ERR_NO_KEY_SLOT, scard::E_WRITE_TOO_MANY},
};

// Keyed by the status word alone, without the KY_ERR_CARD_SW upper half that MDMapResult strips
// off.
const CodeRow kStatusWords[] = {
    {KY_SW_WRONG_PIN, scard::W_CHV_BLOCKED},  // no tries left
    {0x6982, scard::W_SECURITY_VIOLATION},
    {0x6983, scard::W_CHV_BLOCKED},
    {0x6984, scard::W_WRONG_CHV},
    {0x6A84, scard::E_INVALID_PARAMETER},
    {0x6A88, scard::E_DIR_NOT_FOUND},
    {0x6A8E, ERROR_DIR_NOT_EMPTY},
    {0x6A91, scard::E_NO_KEY_CONTAINER},
    {0x6A92, ERROR_FILE_EXISTS},
    {0x6A93, scard::E_FILE_NOT_FOUND},
};

}  // namespace

DWORD MDMapResult(uint32_t code)
{
    // A card status travels in the low 16 bits under a fixed upper half, so these codes never
    // reach the middleware table.
    if ((code & 0xFFFF0000u) == KY_ERR_CARD_SW) {
        const uint32_t sw = code & 0xFFFF;
        for (const CodeRow& row : kStatusWords)
            if (row.from == sw) return row.to;
        // Must come after the table: the exact KY_SW_WRONG_PIN row has to report a blocked PIN
        // before this broader test reports a wrong one.
        if (KyIsWrongPinSw(sw)) return scard::W_WRONG_CHV;
        return code;
    }
    for (const CodeRow& row : kMiddlewareCodes)
        if (row.from == code) return row.to;
    // A code without a row passes unchanged, which lets helpers return Windows codes directly.
    return code;
}

// The size is reported even when the copy fails. A null pbData is a size query and succeeds; a
// short buffer gets the needed size and no data.
DWORD MDCopyOut(DWORD cbData, PBYTE pbData, DWORD size, PDWORD pdwDataLen, const void* value)
{
    if (!pdwDataLen) return scard::E_INVALID_PARAMETER;
    *pdwDataLen = size;
    if (pbData && cbData < size) return ERROR_INSUFFICIENT_BUFFER;
    if (pbData && size) memcpy(pbData, value, size);
    return 0;
}

DWORD MDLeave(const char* name, uint32_t result)
{
    if (result == 0) {
        KY_LOG(KY_LOG_TRACE, "MD %s leave with 0x00", name);
        return 0;
    }
    const DWORD mapped = MDMapResult(result);
    KY_LOG(KY_LOG_REFUSAL, "MD %s leave with 0x%08X (old: 0x%08X)", name, mapped, result);
    return mapped;
}

// Exact, case-sensitive compare. Null equals nothing, not even another null, so callers may pass
// an optional name unchecked.
bool MDWideEquals(LPCWSTR a, LPCWSTR b)
{
    if (!a || !b) return false;
    while (*a && *a == *b) ++a, ++b;
    // The loop stops at the first difference or at the end of a, so this is true only when both
    // strings ended together.
    return *a == *b;
}

std::string MDWideToUtf8(LPCWSTR text)
{
    if (!text) return "(null)";
    std::string out;
    // The limit is tested before each character, so none is cut in half; the text can end up to 3
    // bytes over 512.
    for (size_t i = 0; text[i] && out.size() < 512; ++i) {
        uint32_t c = text[i];
        // Reading text[i + 1] stays inside the string, since text[i] is not the terminator.
        // Example: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone surrogate
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Example: 0x20AC becomes E2 82 AC.
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace kymd::pivora

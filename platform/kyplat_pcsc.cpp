// ATR and presence with the fall-back to SCardStatus for reader drivers that
// do not serve the ATR attribute.
#include "kyplat_pcsc.h"

#include <string.h>

namespace kyplat {

namespace {

// Reads the ATR through a local buffer of MAX_ATR_SIZE bytes, so the caller's capacity matters
// only when it wants the bytes; a null atr yields just the length.
LONG AtrFromStatus(SCARDHANDLE card, uint8_t* atr, DWORD* atrLen)
{
    char readerName[MAX_READERNAME + 1];
    DWORD nameLen = sizeof readerName;
    DWORD state = 0, protocol = 0;
    BYTE buffer[MAX_ATR_SIZE];
    DWORD bufferLen = sizeof buffer;
    LONG rc = SCardStatus(card, readerName, &nameLen, &state, &protocol, buffer, &bufferLen);
    if (rc != SCARD_S_SUCCESS) return rc;
    if (atr) {
        // Leaves *atrLen at the caller's capacity on this failure: with a 20-byte ATR and a
        // capacity of 16, it stays 16.
        if (bufferLen > *atrLen) return SCARD_E_INSUFFICIENT_BUFFER;
        memcpy(atr, buffer, bufferLen);
    }
    *atrLen = bufferLen;
    return SCARD_S_SUCCESS;
}

} // namespace

LONG PcscGetAtr(SCARDHANDLE card, uint8_t* atr, uint32_t* atrLen)
{
    if (!atrLen) return SCARD_E_INVALID_PARAMETER;
    BYTE buffer[MAX_ATR_SIZE];
    DWORD len = sizeof buffer;
    LONG rc = SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, buffer, &len);
    // A success with zero length falls through to SCardStatus, just as an error does.
    if (rc == SCARD_S_SUCCESS && len > 0) {
        if (atr) {
            if (len > *atrLen) return SCARD_E_INSUFFICIENT_BUFFER;
            memcpy(atr, buffer, len);
        }
        *atrLen = static_cast<uint32_t>(len);
        return SCARD_S_SUCCESS;
    }
    // AtrFromStatus takes a DWORD pointer, 64-bit here, so a uint32_t pointer cannot be passed;
    // the local carries capacity in and length out.
    DWORD statusLen = *atrLen;
    rc = AtrFromStatus(card, atr, &statusLen);
    if (rc == SCARD_S_SUCCESS) *atrLen = static_cast<uint32_t>(statusLen);
    return rc;
}

bool PcscCardPresent(SCARDHANDLE card)
{
    DWORD len = 0;
    LONG rc = SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, nullptr, &len);
    // Any other status, not just an unsupported attribute, leads to the second query.
    if (rc == SCARD_S_SUCCESS || rc == SCARD_W_RESET_CARD) return true;
    DWORD statusLen = MAX_ATR_SIZE;
    rc = AtrFromStatus(card, nullptr, &statusLen);
    return rc == SCARD_S_SUCCESS || rc == SCARD_W_RESET_CARD;
}

} // namespace kyplat

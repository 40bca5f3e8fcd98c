// PC/SC on Linux: pcsc-lite under the Windows function names (SCardConnect in
// place of SCardConnectA). DWORD and LONG are 64-bit here; status values match
// the Windows ones.
#pragma once
#include <PCSC/reader.h>
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <stdint.h>

namespace kyplat {

// The card's ATR: SCardGetAttrib(SCARD_ATTR_ATR_STRING), or the ATR of
// SCardStatus when the reader driver does not serve that attribute.
// *atrLen: capacity in, length out. Returns the PC/SC status.
LONG PcscGetAtr(SCARDHANDLE card, uint8_t* atr, uint32_t* atrLen);

// Presence of the card behind a handle, as the ATR attribute size query tells
// it: a handle whose card was reset still counts as present.
bool PcscCardPresent(SCARDHANDLE card);

} // namespace kyplat

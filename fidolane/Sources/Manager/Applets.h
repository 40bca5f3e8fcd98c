// The PIV and OpenPGP applets of the key's card side: their factory reset,
// and the key's per-interface switches for them (80 33). One implementation
// serves every manager; what differs by device kind is in one table of rules.
#pragma once
#include <stdint.h>

#include "Carriage.h"
#include "IDevManager.h"

// Applet-state bytes of the exports: bit 0 the NFC switch, bit 1 the USB switch.
// S, the key's byte: bit 0 OpenPGP NFC, 1 PIV NFC, 4 OpenPGP USB, 5 PIV USB.
uint8_t AppletSwitchByte(uint8_t piv, uint8_t pgp);
void SplitAppletSwitchByte(uint8_t s, uint8_t* piv, uint8_t* pgp);

// Each applet's reset, between the card-operating-system frames. 0, the
// transport's error, a crypto error, or KY_FIDO_ERR_SW | SW of a refused step.
uint32_t ResetOpenPgpApplet(const Carriage& carriage);
uint32_t ResetPivApplet(const Carriage& carriage);

// The four slots, over the manager's carriage for a device of this kind.
uint32_t ResetApplets(const Carriage& carriage);
uint32_t ReadAppletSwitches(const Carriage& carriage, KyDevKind kind, uint8_t* piv, uint8_t* pgp);
uint32_t WriteAppletSwitches(const Carriage& carriage, KyDevKind kind, uint8_t piv, uint8_t pgp);
uint32_t ProbeAppletSwitches(const Carriage& carriage, KyDevKind kind, uint8_t* flag);

// What the library reads from a getInfo reply: the AAGUID, the alwaysUv and
// clientPin options by their byte patterns, and minPINLength from its map
// entry.
#pragma once
#include <stdint.h>

#include "Carriage.h"

// The C form of getInfo for this carriage; the NFC binding uses the extended
// length form on a card that does not speak T=0.
uint32_t SendGetInfo(const Carriage& carriage, Reply* reply);

// The 16 bytes after the first 03 50 at or after from.
bool FindAaguid(const Reply& reply, uint32_t from, uint8_t out[16]);

enum class OptionState { Absent, Off, On };
// An option by its text key (e.g. "alwaysUv") and the CBOR boolean after it.
OptionState FindOption(const Reply& reply, const char* name);

// minPINLength (key 0x0D of the top-level map whose first byte is at
// cborAt). False when the reply holds no such entry or is malformed.
bool ReadMinPinLength(const Reply& reply, uint32_t cborAt, uint32_t* value);

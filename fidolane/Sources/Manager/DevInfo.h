// Filling the desktop program's device record: the steps the three managers
// share (identity, the key's settings, serial and user-id replies, getInfo,
// the closing rules).
#pragma once
#include <stdint.h>

#include "Carriage.h"
#include "IDevManager.h"

// Name and, unless skipped, vendor and product id of the most recent connect.
void FillIdentity(const Carriage& carriage, BlkDevInfoTag* info, bool withIds);

// The settings reply (10 data bytes). withModel: bytes 2 to 5 give the model.
void ApplySettings(const uint8_t* d, BlkDevInfoTag* info, bool withModel);

// Vendor queries; each returns the transport's result or 0.
uint32_t QuerySettings(const Carriage& carriage, Reply* reply);
uint32_t QuerySerial(const Carriage& carriage, Reply* reply);
uint32_t QueryUserId(const Carriage& carriage, Reply* reply);
uint32_t QueryOtpPassword(const Carriage& carriage, Reply* reply);

// Reads serial (D1 L text), user id (bytes 9 to 24) and the OTP password
// state (4 bytes) from data at dataAt of a reply, within the reply and the
// record's fields.
void ApplySerial(const Reply& reply, uint32_t dataAt, BlkDevInfoTag* info);
void ApplyUserId(const Reply& reply, uint32_t dataAt, BlkDevInfoTag* info);
void ApplyOtpPassword(const Reply& reply, uint32_t dataAt, BlkDevInfoTag* info);

// AAGUID from the first 03 50 at or after from, and the alwaysUv option.
void ApplyGetInfo(const Reply& reply, uint32_t from, BlkDevInfoTag* info);

// The closing rules: the manager's CTAP 2.1 flag, the vendor fingerprint list
// when the key has a sensor but not CTAP 2.1, and the OTP keyboard rules.
// Returns the list's result when it was read, else 0.
uint32_t ApplyTail(IDevManager* manager, void* hDev, BlkDevInfoTag* info, uint32_t* fido21);

// Models that have no OTP keyboard.
bool ModelWithoutOtpKeyboard(uint32_t model);

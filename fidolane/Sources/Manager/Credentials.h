// Listing and removing the discoverable credentials a key holds, with the
// credential-management command (0x41) under a PIN token obtained for the
// one operation.
#pragma once
#include <stdint.h>

#include "Carriage.h"
#include "fidolane_abi.h"

uint32_t EnumerateCredentials(const Carriage& carriage, const uint8_t* pin, uint32_t pinLen,
                              BlkEnumCredentialsTag* list);
uint32_t RemoveCredential(const Carriage& carriage, const uint8_t* pin, uint32_t pinLen, const uint8_t* credId,
                          uint32_t credIdLen);

// Reply parsers, bounded by the reply's end. p points at a map key.
bool FindUintByKey(const uint8_t* p, const uint8_t* end, uint8_t key, uint32_t* value);
bool ParseCredentialReply(BlkCredentialTag* entry, const uint8_t* d, const uint8_t* end);

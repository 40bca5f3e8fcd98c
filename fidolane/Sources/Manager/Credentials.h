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

// One credential of an enumeration reply ({6: user, 7: credentialID}) into
// its entry; fields the reply lacks keep what they held. False without a user.
bool ParseCredentialReply(BlkCredentialTag* entry, CborReader body);

// The dotted OID text of a signature algorithm (key type and hash).
#pragma once
#include <stdint.h>
#include "KyResult.h"

// Key types 241 to 244 name OIDs of their own whatever the hash.
#define KY_KEYTYPE_OID_241 241u
#define KY_KEYTYPE_OID_244 244u

// out receives the OID and a NUL; 0xE0600005 when outSize cannot hold them.
KyResult KyAlgGetOid(uint32_t keyType, uint32_t hashAlgId, char* out, uint32_t outSize);

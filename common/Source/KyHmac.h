// HMAC (RFC 2104) over every digest id of KyHash.h.
#pragma once
#include <stdint.h>
#include "KyHash.h"
#include "KyResult.h"

typedef struct KyHmacCtx KyHmacCtx;

// state: handed to both inner and outer digest contexts (normally NULL).
KyResult KyHmacInit(uint32_t hashAlgId, const uint8_t* state, const uint8_t* key, uint32_t keyLen,
                    KyHmacCtx** ctx);
KyResult KyHmacUpdate(KyHmacCtx* ctx, const uint8_t* data, uint32_t len);
// out NULL asks the size; a short *outLen gives 0xE0600005 with the size.
KyResult KyHmacFinal(KyHmacCtx* ctx, uint8_t* out, uint32_t* outLen);
KyResult KyHmacFree(KyHmacCtx* ctx);
// One shot; a short *outLen gives 0xE0600007 with the size.
KyResult KyHmac(uint32_t hashAlgId, const uint8_t* key, uint32_t keyLen, const uint8_t* data,
                uint32_t dataLen, uint8_t* out, uint32_t* outLen);

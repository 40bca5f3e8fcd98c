// Distinguished names between DER and a text of NAME=value items joined by ",".
#pragma once
#include <stdint.h>
#include "KyResult.h"

// DER Name to text; the size includes the NUL, and is 0 when every attribute is empty.
KyResult KyCertNameToText(const uint8_t* der, uint32_t len, char* out, uint32_t* outLen);
// Text to a DER Name, one RDN per item in text order.
KyResult KyCertNameFromText(const char* text, uint8_t* out, uint32_t* outLen);

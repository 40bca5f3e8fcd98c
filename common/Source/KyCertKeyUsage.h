// The keyUsage bits of a certificate: bit n of the result is KeyUsage bit n
// (digitalSignature 0x0001 ... decipherOnly 0x0100).
#pragma once
#include <stdint.h>
#include "KyResult.h"

struct KyBerNode;

#define KY_KU_DIGITAL_SIGNATURE 0x0001u
#define KY_KU_NON_REPUDIATION   0x0002u
#define KY_KU_KEY_ENCIPHERMENT  0x0004u
#define KY_KU_DATA_ENCIPHERMENT 0x0008u
#define KY_KU_KEY_AGREEMENT     0x0010u
#define KY_KU_KEY_CERT_SIGN     0x0020u
#define KY_KU_CRL_SIGN          0x0040u
#define KY_KU_ENCIPHER_ONLY     0x0080u
#define KY_KU_DECIPHER_ONLY     0x0100u

// On the certificate's [3] node: an empty [3] leaves *bits; a [3] without
// keyUsage is 0xE0600003.
KyResult KyDerGetKeyUsage(const KyBerNode* extensions, uint32_t* bits);
// On the DER of the [3] element: NULL or empty DER is 0xE0600007; without a
// keyUsage extension *bits is left as the caller set it and the result is 0.
KyResult KyCertGetKeyUsage(const uint8_t* der, uint32_t len, uint32_t* bits);

// A private key given as DER to the app interface: PKCS#1 RSAPrivateKey,
// SEC1 ECPrivateKey or an unencrypted PKCS#8 PrivateKeyInfo of either.
#pragma once
#include <stdint.h>

#include "KyKeyBlob.h"
#include "KyResult.h"

namespace ViZevuDorera {

// The key into *key (zeroed on failure). RSA keys must have a modulus of
// 1024, 2048, 3072 or 4096 bits; shorter numbers are left-padded.
KyResult QapiDecodeKeyDer(const uint8_t* der, uint32_t len, KyKeyBlob* key);

}  // namespace ViZevuDorera

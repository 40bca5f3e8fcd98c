// The algorithm layer of the common library: digests and HMAC, symmetric
// ciphers, RSA, elliptic curves and SM2, key records and algorithm OIDs.
#pragma once
#include "KyHash.h"
#include "KyHmac.h"
#include "KySymm.h"
#include "KyEcc.h"
#include "KySm2.h"
#include "KyRsa.h"
#include "KyKeyBlob.h"
#include "KyAlgOid.h"

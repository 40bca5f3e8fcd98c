// Reads the parameters of a PBES2 AlgorithmIdentifier (PKCS#5 v2):
// PBKDF2's salt, iteration count, key length and PRF, and the cipher and IV.
#pragma once

#include <QByteArray>

#include <openssl/evp.h>

struct Pbes2Params {
    QByteArray salt;
    uint32_t iterations = 0;
    int keyLen = 0; // the explicit key length, else the cipher's own
    const EVP_MD* digest = nullptr;
    const EVP_CIPHER* cipher = nullptr;
    QByteArray iv;
};

// Walks the DER of the AlgorithmIdentifier; false (logged) on any structure
// it does not take, an INTEGER over 4 bytes, an unsupported cipher or a bad IV.
bool readPbes2Params(const unsigned char* der, long len, Pbes2Params& params);

// Whether the key derivation of an encrypted key's algorithm may be run:
// PBKDF2 and the older PBE schemes within the common library's iteration
// cap, scrypt within its memory and work bounds. Any other scheme, or
// parameters that do not read, are refused (logged "over the limit").
bool pbeCostAllowed(const X509_ALGOR* algorithm);

// Whether an iteration count is within the common library's cap (logged
// "over the limit" when not).
bool pbeIterationsAllowed(uint64_t iterations);

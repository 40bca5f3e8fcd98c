// Turns a certificate-and-key file other than PKCS#12 into the DER
// certificate and DER private key that the middleware's import takes.
#pragma once

#include <QByteArray>
#include <QString>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>

class SecretBytes;

// Room of each output buffer; nothing longer is ever copied.
constexpr unsigned long kCertFileBufferSize = 8192;

// The largest import file that is read: far above any certificate with its
// key and chain, so a larger one is no import file.
constexpr qint64 kMaxCertFileSize = 256 * 1024;

// Fills cert and key (each kCertFileBufferSize bytes, zeroed by the caller,
// lengths 0); the lengths say what was found. A file with neither is taken
// whole as the certificate only when it is one DER certificate.
void parseCertFile(const QString& path, unsigned char* cert, unsigned long* certLen, unsigned char* key,
                   unsigned long* keyLen, const QString& password);

// parseCertFile with its verdict on the key, a common-library code: 0 when
// the file holds no encrypted key or its key came out; 0xE0600004 (the
// iteration cap's code) when the file asks for a key derivation over the
// bounds, or one not known, refused before anything is derived; 0xE0600003
// when it holds an encrypted key that did not come out (wrong or no
// password, a block that does not read). An import must not go on without
// the key in either case. A file that cannot be opened gives 0xE0600008, one
// over kMaxCertFileSize 0xE0600007, refused by its size before it is read;
// both leave the lengths 0. A file whose key came out or that holds none, but
// whose certificate block is no certificate, or that holds neither a
// certificate nor a key (the whole file is then no DER certificate either),
// gives 0xE0600008 too: bytes that are no certificate are never given out
// as one.
uint32_t readCertFile(const QString& path, unsigned char* cert, unsigned long* certLen, unsigned char* key,
                      unsigned long* keyLen, const QString& password);

// Whether the bytes are exactly one DER X.509 certificate, nothing after it.
bool isOneCertificate(const unsigned char* der, unsigned long len);

// Whether the DER certificate carries the public key given as DER
// SubjectPublicKeyInfo; false when either does not read.
bool certificateHasPublicKey(const unsigned char* cert, unsigned long certLen, const QByteArray& publicKeyDer);

// The bytes of an import file: 0, 0xE0600008 when it cannot be opened or
// read, 0xE0600007 when it is over kMaxCertFileSize (then not read).
uint32_t readImportFile(const QString& path, SecretBytes& bytes);

// Whether the DER private key (PKCS#8, or PKCS#1 / SEC1 as a plain PEM
// block holds them) is the one of the DER certificate; false when either
// does not read.
bool certificateMatchesKey(const unsigned char* cert, unsigned long certLen, const unsigned char* key,
                           unsigned long keyLen);

// A PKCS#12 file read and opened as its import will open it, without the
// card: 0 with hasKey set when it holds a private key; the codes of
// readCertFile for a file that cannot be opened or is too large, one whose
// key derivations are over the bounds (checked before each is run), and a
// wrong password or a file that does not decode (0xE0600003); 0xE0600006
// when its certificate is not its key's; 0xE0600008 when it holds neither a
// key nor a certificate. A file without a key gives its first certificate's
// DER in certificate, when one is asked for: it is imported as that
// certificate alone.
uint32_t checkPkcs12File(const QString& path, const QString& password, bool* hasKey,
                         QByteArray* certificate = nullptr);

// Unencrypted DER PKCS#8; false when the DER does not fit out.
bool serializePkeyToDer(EVP_PKEY* pkey, unsigned char* out, unsigned long* outLen);

// OpenSSL PEM password callback; userdata is the NUL-terminated UTF-8 password.
int password_callback(char* buf, int size, int rwflag, void* userdata);

// Decrypts the data of an EncryptedPrivateKeyInfo under PBES2 (PBKDF2,
// HMAC-SHA1/256/384/512, AES-CBC or DES-EDE3-CBC). algDer is the DER of
// the AlgorithmIdentifier. Null on any failure; the caller frees the result.
PKCS8_PRIV_KEY_INFO* pbes2Decrypt(const unsigned char* algDer, long algLen, const unsigned char* data, int dataLen,
                                  const QByteArray& password);

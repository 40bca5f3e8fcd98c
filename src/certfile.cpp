#include "certfile.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "KyResult.h"
#include "pbes2params.h"
#include "secretbytes.h"

namespace {

constexpr int kMaxDerivedKey = 64;
constexpr int kDecryptSlack = 64;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct SigFree {
    void operator()(X509_SIG* sig) const { X509_SIG_free(sig); }
};
using SigPtr = std::unique_ptr<X509_SIG, SigFree>;
struct KeyInfoFree {
    void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
using KeyInfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, KeyInfoFree>;
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The decoded body of the first PEM block labelled label; empty when none.
// found tells whether the block is there at all, legacyEncrypted whether its
// body carries the headers of a legacy encrypted key. Every copy of the
// Base64 text made on the way is wiped: for a plain key it is the key.
QByteArray pemBlock(const QString& text, const QString& label, bool* found = nullptr, bool* legacyEncrypted = nullptr)
{
    const QString escaped = QRegularExpression::escape(label);
    const QRegularExpression pattern(QStringLiteral("-----BEGIN ") + escaped + QStringLiteral("-----\\s*(.*?)\\s*-----END ") +
                                     escaped + QStringLiteral("-----"),
                                     QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return QByteArray();
    if (found != nullptr)
        *found = true;
    QString captured = match.captured(1);
    if (legacyEncrypted != nullptr)
        *legacyEncrypted =
            captured.contains(QLatin1String("Proc-Type:")) || captured.contains(QLatin1String("DEK-Info:"));
    // The Base64 text without its whitespace, in one buffer of its final size.
    SecretBytes base64(QByteArray(captured.size(), '\0'));
    int length = 0;
    for (const QChar c : qAsConst(captured))
        if (!c.isSpace())
            base64.bytes()[length++] = c.toLatin1();
    wipeText(captured);
    return QByteArray::fromBase64(QByteArray::fromRawData(base64.text(), length));
}

// Copies bytes into a caller's buffer of kCertFileBufferSize; a longer
// value is left out whole rather than cut.
bool copyOut(const QByteArray& bytes, unsigned char* out, unsigned long* outLen, const char* what)
{
    if (bytes.isEmpty())
        return false;
    if (static_cast<unsigned long>(bytes.size()) > kCertFileBufferSize) {
        qDebug() << "parseCertFile:" << what << "of" << bytes.size() << "bytes is over" << kCertFileBufferSize
                 << "and is left out";
        return false;
    }
    memcpy(out, bytes.constData(), size_t(bytes.size()));
    *outLen = static_cast<unsigned long>(bytes.size());
    return true;
}

bool storeKeyInfo(PKCS8_PRIV_KEY_INFO* info, unsigned char* key, unsigned long* keyLen)
{
    if (info == nullptr)
        return false;
    PkeyPtr pkey(EVP_PKCS82PKEY(info));
    return pkey && serializePkeyToDer(pkey.get(), key, keyLen);
}

// Whether one EncryptedPrivateKeyInfo may be decrypted: its own cost
// within the bounds. DER that is no EncryptedPrivateKeyInfo passes (its
// decryption fails before any derivation).
bool encryptedKeyAffordable(const QByteArray& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    SigPtr sig(d2i_X509_SIG(nullptr, &p, der.size()));
    if (!sig)
        return true;
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(sig.get(), &algorithm, nullptr);
    return pbeCostAllowed(algorithm);
}

// Whether OpenSSL's readers may be let loose on the file: every PEM block
// whose body is an EncryptedPrivateKeyInfo, whatever its label (OpenSSL's
// decoders try them all), must ask for a derivation within the bounds.
// KY_OK, KYR_DATA_TOO_LONG over a bound or for an unknown scheme,
// KYR_BAD_DATA for a block the PEM reader cannot read (what follows it is
// then not checked, so OpenSSL's reader may not run).
KyResult encryptedKeysAffordable(const QByteArray& bytes)
{
    BioPtr bio(BIO_new_mem_buf(bytes.constData(), bytes.size()));
    if (!bio)
        return KYR_NO_MEMORY;
    KyResult result = KY_OK;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        ERR_clear_error();
        // Secure flag: the reader's own copies are wiped, a plain key's included.
        if (PEM_read_bio_ex(bio.get(), &name, &header, &data, &len, PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) != 1) {
            if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) {
                qDebug() << "parseCertFile: a PEM block does not read";
                result = KYR_BAD_DATA;
            }
            break;
        }
        if (!encryptedKeyAffordable(QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(len))))
            result = KYR_DATA_TOO_LONG;
        OPENSSL_secure_free(name);
        OPENSSL_secure_free(header);
        OPENSSL_secure_clear_free(data, size_t(len));
        if (result != KY_OK)
            break;
    }
    ERR_clear_error();
    return result;
}

// Step b to d: the ENCRYPTED PRIVATE KEY block through OpenSSL, then PBES2 by hand.
bool decryptPrivateKey(const QByteArray& der, const SecretBytes& password, unsigned char* key, unsigned long* keyLen)
{
    if (der.isEmpty())
        return false;
    BioPtr bio(BIO_new_mem_buf(der.constData(), der.size()));
    SigPtr sig(bio ? d2i_PKCS8_bio(bio.get(), nullptr) : nullptr);
    if (!sig)
        return false;
    KeyInfoPtr info(PKCS8_decrypt(sig.get(), password.text(), password.bytes().size()));
    if (info)
        return storeKeyInfo(info.get(), key, keyLen);
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* data = nullptr;
    X509_SIG_get0(sig.get(), &algorithm, &data);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    if (OBJ_obj2nid(oid) != NID_pbes2)
        return false;
    unsigned char* algDer = nullptr;
    const int algLen = i2d_X509_ALGOR(algorithm, &algDer);
    if (algLen <= 0) {
        qDebug() << "pbes2Decrypt: i2d_X509_ALGOR failed";
        return false;
    }
    info.reset(pbes2Decrypt(algDer, algLen, ASN1_STRING_get0_data(data), ASN1_STRING_length(data),
                            password.bytes()));
    OPENSSL_free(algDer);
    return storeKeyInfo(info.get(), key, keyLen);
}

// Step 3: the password path. Its KY_OK says nothing of a key; a refusal
// of the file's cost is returned before any derivation has run.
KyResult readKeyWithPassword(const QString& text, const QByteArray& bytes, const QString& password,
                             unsigned char* key, unsigned long* keyLen)
{
    // OpenSSL's reader runs only when every block it may decrypt was checked;
    // a block it cannot read leaves what lies past it unchecked, so it is skipped then.
    const KyResult affordable = encryptedKeysAffordable(bytes);
    if (affordable == KYR_DATA_TOO_LONG)
        return affordable;
    // The block of step b is found by another reader than OpenSSL's: checked on its own.
    const QByteArray encrypted = pemBlock(text, QStringLiteral("ENCRYPTED PRIVATE KEY"));
    if (!encrypted.isEmpty() && !encryptedKeyAffordable(encrypted))
        return KYR_DATA_TOO_LONG;
    const SecretBytes secret(password.toUtf8());
    OPENSSL_add_all_algorithms_noconf();
    if (affordable == KY_OK) {
        BioPtr bio(BIO_new_mem_buf(bytes.constData(), bytes.size()));
        ERR_clear_error();
        PkeyPtr pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, password_callback,
                                                   const_cast<char*>(secret.text()))
                         : nullptr);
        if (pkey && serializePkeyToDer(pkey.get(), key, keyLen))
            return KY_OK;
        ERR_clear_error();
    }
    if (encrypted.isEmpty())
        return KY_OK;
    if (!decryptPrivateKey(encrypted, secret, key, keyLen))
        qDebug() << "parseCertFile: decryptPrivateKey failed — wrong password or unsupported algorithm";
    return KY_OK;
}

// Step 4: an unencrypted key block, copied as it stands. A legacy encrypted
// PEM body carries headers and ciphertext: it is no key to copy.
bool copyPlainKey(const QString& text, unsigned char* key, unsigned long* keyLen, bool* encryptedSeen)
{
    for (const char* label : {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"}) {
        bool found = false;
        bool legacyEncrypted = false;
        QByteArray der = pemBlock(text, QLatin1String(label), &found, &legacyEncrypted);
        if (!found)
            continue;
        if (legacyEncrypted) {
            qDebug() << "parseCertFile: the" << label << "block is encrypted; it needs its password";
            *encryptedSeen = true;
            return false;
        }
        const bool copied = copyOut(der, key, keyLen, label);
        wipeMemory(der.data(), size_t(der.size()));
        return copied;
    }
    return false;
}

// The file's bytes, read straight into one buffer of the file's size, so no
// stream or device buffer keeps a copy of a plain key's text. A file over
// the cap is refused by its size before a byte is read.
KyResult readFileBytes(QFile& file, SecretBytes& bytes)
{
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return KYR_NOT_FOUND;
    const qint64 size = file.size();
    if (size < 0 || size > kMaxCertFileSize) {
        qDebug() << "parseCertFile: file of" << size << "bytes is over" << kMaxCertFileSize << "and is not read";
        return KYR_BAD_PARAM;
    }
    bytes.bytes().resize(int(size));
    const qint64 read = size == 0 ? 0 : file.read(bytes.bytes().data(), size);
    if (read < 0)
        return KYR_NOT_FOUND;
    bytes.bytes().resize(int(read));
    return KY_OK;
}

bool isOneCertificate(const QByteArray& der)
{
    return ::isOneCertificate(reinterpret_cast<const unsigned char*>(der.constData()),
                              static_cast<unsigned long>(der.size()));
}

// Step 7: the whole file as a DER certificate, when it is one; false when
// it is not (nothing is taken then).
bool takeRawFile(const QByteArray& bytes, unsigned char* cert, unsigned long* certLen, unsigned long* keyLen)
{
    *keyLen = 0;
    if (static_cast<unsigned long>(bytes.size()) > kCertFileBufferSize) {
        qDebug() << "parseCertFile: file of" << bytes.size() << "bytes is over" << kCertFileBufferSize
                 << "and is left out";
        return false;
    }
    if (!isOneCertificate(bytes)) {
        qDebug() << "parseCertFile: the file holds no certificate or key";
        return false;
    }
    memcpy(cert, bytes.constData(), size_t(bytes.size()));
    *certLen = static_cast<unsigned long>(bytes.size());
    return true;
}

} // namespace

bool isOneCertificate(const unsigned char* der, unsigned long len)
{
    if (der == nullptr || len == 0 || len > static_cast<unsigned long>(std::numeric_limits<long>::max()))
        return false;
    const unsigned char* p = der;
    X509* x509 = d2i_X509(nullptr, &p, long(len));
    const bool one = x509 != nullptr && p == der + len;
    X509_free(x509);
    ERR_clear_error();
    return one;
}

uint32_t readImportFile(const QString& path, SecretBytes& bytes)
{
    QFile file(path);
    return readFileBytes(file, bytes);
}

bool certificateHasPublicKey(const unsigned char* cert, unsigned long certLen, const QByteArray& publicKeyDer)
{
    if (cert == nullptr || certLen == 0 || certLen > kCertFileBufferSize)
        return false;
    const unsigned char* p = cert;
    X509* x509 = d2i_X509(nullptr, &p, long(certLen));
    const unsigned char* q = reinterpret_cast<const unsigned char*>(publicKeyDer.constData());
    PkeyPtr publicKey(d2i_PUBKEY(nullptr, &q, publicKeyDer.size()));
    const bool same = x509 != nullptr && publicKey && EVP_PKEY_eq(X509_get0_pubkey(x509), publicKey.get()) == 1;
    X509_free(x509);
    ERR_clear_error();
    return same;
}

bool certificateMatchesKey(const unsigned char* cert, unsigned long certLen, const unsigned char* key,
                           unsigned long keyLen)
{
    if (cert == nullptr || key == nullptr || certLen == 0 || keyLen == 0 || certLen > kCertFileBufferSize ||
        keyLen > kCertFileBufferSize)
        return false;
    const unsigned char* p = cert;
    X509* x509 = d2i_X509(nullptr, &p, long(certLen));
    // PKCS#8, or the PKCS#1 and SEC1 forms a plain PEM key block holds.
    const unsigned char* q = key;
    PkeyPtr privateKey(d2i_AutoPrivateKey(nullptr, &q, long(keyLen)));
    const bool same = x509 != nullptr && privateKey && X509_check_private_key(x509, privateKey.get()) == 1;
    X509_free(x509);
    ERR_clear_error();
    return same;
}

int password_callback(char* buf, int size, int /*rwflag*/, void* userdata)
{
    if (userdata == nullptr || buf == nullptr || size <= 0)
        return 0;
    const char* password = static_cast<const char*>(userdata);
    const int length = std::min(int(strlen(password)), size);
    memcpy(buf, password, size_t(length));
    return length;
}

bool serializePkeyToDer(EVP_PKEY* pkey, unsigned char* out, unsigned long* outLen)
{
    // Secure memory: the key bytes are wiped when the BIO goes.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    long length = -1;
    if (bio && i2d_PKCS8PrivateKey_bio(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        length = BIO_get_mem_data(bio.get(), &data);
        if (length > 0 && static_cast<unsigned long>(length) <= kCertFileBufferSize) {
            memcpy(out, data, size_t(length));
            *outLen = static_cast<unsigned long>(length);
            return true;
        }
    }
    qDebug() << "serializePkeyToDer: key too large:" << (length > 0 ? length : -1);
    return false;
}

PKCS8_PRIV_KEY_INFO* pbes2Decrypt(const unsigned char* algDer, long algLen, const unsigned char* data, int dataLen,
                                  const QByteArray& password)
{
    Pbes2Params params;
    if (algDer == nullptr || data == nullptr || dataLen <= 0 || !readPbes2Params(algDer, algLen, params))
        return nullptr;
    if (params.keyLen > kMaxDerivedKey || params.keyLen < EVP_CIPHER_key_length(params.cipher)) {
        qDebug() << "pbes2Decrypt: keyLen invalid";
        return nullptr;
    }
    unsigned char derived[kMaxDerivedKey];
    if (PKCS5_PBKDF2_HMAC(password.constData(), password.size(),
                          reinterpret_cast<const unsigned char*>(params.salt.constData()), params.salt.size(),
                          int(params.iterations), params.digest, params.keyLen, derived) != 1) {
        qDebug() << "pbes2Decrypt: PBKDF2 failed";
        OPENSSL_cleanse(derived, sizeof derived);
        return nullptr;
    }
    std::vector<unsigned char> plain(size_t(dataLen) + kDecryptSlack);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int part = 0;
    int total = 0;
    const bool decrypted =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), params.cipher, nullptr, derived,
                           reinterpret_cast<const unsigned char*>(params.iv.constData())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain.data(), &part, data, dataLen) == 1 &&
        (total = part, EVP_DecryptFinal_ex(ctx.get(), plain.data() + part, &part) == 1);
    OPENSSL_cleanse(derived, sizeof derived);
    PKCS8_PRIV_KEY_INFO* info = nullptr;
    if (!decrypted) {
        qDebug() << "pbes2Decrypt: EVP_Decrypt failed";
    } else {
        total += part;
        qDebug() << "pbes2Decrypt: decrypted" << total << "bytes";
        const unsigned char* p = plain.data();
        info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, total);
        if (info == nullptr)
            qDebug() << "pbes2Decrypt: d2i_PKCS8_PRIV_KEY_INFO failed";
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return info;
}

uint32_t readCertFile(const QString& path, unsigned char* cert, unsigned long* certLen, unsigned char* key,
                      unsigned long* keyLen, const QString& password)
{
    QFile file(path);
    SecretBytes bytes{QByteArray()};
    const KyResult read = readFileBytes(file, bytes);
    if (read != KY_OK)
        return read;
    qDebug() << "parseCertFile: reading file:" << path;
    KyResult result = KY_OK;
    QString text = QString::fromUtf8(bytes.bytes());
    bool certBlock = false;
    const QByteArray certDer = pemBlock(text, QStringLiteral("CERTIFICATE"), &certBlock);
    // A certificate block that is no certificate leaves the file without one.
    bool noCertificate = certBlock && !isOneCertificate(certDer);
    if (noCertificate)
        qDebug() << "parseCertFile: the certificate block is no certificate";
    bool found = !noCertificate && copyOut(certDer, cert, certLen, "certificate");
    bool encryptedSeen = !pemBlock(text, QStringLiteral("ENCRYPTED PRIVATE KEY")).isEmpty();
    if (!password.isEmpty())
        result = readKeyWithPassword(text, bytes.bytes(), password, key, keyLen);
    bool keyFound = *keyLen != 0;
    if (!keyFound)
        keyFound = copyPlainKey(text, key, keyLen, &encryptedSeen);
    found = found || keyFound;
    // A key the file holds but that did not come out is no "file without a key".
    if (keyFound)
        result = KY_OK;
    else if (result == KY_OK && encryptedSeen)
        result = KYR_BAD_DATA;
    wipeText(text);
    file.close();
    if (!found && !takeRawFile(bytes.bytes(), cert, certLen, keyLen))
        noCertificate = true;
    // Bytes that are no certificate never go on as one.
    if (noCertificate && result == KY_OK)
        result = KYR_NOT_FOUND;
    return result;
}

void parseCertFile(const QString& path, unsigned char* cert, unsigned long* certLen, unsigned char* key,
                   unsigned long* keyLen, const QString& password)
{
    readCertFile(path, cert, certLen, key, keyLen, password);
}

#include "certfile.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>
#include <QTextStream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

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
QByteArray pemBlock(const QString& text, const QString& label, QString* body = nullptr)
{
    const QString escaped = QRegularExpression::escape(label);
    const QRegularExpression pattern(QStringLiteral("-----BEGIN ") + escaped + QStringLiteral("-----\\s*(.*?)\\s*-----END ") +
                                     escaped + QStringLiteral("-----"),
                                     QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return QByteArray();
    QString captured = match.captured(1);
    if (body != nullptr)
        *body = captured;
    captured.remove(QRegularExpression(QStringLiteral("\\s+")));
    return QByteArray::fromBase64(captured.toLatin1());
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

// Whether every ENCRYPTED PRIVATE KEY block may be decrypted at all: a
// count over the cap would keep the GUI thread busy for as long as the file asks.
bool encryptedKeyAllowed(const QByteArray& der)
{
    if (der.isEmpty())
        return true;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    SigPtr sig(d2i_X509_SIG(nullptr, &p, der.size()));
    if (!sig)
        return true;
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(sig.get(), &algorithm, nullptr);
    return pbeIterationsAllowed(algorithm);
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

// Step 3: the password path.
bool readKeyWithPassword(const QString& text, const QString& password, unsigned char* key, unsigned long* keyLen)
{
    const SecretBytes secret(password.toUtf8());
    SecretBytes utf8(text.toUtf8());
    const QByteArray encrypted = pemBlock(text, QStringLiteral("ENCRYPTED PRIVATE KEY"));
    if (!encryptedKeyAllowed(encrypted))
        return false;
    OPENSSL_add_all_algorithms_noconf();
    BioPtr bio(BIO_new_mem_buf(utf8.bytes().constData(), utf8.bytes().size()));
    ERR_clear_error();
    PkeyPtr pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, password_callback,
                                               const_cast<char*>(secret.text()))
                     : nullptr);
    if (pkey && serializePkeyToDer(pkey.get(), key, keyLen))
        return true;
    ERR_clear_error();
    if (encrypted.isEmpty())
        return false;
    const bool found = decryptPrivateKey(encrypted, secret, key, keyLen);
    if (!found)
        qDebug() << "parseCertFile: decryptPrivateKey failed — wrong password or unsupported algorithm";
    return found;
}

// Step 4: an unencrypted key block, copied as it stands. A legacy encrypted
// PEM body carries headers and ciphertext: it is no key to copy.
bool copyPlainKey(const QString& text, unsigned char* key, unsigned long* keyLen)
{
    for (const char* label : {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"}) {
        QString body;
        QByteArray der = pemBlock(text, QLatin1String(label), &body);
        if (body.isNull())
            continue;
        if (body.contains(QLatin1String("Proc-Type:")) || body.contains(QLatin1String("DEK-Info:"))) {
            qDebug() << "parseCertFile: the" << label << "block is encrypted; it needs its password";
            return false;
        }
        const bool copied = copyOut(der, key, keyLen, label);
        wipeMemory(der.data(), size_t(der.size()));
        return copied;
    }
    return false;
}

// Step 7: the whole file as a DER certificate.
void readRawFile(const QString& path, unsigned char* cert, unsigned long* certLen, unsigned long* keyLen)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    *keyLen = 0;
    if (static_cast<unsigned long>(bytes.size()) > kCertFileBufferSize) {
        qDebug() << "parseCertFile: file of" << bytes.size() << "bytes is over" << kCertFileBufferSize
                 << "and is left out";
        return;
    }
    memcpy(cert, bytes.constData(), size_t(bytes.size()));
    *certLen = static_cast<unsigned long>(bytes.size());
}

} // namespace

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

void parseCertFile(const QString& path, unsigned char* cert, unsigned long* certLen, unsigned char* key,
                   unsigned long* keyLen, const QString& password)
{
    QFile file(path);
    bool found = false;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "parseCertFile: reading file:" << path;
        QString text = QTextStream(&file).readAll();
        found = copyOut(pemBlock(text, QStringLiteral("CERTIFICATE")), cert, certLen, "certificate");
        bool keyFound = !password.isEmpty() && readKeyWithPassword(text, password, key, keyLen);
        if (!keyFound)
            keyFound = copyPlainKey(text, key, keyLen);
        found = found || keyFound;
        wipeText(text);
        file.close();
    }
    if (!found)
        readRawFile(path, cert, certLen, keyLen);
}

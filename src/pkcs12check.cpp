// A PKCS#12 file opened on the program's side before its import, so that a
// wrong password, a key derivation over the bounds or a certificate that is
// not the key's is refused before the card is asked for anything.
#include "certfile.h"

#include <QDebug>

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <memory>
#include <vector>

#include "KyResult.h"
#include "pbes2params.h"
#include "secretbytes.h"

namespace {

struct Pkcs12Free {
    void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};
struct SafesFree {
    void operator()(STACK_OF(PKCS7) * safes) const { sk_PKCS7_pop_free(safes, PKCS7_free); }
};
struct BagsFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * bags) const { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
};
struct KeyInfoFree {
    void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;

// The password as the file's MAC takes it: an empty one is either no
// password or the empty text, as the file was made.
struct Password {
    const char* text = nullptr;
    int length = 0;
};

struct Contents {
    PkeyPtr key;
    std::vector<CertPtr> certs;
};

KyResult takeBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const Password& password, Contents& contents, int depth);

KyResult takeKey(PKCS8_PRIV_KEY_INFO* info, Contents& contents)
{
    PkeyPtr key(info != nullptr ? EVP_PKCS82PKEY(info) : nullptr);
    if (!key)
        return KYR_BAD_DATA;
    if (!contents.key)
        contents.key = std::move(key);
    return KY_OK;
}

KyResult takeBag(const PKCS12_SAFEBAG* bag, const Password& password, Contents& contents, int depth)
{
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_pkcs8ShroudedKeyBag: {
        const X509_ALGOR* algorithm = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
        if (!pbeCostAllowed(algorithm))
            return KYR_DATA_TOO_LONG;
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, KeyInfoFree> info(
            PKCS12_decrypt_skey(bag, password.text, password.length));
        return takeKey(info.get(), contents);
    }
    case NID_keyBag:
        return takeKey(const_cast<PKCS8_PRIV_KEY_INFO*>(PKCS12_SAFEBAG_get0_p8inf(bag)), contents);
    case NID_certBag:
        if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
            CertPtr cert(PKCS12_SAFEBAG_get1_cert(bag));
            if (!cert)
                return KYR_BAD_DATA;
            contents.certs.push_back(std::move(cert));
        }
        return KY_OK;
    case NID_safeContentsBag:
        // Nested contents; a file that nests without end is no key file.
        return depth < 4 ? takeBags(PKCS12_SAFEBAG_get0_safes(bag), password, contents, depth + 1) : KYR_BAD_DATA;
    default:
        return KY_OK;
    }
}

KyResult takeBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const Password& password, Contents& contents, int depth)
{
    if (bags == nullptr)
        return KYR_BAD_DATA;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const KyResult result = takeBag(sk_PKCS12_SAFEBAG_value(bags, i), password, contents, depth);
        if (result != KY_OK)
            return result;
    }
    return KY_OK;
}

// One item of the authenticated safe: plain, or encrypted under the password.
KyResult takeSafe(PKCS7* safe, const Password& password, Contents& contents)
{
    const int nid = OBJ_obj2nid(safe->type);
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree> bags;
    if (nid == NID_pkcs7_data) {
        bags.reset(PKCS12_unpack_p7data(safe));
    } else if (nid == NID_pkcs7_encrypted) {
        if (safe->d.encrypted == nullptr || safe->d.encrypted->enc_data == nullptr ||
            !pbeCostAllowed(safe->d.encrypted->enc_data->algorithm))
            return KYR_DATA_TOO_LONG;
        bags.reset(PKCS12_unpack_p7encdata(safe, password.text, password.length));
    } else {
        return KY_OK;
    }
    return takeBags(bags.get(), password, contents, 0);
}

// The MAC's cost is checked before it is run; a MAC that does not match is
// a wrong password. The password that matched is the one to decrypt with.
KyResult checkMac(PKCS12* p12, const SecretBytes& secret, Password& password)
{
    password = {secret.text(), secret.bytes().size()};
    if (!PKCS12_mac_present(p12))
        return KY_OK;
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
    uint64_t count = 1;
    if (iterations != nullptr && ASN1_INTEGER_get_uint64(&count, iterations) != 1)
        return KYR_BAD_DATA;
    if (!pbeIterationsAllowed(count))
        return KYR_DATA_TOO_LONG;
    if (PKCS12_verify_mac(p12, password.text, password.length) == 1)
        return KY_OK;
    if (password.length == 0 && PKCS12_verify_mac(p12, nullptr, 0) == 1) {
        password = {};
        return KY_OK;
    }
    return KYR_BAD_DATA;
}

KyResult readContents(const QByteArray& der, const SecretBytes& secret, Contents& contents)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12(nullptr, &p, der.size()));
    if (!p12)
        return KYR_BAD_DATA;
    Password password;
    KyResult result = checkMac(p12.get(), secret, password);
    if (result != KY_OK)
        return result;
    std::unique_ptr<STACK_OF(PKCS7), SafesFree> safes(PKCS12_unpack_authsafes(p12.get()));
    if (!safes)
        return KYR_BAD_DATA;
    for (int i = 0; i < sk_PKCS7_num(safes.get()) && result == KY_OK; ++i)
        result = takeSafe(sk_PKCS7_value(safes.get(), i), password, contents);
    return result;
}

// A file without a key: its first certificate is what it imports, as the
// same certificate from a PEM file would be.
KyResult takeCertificate(const Contents& contents, QByteArray* certificate)
{
    if (contents.certs.empty()) {
        qDebug() << "checkPkcs12File: the file holds neither a key nor a certificate";
        return KYR_NOT_FOUND;
    }
    if (certificate == nullptr)
        return KY_OK;
    unsigned char* der = nullptr;
    const int length = i2d_X509(contents.certs.front().get(), &der);
    if (length <= 0)
        return KYR_NOT_FOUND;
    *certificate = QByteArray(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    return KY_OK;
}

} // namespace

uint32_t checkPkcs12File(const QString& path, const QString& password, bool* hasKey, QByteArray* certificate)
{
    *hasKey = false;
    SecretBytes bytes{QByteArray()};
    uint32_t result = readImportFile(path, bytes);
    if (result != KY_OK)
        return result;
    const SecretBytes secret(password.toUtf8());
    Contents contents;
    ERR_clear_error();
    result = readContents(bytes.bytes(), secret, contents);
    ERR_clear_error();
    if (result != KY_OK) {
        qDebug() << "checkPkcs12File: the file does not open:" << QString::number(result, 16);
        return result;
    }
    *hasKey = contents.key != nullptr;
    if (!contents.key)
        return takeCertificate(contents, certificate);
    if (contents.certs.empty())
        return KY_OK;
    // The certificate the import takes is the key's; a file without one is refused.
    for (const CertPtr& cert : contents.certs)
        if (X509_check_private_key(cert.get(), contents.key.get()) == 1) {
            ERR_clear_error();
            return KY_OK;
        }
    ERR_clear_error();
    qDebug() << "checkPkcs12File: no certificate of the file is its key's";
    return KYR_VERIFY_FAILED;
}

#include "pbes2params.h"

#include <QDebug>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "KyP5.h"

namespace {

constexpr int kMaxKeyLen = 64;
constexpr int kMaxIntegerBytes = 4;

// A position in the DER and the bytes left after it.
struct Cursor {
    const unsigned char* p;
    long left;
};

struct Header {
    const unsigned char* start = nullptr;
    int tag = -1;
    long len = 0;
    const unsigned char* content = nullptr;
};

// Reads one TLV header; the content must lie within what is left.
bool readHeader(Cursor& at, Header& header)
{
    if (at.left <= 0)
        return false;
    const unsigned char* p = at.p;
    header.start = at.p;
    int cls = 0;
    const int flags = ASN1_get_object(&p, &header.len, &header.tag, &cls, at.left);
    if ((flags & 0x80) != 0 || cls != V_ASN1_UNIVERSAL)
        return false;
    header.content = p;
    at.left -= p - at.p;
    at.p = p;
    return header.len <= at.left;
}

// Steps past the content of a primitive element just read.
void skipContent(Cursor& at, const Header& header)
{
    at.p += header.len;
    at.left -= header.len;
}

bool expect(Cursor& at, int tag, Header& header)
{
    return readHeader(at, header) && header.tag == tag;
}

// A non-negative INTEGER of at most four content bytes, big-endian; a
// longer one would overflow the count.
bool readUint32(const Header& header, uint32_t& value)
{
    if (header.len < 1 || header.len > kMaxIntegerBytes || (header.content[0] & 0x80) != 0)
        return false;
    value = 0;
    for (long i = 0; i < header.len; ++i)
        value = (value << 8) | header.content[i];
    return true;
}

int readOidNid(const Header& header)
{
    // d2i_ASN1_OBJECT takes the whole element, header included.
    const unsigned char* p = header.start;
    ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &p, long(header.content - header.start) + header.len);
    if (object == nullptr)
        return -1;
    const int nid = OBJ_obj2nid(object);
    ASN1_OBJECT_free(object);
    return nid;
}

const EVP_MD* prfDigest(int nid)
{
    switch (nid) {
    case NID_hmacWithSHA256:
        return EVP_sha256();
    case NID_hmacWithSHA384:
        return EVP_sha384();
    case NID_hmacWithSHA512:
        return EVP_sha512();
    default:
        return EVP_sha1();
    }
}

const EVP_CIPHER* schemeCipher(int nid)
{
    switch (nid) {
    case NID_aes_128_cbc:
        return EVP_aes_128_cbc();
    case NID_aes_192_cbc:
        return EVP_aes_192_cbc();
    case NID_aes_256_cbc:
        return EVP_aes_256_cbc();
    case NID_des_ede3_cbc:
        return EVP_des_ede3_cbc();
    default:
        return nullptr;
    }
}

// PBKDF2-params: salt, iteration count, optional key length and PRF.
bool readPbkdf2(Cursor& at, Pbes2Params& params)
{
    Header header;
    if (!expect(at, V_ASN1_OCTET_STRING, header)) {
        qDebug() << "pbes2Decrypt: not salt";
        return false;
    }
    params.salt = QByteArray(reinterpret_cast<const char*>(header.content), int(header.len));
    skipContent(at, header);
    qDebug() << "pbes2Decrypt: salt len =" << params.salt.size();
    if (!expect(at, V_ASN1_INTEGER, header) || !readUint32(header, params.iterations)) {
        qDebug() << "pbes2Decrypt: not iter";
        return false;
    }
    skipContent(at, header);
    qDebug() << "pbes2Decrypt: iterations =" << params.iterations;
    if (KyPbeCheckIterations(params.iterations) != 0) {
        qDebug() << "pbes2Decrypt: iterations over the limit" << KyPbeMaxIterations();
        return false;
    }
    Cursor peek = at;
    if (readHeader(peek, header) && header.tag == V_ASN1_INTEGER) {
        uint32_t keyLen = 0;
        if (!readUint32(header, keyLen) || keyLen > kMaxKeyLen) {
            qDebug() << "pbes2Decrypt: keyLen invalid";
            return false;
        }
        params.keyLen = int(keyLen);
        qDebug() << "pbes2Decrypt: keyLen =" << params.keyLen;
        at = peek;
        skipContent(at, header);
    }
    int prfNid = NID_hmacWithSHA1;
    peek = at;
    if (readHeader(peek, header) && header.tag == V_ASN1_SEQUENCE) {
        Header oid;
        Cursor inner{header.content, header.len};
        if (expect(inner, V_ASN1_OBJECT, oid))
            prfNid = readOidNid(oid);
    }
    params.digest = prfDigest(prfNid);
    return true;
}

bool readScheme(Cursor& at, Pbes2Params& params)
{
    Header header;
    if (!readHeader(at, header) || header.tag != V_ASN1_SEQUENCE) {
        qDebug() << "pbes2Decrypt: not Enc SEQUENCE, tag=" << header.tag;
        return false;
    }
    Cursor scheme{header.content, header.len};
    qDebug() << "pbes2Decrypt: encScheme starts, remaining bytes =" << scheme.left;
    if (!readHeader(scheme, header) || header.tag != V_ASN1_OBJECT) {
        qDebug() << "pbes2Decrypt: not Enc OID, tag=" << header.tag;
        return false;
    }
    const int encNid = readOidNid(header);
    if (encNid < 0) {
        qDebug() << "pbes2Decrypt: d2i enc OID failed";
        return false;
    }
    skipContent(scheme, header);
    qDebug() << "pbes2Decrypt: encNid =" << encNid;
    params.cipher = schemeCipher(encNid);
    if (params.cipher == nullptr) {
        qDebug() << "pbes2Decrypt: unsupported cipher";
        return false;
    }
    if (params.keyLen == 0)
        params.keyLen = EVP_CIPHER_key_length(params.cipher);
    const int ivLen = EVP_CIPHER_iv_length(params.cipher);
    header = Header();
    if (!readHeader(scheme, header) || header.tag != V_ASN1_OCTET_STRING || header.len != ivLen) {
        qDebug() << "pbes2Decrypt: IV invalid:" << header.tag << header.len << ivLen;
        return false;
    }
    params.iv = QByteArray(reinterpret_cast<const char*>(header.content), ivLen);
    return true;
}

} // namespace

bool readPbes2Params(const unsigned char* der, long len, Pbes2Params& params)
{
    Cursor at{der, len};
    Header header;
    if (!expect(at, V_ASN1_SEQUENCE, header) || !expect(at, V_ASN1_OBJECT, header)) {
        qDebug() << "pbes2Decrypt: not SEQUENCE";
        return false;
    }
    skipContent(at, header);
    qDebug() << "pbes2Decrypt: param DER len =" << at.left;
    if (!expect(at, V_ASN1_SEQUENCE, header)) {
        qDebug() << "pbes2Decrypt: not SEQUENCE";
        return false;
    }
    if (!expect(at, V_ASN1_SEQUENCE, header)) {
        qDebug() << "pbes2Decrypt: not KDF SEQUENCE";
        return false;
    }
    Cursor kdf{header.content, header.len};
    skipContent(at, header);
    if (!expect(kdf, V_ASN1_OBJECT, header)) {
        qDebug() << "pbes2Decrypt: not KDF OID";
        return false;
    }
    skipContent(kdf, header);
    if (!expect(kdf, V_ASN1_SEQUENCE, header)) {
        qDebug() << "pbes2Decrypt: not PBKDF2 SEQUENCE";
        return false;
    }
    Cursor pbkdf2{header.content, header.len};
    return readPbkdf2(pbkdf2, params) && readScheme(at, params);
}

bool pbeIterationsAllowed(const X509_ALGOR* algorithm)
{
    const ASN1_OBJECT* oid = nullptr;
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(&oid, &type, &value, algorithm);
    if (type != V_ASN1_SEQUENCE || value == nullptr)
        return true;
    const ASN1_STRING* sequence = static_cast<const ASN1_STRING*>(value);
    const unsigned char* p = ASN1_STRING_get0_data(sequence);
    const long len = ASN1_STRING_length(sequence);
    uint64_t iterations = 0;
    bool known = false;
    if (OBJ_obj2nid(oid) == NID_pbes2) {
        PBE2PARAM* pbe2 = d2i_PBE2PARAM(nullptr, &p, len);
        if (pbe2 != nullptr && pbe2->keyfunc != nullptr && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2 &&
            pbe2->keyfunc->parameter != nullptr && pbe2->keyfunc->parameter->type == V_ASN1_SEQUENCE) {
            const ASN1_STRING* kdf = pbe2->keyfunc->parameter->value.sequence;
            const unsigned char* q = ASN1_STRING_get0_data(kdf);
            PBKDF2PARAM* pbkdf2 = d2i_PBKDF2PARAM(nullptr, &q, ASN1_STRING_length(kdf));
            known = pbkdf2 != nullptr && ASN1_INTEGER_get_uint64(&iterations, pbkdf2->iter) == 1;
            PBKDF2PARAM_free(pbkdf2);
        }
        PBE2PARAM_free(pbe2);
    } else {
        PBEPARAM* pbe = d2i_PBEPARAM(nullptr, &p, len);
        known = pbe != nullptr && ASN1_INTEGER_get_uint64(&iterations, pbe->iter) == 1;
        PBEPARAM_free(pbe);
    }
    if (!known)
        return true;
    if (iterations > KyPbeMaxIterations()) {
        qDebug() << "parseCertFile: iteration count" << iterations << "over the limit" << KyPbeMaxIterations();
        return false;
    }
    return true;
}

/*
 * Reads PBES2 parameters out of DER and judges what a password-based decryption may cost.
 * readPbes2Params walks the bytes with cursors: reading a header leaves the cursor at the content,
 * so a SEQUENCE is entered by reading on and a primitive is passed with skipContent. The key
 * derivation is read before the cipher, because the cipher step fills in a key length the file
 * left out. pbeCostAllowed takes an identifier OpenSSL has already parsed and checks its iteration
 * count or scrypt cost without deriving a key.
 */
#include "pbes2params.h"

#include <QDebug>

#include <openssl/asn1.h>
#include <openssl/evp.h>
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

// start is the tag byte and content the first byte after the length; both point into the caller's
// DER. The tag of -1 marks a header not yet read.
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
    // OpenSSL sets bit 0x80 in the result when the header is malformed or its length exceeds what
    // is left.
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
    // The top bit of the first byte is the sign. Content 08 00 gives 2048; the largest value
    // accepted is 7F FF FF FF, since FF FF FF FF needs a leading zero and thus five bytes.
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
    // A well-formed OID that OpenSSL does not know gives NID_undef, which is 0; -1 is kept for one
    // that cannot be decoded.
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
    // A deep copy, so the salt does not depend on the DER buffer staying alive.
    params.salt = QByteArray(reinterpret_cast<const char*>(header.content), int(header.len));
    skipContent(at, header);
    qDebug() << "pbes2Decrypt: salt len =" << params.salt.size();
    if (!expect(at, V_ASN1_INTEGER, header) || !readUint32(header, params.iterations)) {
        qDebug() << "pbes2Decrypt: not iter";
        return false;
    }
    skipContent(at, header);
    qDebug() << "pbes2Decrypt: iterations =" << params.iterations;
    // Checked as soon as the count is known, before a key is derived with it.
    if (KyPbeCheckIterations(params.iterations) != 0) {
        qDebug() << "pbes2Decrypt: iterations over the limit" << KyPbeMaxIterations();
        return false;
    }
    // The key length is optional, so it is read on a copy. at moves only if the element is an
    // INTEGER; otherwise the same bytes are read again as the PRF.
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
    // The standard's default when the file names no PRF.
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
    // Zero means the file stated no length. The cipher's own is used then, such as 32 bytes for
    // AES-256-CBC.
    if (params.keyLen == 0)
        params.keyLen = EVP_CIPHER_key_length(params.cipher);
    // The IV must fit exactly: 16 bytes for the AES ciphers, 8 for triple DES.
    const int ivLen = EVP_CIPHER_iv_length(params.cipher);
    // Cleared so that the log line below does not show the OID's tag if no header can be read.
    header = Header();
    if (!readHeader(scheme, header) || header.tag != V_ASN1_OCTET_STRING || header.len != ivLen) {
        qDebug() << "pbes2Decrypt: IV invalid:" << header.tag << header.len << ivLen;
        return false;
    }
    params.iv = QByteArray(reinterpret_cast<const char*>(header.content), ivLen);
    return true;
}

} // namespace

// der must begin at the AlgorithmIdentifier's SEQUENCE. After a false return params may hold the
// fields read so far, so it must not be used.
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
    // The derivation gets a cursor of its own, bounded by its SEQUENCE, while at moves on to the
    // encryption scheme.
    Cursor kdf{header.content, header.len};
    skipContent(at, header);
    // Only PBKDF2 is walked: another derivation's numbers are no iteration count.
    if (!expect(kdf, V_ASN1_OBJECT, header) || readOidNid(header) != NID_id_pbkdf2) {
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

namespace {

// scrypt (RFC 7914) as a file may ask for it: its memory is 128·N·r bytes,
// its work 128·N·r·p bytes mixed twice over. Both are bounded so that one
// derivation stays well under a second on the GUI thread; OpenSSL's own
// defaults (N = 2^14, r = 8, p = 1: 16 MiB, one pass) fit with room.
constexpr uint64_t kScryptMaxMemory = 64ull << 20;
// Work is memory times p, and p is at least 1, so this bound also holds the memory to 32 MiB.
constexpr uint64_t kScryptMaxWork = 32ull << 20;

bool uint64Of(const ASN1_INTEGER* integer, uint64_t& value)
{
    // OpenSSL reports failure for a negative number or one wider than 64 bits.
    return integer != nullptr && ASN1_INTEGER_get_uint64(&value, integer) == 1;
}

bool iterationsAllowed(uint64_t iterations)
{
    if (iterations <= KyPbeMaxIterations())
        return true;
    qDebug() << "parseCertFile: iteration count" << iterations << "over the limit" << KyPbeMaxIterations();
    return false;
}

// The key derivation of a PBES2 identifier: PBKDF2 within the iteration
// cap, scrypt within its memory and work bounds, nothing else.
bool kdfAllowed(const X509_ALGOR* keyfunc)
{
    // The type must be known before the union's sequence member is read.
    if (keyfunc == nullptr || keyfunc->parameter == nullptr || keyfunc->parameter->type != V_ASN1_SEQUENCE)
        return false;
    const ASN1_STRING* params = keyfunc->parameter->value.sequence;
    const unsigned char* p = ASN1_STRING_get0_data(params);
    const long len = ASN1_STRING_length(params);
    const int nid = OBJ_obj2nid(keyfunc->algorithm);
    if (nid == NID_id_pbkdf2) {
        PBKDF2PARAM* pbkdf2 = d2i_PBKDF2PARAM(nullptr, &p, len);
        uint64_t iterations = 0;
        const bool read = pbkdf2 != nullptr && uint64Of(pbkdf2->iter, iterations);
        // The count has been copied out by now, and freeing null does nothing.
        PBKDF2PARAM_free(pbkdf2);
        return read && iterationsAllowed(iterations);
    }
    if (nid == NID_id_scrypt) {
        SCRYPT_PARAMS* scrypt = d2i_SCRYPT_PARAMS(nullptr, &p, len);
        uint64_t n = 0, r = 0, parallel = 0;
        const bool read = scrypt != nullptr && uint64Of(scrypt->costParameter, n) &&
                          uint64Of(scrypt->blockSize, r) && uint64Of(scrypt->parallelizationParameter, parallel);
        SCRYPT_PARAMS_free(scrypt);
        // r and memory are divisors below, so zeros must be gone by then.
        if (!read || n == 0 || r == 0 || parallel == 0)
            return false;
        // Each factor is checked before it multiplies, so nothing overflows.
        const uint64_t memory = (n <= kScryptMaxMemory / 128 / r) ? 128 * n * r : kScryptMaxMemory + 1;
        // Limit plus one stands for "too much" without computing the product. N = 16384 and r = 8
        // need 16 MiB, so p may be at most 2; p = 3 would make 48 MiB of work and is refused.
        const uint64_t work = (memory <= kScryptMaxMemory && parallel <= kScryptMaxWork / memory)
                                  ? memory * parallel
                                  : kScryptMaxWork + 1;
        qDebug() << "parseCertFile: scrypt N =" << n << "r =" << r << "p =" << parallel;
        if (memory <= kScryptMaxMemory && work <= kScryptMaxWork)
            return true;
        qDebug() << "parseCertFile: scrypt cost over the limit: memory" << memory << "of" << kScryptMaxMemory
                 << ", work" << work << "of" << kScryptMaxWork;
        return false;
    }
    qDebug() << "parseCertFile: key derivation" << nid << "is not known; over the limit of what is run";
    return false;
}

} // namespace

bool pbeIterationsAllowed(uint64_t iterations)
{
    return iterationsAllowed(iterations);
}

bool pbeCostAllowed(const X509_ALGOR* algorithm)
{
    const ASN1_OBJECT* oid = nullptr;
    int type = 0;
    const void* value = nullptr;
    // The results point into algorithm and are not freed here. Without parameters, value keeps its
    // null.
    X509_ALGOR_get0(&oid, &type, &value, algorithm);
    const int nid = OBJ_obj2nid(oid);
    if (type != V_ASN1_SEQUENCE || value == nullptr) {
        qDebug() << "parseCertFile: encryption" << nid << "without readable parameters; over the limit of what is run";
        return false;
    }
    // The string holds the whole encoded SEQUENCE, tag and length included, as the d2i functions
    // expect.
    const ASN1_STRING* sequence = static_cast<const ASN1_STRING*>(value);
    const unsigned char* p = ASN1_STRING_get0_data(sequence);
    const long len = ASN1_STRING_length(sequence);
    // Tested first because OpenSSL's table of outer schemes lists PBES2 too, yet its parameters
    // are two nested identifiers, not a salt and a count.
    if (nid == NID_pbes2) {
        PBE2PARAM* pbe2 = d2i_PBE2PARAM(nullptr, &p, len);
        const bool allowed = pbe2 != nullptr && kdfAllowed(pbe2->keyfunc);
        PBE2PARAM_free(pbe2);
        return allowed;
    }
    // The PKCS#5 v1 and PKCS#12 schemes: a salt and an iteration count.
    if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) == 1) {
        PBEPARAM* pbe = d2i_PBEPARAM(nullptr, &p, len);
        uint64_t iterations = 0;
        const bool read = pbe != nullptr && uint64Of(pbe->iter, iterations);
        PBEPARAM_free(pbe);
        return read && iterationsAllowed(iterations);
    }
    qDebug() << "parseCertFile: encryption" << nid << "is not known; over the limit of what is run";
    return false;
}

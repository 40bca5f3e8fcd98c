// File-system applet key import: the private key travels encrypted under a
// fresh AES-128 key, which travels encrypted under a transport RSA-2048 key
// that the card generates in the target container. Both commands go wrapped.
#include <string.h>

#include "KyCommon.h"
#include "KyDerKey.h"
#include "KyEcc.h"
#include "KyRsa.h"
#include "KySymm.h"
#include "MiniResult.h"
#include "XCosApdu.h"

namespace ViZevuDorera {
namespace xcos {

namespace {

// Moves a caller's RSA or elliptic-curve private key into a card container, driven from start to
// end by ImportKeyPair. It refuses unsupported keys first, has the card make the transport pair,
// and then builds two ciphertexts on the host: the random session key under the transport public
// key, and the encoded, padded private key under the session key. The Put helpers lay these out in
// a command body, which SendImport sends and empties. A 4096-bit RSA key takes two commands, other
// keys one.
const uint32_t kTransportBits = 2048;
const uint32_t kSessionKeyLen = 16;
const uint32_t kRsa4096 = 512;
const uint8_t kImportTag[] = {0x00, 0x80, 0x00, 0x01};

struct CurveCode {
    uint32_t keyType;
    uint8_t code;
};
const CurveCode kImportCurves[] = {
    {KY_CURVE_P256, 1}, {KY_CURVE_P384, 2}, {KY_CURVE_P521, 3}, {KY_CURVE_SECP256K1, 4}};

// P1 and P2 of the import; false for a key the card does not take.
bool ImportParams(const KyKeyBlob& key, uint32_t keySpec, uint8_t* p1, uint8_t* p2)
{
    // P1 joins a keySpec bit to the kind of key. With keySpec 1 a 256-byte RSA key gives 0x20 and
    // a 512-byte one 0x21; P-384 with keySpec 2 gives P1 0x12 and P2 2.
    const uint8_t specBit = keySpec == 2 ? 0x10 : 0x20;
    if (key.keyType == KY_KEYTYPE_RSA) {
        if (key.keyLen < 64 || key.keyLen > kRsa4096) return false;
        *p1 = uint8_t((key.keyLen == kRsa4096 ? 0x01 : 0x00) | specBit);
        *p2 = 0;
        return true;
    }
    for (const CurveCode& c : kImportCurves) {
        // The length has to match the curve exactly, because EncodePrivateKey copies keyLen bytes
        // from each of X, Y and d.
        if (c.keyType == key.keyType && key.keyLen == KyEccGetKeyLen(c.keyType)) {
            *p1 = uint8_t(0x02 | specBit);
            *p2 = c.code;
            return true;
        }
    }
    return false;
}

// RSAPrivateKey, or X ‖ Y ‖ d (each P-521 number after two zero bytes).
KyResult EncodePrivateKey(const KyKeyBlob& key, XBytes* out)
{
    if (key.keyType == KY_KEYTYPE_RSA) {
        uint32_t len = 0;
        // The first call only asks for the length, and the second call's result is the one
        // returned. A zero length still gets a one-byte buffer.
        KyDerEncodePrivateKey(&key, nullptr, &len);
        out->assign(len ? len : 1, 0);
        KyResult r = KyDerEncodePrivateKey(&key, out->data(), &len);
        out->resize(len);
        return r;
    }
    const uint32_t n = key.keyLen;
    // A P-521 number of 66 bytes becomes 68, so the whole encoding is 204 bytes. The numbers are
    // appended, so out must be empty on entry.
    const uint32_t lead = n == KyEccGetKeyLen(KY_CURVE_P521) ? 2 : 0;
    for (const uint8_t* part : {key.u.ecc.X, key.u.ecc.Y, key.u.ecc.d}) {
        out->insert(out->end(), lead, 0x00);
        PutBytes(*out, part, n);
    }
    return KY_OK;
}

// The session key K padded with PKCS#1 type 2 and raised to the transport key.
KyResult WrapSessionKey(const KyKeyBlob& transport, const uint8_t* k, XBytes* wrapped)
{
    const uint32_t n = transport.keyLen;
    // The padded block is as long as the modulus: 256 bytes for the 2048-bit transport key, of
    // which 16 are the session key.
    XBytes block(n);
    uint32_t blockLen = n;
    KyResult r = KyPadData(k, kSessionKeyLen, KY_PAD_PKCS1_BT2, n, block.data(), &blockLen);
    if (r == KY_OK) {
        wrapped->assign(n, 0);
        r = KyRsaPubKeyEncrypt(n, transport.u.rsa.n, transport.u.rsa.e, transport.u.rsa.exponentLen, block.data(),
                               wrapped->data());
    }
    block.clear();
    return r;
}

KyResult EncryptPrivateKey(const KyKeyBlob& key, const uint8_t* k, XBytes* encrypted)
{
    XBytes plain, padded;
    KyResult r = EncodePrivateKey(key, &plain);
    if (r == KY_OK) {
        // PKCS#5 adds between 1 and 16 bytes, so 16 spare bytes are enough: the 96 bytes of a
        // P-256 key grow to 112, the 204 of P-521 to 208.
        padded.resize(plain.size() + 16);
        uint32_t paddedLen = uint32_t(padded.size());
        r = KyPadData(plain.data(), uint32_t(plain.size()), KY_PAD_PKCS5, 16, padded.data(), &paddedLen);
        padded.resize(paddedLen);
    }
    if (r == KY_OK) {
        // Padding has made the input a whole number of AES blocks, so the ciphertext buffer takes
        // the same size.
        encrypted->assign(padded.size(), 0);
        uint32_t len = uint32_t(encrypted->size());
        r = KySymmEncrypt(KY_SYMM_AES128, k, padded.data(), uint32_t(padded.size()), encrypted->data(), &len);
    }
    plain.clear();
    padded.clear();
    return r;
}

KyResult SendImport(CxTokenCos& cos, uint8_t p1, uint8_t p2, XBytes& body)
{
    XCommand cmd = XCmd(0x56, p1, p2, body, true);
    cmd.sensitive = true;
    XBytes reply;
    KyResult r = XTransmit(cos, cmd, &reply);
    cmd.body.clear();
    // The caller's body is emptied on success and failure alike, so a following command has to be
    // built again from PutHead.
    body.clear();
    return r == KY_OK ? r : KY_FAIL(r);
}

void PutHead(XBytes& body, uint16_t app, uint16_t cnt)
{
    PutBe16(body, app);
    PutBe16(body, cnt);
}

void PutWrapped(XBytes& body, const XBytes& wrapped)
{
    PutBytes(body, kImportTag, sizeof kImportTag);
    PutBe32(body, uint32_t(wrapped.size()));
    PutBytes(body, wrapped.data(), uint32_t(wrapped.size()));
}

void PutEncrypted(XBytes& body, uint32_t bits, const XBytes& encrypted)
{
    PutBe32(body, bits);
    PutBe32(body, uint32_t(encrypted.size()));
    PutBytes(body, encrypted.data(), uint32_t(encrypted.size()));
}

}  // namespace

KyResult ImportKeyPair(CxTokenCos& cos, const KyKeyBlob* key, uint16_t app, uint16_t cnt, uint32_t keySpec)
{
    uint8_t p1 = 0, p2 = 0;
    // Tested before the first command, so a refused key causes no key generation in the container.
    if (!key || (keySpec != 1 && keySpec != 2) || !ImportParams(*key, keySpec, &p1, &p2))
        return KY_ERR_INVALID_ARG;
    KyKeyBlob transport;
    KyResult r = GenerateKeyPair(cos, app, cnt, keySpec, KY_KEYTYPE_RSA, kTransportBits, &transport);
    if (r != KY_OK) return r;
    uint8_t k[kSessionKeyLen];
    XBytes wrapped, encrypted;
    r = KyGenRandom(k, sizeof k);
    if (r == KY_OK) r = WrapSessionKey(transport, k, &wrapped);
    if (r == KY_OK) r = EncryptPrivateKey(*key, k, &encrypted);
    // Wiped before the result is examined, so the failure return below also leaves no session key
    // on the stack.
    KySecureZero(k, sizeof k);
    if (r != KY_OK) return KY_FAIL(r);

    const uint32_t n = key->keyLen;
    XBytes body;
    PutHead(body, app, cnt);
    PutWrapped(body, wrapped);
    // Part 1 carries the wrapped session key and part 2 the encrypted private key. P2 holds the
    // part number here, in place of the value from ImportParams.
    if (key->keyType == KY_KEYTYPE_RSA && n == kRsa4096) {
        r = SendImport(cos, p1, 0x01, body);
        if (r != KY_OK) return r;
        PutHead(body, app, cnt);
        PutEncrypted(body, n * 8, encrypted);
        r = SendImport(cos, p1, 0x02, body);
    } else {
        // The size field is the key length rounded up to whole 32-bit words: 66 bytes give 544, 32
        // bytes give 256.
        PutEncrypted(body, (n + 3) / 4 * 32, encrypted);
        r = SendImport(cos, p1, p2, body);
    }
    encrypted.clear();
    return r;
}

}  // namespace xcos
}  // namespace ViZevuDorera

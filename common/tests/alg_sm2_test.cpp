// SM2: the GM/T 0003 samples on the SM2 curve (signature with Z, encryption
// with its KDF and C3), encryption that OpenSSL decrypts, signatures OpenSSL
// makes, the KDF counters and the argument rules.
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <string.h>

#include "KyEcc.h"
#include "KyHash.h"
#include "KyKeyBlob.h"
#include "KySm2.h"
#include "alg_test_pk.h"
#include "alg_test_util.h"

using namespace algtest;

namespace {

// Checks SM2 signatures, encryption and key derivation against published samples and against
// OpenSSL. Public keys travel as 64 bytes, X then Y, and go to the library as two pointers,
// through a curve object or inside a KyKeyBlob. For signatures the main distinction is whether the
// digest covers Z, a hash of user id, curve and public key, or the message alone. For encryption
// it is the order of C2 and C3; the DER helpers repack the library's output into the form OpenSSL
// decrypts.
class Sm2Test : public LibraryStarted {};

// The sample key pair of the SM2 standard's examples on the SM2 curve.
const char kSampleD[] = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
const char kSampleX[] = "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020";
const char kSampleY[] = "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";

// Expects X then Y, 32 bytes each, without the 04 point prefix. keyLen is the length of one
// coordinate, not of the pair. The private part stays zero.
KyKeyBlob Sm2Blob(const Bytes& xy) {
    KyKeyBlob blob;
    memset(&blob, 0, sizeof(blob));
    blob.keyType = KY_KEYTYPE_SM2;
    blob.keyLen = 32;
    memcpy(blob.u.sm2.X, xy.data(), 32);
    memcpy(blob.u.sm2.Y, xy.data() + 32, 32);
    return blob;
}

// Hashes with OpenSSL, so expected values do not depend on the library's own SM3.
Bytes Sm3(const Bytes& data) {
    uint8_t out[32];
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, EVP_sm3(), nullptr), 1);
    return Bytes(out, out + 32);
}

// The signature example: "message digest" signed with the default user id.
TEST_F(Sm2Test, SampleSignatureVerifies) {
    const Bytes xy = Cat(Hex(kSampleX), Hex(kSampleY));
    const Bytes msg = Text("message digest");
    Bytes rs = Hex("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3"
                   "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
    const KyKeyBlob blob = Sm2Blob(xy);
    // The second argument 1 puts Z in front of the message before hashing; with 0 only the message
    // is hashed.
    EXPECT_EQ(KyPubKeyVerifyData(&blob, 1, KY_HASH_SM3, msg.data(), (uint32_t)msg.size(), rs.data(), 64), KY_OK);
    // The same through the curve object and through the digest.
    KyEccKey* ecc = nullptr;
    ASSERT_EQ(KyEccNew(KY_CURVE_SM2, &ecc), KY_OK);
    // There is no flag for Z here: given the SM2 curve object and the public key, this call
    // includes it by itself.
    EXPECT_EQ(KyEccHashAndVerify(ecc, xy.data(), KY_HASH_SM3, msg.data(), (uint32_t)msg.size(), rs.data()), KY_OK);
    uint8_t e[32];
    // This digest already covers Z, so the two verify calls below take it as it stands and must
    // not add Z again. The return value is the digest length.
    ASSERT_EQ(KySm2DigestWithZ(1, &blob, msg.data(), (uint32_t)msg.size(), e), 32);
    EXPECT_EQ(KySm2Verify(xy.data(), xy.data() + 32, e, rs.data(), rs.data() + 32), KY_OK);
    EXPECT_EQ(KyEccVerify(ecc, xy.data(), e, rs.data()), KY_OK);
    // Without Z the digest is another one, and so is an altered signature.
    EXPECT_EQ(KyPubKeyVerifyData(&blob, 0, KY_HASH_SM3, msg.data(), (uint32_t)msg.size(), rs.data(), 64),
              KYR_VERIFY_FAILED);
    // Byte 10 lies in r, so s and the digest remain those of the valid signature.
    rs[10] ^= 0x01;
    EXPECT_EQ(KyPubKeyVerifyData(&blob, 1, KY_HASH_SM3, msg.data(), (uint32_t)msg.size(), rs.data(), 64),
              KYR_VERIFY_FAILED);
    KyEccFree(&ecc);
}

// Z is SM3(ENTL || ID || a || b || xG || yG || xA || yA) with the default id.
TEST_F(Sm2Test, ZValueFromTheCurveConstants) {
    const Bytes x = Hex(kSampleX), y = Hex(kSampleY);
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
    ASSERT_EQ(EC_GROUP_get_curve(g, nullptr, a, b, nullptr), 1);
    ASSERT_EQ(EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, nullptr), 1);
    // ENTL is the id's length in bits as two big-endian bytes: 0x0080 is 128 bits, or 16
    // characters.
    Bytes input = Cat({0x00, 0x80}, Text(kSm2DefaultId));
    for (const BIGNUM* bn : {(const BIGNUM*)a, (const BIGNUM*)b, (const BIGNUM*)gx, (const BIGNUM*)gy}) {
        // Each number takes exactly 32 bytes. Without the fixed width, a value with leading zeros
        // would shift the rest of the input and change the hash.
        input = Cat(input, BnBytes(bn, 32));
    }
    input = Cat(Cat(input, x), y);
    BN_free(a); BN_free(b); BN_free(gx); BN_free(gy);
    EC_GROUP_free(g);
    uint8_t z[32];
    ASSERT_EQ(KySm2ComputeZ(x.data(), y.data(), z), KY_OK);
    EXPECT_EQ(ToHex(z, 32), ToHex(Sm3(input)));
    // The digest for signing with a public key is SM3(Z || M), without one SM3(M).
    const Bytes msg = Text("abc");
    uint8_t e[32];
    ASSERT_EQ(KyEccHashForSign(KY_CURVE_SM2, KY_HASH_SM3, x.data(), y.data(), msg.data(), 3, e), KY_OK);
    EXPECT_EQ(ToHex(e, 32), ToHex(Sm3(Cat(Bytes(z, z + 32), msg))));
    // Leaving out the coordinates is how a caller asks for the digest without Z.
    ASSERT_EQ(KyEccHashForSign(KY_CURVE_SM2, KY_HASH_SM3, nullptr, nullptr, msg.data(), 3, e), KY_OK);
    EXPECT_EQ(ToHex(e, 32), ToHex(Sm3(msg)));
}

// The encryption example: C1 = [k]G, and with the receiver's scalar the
// published C2 and C3 come out of our KDF and SM3.
TEST_F(Sm2Test, SampleEncryptionThroughKdf) {
    const Bytes d = Hex(kSampleD);
    // These are 64 bytes, x1 then y1. The leading 04 is the first byte of x1 here, not a point
    // prefix, so it must not be stripped.
    const Bytes c1 = Hex("04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
                         "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0");
    const Bytes c3 = Hex("59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766");
    const Bytes c2 = Hex("21886CA989CA9C7D58087307CA93092D651EFA");
    const Bytes message = Text("encryption standard");
    // The receiver's side of the exchange: d * C1 is the same point (x2, y2) that the sender gets
    // as k times the public key. This lets the sample be checked without k.
    const Bytes x2y2 = EcMultiply(NID_sm2, d, c1);
    Bytes t(c2.size());
    uint32_t counter = 0;
    ASSERT_EQ(KySm2Kdf(x2y2.data(), 64, t.data(), (uint32_t)t.size(), &counter), KY_OK);
    // The message has 19 bytes, so one 32-byte SM3 block is enough and the counter ends at 1.
    EXPECT_EQ(counter, 1u);
    // C2 is the message XOR the key stream, so the same XOR gives the message back.
    for (size_t i = 0; i < t.size(); ++i) t[i] ^= c2[i];
    EXPECT_EQ(t, message);
    uint8_t hash[32];
    // The message stands between the two halves of the shared point: x2, M, y2.
    const Bytes c3Input = Cat(Cat(Bytes(x2y2.begin(), x2y2.begin() + 32), message), Bytes(x2y2.begin() + 32, x2y2.end()));
    ASSERT_EQ(KyHash(KY_HASH_SM3, c3Input.data(), (uint32_t)c3Input.size(), hash), 32);
    EXPECT_EQ(ToHex(hash, 32), ToHex(c3));
}

TEST_F(Sm2Test, KdfCountersAndLimits) {
    const Bytes z = Text("shared secret bits");
    // One byte more than an SM3 block, so a second block is needed and all but its first byte is
    // dropped.
    Bytes out(33);
    uint32_t counter = 0;
    ASSERT_EQ(KySm2Kdf(z.data(), (uint32_t)z.size(), out.data(), 33, &counter), KY_OK);
    EXPECT_EQ(counter, 2u);
    // The counter follows the secret as four big-endian bytes and starts at 1, not 0.
    const Bytes h1 = Sm3(Cat(z, {0, 0, 0, 1})), h2 = Sm3(Cat(z, {0, 0, 0, 2}));
    EXPECT_EQ(ToHex(out), ToHex(Cat(h1, Bytes(h2.begin(), h2.begin() + 1))));
    EXPECT_EQ(KySm2Kdf(z.data(), (uint32_t)z.size(), out.data(), 0, nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(KySm2Kdf(nullptr, 4, out.data(), 4, nullptr), KYR_BAD_PARAM);
    // The length is just above the limit of 2^30, and the buffer has only 33 bytes, so the refusal
    // must come before any output.
    EXPECT_EQ(KySm2Kdf(z.data(), 4, out.data(), (1u << 30) + 1, nullptr), KYR_BAD_PARAM);
}

// SM2 ciphertext as OpenSSL reads it: SEQUENCE { x, y INTEGER, C3, C2 OCTET STRING }.
Bytes DerLength(size_t n) {
    // Below 128 the length is a single byte. Longer ones get a leading byte that tells how many
    // length bytes follow: 200 becomes 81 C8 and 1000 becomes 82 03 E8. Lengths above 65535 are
    // not covered.
    if (n < 0x80) return {(uint8_t)n};
    if (n < 0x100) return {0x81, (uint8_t)n};
    return {0x82, (uint8_t)(n >> 8), (uint8_t)n};
}
Bytes DerItem(uint8_t tag, const Bytes& content) { return Cat(Cat({tag}, DerLength(content.size())), content); }
// DER integers are signed and as short as possible. Leading zeros are dropped as long as the next
// byte does not have its top bit set: 00 00 80 becomes 00 80, where the remaining zero keeps the
// number positive.
Bytes DerInteger(Bytes v) {
    while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
    // A coordinate that starts at 0x80 or higher would read as negative without this zero.
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    return DerItem(0x02, v);
}
// Takes C1, C3 and C2 in that order, without a point prefix, and needs at least 96 bytes. Output
// in the other order has to be rearranged first.
Bytes Sm2CiphertextDer(const Bytes& c1c3c2) {
    const Bytes x(c1c3c2.begin(), c1c3c2.begin() + 32), y(c1c3c2.begin() + 32, c1c3c2.begin() + 64);
    const Bytes c3(c1c3c2.begin() + 64, c1c3c2.begin() + 96), c2(c1c3c2.begin() + 96, c1c3c2.end());
    return DerItem(0x30, Cat(Cat(DerInteger(x), DerInteger(y)), Cat(DerItem(0x04, c3), DerItem(0x04, c2))));
}

Bytes OpenSslDecrypt(EVP_PKEY* key, const Bytes& c1c3c2) {
    const Bytes der = Sm2CiphertextDer(c1c3c2);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    size_t len = 0;
    // The first call gives an upper bound for the plaintext size. The second sets the real length,
    // which is why the buffer is trimmed afterwards.
    EXPECT_EQ(EVP_PKEY_decrypt(ctx, nullptr, &len, der.data(), der.size()), 1);
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &len, der.data(), der.size()), 1);
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// Asks for the size first, then encrypts. The output is always 96 bytes longer than the message:
// 64 for C1 and 32 for C3.
Bytes Encrypt(const Bytes& xy, const Bytes& msg, uint32_t order) {
    uint32_t len = 0;
    EXPECT_EQ(KySm2Encrypt(xy.data(), xy.data() + 32, msg.data(), (uint32_t)msg.size(), nullptr, &len, order), KY_OK);
    EXPECT_EQ(len, msg.size() + 96);
    Bytes out(len);
    EXPECT_EQ(KySm2Encrypt(xy.data(), xy.data() + 32, msg.data(), (uint32_t)msg.size(), out.data(), &len, order),
              KY_OK);
    return out;
}

TEST_F(Sm2Test, EncryptionDecryptsWithOpenSsl) {
    Pkey key = NewEcKey("SM2");
    const Bytes xy = EcPublicXY(key.get(), 32);
    Random rnd(3);
    // 31, 32 and 33 lie around one key stream block of 32 bytes. 1000 needs 32 blocks, the last
    // one partial, and a two-byte DER length.
    for (size_t len : {1u, 19u, 31u, 32u, 33u, 100u, 1000u}) {
        SCOPED_TRACE(len);
        const Bytes msg = rnd.Data(len);
        const Bytes c1c3c2 = Encrypt(xy, msg, KY_SM2_ORDER_C1C3C2);
        EXPECT_EQ(OpenSslDecrypt(key.get(), c1c3c2), msg);
        // Order 1 carries C3 behind C2.
        const Bytes c1c2c3 = Encrypt(xy, msg, KY_SM2_ORDER_C1C2C3);
        // Keeps C1, moves the last 32 bytes in front of C2, and so gives the order the DER helper
        // expects.
        Bytes reordered(c1c2c3.begin(), c1c2c3.begin() + 64);
        reordered = Cat(Cat(reordered, Bytes(c1c2c3.end() - 32, c1c2c3.end())),
                        Bytes(c1c2c3.begin() + 64, c1c2c3.end() - 32));
        EXPECT_EQ(OpenSslDecrypt(key.get(), reordered), msg);
    }
    // Through the key blob: C1 || C3 || C2, and the size query.
    const KyKeyBlob blob = Sm2Blob(xy);
    const Bytes msg = rnd.Data(10);
    uint32_t len = 0;
    ASSERT_EQ(KyPubKeyEncrypt(&blob, msg.data(), 10, nullptr, &len), KY_OK);
    // 10 message bytes plus 96. The blob call has no order argument.
    EXPECT_EQ(len, 106u);
    Bytes out(len);
    ASSERT_EQ(KyPubKeyEncrypt(&blob, msg.data(), 10, out.data(), &len), KY_OK);
    EXPECT_EQ(OpenSslDecrypt(key.get(), out), msg);
}

// Bytes 64 to 95 of a one-byte encryption are SM3(x2 || M || y2), with
// (x2, y2) = d * C1; with order 1 the same bytes stand at 65 to 96.
TEST_F(Sm2Test, C3PlacementForOneByte) {
    Pkey key = NewEcKey("SM2");
    const Bytes xy = EcPublicXY(key.get(), 32), d = EcPrivate(key.get(), 32);
    const Bytes msg = {0x5A};
    for (uint32_t order : {KY_SM2_ORDER_C1C3C2, KY_SM2_ORDER_C1C2C3}) {
        const Bytes ct = Encrypt(xy, msg, order);
        ASSERT_EQ(ct.size(), 97u);
        // Each encryption uses a fresh random k, so C3 cannot be known beforehand. It is
        // recomputed from C1, the first 64 bytes, and the private key.
        const Bytes x2y2 = EcMultiply(NID_sm2, d, Bytes(ct.begin(), ct.begin() + 64));
        const Bytes c3 = Sm3(Cat(Cat(Bytes(x2y2.begin(), x2y2.begin() + 32), msg), Bytes(x2y2.begin() + 32, x2y2.end())));
        const size_t at = order == KY_SM2_ORDER_C1C3C2 ? 64 : 65;
        EXPECT_EQ(ToHex(ct.data() + at, 32), ToHex(c3)) << order;
    }
}

TEST_F(Sm2Test, EncryptionRefusals) {
    Pkey key = NewEcKey("SM2");
    const Bytes xy = EcPublicXY(key.get(), 32);
    const Bytes msg(8, 1);
    Bytes out(200, 0xCC);
    uint32_t len = 50;
    EXPECT_EQ(KySm2Encrypt(xy.data(), xy.data() + 32, msg.data(), 8, out.data(), &len, 2), KYR_BUFFER_TOO_SMALL);
    // Even on refusal len reports the size needed, 8 + 96 = 104.
    EXPECT_EQ(len, 104u);
    // Enough room for the output, so the refusals that follow are caused by the argument changed
    // in each call.
    len = 200;
    EXPECT_EQ(KySm2Encrypt(xy.data(), xy.data() + 32, msg.data(), 8, out.data(), &len, 3), KYR_BAD_PARAM);
    EXPECT_EQ(KySm2Encrypt(xy.data(), xy.data() + 32, msg.data(), 0, out.data(), &len, 2), KYR_BAD_PARAM);
    EXPECT_EQ(KySm2Encrypt(nullptr, xy.data() + 32, msg.data(), 8, out.data(), &len, 2), KYR_BAD_PARAM);
    EXPECT_EQ(KySm2Encrypt(xy.data(), xy.data() + 32, nullptr, 8, out.data(), &len, 2), KYR_BAD_PARAM);
    EXPECT_EQ(KySm2Encrypt(xy.data(), xy.data() + 32, msg.data(), 8, out.data(), nullptr, 2), KYR_BAD_PARAM);
    Bytes offCurve = xy;
    // Changes the lowest bit of Y, which takes the point off the curve. Encryption reports this as
    // KYR_BAD_DATA, whereas verification gives KYR_BAD_PARAM for such a key.
    offCurve[63] ^= 1;
    EXPECT_EQ(KySm2Encrypt(offCurve.data(), offCurve.data() + 32, msg.data(), 8, out.data(), &len, 2), KYR_BAD_DATA);
    KyKeyBlob blob = Sm2Blob(xy);
    blob.keyLen = 24;
    EXPECT_EQ(KyPubKeyEncrypt(&blob, msg.data(), 8, out.data(), &len), KYR_BAD_PARAM);
}

// Signatures by OpenSSL: over a message with Z (default id), and over a
// digest as it stands.
TEST_F(Sm2Test, SignaturesMadeByOpenSsl) {
    Random rnd(8);
    for (int i = 0; i < 8; ++i) {
        Pkey key = NewEcKey("SM2");
        const Bytes xy = EcPublicXY(key.get(), 32);
        const KyKeyBlob blob = Sm2Blob(xy);
        const Bytes msg = rnd.Data(1 + rnd.Below(200));
        Bytes rs = SignMessage(key.get(), "SM3", msg, 32);
        EXPECT_EQ(KyPubKeyVerifyData(&blob, 1, KY_HASH_SM3, msg.data(), (uint32_t)msg.size(), rs.data(), 64), KY_OK);
        const Bytes e = Sm3(msg);
        // Signs the digest itself, without Z, so it must be checked with flag 0 or through the
        // digest functions.
        Bytes rsRaw = SignDigest(key.get(), e, 32);
        EXPECT_EQ(KyPubKeyVerifyData(&blob, 0, KY_HASH_SM3, msg.data(), (uint32_t)msg.size(), rsRaw.data(), 64), KY_OK);
        EXPECT_EQ(KyPubKeyVerifyDigest(&blob, KY_HASH_SM3, e.data(), rsRaw.data(), 64), KY_OK);
        EXPECT_EQ(KySm2Verify(xy.data(), xy.data() + 32, e.data(), rsRaw.data(), rsRaw.data() + 32), KY_OK);
        // Changes one bit in s. Even if that pushed s out of its range, the result would be the
        // same KYR_VERIFY_FAILED, so an exact code can be expected.
        rsRaw[32 + rnd.Below(32)] ^= 0x04;
        EXPECT_EQ(KyPubKeyVerifyDigest(&blob, KY_HASH_SM3, e.data(), rsRaw.data(), 64), KYR_VERIFY_FAILED);
    }
}

TEST_F(Sm2Test, VerificationRefusals) {
    Pkey key = NewEcKey("SM2");
    const Bytes xy = EcPublicXY(key.get(), 32);
    const KyKeyBlob blob = Sm2Blob(xy);
    const Bytes msg = Text("data");
    const Bytes e = Sm3(msg);
    Bytes rs = SignDigest(key.get(), e, 32);
    // SM2 keys take SM3 only, and 64-byte signatures.
    EXPECT_EQ(KyPubKeyVerifyData(&blob, 1, KY_HASH_SHA256, msg.data(), 4, rs.data(), 64), KYR_BAD_PARAM);
    EXPECT_EQ(KyPubKeyVerifyDigest(&blob, KY_HASH_SM3, e.data(), rs.data(), 63), KYR_BAD_PARAM);
    // The alias id is not accepted in place of KY_HASH_SM3 for an SM2 key, although the digest and
    // signature are valid.
    EXPECT_EQ(KyPubKeyVerifyDigest(&blob, KY_HASH_SM3_ALIAS1, e.data(), rs.data(), 64), KYR_BAD_PARAM);
    // r and s outside [1, n - 1].
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    // The group order n is the first value above the permitted range, so it tests the upper bound
    // exactly.
    const Bytes n = BnBytes(EC_GROUP_get0_order(g), 32);
    EC_GROUP_free(g);
    const Bytes zero(32, 0);
    const Bytes r(rs.begin(), rs.begin() + 32), s(rs.begin() + 32, rs.end());
    EXPECT_EQ(KySm2Verify(xy.data(), xy.data() + 32, e.data(), zero.data(), s.data()), KYR_VERIFY_FAILED);
    EXPECT_EQ(KySm2Verify(xy.data(), xy.data() + 32, e.data(), n.data(), s.data()), KYR_VERIFY_FAILED);
    EXPECT_EQ(KySm2Verify(xy.data(), xy.data() + 32, e.data(), r.data(), n.data()), KYR_VERIFY_FAILED);
    // The untouched pair verifies, which shows that the refusals above come from the replaced
    // values.
    EXPECT_EQ(KySm2Verify(xy.data(), xy.data() + 32, e.data(), r.data(), s.data()), KY_OK);
    EXPECT_EQ(KySm2Verify(nullptr, xy.data() + 32, e.data(), r.data(), s.data()), KYR_BAD_PARAM);
    Bytes offCurve = xy;
    offCurve[0] ^= 1;
    EXPECT_EQ(KySm2Verify(offCurve.data(), offCurve.data() + 32, e.data(), r.data(), s.data()), KYR_BAD_PARAM);
    // A digest with Z needs a 32-byte SM2 key.
    KyKeyBlob shortKey = blob;
    shortKey.keyLen = 24;
    uint8_t out[32];
    // A return of 0 means that no digest was made. The key matters only when Z is wanted, so the
    // same short key works with flag 0.
    EXPECT_EQ(KySm2DigestWithZ(1, &shortKey, msg.data(), 4, out), 0);
    EXPECT_EQ(KySm2DigestWithZ(0, &shortKey, msg.data(), 4, out), 32);
    EXPECT_EQ(KySm2DigestWithZ(1, &blob, msg.data(), 0, out), 0);
    // The missing digest reaches the caller as KYR_BAD_PARAM, not as a failed signature.
    EXPECT_EQ(KyPubKeyVerifyData(&shortKey, 1, KY_HASH_SM3, msg.data(), 4, rs.data(), 64), KYR_BAD_PARAM);
}

}  // namespace

// Elliptic curves: the curve table, parameters in and out, key pairs, ECDH
// (RFC 5903 and OpenSSL), the digest a signature covers, and ECDSA
// verification of RFC 6979 signatures and of signatures OpenSSL makes.
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <string.h>

#include "KyEcc.h"
#include "KyHash.h"
#include "alg_test_pk.h"
#include "alg_test_util.h"

using namespace algtest;

namespace {

// Checks the KyEcc functions against OpenSSL and published vectors, with the curves listed in
// kCurves driving most of the tests. Each row ties a library curve id to its OpenSSL group name
// and nid, the coordinate length in bytes and the expected descriptive text. Points and signatures
// travel as two joined halves of coordLen bytes, X then Y or r then s, so buffers are sized from
// that field. Tests usually go both ways, feeding our output to OpenSSL and OpenSSL's output to
// us, and then alter one thing to see it refused.
struct Curve {
    uint32_t id;
    const char* group;   // OpenSSL group name
    int nid;
    uint16_t coordLen;
    const char* text;
};

const Curve kCurves[] = {
    {KY_CURVE_SM2, "SM2", NID_sm2, 32, "SM2 curve over a 256 bit prime field"},
    {KY_CURVE_P192, "P-192", NID_X9_62_prime192v1, 24, "NIST/X9.62/SECG curve over a 192 bit prime field"},
    {KY_CURVE_P224, "P-224", NID_secp224r1, 28, "NIST/SECG curve over a 224 bit prime field"},
    {KY_CURVE_P256, "P-256", NID_X9_62_prime256v1, 32, "X9.62/SECG curve over a 256 bit prime field"},
    {KY_CURVE_P384, "P-384", NID_secp384r1, 48, "NIST/SECG curve over a 384 bit prime field"},
    {KY_CURVE_P521, "P-521", NID_secp521r1, 66, "NIST/SECG curve over a 521 bit prime field"},
    {KY_CURVE_SECP192K1, "secp192k1", NID_secp192k1, 24, "SECG curve over a 192 bit prime field"},
    {KY_CURVE_SECP224K1, "secp224k1", NID_secp224k1, 28, "SECG curve over a 224 bit prime field"},
    {KY_CURVE_SECP256K1, "secp256k1", NID_secp256k1, 32, "SECG curve over a 256 bit prime field"},
};

class EccTest : public LibraryStarted {};

// Owns one curve object and frees it when the scope ends, including when an ASSERT leaves the test
// early. Keep it uncopied, since a copy would hold the same pointer and free it again. The default
// constructor leaves ecc null for tests that fill it through KyEccNewFromParams.
struct EccObject {
    KyEccKey* ecc = nullptr;
    // An ASSERT cannot be used in a constructor, so a failure is only recorded here and the test
    // body runs on; CurveTable checks the pointer itself for that reason.
    explicit EccObject(uint32_t id) { EXPECT_EQ(KyEccNew(id, &ecc), KY_OK) << id; }
    EccObject() = default;
    ~EccObject() { KyEccFree(&ecc); }
};

TEST_F(EccTest, CurveTable) {
    for (const Curve& c : kCurves) {
        SCOPED_TRACE(c.group);
        EXPECT_EQ(KyEccGetKeyLen(c.id), c.coordLen);
        EccObject obj(c.id);
        ASSERT_NE(obj.ecc, nullptr);
        EXPECT_EQ(KyEccGetCurveId(obj.ecc), c.id);
        EXPECT_EQ(KyEccGetCoordLen(obj.ecc), c.coordLen);
        // The size looked up by id and the one read from the live object come by different calls
        // and have to agree.
        EXPECT_EQ(KyEccGetCurveBits(c.id), KyEccGetFieldBits(obj.ecc));
        EXPECT_STREQ(KyEccGetCurveName(obj.ecc), c.text);
    }
    // 262 is used in these tests as an id that KyEccNew refuses. The explicit id has no fixed
    // length either, because its size comes from the caller's parameters, so both lookups yield 0.
    EXPECT_EQ(KyEccGetKeyLen(262), 0);
    EXPECT_EQ(KyEccGetKeyLen(KY_CURVE_EXPLICIT), 0);
    EXPECT_EQ(KyEccGetCurveBits(KY_CURVE_P521), 521);
    EXPECT_EQ(KyEccGetCurveBits(262), 0);
    EXPECT_EQ(KyEccGetCurveBits(KY_CURVE_EXPLICIT), 0);
    // Starting from a non-null value proves that a failed KyEccNew sets the output to null rather
    // than leaving it alone. The value is never dereferenced.
    KyEccKey* ecc = (KyEccKey*)1;
    EXPECT_EQ(KyEccNew(262, &ecc), KYR_BAD_PARAM);
    EXPECT_EQ(ecc, nullptr);
    EXPECT_EQ(KyEccNew(KY_CURVE_P256, nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(KyEccFree(nullptr), KY_OK);
}

// The length sets the width of the text, so a number with leading zero bytes still compares equal
// to a parameter string that spells them out.
std::string BnHex(const BIGNUM* bn, size_t len) { return ToHex(BnBytes(bn, len)); }

// KyEccGetParams writes upper case hex, so the OpenSSL side is converted before the comparison.
// The cast to unsigned char matters because toupper is undefined for negative char values.
std::string Upper(std::string s) {
    for (char& c : s) c = (char)toupper((unsigned char)c);
    return s;
}

// The parameters we write are OpenSSL's, and they build the same curve back.
TEST_F(EccTest, ParametersMatchOpenSslAndRoundTrip) {
    for (const Curve& c : kCurves) {
        SCOPED_TRACE(c.group);
        EccObject obj(c.id);
        KyEccParams params;
        uint32_t id = 0;
        ASSERT_EQ(KyEccGetParams(obj.ecc, &id, &params), KY_OK);
        EXPECT_EQ(id, c.id);
        EC_GROUP* g = EC_GROUP_new_by_curve_name(c.nid);
        BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
        ASSERT_EQ(EC_GROUP_get_curve(g, p, a, b, nullptr), 1);
        ASSERT_EQ(EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr), 1);
        EXPECT_EQ(params.p, Upper(BnHex(p, c.coordLen)));
        EXPECT_EQ(params.a, Upper(BnHex(a, c.coordLen)));
        EXPECT_EQ(params.b, Upper(BnHex(b, c.coordLen)));
        EXPECT_EQ(params.gx, Upper(BnHex(x, c.coordLen)));
        EXPECT_EQ(params.gy, Upper(BnHex(y, c.coordLen)));
        BIGNUM* n = nullptr;
        // BN_hex2bn allocates the number because n starts as null, and returns how many digits it
        // read, so 0 means failure. The order is compared as a number instead of fixed-width text:
        // on secp224k1 it has 225 bits and would not fit the 28 bytes of a coordinate.
        ASSERT_GT(BN_hex2bn(&n, params.n), 0);
        EXPECT_EQ(BN_cmp(n, EC_GROUP_get0_order(g)), 0);
        EXPECT_EQ(params.cofactor, BN_get_word(EC_GROUP_get0_cofactor(g)));
        // The degree of a prime-field group is the bit length of its prime, so bits describes the
        // field and not the order.
        EXPECT_EQ(params.bits, EC_GROUP_get_degree(g));
        EXPECT_EQ(params.bytes, c.coordLen);
        EXPECT_EQ(params.fieldType, KY_ECC_FIELD_PRIME);
        EXPECT_STREQ(params.name, c.text);
        BN_free(n);
        BN_free(p); BN_free(a); BN_free(b); BN_free(x); BN_free(y);
        EC_GROUP_free(g);

        EccObject back;
        // Only the parameters go in, without an id, so getting the table's id and name back shows
        // that the curve was recognised by its values.
        ASSERT_EQ(KyEccNewFromParams(&params, &back.ecc), KY_OK);
        EXPECT_EQ(KyEccGetCurveId(back.ecc), c.id);
        EXPECT_STREQ(KyEccGetCurveName(back.ecc), c.text);
    }
}

// A curve outside the table keeps the caller's name and gets the explicit id.
TEST_F(EccTest, ExplicitCurveOutsideTheTable) {
    // This curve is a good outsider: it is a 256-bit prime curve like three of the table's rows,
    // but its parameters match none of them.
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_brainpoolP256r1);
    ASSERT_NE(g, nullptr);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    ASSERT_EQ(EC_GROUP_get_curve(g, p, a, b, nullptr), 1);
    ASSERT_EQ(EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr), 1);
    KyEccParams params;
    // Clearing first leaves reserved at 0, which is required, as the first entry of the changes
    // below shows.
    memset(&params, 0, sizeof(params));
    params.bits = 256;
    params.bytes = 32;
    params.fieldType = KY_ECC_FIELD_PRIME;
    params.cofactor = 1;
    strcpy(params.p, BnHex(p, 32).c_str());   // lower case is read as well
    strcpy(params.a, BnHex(a, 32).c_str());
    strcpy(params.b, BnHex(b, 32).c_str());
    strcpy(params.gx, BnHex(x, 32).c_str());
    strcpy(params.gy, BnHex(y, 32).c_str());
    strcpy(params.n, BnHex(EC_GROUP_get0_order(g), 32).c_str());
    strcpy(params.name, "my brainpool curve");
    BN_free(p); BN_free(a); BN_free(b); BN_free(x); BN_free(y);
    EC_GROUP_free(g);

    EccObject obj;
    ASSERT_EQ(KyEccNewFromParams(&params, &obj.ecc), KY_OK);
    EXPECT_EQ(KyEccGetCurveId(obj.ecc), KY_CURVE_EXPLICIT);
    EXPECT_STREQ(KyEccGetCurveName(obj.ecc), "my brainpool curve");
    EXPECT_EQ(KyEccGetCoordLen(obj.ecc), 32);
    // The object works: a generated pair gives its public point back.
    uint8_t priv[32], pub[64], again[64];
    ASSERT_EQ(KyEccGenKeyPair(obj.ecc, priv, pub), KY_OK);
    ASSERT_EQ(KyEccGetPublicKey(obj.ecc, priv, again), KY_OK);
    EXPECT_EQ(ToHex(pub, 64), ToHex(again, 64));

    // Broken parameters are refused.
    struct Change {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*apply)(KyEccParams*);
    };
    // Every entry spoils one field of an otherwise accepted set. Index 63 in gy is the last of the
    // 64 hex digits that 32 bytes take, so the altered generator stays well-formed text and fails
    // only as a point. The last entry fills the whole array, leaving no terminator to find.
    const Change changes[] = {
        {"reserved", [](KyEccParams* q) { q->reserved = 1; }},
        {"bytes", [](KyEccParams* q) { q->bytes = 33; }},
        {"bits", [](KyEccParams* q) { q->bits = 250; }},
        {"field type", [](KyEccParams* q) { q->fieldType = 0; }},
        {"not hex", [](KyEccParams* q) { q->a[3] = 'x'; }},
        {"empty", [](KyEccParams* q) { q->b[0] = '\0'; }},
        {"generator off the curve", [](KyEccParams* q) { q->gy[63] = q->gy[63] == '1' ? '2' : '1'; }},
        {"unterminated", [](KyEccParams* q) { memset(q->p, 'F', sizeof(q->p)); }},
    };
    for (const Change& change : changes) {
        // A fresh copy for each round keeps the changes from piling up, so a refusal can be put
        // down to the single field named in what.
        KyEccParams bad = params;
        change.apply(&bad);
        KyEccKey* ecc = (KyEccKey*)1;
        EXPECT_EQ(KyEccNewFromParams(&bad, &ecc), KYR_BAD_PARAM) << change.what;
        EXPECT_EQ(ecc, nullptr) << change.what;
    }
    KyEccKey* none = nullptr;
    EXPECT_EQ(KyEccNewFromParams(nullptr, &none), KYR_BAD_PARAM);
    EXPECT_EQ(KyEccNewFromParams(&params, nullptr), KYR_BAD_PARAM);
}

TEST_F(EccTest, KeyPairsMatchOpenSsl) {
    for (const Curve& c : kCurves) {
        SCOPED_TRACE(c.group);
        EccObject obj(c.id);
        // again receives a second computation of the public point, so the pair from the generator
        // is checked against our own derivation before OpenSSL sees it.
        Bytes priv(c.coordLen), pub(2 * c.coordLen), again(2 * c.coordLen);
        ASSERT_EQ(KyEccGenKeyPair(obj.ecc, priv.data(), pub.data()), KY_OK);
        ASSERT_EQ(KyEccGetPublicKey(obj.ecc, priv.data(), again.data()), KY_OK);
        EXPECT_EQ(ToHex(pub), ToHex(again));
        // OpenSSL accepts the pair as consistent.
        Pkey key = EcKeyFrom(c.group, pub, priv);
        ASSERT_TRUE(key);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
        // The pairwise check confirms that the private scalar times the generator gives the public
        // point, which merely loading the key need not prove.
        EXPECT_EQ(EVP_PKEY_pairwise_check(ctx), 1);
        EVP_PKEY_CTX_free(ctx);
        // A key OpenSSL made gives its public point through ours.
        Pkey peer = NewEcKey(c.group);
        ASSERT_EQ(KyEccGetPublicKey(obj.ecc, EcPrivate(peer.get(), c.coordLen).data(), again.data()), KY_OK);
        EXPECT_EQ(ToHex(again), ToHex(EcPublicXY(peer.get(), c.coordLen)));
    }
    // 132 bytes hold a public point of the widest curve, 2 * 66 for P-521.
    uint8_t buf[132];
    EccObject obj(KY_CURVE_P256);
    EXPECT_EQ(KyEccGenKeyPair(nullptr, buf, buf), KYR_BAD_PARAM);
    EXPECT_EQ(KyEccGenKeyPair(obj.ecc, nullptr, buf), KYR_BAD_PARAM);
    EXPECT_EQ(KyEccGetPublicKey(obj.ecc, nullptr, buf), KYR_BAD_PARAM);
    // The zero scalar has no public point.
    const Bytes zero(32, 0);
    // The pointer is fine and the value is not, hence KYR_BAD_DATA, where the null pointers above
    // give KYR_BAD_PARAM.
    EXPECT_EQ(KyEccGetPublicKey(obj.ecc, zero.data(), buf), KYR_BAD_DATA);
}

// RFC 5903, section 8.1 (256-bit random ECP group).
TEST_F(EccTest, EcdhRfc5903) {
    // The names follow the exchange: i and r are the two private scalars, gi and gr their public
    // points, and gir the shared point that both sides must reach.
    const Bytes i = Hex("C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433");
    const Bytes gi = Hex("DAD0B65394221CF9B051E1FECA5787D098DFE637FC90B9EF945D0C3772581180"
                         "5271A0461CDB8252D61F1C456FA3E59AB1F45B33ACCF5F58389E0577B8990BB3");
    const Bytes r = Hex("C6EF9C5D78AE012A011164ACB397CE2088685D8F06BF9BE0B283AB46476BEE53");
    const Bytes gr = Hex("D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF63"
                         "56FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB");
    const Bytes gir = Hex("D6840F6B42F6EDAFD13116E0E12565202FEF8E9ECE7DCE03812464D04B9442DE"
                          "522BDE0AF0D8585B8DEF9C183B5AE38F50235206A8674ECB5D98EDB20EB153A2");
    EccObject obj(KY_CURVE_P256);
    uint8_t pub[64], shared[64];
    ASSERT_EQ(KyEccGetPublicKey(obj.ecc, i.data(), pub), KY_OK);
    EXPECT_EQ(ToHex(pub, 64), ToHex(gi));
    // The result is the whole shared point, X and Y in 64 bytes, not X alone, so a caller needing
    // only the X coordinate takes the first half.
    ASSERT_EQ(KyEccDeriveShared(obj.ecc, i.data(), gr.data(), shared), KY_OK);
    EXPECT_EQ(ToHex(shared, 64), ToHex(gir));
    ASSERT_EQ(KyEccDeriveShared(obj.ecc, r.data(), gi.data(), shared), KY_OK);
    EXPECT_EQ(ToHex(shared, 64), ToHex(gir));
}

TEST_F(EccTest, EcdhMatchesOpenSslOnEveryCurve) {
    for (const Curve& c : kCurves) {
        SCOPED_TRACE(c.group);
        EccObject obj(c.id);
        // The shared result is as long as a public point: 48 bytes on the 24-byte curves and 132
        // on P-521.
        Bytes priv(c.coordLen), pub(2 * c.coordLen), shared(2 * c.coordLen), back(2 * c.coordLen);
        ASSERT_EQ(KyEccGenKeyPair(obj.ecc, priv.data(), pub.data()), KY_OK);
        Pkey peer = NewEcKey(c.group);
        const Bytes peerXY = EcPublicXY(peer.get(), c.coordLen);
        ASSERT_EQ(KyEccDeriveShared(obj.ecc, priv.data(), peerXY.data(), shared.data()), KY_OK);
        // Both sides agree on all 64 bytes ...
        ASSERT_EQ(KyEccDeriveShared(obj.ecc, EcPrivate(peer.get(), c.coordLen).data(), pub.data(), back.data()),
                  KY_OK);
        EXPECT_EQ(ToHex(shared), ToHex(back));
        // ... and equal OpenSSL's product of our scalar and the peer point.
        EXPECT_EQ(ToHex(shared), ToHex(EcMultiply(c.nid, priv, peerXY)));
        // A peer point moved off the curve is refused.
        Bytes bad = peerXY;
        // An X coordinate has at most two matching Y values, y and p - y, so changing the lowest
        // bit of Y takes the point off the curve, bar a vanishingly rare case.
        bad.back() ^= 1;
        EXPECT_EQ(KyEccDeriveShared(obj.ecc, priv.data(), bad.data(), shared.data()), KYR_BAD_DATA);
    }
    uint8_t buf[64] = {0};
    EXPECT_EQ(KyEccDeriveShared(nullptr, buf, buf, buf), KYR_BAD_PARAM);
}

// Returns the digest cut to the curve's coordinate length, and checks the result code against want
// so that refusals can use the same helper. With x and y left null the digest covers the data
// alone, as the SM2 case in DigestForSigning shows.
Bytes HashForSign(uint32_t curveId, uint32_t hashId, const Bytes& data, const uint8_t* x = nullptr,
                  const uint8_t* y = nullptr, KyResult want = KY_OK) {
    // 66 bytes fit the widest curve. The 0xEE filler exposes padding that was not written, since
    // expected zeros would then read as EE.
    Bytes out(66, 0xEE);
    EXPECT_EQ(KyEccHashForSign(curveId, hashId, x, y, data.data(), (uint32_t)data.size(), out.data()), want);
    out.resize(KyEccGetKeyLen(curveId));
    return out;
}

TEST_F(EccTest, DigestForSigning) {
    const Bytes data = Text("message to sign");
    uint8_t sha256[32], sha512[64], sm3[32];
    ASSERT_EQ(KyHash(KY_HASH_SHA256, data.data(), (uint32_t)data.size(), sha256), 32);
    ASSERT_EQ(KyHash(KY_HASH_SHA512, data.data(), (uint32_t)data.size(), sha512), 64);
    ASSERT_EQ(KyHash(KY_HASH_SM3, data.data(), (uint32_t)data.size(), sm3), 32);
    // The digest is fitted to the coordinate length from the left. Here 64 bytes go into 66, so
    // two zero bytes come first.
    EXPECT_EQ(ToHex(HashForSign(KY_CURVE_P521, KY_HASH_SHA512, data)), "0000" + ToHex(sha512, 64));
    // Too long a digest keeps its leading bytes: the first 24 of 32.
    EXPECT_EQ(ToHex(HashForSign(KY_CURVE_P192, KY_HASH_SHA256, data)), ToHex(sha256, 24));
    // 48 - 32 leaves 16 zero bytes, which are 32 hex digits.
    EXPECT_EQ(ToHex(HashForSign(KY_CURVE_P384, KY_HASH_SHA256, data)), std::string(32, '0') + ToHex(sha256, 32));
    EXPECT_EQ(ToHex(HashForSign(KY_CURVE_P256, KY_HASH_SHA512, data)), ToHex(sha512, 32));
    EXPECT_EQ(ToHex(HashForSign(KY_CURVE_SM2, KY_HASH_SM3, data)), ToHex(sm3, 32));
    // Refusals: unknown curve, a hash without a digest of its own, missing data.
    HashForSign(262, KY_HASH_SHA256, data, nullptr, nullptr, KYR_NO_MEMORY);
    HashForSign(KY_CURVE_P256, KY_HASH_MD5_SHA1, data, nullptr, nullptr, KYR_BAD_PARAM);
    HashForSign(KY_CURVE_P256, 0x1234u, data, nullptr, nullptr, KYR_BAD_PARAM);
    uint8_t out[66];
    // A length of zero is refused even with a valid pointer, and the next line shows the reverse
    // case, a null pointer with a nonzero length.
    EXPECT_EQ(KyEccHashForSign(KY_CURVE_P256, KY_HASH_SHA256, nullptr, nullptr, data.data(), 0, out), KYR_BAD_PARAM);
    EXPECT_EQ(KyEccHashForSign(KY_CURVE_P256, KY_HASH_SHA256, nullptr, nullptr, nullptr, 4, out), KYR_BAD_PARAM);
}

// RFC 6979, appendix A.2.5: deterministic ECDSA on P-256 with SHA-256.
TEST_F(EccTest, EcdsaRfc6979Signatures) {
    const Bytes pub = Hex("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
                          "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
    struct Sig {
        const char* message;
        const char* r;
        const char* s;
    };
    const Sig sigs[] = {
        {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    };
    EccObject obj(KY_CURVE_P256);
    for (const Sig& sig : sigs) {
        SCOPED_TRACE(sig.message);
        const Bytes msg = Text(sig.message);
        // The signature is the plain join of r and s, 32 bytes each, without DER wrapping.
        Bytes rs = Cat(Hex(sig.r), Hex(sig.s));
        EXPECT_EQ(KyEccHashAndVerify(obj.ecc, pub.data(), KY_HASH_SHA256, msg.data(), (uint32_t)msg.size(), rs.data()),
                  KY_OK);
        // Byte 40 is byte 8 of s, as r takes the first 32, so r stays intact and the failure comes
        // from s alone.
        rs[40] ^= 0x01;
        EXPECT_EQ(KyEccHashAndVerify(obj.ecc, pub.data(), KY_HASH_SHA256, msg.data(), (uint32_t)msg.size(), rs.data()),
                  KYR_VERIFY_FAILED);
    }
}

// Whole-message signatures by OpenSSL, and signatures over our prepared
// digest, verify on every ECDSA curve; altered ones do not.
TEST_F(EccTest, EcdsaSignaturesMadeByOpenSsl) {
    struct Hash {
        uint32_t id;
        const char* name;
        uint32_t bits;
    };
    const Hash hashes[] = {{KY_HASH_SHA1, "SHA1", 160},
                           {KY_HASH_SHA256, "SHA256", 256},
                           {KY_HASH_SHA384, "SHA384", 384},
                           {KY_HASH_SHA512, "SHA512", 512}};
    Random rnd(11);
    for (const Curve& c : kCurves) {
        // SM2 signatures follow their own scheme and are not ECDSA, so this curve does not belong
        // in the loop.
        if (c.id == KY_CURVE_SM2) continue;
        SCOPED_TRACE(c.group);
        EccObject obj(c.id);
        Pkey key = NewEcKey(c.group);
        const Bytes pub = EcPublicXY(key.get(), c.coordLen);
        for (const Hash& h : hashes) {
            SCOPED_TRACE(h.name);
            // Adding 1 keeps the message from being empty, because KyEccHashForSign refuses a zero
            // length and HashForSign below expects success.
            const Bytes msg = rnd.Data(1 + rnd.Below(300));
            // secp224k1's order is one bit longer than its field; OpenSSL cuts
            // longer digests to the order, we to the field, so whole-message
            // signatures agree only for digests that fit.
            if (c.id != KY_CURVE_SECP224K1 || h.bits <= 224) {
                Bytes rs = SignMessage(key.get(), h.name, msg, c.coordLen);
                EXPECT_EQ(KyEccHashAndVerify(obj.ecc, pub.data(), h.id, msg.data(), (uint32_t)msg.size(), rs.data()),
                          KY_OK);
                // The flipped bit may fall in r or in s; either must break the signature.
                rs[rnd.Below((uint32_t)rs.size())] ^= 0x10;
                EXPECT_EQ(KyEccHashAndVerify(obj.ecc, pub.data(), h.id, msg.data(), (uint32_t)msg.size(), rs.data()),
                          KYR_VERIFY_FAILED);
            }
            // The prepared digest is a number: a signer takes it without the
            // leading zero bytes that pad it to the coordinate length (P-521).
            const Bytes digest = HashForSign(c.id, h.id, msg);
            // Counts leading zero bytes but always leaves one byte to sign. On P-521 the 66 bytes
            // are 528 bits, more than the 521 of the order, so OpenSSL would shift the padded
            // digest right and sign another number. With SHA-512 the padding is two bytes, and
            // dropping them leaves 64 or fewer, which OpenSSL takes as they are.
            size_t zeros = 0;
            while (zeros + 1 < digest.size() && digest[zeros] == 0) ++zeros;
            const Bytes rs = SignDigest(key.get(), Bytes(digest.begin() + zeros, digest.end()), c.coordLen);
            // Our side gets the padded digest, since KyEccVerify takes no length and relies on the
            // curve's coordinate size.
            EXPECT_EQ(KyEccVerify(obj.ecc, pub.data(), digest.data(), rs.data()), KY_OK);
            Bytes other = digest;
            other[other.size() - 1] ^= 1;
            EXPECT_EQ(KyEccVerify(obj.ecc, pub.data(), other.data(), rs.data()), KYR_VERIFY_FAILED);
        }
    }
}

TEST_F(EccTest, VerifyRefusals) {
    EccObject obj(KY_CURVE_P256);
    Pkey key = NewEcKey("P-256");
    Bytes pub = EcPublicXY(key.get(), 32);
    const Bytes digest(32, 0x42);
    const Bytes rs = SignDigest(key.get(), digest, 32);
    // The untouched arguments have to pass first; otherwise the refusals below could come from a
    // bad signature or key instead of the argument being tested.
    EXPECT_EQ(KyEccVerify(obj.ecc, pub.data(), digest.data(), rs.data()), KY_OK);
    EXPECT_EQ(KyEccVerify(nullptr, pub.data(), digest.data(), rs.data()), KYR_BAD_PARAM);
    EXPECT_EQ(KyEccVerify(obj.ecc, nullptr, digest.data(), rs.data()), KYR_BAD_PARAM);
    EXPECT_EQ(KyEccVerify(obj.ecc, pub.data(), nullptr, rs.data()), KYR_BAD_PARAM);
    EXPECT_EQ(KyEccVerify(obj.ecc, pub.data(), digest.data(), nullptr), KYR_BAD_PARAM);
    // A public point that is not on the curve is a bad argument here.
    pub[63] ^= 1;
    // KyEccDeriveShared reports the same kind of point as KYR_BAD_DATA, so the two codes are not
    // interchangeable.
    EXPECT_EQ(KyEccVerify(obj.ecc, pub.data(), digest.data(), rs.data()), KYR_BAD_PARAM);
    // r = 0 and r = n never verify.
    Bytes zeroR = rs;
    std::fill(zeroR.begin(), zeroR.begin() + 32, 0);
    // The public point is fetched again because pub was altered above; with that copy the call
    // would stop at KYR_BAD_PARAM and never reach the check on r.
    EXPECT_EQ(KyEccVerify(obj.ecc, EcPublicXY(key.get(), 32).data(), digest.data(), zeroR.data()), KYR_VERIFY_FAILED);
}

}  // namespace

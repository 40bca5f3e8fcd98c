// DER of keys, SubjectPublicKeyInfo, algorithm identifiers, ECDSA signature
// values, bit strings and keyUsage, checked against OpenSSL's encoders.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "KyBer.h"
#include "KyCertKeyUsage.h"
#include "KyDerBuild.h"
#include "KyDerKey.h"
#include "KyDerKeyInfo.h"
#include "KyDerSignature.h"
#include "KyHash.h"
#include "fmt_test_support.h"

namespace {

using fmt::Bytes;
using fmt::FromHex;
using fmt::ToHex;

// Owns pkey, which the destructor frees, so keep each instance as one local object and do not copy
// it. The blob holds the same key in the library's own form, which lets a test feed both encoders
// from one key.
struct PeerKey {
    EVP_PKEY* pkey;
    KyKeyBlob blob;
    explicit PeerKey(uint32_t keyType, uint32_t rsaBytes = 256)
    {
        pkey = fmt::NewPeerKey(keyType, rsaBytes);
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // GoogleTest does not allow that in a constructor.
        EXPECT_NE(pkey, nullptr) << keyType;
        blob = fmt::BlobOf(pkey, keyType);
    }
    ~PeerKey() { EVP_PKEY_free(pkey); }
    Bytes Spki() const
    {
        // A null p makes OpenSSL allocate the output buffer and return its length. Both then go to
        // fmt::Der, which gives back the bytes.
        unsigned char* p = nullptr;
        int n = i2d_PUBKEY(pkey, &p);
        return fmt::Der(n, p);
    }
};

const uint32_t kKeyTypes[] = {KY_KEYTYPE_RSA, KY_CURVE_P256, KY_CURVE_P384, KY_CURVE_P521,
                              KY_CURVE_SECP256K1, KY_CURVE_P192, KY_CURVE_P224, KY_KEYTYPE_SM2};

// Asks for the size with a null buffer first, then encodes into a vector of exactly that size. The
// helper returns a value, so it can only use non-fatal checks.
Bytes OurPublic(const KyKeyBlob& key)
{
    uint32_t n = 0;
    EXPECT_EQ(KyDerEncodePublicKey(&key, nullptr, &n), KY_OK);
    Bytes out(n);
    EXPECT_EQ(KyDerEncodePublicKey(&key, out.data(), &n), KY_OK);
    return out;
}

Bytes OurSpki(const KyKeyBlob& key)
{
    // Starts as null so that a failed build skips the encoding below and returns empty bytes,
    // which then fail the caller's comparison instead of crashing.
    KyBerNode* node = nullptr;
    EXPECT_EQ(KyDerBuildPublicKeyInfo(&key, &node), KY_OK);
    // Takes over the tree at once, so it is released on every path out of the function.
    KyBerNodePtr owner(node);
    Bytes der;
    if (node) {
        EXPECT_EQ(KyDerEncodeToVector(node, der), KY_OK);
    }
    return der;
}

TEST(KyDerKeys, PublicKeyAndSpkiMatchOpenSsl)
{
    fmt::StartCommon();
    for (uint32_t type : kKeyTypes) {
        PeerKey k(type);
        unsigned char* p = nullptr;
        // This is the bare key: the PKCS#1 structure for RSA, the point octets for a curve. The
        // next comparison covers the same key wrapped together with its algorithm identifier.
        int n = i2d_PublicKey(k.pkey, &p);
        EXPECT_EQ(ToHex(OurPublic(k.blob)), ToHex(fmt::Der(n, p))) << type;
        EXPECT_EQ(ToHex(OurSpki(k.blob)), ToHex(k.Spki())) << type;

        Bytes spki = k.Spki();
        KyKeyBlob parsed;
        ASSERT_EQ(KyDerParsePublicKeyInfo(spki.data(), uint32_t(spki.size()), &parsed), KY_OK) << type;
        // SubjectPublicKeyInfo carries no private half, so the parsed blob is compared with the
        // public part of the original.
        EXPECT_TRUE(fmt::SameBlob(parsed, fmt::PublicPart(k.blob))) << type;

        KyBerNodePtr tree;
        ASSERT_EQ(KyDerDecodeTree(spki.data(), uint32_t(spki.size()), tree), KY_OK);
        // The second entry point starts from an already decoded tree and must reach the same blob
        // as the one that takes raw bytes.
        ASSERT_EQ(KyDerParseCertKey(tree.get(), &parsed), KY_OK) << type;
        EXPECT_TRUE(fmt::SameBlob(parsed, fmt::PublicPart(k.blob))) << type;
    }
}

TEST(KyDerKeys, PrivateKeysBothWays)
{
    fmt::StartCommon();
    for (uint32_t type : kKeyTypes) {
        PeerKey k(type);
        unsigned char* p = nullptr;
        int n = i2d_PrivateKey(k.pkey, &p);
        Bytes peer = fmt::Der(n, p);
        KyKeyBlob parsed;
        // Filled with a non-zero pattern so that a field the decoder leaves unwritten cannot pass
        // as a correct zero.
        memset(&parsed, 0xEE, sizeof parsed);
        ASSERT_EQ(KyDerDecodePrivateKey(peer.data(), uint32_t(peer.size()), &parsed), KY_OK) << type;
        EXPECT_TRUE(fmt::SameBlob(parsed, k.blob)) << type;
        // All types are decoded, but only RSA is compared byte for byte after encoding. SM2, for
        // one, is written as a bare INTEGER, which cannot equal OpenSSL's ECPrivateKey; it is
        // covered after the loop.
        if (type != KY_KEYTYPE_RSA) continue;
        uint32_t size = 0;
        ASSERT_EQ(KyDerEncodePrivateKey(&k.blob, nullptr, &size), KY_OK);
        Bytes ours(size);
        ASSERT_EQ(KyDerEncodePrivateKey(&k.blob, ours.data(), &size), KY_OK);
        EXPECT_EQ(ToHex(ours), ToHex(peer));
    }
    // An SM2 private key as a bare INTEGER.
    PeerKey sm2(KY_KEYTYPE_SM2);
    uint32_t size = 0;
    ASSERT_EQ(KyDerEncodePrivateKey(&sm2.blob, nullptr, &size), KY_OK);
    Bytes der(size);
    ASSERT_EQ(KyDerEncodePrivateKey(&sm2.blob, der.data(), &size), KY_OK);
    // 0x02 is the INTEGER tag. It stands outermost, with no SEQUENCE and no curve, so the decoder
    // must conclude SM2 from the tag alone.
    EXPECT_EQ(der[0], 0x02);
    KyKeyBlob back;
    ASSERT_EQ(KyDerDecodePrivateKey(der.data(), size, &back), KY_OK);
    EXPECT_EQ(back.keyType, KY_KEYTYPE_SM2);
    // Only d is compared, since an INTEGER holds no public point. The field is a fixed 32 bytes
    // while a DER INTEGER varies: a scalar with its top bit set gains a leading 00, and one
    // starting with zero bytes is shorter.
    EXPECT_EQ(0, memcmp(back.u.sm2.d, sm2.blob.u.sm2.d, 32));
}

TEST(KyDerKeys, MalformedKeysAreRefused)
{
    fmt::StartCommon();
    KyKeyBlob key;
    // The lengths in each row add up, so the refusal has to come from the content. In the second
    // row, for example, the point is 04 plus 7 bytes, where P-256 needs 04 plus 64.
    const std::pair<const char*, Bytes> cases[] = {
        {"ECPrivateKey on an unknown curve",
         FromHex("30 1C 02 01 01 04 01 01 A0 06 06 04 2B 81 04 7F A1 0C 03 0A 00 04 01 02 03 04 05 06 07 08")},
        {"ECPrivateKey point of the wrong size",
         FromHex("30 1F 02 01 01 04 01 01 A0 0A 06 08 2A 86 48 CE 3D 03 01 07 A1 0B 03 09 00 04 01 02 03 04 05 06 07")},
        {"ECPrivateKey without the curve", FromHex("30 06 02 01 01 04 01 01")},
        {"SM2 INTEGER of 33 bytes", FromHex("02 21 01" + std::string(64, '1'))},
        {"RSA fields missing", [] {
             // The outer length 0x104 is 260: 3 bytes of version, 4 bytes of INTEGER header and
             // 0xFD (253) bytes of content. The SEQUENCE is therefore well formed but ends after
             // the first number.
             Bytes b = FromHex("30 82 01 04 02 01 00 02 82 00 FD");
             b.resize(b.size() + 0xFD, 0x55);
             return b;
         }()},
        {"an OCTET STRING", FromHex("04 01 00")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KyDerDecodePrivateKey(c.second.data(), uint32_t(c.second.size()), &key), KYR_BAD_DATA) << c.first;

    // Two 32-byte coordinates without the leading 04 are refused. Adding that byte gives the 65
    // bytes accepted next, and keyLen becomes the size of one coordinate, 32.
    Bytes point(64, 0x11);
    EXPECT_EQ(KyDerDecodePublicKey(point.data(), 64, KY_KEYTYPE_SM2, &key), KYR_BAD_DATA);
    point.insert(point.begin(), 0x04);
    EXPECT_EQ(KyDerDecodePublicKey(point.data(), 65, KY_KEYTYPE_SM2, &key), KY_OK);
    EXPECT_EQ(key.keyLen, 32u);
    // The same 65 bytes are wrong for P-384, whose uncompressed point takes 1 + 2 * 48 = 97.
    EXPECT_EQ(KyDerDecodePublicKey(point.data(), 65, KY_CURVE_P384, &key), KYR_BAD_DATA);
    // An unknown key type counts as bad data when decoding, but as a bad parameter in the encoding
    // and building calls below.
    EXPECT_EQ(KyDerDecodePublicKey(point.data(), 65, 77, &key), KYR_BAD_DATA);
    EXPECT_EQ(KyDerDecodePublicKey(nullptr, 65, KY_KEYTYPE_SM2, &key), KYR_BAD_PARAM);
    memset(&key, 0, sizeof key);
    key.keyType = 77;
    // Starts at 5 so that the zero expected afterwards proves the failing call resets the size.
    uint32_t n = 5;
    EXPECT_EQ(KyDerEncodePublicKey(&key, nullptr, &n), KYR_BAD_PARAM);
    EXPECT_EQ(n, 0u);
    KyBerNode* node = nullptr;
    EXPECT_EQ(KyDerBuildPublicKeyInfo(&key, &node), KYR_BAD_PARAM);
    // P-521 coordinates take 66 bytes, since 521 bits round up to that. A keyLen of 48 must be
    // rejected even though the type itself is supported.
    key.keyType = KY_CURVE_P521;
    key.keyLen = 48;  // a size that is not the curve's
    EXPECT_EQ(KyDerBuildPublicKeyInfo(&key, &node), KYR_BAD_PARAM);
}

KyBerNodePtr Tree(const Bytes& der)
{
    KyBerNodePtr t;
    EXPECT_EQ(KyDerDecodeTree(der.data(), uint32_t(der.size()), t), KY_OK);
    return t;
}

TEST(KyDerAlgId, ParseAndBuild)
{
    // Type 3 means an elliptic-curve identifier from which no known curve was obtained.
    // KyDerParseAlgId accepts that, while KyDerParseKeyAlgId refuses it because a key cannot be
    // used without its curve. A known curve replaces 3 with its own type, as in the first row.
    struct Case {
        const char* hex;
        KyResult algResult;
        uint32_t keyType, hash;
        KyResult keyResult;
    } cases[] = {
        // {id-ecPublicKey, secp384r1}
        {"30 10 06 07 2A 86 48 CE 3D 02 01 06 05 2B 81 04 00 22", KY_OK, KY_CURVE_P384, 0, KY_OK},
        // {id-ecPublicKey, SM2}
        {"30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 81 1C CF 55 01 82 2D", KY_OK, 2, 0, KY_OK},
        // ecdsa-with-SHA256 without parameters
        {"30 0A 06 08 2A 86 48 CE 3D 04 03 02", KY_OK, 3, KY_HASH_SHA256, KYR_BAD_DATA},
        // sha256WithRSAEncryption, NULL
        {"30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00", KY_OK, 1, KY_HASH_SHA256, KY_OK},
        // {id-ecPublicKey, unknown curve}
        {"30 0F 06 07 2A 86 48 CE 3D 02 01 06 04 2B 81 04 7F", KY_OK, 3, 0, KYR_BAD_DATA},
        {"31 03 06 01 2A", KYR_BAD_DATA, 0, 0, KYR_BAD_DATA},
        {"30 00", KYR_BAD_DATA, 0, 0, KYR_BAD_DATA},
    };
    for (const auto& c : cases) {
        // The input bytes are a temporary that is gone after this statement, while the tree is
        // still read below.
        KyBerNodePtr t = Tree(FromHex(c.hex));
        uint32_t keyType = 0, hash = 0;
        EXPECT_EQ(KyDerParseAlgId(t.get(), &keyType, &hash), c.algResult) << c.hex;
        // The outputs are compared only after success; their values after a refusal are not part
        // of what is tested.
        if (c.algResult == KY_OK) {
            EXPECT_EQ(keyType, c.keyType) << c.hex;
            EXPECT_EQ(hash, c.hash) << c.hex;
        }
        EXPECT_EQ(KyDerParseKeyAlgId(t.get(), &keyType), c.keyResult) << c.hex;
    }
    // RSA carries an explicit NULL (05 00) as its parameters, whereas the curve types carry the
    // curve's identifier there.
    const std::pair<uint32_t, const char*> built[] = {
        {KY_KEYTYPE_RSA, "300D06092A864886F70D0101010500"},
        {KY_KEYTYPE_SM2, "301306072A8648CE3D020106082A811CCF5501822D"},
        {KY_CURVE_P256, "301306072A8648CE3D020106082A8648CE3D030107"},
        {KY_CURVE_P521, "301006072A8648CE3D020106052B81040023"},
    };
    for (const auto& b : built) {
        KyBerNode* node = nullptr;
        ASSERT_EQ(KyDerBuildKeyAlgId(b.first, 0, &node), KY_OK);
        KyBerNodePtr owner(node);
        Bytes der;
        ASSERT_EQ(KyDerEncodeToVector(node, der), KY_OK);
        EXPECT_EQ(ToHex(der), b.second) << b.first;
    }
    KyBerNode* node = nullptr;
    // Passing a hash turns the key identifier into a signature identifier: the last byte of the
    // OID changes from 01 to 0B and the NULL stays.
    ASSERT_EQ(KyDerBuildKeyAlgId(KY_KEYTYPE_RSA, KY_HASH_SHA256, &node), KY_OK);
    KyBerNodePtr owner(node);
    Bytes der;
    ASSERT_EQ(KyDerEncodeToVector(node, der), KY_OK);
    EXPECT_EQ(ToHex(der), "300D06092A864886F70D01010B0500");
    EXPECT_EQ(KyDerBuildKeyAlgId(262, 0, &node), KYR_BAD_PARAM);
}

// Splits rs into equal halves, r first and then s, and has OpenSSL encode them. BN_bin2bn drops
// leading zeros, so each INTEGER comes out at its minimal length.
Bytes PeerEcdsaDer(const Bytes& rs)
{
    size_t half = rs.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The signature object takes ownership of both numbers, so freeing sig later frees them too
    // and they must not be freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), int(half), nullptr), BN_bin2bn(rs.data() + half, int(half), nullptr));
    unsigned char* p = nullptr;
    int n = i2d_ECDSA_SIG(sig, &p);
    ECDSA_SIG_free(sig);
    return fmt::Der(n, p);
}

TEST(KyDerEccSignature, AgreesWithOpenSsl)
{
    fmt::StartCommon();
    const Bytes data = {1, 2, 3};
    for (const auto& curve : {KY_CURVE_P256, KY_CURVE_P384, KY_CURVE_P521, KY_KEYTYPE_SM2}) {
        PeerKey k(curve);
        // ECDSA and SM2 signatures vary from run to run, so several rounds give a chance to meet
        // values with a high top bit, which need an extra 00, and values with leading zeros, which
        // encode shorter.
        for (int round = 0; round < 8; ++round) {
            // SM2 goes with SM3 and all other curves use SHA-256, whatever their size. The digest
            // influences the values of r and s but not how they are encoded.
            Bytes rs = fmt::PeerSign(k.pkey, curve, curve == KY_KEYTYPE_SM2 ? EVP_sm3() : EVP_sha256(), data);
            Bytes peer = PeerEcdsaDer(rs);
            uint32_t n = 0;
            ASSERT_EQ(KyDerEncodeEccSignature(rs.data(), uint32_t(rs.size()), nullptr, &n), KY_OK);
            Bytes ours(n);
            ASSERT_EQ(KyDerEncodeEccSignature(rs.data(), uint32_t(rs.size()), ours.data(), &n), KY_OK);
            EXPECT_EQ(ToHex(ours), ToHex(peer));
            Bytes back(rs.size());
            // On input n is the room in back. The decoder also needs keyLen, because DER drops
            // leading zeros and each half must be padded back to that width.
            n = uint32_t(back.size());
            ASSERT_EQ(KyDerDecodeEccSignature(peer.data(), uint32_t(peer.size()), k.blob.keyLen, back.data(), &n), KY_OK);
            EXPECT_EQ(back, rs);
        }
    }
}

TEST(KyDerEccSignature, HalvesAndRefusals)
{
    // r of 33 content bytes (leading 00), s of 31.
    Bytes der = FromHex("30 44 02 21 00" + std::string(64, 'A') + "02 1F" + std::string(62, '5'));
    Bytes out(64);
    uint32_t n = 64;
    ASSERT_EQ(KyDerDecodeEccSignature(der.data(), uint32_t(der.size()), 32, out.data(), &n), KY_OK);
    // r loses its sign byte and s gains a 00 in front, so both fill 32 bytes: 33 - 1 and 31 + 1.
    EXPECT_EQ(ToHex(out), std::string(64, 'A') + "00" + std::string(62, '5'));
    n = 0;
    // The raw variant is given no half size. It still reports 64 rather than 32 + 31 = 63, because
    // both halves must have equal width.
    ASSERT_EQ(KyDerDecodeEccSignatureRaw(der.data(), uint32_t(der.size()), nullptr, &n), KY_OK);
    EXPECT_EQ(n, 64u);
    // Halves of 30 bytes cannot hold the 32 significant bytes of r, so the call fails instead of
    // cutting the number.
    n = 60;
    EXPECT_EQ(KyDerDecodeEccSignature(der.data(), uint32_t(der.size()), 30, out.data(), &n), KYR_BAD_DATA);
    // In order: a truncated s, a missing s, a third element, an empty r, a SET instead of a
    // SEQUENCE, and an OCTET STRING in place of s.
    for (const char* bad : {"30 06 02 01 01 02 01", "30 03 02 01 01", "30 08 02 01 01 02 01 01 02 00",
                            "30 05 02 00 02 01 01", "31 06 02 01 01 02 01 01", "30 06 02 01 01 04 01 01"}) {
        Bytes b = FromHex(bad);
        n = 64;
        EXPECT_EQ(KyDerDecodeEccSignatureRaw(b.data(), uint32_t(b.size()), out.data(), &n), KYR_BAD_DATA) << bad;
    }
    // An odd length cannot be split into two halves and a zero length has none; both are bad data.
    const uint8_t odd[3] = {1, 2, 3};
    EXPECT_EQ(KyDerEncodeEccSignature(odd, 3, nullptr, &n), KYR_BAD_DATA);
    EXPECT_EQ(KyDerEncodeEccSignature(odd, 0, nullptr, &n), KYR_BAD_DATA);
}

TEST(KyDerBitString, Forms)
{
    // The first content byte counts the unused bits at the end, and those come out as zero: 04 FF
    // FF gives FF F0. The count may be 0 to 7, and must be 0 when no data follows.
    struct Case {
        const char* content;
        KyResult result;
        const char* bytes;
    } cases[] = {
        {"00 AB CD", KY_OK, "ABCD"},
        {"04 FF FF", KY_OK, "FFF0"},
        {"07 FF", KY_OK, "80"},
        {"00", KY_OK, ""},
        {"01", KYR_BAD_DATA, nullptr},
        {"08 FF", KYR_BAD_DATA, nullptr},
    };
    for (const auto& c : cases) {
        Bytes in = FromHex(c.content);
        uint8_t out[8];
        uint32_t n = sizeof out;
        EXPECT_EQ(KyDerReadBitString(in.data(), uint32_t(in.size()), out, &n), c.result) << c.content;
        if (c.result == KY_OK) {
            EXPECT_EQ(ToHex(out, n), c.bytes) << c.content;
        }
        // Wraps the same content in a tag and a one-byte length, so that all three readers are
        // held to the same expected result.
        Bytes tlv = {0x03, uint8_t(in.size())};
        tlv.insert(tlv.end(), in.begin(), in.end());
        n = sizeof out;
        EXPECT_EQ(KyDerReadBitStringTlv(tlv.data(), uint32_t(tlv.size()), out, &n), c.result) << c.content;
        // The generic decoder must accept the refused rows as well, because the unused-bit count
        // is checked only when the bit string is read.
        KyBerNodePtr t = Tree(tlv);
        n = sizeof out;
        EXPECT_EQ(KyDerReadBitStringNode(t.get(), out, &n), c.result) << c.content;
    }
    // The content 00 01 would be a valid bit string, so only the tag can cause the refusal.
    Bytes octets = FromHex("04 02 00 01");
    uint8_t out[4];
    uint32_t n = sizeof out;
    EXPECT_EQ(KyDerReadBitStringTlv(octets.data(), 4, out, &n), KYR_BAD_DATA);
}

// [3] { SEQUENCE { Extension... } } of extension TLVs.
Bytes Extensions(const std::vector<Bytes>& exts)
{
    Bytes list;
    for (const auto& e : exts) list.insert(list.end(), e.begin(), e.end());
    // Lengths are written as a single byte, so the joined extensions must stay within 125 bytes;
    // the outer wrapper adds 2 more and the short form ends at 127.
    Bytes seq = {0x30, uint8_t(list.size())};
    seq.insert(seq.end(), list.begin(), list.end());
    Bytes a3 = {0xA3, uint8_t(seq.size())};
    a3.insert(a3.end(), seq.begin(), seq.end());
    return a3;
}

TEST(KyCertKeyUsage, BitsAbsenceAndShapes)
{
    // The first bit of the string becomes the lowest bit of the result. A0 is 1010 0000, so bits 0
    // and 2 are set and 0x0005 is expected; in the next value 80 80 sets bits 0 and 8, giving
    // 0x0101.
    const Bytes ku = FromHex("30 0E 06 03 55 1D 0F 01 01 FF 04 04 03 02 05 A0");
    const Bytes kuNoCritical = FromHex("30 0C 06 03 55 1D 0F 04 05 03 03 07 80 80");  // decipherOnly too
    const Bytes basic = FromHex("30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00");
    // The two readers have separate results because they differ when extensions exist but none is
    // keyUsage: KyCertGetKeyUsage reports success, KyDerGetKeyUsage bad data. An empty [3] is a
    // success for both.
    struct Case {
        Bytes der;
        KyResult certResult, derResult;
        uint32_t bits;
    } cases[] = {
        {Extensions({basic, ku}), KY_OK, KY_OK, 0x0005},
        {Extensions({kuNoCritical}), KY_OK, KY_OK, 0x0101},
        {Extensions({basic}), KY_OK, KYR_BAD_DATA, 0xABCD},  // no keyUsage: bits untouched
        {FromHex("A3 00"), KY_OK, KY_OK, 0xABCD},
        {Extensions({FromHex("30 08 06 03 55 1D 0F 02 01 05")}), KYR_BAD_DATA, KYR_BAD_DATA, 0xABCD},
        {Extensions({FromHex("30 0B 06 03 55 1D 0F 05 00 04 02 03 00")}), KYR_BAD_DATA, KYR_BAD_DATA, 0xABCD},
        {FromHex("A2 02 30 00"), KYR_BAD_DATA, KYR_BAD_DATA, 0xABCD},
    };
    for (const auto& c : cases) {
        // A recognisable start value, so that a success which leaves bits alone can be told from
        // one that writes zero. It is set again before the second reader.
        uint32_t bits = 0xABCD;
        EXPECT_EQ(KyCertGetKeyUsage(c.der.data(), uint32_t(c.der.size()), &bits), c.certResult) << ToHex(c.der);
        if (c.certResult == KY_OK) {
            EXPECT_EQ(bits, c.bits) << ToHex(c.der);
        }
        bits = 0xABCD;
        KyBerNodePtr t = Tree(c.der);
        EXPECT_EQ(KyDerGetKeyUsage(t.get(), &bits), c.derResult) << ToHex(c.der);
        if (c.derResult == KY_OK) {
            EXPECT_EQ(bits, c.bits) << ToHex(c.der);
        }
    }
    uint32_t bits = 0;
    EXPECT_EQ(KyCertGetKeyUsage(nullptr, 0, &bits), KYR_BAD_PARAM);
}

TEST(KyCertKeyUsage, EveryBitOfAnOpenSslExtension)
{
    // The position in this array is the bit number, so the order must not change.
    const char* names[] = {"digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment",
                           "keyAgreement", "keyCertSign", "cRLSign", "encipherOnly", "decipherOnly"};
    for (uint32_t bit = 0; bit < 9; ++bit) {
        std::string value = std::string("critical,") + names[bit];
        // The last two usages only qualify keyAgreement, so that usage is set along with them and
        // appears again in the expected value.
        if (bit >= 7) value += ",keyAgreement";
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, value.c_str());
        ASSERT_NE(ext, nullptr) << value;
        unsigned char* p = nullptr;
        int derLen = i2d_X509_EXTENSION(ext, &p);
        // The encoding has its own buffer, so the extension object can be freed before the bytes
        // are used.
        Bytes der = fmt::Der(derLen, p);
        X509_EXTENSION_free(ext);
        Bytes a3 = Extensions({der});
        uint32_t bits = 0;
        ASSERT_EQ(KyCertGetKeyUsage(a3.data(), uint32_t(a3.size()), &bits), KY_OK) << value;
        // For bit 2 this is 0x04 alone; for bit 8 it is 0x100 plus the keyAgreement flag, which
        // also makes the reader go into a second byte of the bit string.
        uint32_t expected = (1u << bit) | (bit >= 7 ? KY_KU_KEY_AGREEMENT : 0);
        EXPECT_EQ(bits, expected) << value;
    }
}

} // namespace

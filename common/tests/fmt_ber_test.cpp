// BER/DER trees, single TLVs and ASN.1 string values; a table of malformed
// inputs, and trees of DER that OpenSSL wrote re-encoded byte for byte.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <random>
#include <string>

#include "KyBer.h"
#include "KyCommon.h"
#include "KyDerBuild.h"
#include "KyDerTlv.h"
#include "fmt_test_support.h"

namespace {

using fmt::Bytes;
using fmt::FromHex;
using fmt::ToHex;

// Asks for the size first and then writes into a buffer of exactly that size, so each use also
// checks that the two calls agree.
Bytes Encode(const KyBerNode* node)
{
    uint32_t size = 0;
    EXPECT_EQ(KyBerEncode(node, nullptr, &size), KY_OK);
    Bytes out(size);
    EXPECT_EQ(KyBerEncode(node, out.data(), &size), KY_OK);
    out.resize(size);
    return out;
}

// The tree is replaced on failure too: node is then still null, and whatever the pointer held
// before is freed.
KyResult Decode(const Bytes& der, KyBerNodePtr& tree)
{
    KyBerNode* node = nullptr;
    KyResult r = KyBerDecode(der.data(), uint32_t(der.size()), &node);
    tree.reset(node);
    return r;
}

TEST(KyBerDecode, SequenceWithOneIntegerRoundTrips)
{
    Bytes der = FromHex("30 03 02 01 05");
    KyBerNodePtr tree;
    ASSERT_EQ(Decode(der, tree), KY_OK);
    EXPECT_EQ(tree->tag, 0x30);
    EXPECT_EQ(tree->headerLen, 2);
    EXPECT_EQ(tree->length, 3u);
    EXPECT_EQ(tree->constructed, 1u);
    // A constructed node keeps its content as children, so value stays null although length is 3.
    EXPECT_EQ(tree->value, nullptr);
    ASSERT_NE(tree->child, nullptr);
    EXPECT_EQ(tree->child->tag, 0x02);
    EXPECT_EQ(tree->child->parent, tree.get());
    EXPECT_EQ(ToHex(tree->child->value, tree->child->length), "05");
    EXPECT_EQ(Encode(tree.get()), der);
}

TEST(KyBerDecode, KeepsTheWidthOfAParsedLengthField)
{
    // These length fields are wider than needed, which BER allows and DER does not. Encoding must
    // give back the same width, or data that was signed in this form would no longer match.
    for (const char* hex : {"04 82 00 02 AA BB", "04 81 02 AA BB", "30 84 00 00 00 03 02 01 05",
                            "30 06 04 82 00 02 AA BB", "04 81 00"}) {
        Bytes der = FromHex(hex);
        KyBerNodePtr tree;
        ASSERT_EQ(Decode(der, tree), KY_OK) << hex;
        EXPECT_EQ(Encode(tree.get()), der) << hex;
    }
    KyBerNodePtr tree;
    ASSERT_EQ(Decode(FromHex("04 82 00 02 AA BB"), tree), KY_OK);
    // One tag byte, the 82, and two length bytes.
    EXPECT_EQ(tree->headerLen, 4);
}

TEST(KyBerDecode, TwoByteTagsAndEmptyConstructedNodes)
{
    KyBerNodePtr tree;
    ASSERT_EQ(Decode(FromHex("BF 21 03 02 01 07"), tree), KY_OK);
    // The low five bits of BF are all ones, which announces a further tag byte; both bytes
    // together form the tag value.
    EXPECT_EQ(tree->tag, 0xBF21);
    EXPECT_EQ(tree->constructed, 1u);
    ASSERT_NE(tree->child, nullptr);
    ASSERT_EQ(Decode(FromHex("30 00"), tree), KY_OK);
    EXPECT_EQ(tree->child, nullptr);
    EXPECT_EQ(Encode(tree.get()), FromHex("30 00"));
}

// Wraps an empty NULL element in depth sequences, so the tree has depth + 1 levels. The length
// field 0 asks for the shortest form, which lets the helper build any depth the tests need.
Bytes Nested(int depth)
{
    Bytes der = FromHex("05 00");
    for (int i = 0; i < depth; ++i) {
        Bytes outer = {0x30};
        uint8_t field[8];
        uint32_t n = KyBerEncodeLength(uint32_t(der.size()), 0, field);
        outer.insert(outer.end(), field, field + n);
        outer.insert(outer.end(), der.begin(), der.end());
        der = outer;
    }
    return der;
}

// The name appears in the failure message, since the bytes alone would not tell which rule was
// broken.
struct BadInput {
    const char* name;
    Bytes der;
};

TEST(KyBerDecode, MalformedInputGivesBadDataAndNoTree)
{
    const BadInput cases[] = {
        {"trailing byte after the element", FromHex("30 03 02 01 05 00")},
        {"value longer than the input", FromHex("04 05 01 02")},
        {"header cut inside the length field", FromHex("04 82 01")},
        {"two-byte tag cut", FromHex("1F")},
        {"tag without length", FromHex("04")},
        {"indefinite length", FromHex("30 80 02 01 05 00 00")},
        {"indefinite length inside", FromHex("30 07 30 80 02 01 05 00 00")},
        {"five significant length bytes", FromHex("04 85 01 00 00 00 00")},
        {"length field of 16 bytes", FromHex("04 90 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 AA")},
        {"length 0xFFFFFFFF", FromHex("04 84 FF FF FF FF 00")},
        {"child runs past its parent", FromHex("30 03 02 02 05 06")},
        {"children short of the parent", FromHex("30 04 02 01 05")},
        {"child header cut", FromHex("30 01 02")},
        {"nesting past the depth limit", Nested(KY_BER_MAX_DEPTH + 1)},
        {"deep nesting far past the limit", Nested(5000)},
    };
    for (const auto& c : cases) {
        // A marker that is never dereferenced. It shows that a failed decode leaves the caller's
        // pointer alone, which a null start value could not show.
        KyBerNode* node = reinterpret_cast<KyBerNode*>(0x1);
        KyBerNode* before = node;
        EXPECT_EQ(KyBerDecode(c.der.data(), uint32_t(c.der.size()), &node), KYR_BAD_DATA) << c.name;
        EXPECT_EQ(node, before) << c.name;
    }
    KyBerNodePtr ok;
    // One wrapping fewer than the limit makes exactly KY_BER_MAX_DEPTH levels, and that must still
    // decode.
    EXPECT_EQ(Decode(Nested(KY_BER_MAX_DEPTH - 1), ok), KY_OK);
    KyBerNode* node = nullptr;
    EXPECT_EQ(KyBerDecode(nullptr, 3, &node), KYR_BAD_PARAM);
    // Empty input is a wrong argument, not bad data; the damage test below relies on this
    // difference.
    EXPECT_EQ(KyBerDecode(FromHex("05 00").data(), 0, &node), KYR_BAD_PARAM);
}

TEST(KyBerDecode, RandomlyDamagedCertificatesNeverReadOutside)
{
    // A certificate made by OpenSSL, then damaged: every result is a code or a
    // tree that encodes back to the very bytes it came from.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 77);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("damage"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // Signing comes last because the signature covers the fields set above. The return value is
    // the signature's size, and 0 means failure.
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    unsigned char* raw = nullptr;
    // With a null pointer i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free.
    int rawLen = i2d_X509(cert, &raw);
    Bytes good(raw, raw + rawLen);
    OPENSSL_free(raw);
    X509_free(cert);
    EVP_PKEY_free(key);

    // A fixed seed repeats the same 3000 inputs on each run, so a failing round can be found
    // again.
    std::mt19937 rng(4242);
    int decoded = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes bad = good;
        int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) bad[rng() % bad.size()] = uint8_t(rng());
        // In each third round the data is also cut to between 1 byte and its full size. The + 1
        // keeps it from becoming empty, which would give KYR_BAD_PARAM instead of KYR_BAD_DATA.
        if (round % 3 == 0) bad.resize(rng() % bad.size() + 1);
        // Exactly sized heap copy, so the sanitizer sees any read past the end.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bad.size()]);
        memcpy(exact.get(), bad.data(), bad.size());
        KyBerNode* node = nullptr;
        KyResult r = KyBerDecode(exact.get(), uint32_t(bad.size()), &node);
        if (r == KY_OK) {
            ++decoded;
            // This can hold for damaged data because the decoder keeps the width of each length
            // field and refuses bytes left over at the end.
            EXPECT_EQ(Encode(node), bad);
            KyBerFreeNode(&node);
        } else {
            EXPECT_EQ(r, KYR_BAD_DATA);
        }
    }
    // Without this the loop could pass with every input refused, and the re-encoding would never
    // have been tried.
    EXPECT_GT(decoded, 0);
}

TEST(KyBerEncode, OpenSslDerReencodesByteForByte)
{
    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    ASSERT_NE(rsa, nullptr);
    for (int which = 0; which < 2; ++which) {
        unsigned char* raw = nullptr;
        // The two forms differ in depth: the private key is mostly a row of integers, while the
        // public key wraps its key in a bit string.
        int n = which == 0 ? i2d_PrivateKey(rsa, &raw) : i2d_PUBKEY(rsa, &raw);
        ASSERT_GT(n, 0);
        Bytes der(raw, raw + n);
        OPENSSL_free(raw);
        KyBerNodePtr tree;
        ASSERT_EQ(Decode(der, tree), KY_OK);
        EXPECT_EQ(Encode(tree.get()), der);
    }
    EVP_PKEY_free(rsa);
}

TEST(KyBerEncode, SizeQueryAndShortBuffer)
{
    KyBerNodePtr tree;
    ASSERT_EQ(Decode(FromHex("30 03 02 01 05"), tree), KY_OK);
    uint32_t size = 0;
    EXPECT_EQ(KyBerEncode(tree.get(), nullptr, &size), KY_OK);
    EXPECT_EQ(size, 5u);
    uint8_t small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // size goes in as the room and comes out as the need, so it has to be set again before each
    // call.
    size = 4;
    EXPECT_EQ(KyBerEncode(tree.get(), small, &size), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    // The need is checked before anything is written, so a buffer that is too small keeps its old
    // bytes.
    EXPECT_EQ(ToHex(small, 4), "EEEEEEEE");
    EXPECT_EQ(KyBerEncode(tree.get(), small, nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(KyBerEncode(nullptr, small, &size), KYR_BAD_PARAM);
}

TEST(KyBerEncode, RefusesATreeWhoseLengthsDisagree)
{
    KyBerNodePtr tree;
    ASSERT_EQ(Decode(FromHex("30 03 02 01 05"), tree), KY_OK);
    tree->length = 4;  // a parent that claims more than its children hold
    uint32_t size = 0;
    // The size query does not notice the mismatch; only the writing call compares the claimed 4
    // bytes with the 3 that the child takes.
    ASSERT_EQ(KyBerEncode(tree.get(), nullptr, &size), KY_OK);
    Bytes out(size);
    EXPECT_EQ(KyBerEncode(tree.get(), out.data(), &size), KYR_BAD_DATA);
}

TEST(KyBerEncodeLength, Forms)
{
    // field is the wanted size of the whole length field, and 0 asks for the shortest. A 5 in
    // three bytes is 82 00 05. A field too small for the value grows as needed, and 40 is cut to
    // 16, the lead byte 8F and 15 more.
    struct Case {
        uint32_t len, field;
        const char* hex;
    } cases[] = {
        {5, 0, "05"},        {5, 1, "05"},           {5, 3, "82 00 05"},      {127, 0, "7F"},
        {128, 0, "81 80"},   {300, 0, "82 01 2C"},   {300, 5, "84 00 00 01 2C"},
        {0x1000000, 0, "84 01 00 00 00"}, {0xFFFFFFFF, 0, "84 FF FF FF FF"},
        {1, 40, "8F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
    };
    for (const auto& c : cases) {
        // The longest form is 16 bytes, so 20 leave some room.
        uint8_t out[20];
        uint32_t n = KyBerEncodeLength(c.len, c.field, out);
        EXPECT_EQ(ToHex(out, n), ToHex(FromHex(c.hex))) << c.len << "/" << c.field;
        EXPECT_EQ(KyBerEncodeLength(c.len, c.field, nullptr), n);
    }
    uint8_t tag[2];
    EXPECT_EQ(KyBerEncodeTag(0x30, tag), 1u);
    EXPECT_EQ(KyBerEncodeTag(0xBF21, tag), 2u);
    EXPECT_EQ(ToHex(tag, 2), "BF21");
}

TEST(KyBerTree, BuiltBottomUpEncodesAsDer)
{
    KyBerNode* seq = nullptr;
    KyBerNode* a = nullptr;
    KyBerNode* b = nullptr;
    ASSERT_EQ(KyBerNewNode(0x30, 0, 0, nullptr, &seq), KY_OK);
    // From here the root frees the tree. Nodes a and b need no owner once KyBerAddChild has
    // accepted them.
    KyBerNodePtr owner(seq);
    const uint8_t v[] = {0x05};
    ASSERT_EQ(KyBerNewNode(0x02, 0, 1, v, &a), KY_OK);
    ASSERT_EQ(KyBerNewNode(0x04, 4, 1, v, &b), KY_OK);  // a wider header asked for
    EXPECT_EQ(b->headerLen, 4);
    ASSERT_EQ(KyBerAddChild(seq, a), KY_OK);
    ASSERT_EQ(KyBerAddChild(seq, b), KY_OK);
    // The integer takes 3 bytes, and the octet string with its 4-byte header takes 5.
    EXPECT_EQ(seq->length, 8u);
    EXPECT_EQ(ToHex(Encode(seq)), "3008020105048200"
                                  "0105");
    // A parent of 200 bytes of content gets a two-byte length field.
    Bytes big(200, 0x11);
    KyBerNode* c = nullptr;
    ASSERT_EQ(KyBerNewNode(0x04, 0, uint32_t(big.size()), big.data(), &c), KY_OK);
    ASSERT_EQ(KyBerAddChild(seq, c), KY_OK);
    // The content is now 8 + 203 = 211 bytes, more than the 127 that one length byte can express,
    // so the parent's header grew from 2 to 3 bytes when the child was added.
    EXPECT_EQ(seq->headerLen, 3);
    Bytes der = Encode(seq);
    EXPECT_EQ(der.size(), 3u + 8 + 3 + 200);
    KyBerNodePtr back;
    ASSERT_EQ(Decode(der, back), KY_OK);
    EXPECT_EQ(Encode(back.get()), der);

    KyBerNode* prim = nullptr;
    ASSERT_EQ(KyBerNewNode(0x04, 0, 0, nullptr, &prim), KY_OK);
    KyBerNodePtr primOwner(prim);
    KyBerNode* d = nullptr;
    ASSERT_EQ(KyBerNewNode(0x05, 0, 0, nullptr, &d), KY_OK);
    KyBerNodePtr dOwner(d);
    // A primitive node takes no children. The refused node is not taken over, so dOwner must still
    // free it.
    EXPECT_EQ(KyBerAddChild(prim, d), KYR_BAD_PARAM);
}

TEST(KyBerTree, PairsChildrenAndArrays)
{
    KyBerNode *x = nullptr, *y = nullptr, *pair = nullptr;
    ASSERT_EQ(KyDerNewIntegerU32(1, &x), KY_OK);
    ASSERT_EQ(KyDerNewIntegerU32(0x80, &y), KY_OK);
    // The refusal leaves x and y with the caller, which is why they can go into the next call.
    EXPECT_EQ(KyBerNewPair(0x04, x, y, &pair), KYR_BAD_PARAM);
    ASSERT_EQ(KyBerNewPair(0x31, x, y, &pair), KY_OK);
    KyBerNodePtr owner(pair);
    // 0x80 is written as 00 80, since a set top bit in the first byte would make the integer
    // negative.
    EXPECT_EQ(ToHex(Encode(pair)), "3107020101020200" "80");

    uint32_t count = 0;
    EXPECT_EQ(KyBerGetChildren(pair, nullptr, &count), KY_OK);
    EXPECT_EQ(count, 2u);
    KyBerNode* one[1];
    count = 1;
    EXPECT_EQ(KyBerGetChildren(pair, one, &count), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    KyBerNode* two[2];
    // count still holds the 2 reported by the failed call, and that is the room in two.
    EXPECT_EQ(KyBerGetChildren(pair, two, &count), KY_OK);
    EXPECT_EQ(two[0], x);
    EXPECT_EQ(two[1], y);
    EXPECT_EQ(KyBerGetChildren(nullptr, two, &count), KYR_BAD_PARAM);

    KyBerNode** array = nullptr;
    ASSERT_EQ(KyBerGetChildArray(pair, &array, &count), KY_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(array[1], y);
    // Only the array belongs to the caller. The nodes it points to are still part of pair and are
    // freed with it.
    KyBufFree(reinterpret_cast<uint8_t**>(&array));
    // A node without children is no error: the answer is a null array and a count of 0.
    EXPECT_EQ(KyBerGetChildArray(x, &array, &count), KY_OK);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(KyBerGetInt, TwoComplementValues)
{
    // Values are read as signed: FF 7F is 0xFF7F, or -129. Five bytes do not fit and give -1 with
    // KY_OK, so a caller cannot tell that result from a true -1.
    struct Case {
        const char* hex;
        int32_t value;
    } cases[] = {
        {"02 01 FF", -1},   {"02 02 01 00", 256},       {"02 05 01 02 03 04 05", -1},
        {"02 00", 0},       {"02 04 7F FF FF FF", 0x7FFFFFFF}, {"02 02 FF 7F", -129},
    };
    for (const auto& c : cases) {
        KyBerNodePtr tree;
        ASSERT_EQ(Decode(FromHex(c.hex), tree), KY_OK) << c.hex;
        // A start value that no case expects, so an output left unwritten would show.
        int32_t v = 12345;
        EXPECT_EQ(KyBerGetInt(tree.get(), &v), KY_OK) << c.hex;
        EXPECT_EQ(v, c.value) << c.hex;
    }
    KyBerNodePtr tree;
    ASSERT_EQ(Decode(FromHex("04 01 05"), tree), KY_OK);
    int32_t v;
    EXPECT_EQ(KyBerGetInt(tree.get(), &v), KYR_BAD_DATA);
}

struct StringCase {
    const char* hex;
    // Bytes in one output unit: 1 writes UTF-8, while 2 and 4 write little-endian units of that
    // width. Other values are refused.
    uint32_t outType;
    KyResult result;
    Bytes expected;  // the units written, terminator included
};

TEST(KyBerGetString, SourceEncodingsAndOutputForms)
{
    const StringCase cases[] = {
        {"1E 04 00 41 00 42", 1, KY_OK, {'A', 'B', 0}},
        {"1E 04 00 41 00 42", 2, KY_OK, {'A', 0, 'B', 0, 0, 0}},
        {"1E 02 4E 2D", 1, KY_OK, {0xE4, 0xB8, 0xAD, 0}},
        {"0C 03 E4 B8 AD", 4, KY_OK, {0x2D, 0x4E, 0, 0, 0, 0, 0, 0}},
        {"0C 04 F0 9F 98 80", 2, KY_OK, {0x00, 0xF6, 0, 0}},  // low 16 bits of U+1F600
        {"13 02 41 42", 1, KY_OK, {'A', 'B', 0}},
        {"16 01 7A", 4, KY_OK, {'z', 0, 0, 0, 0, 0, 0, 0}},
        {"14 01 E9", 1, KY_OK, {0xC3, 0xA9, 0}},
        {"1C 04 00 01 F6 00", 1, KY_OK, {0xF0, 0x9F, 0x98, 0x80, 0}},
        {"0C 05 F8 88 80 80 80", 4, KY_OK, {0x00, 0x00, 0x20, 0x00, 0, 0, 0, 0}},  // five-byte form
        {"0C 02 C0 80", 1, KYR_BAD_DATA, {}},   // overlong
        {"0C 02 C3 28", 1, KYR_BAD_DATA, {}},   // bad continuation
        {"0C 02 E4 B8", 1, KYR_BAD_DATA, {}},   // truncated
        {"1E 03 00 41 00", 1, KYR_BAD_DATA, {}},
        {"1C 02 00 41", 1, KYR_BAD_DATA, {}},
        {"04 01 41", 1, KYR_BAD_DATA, {}},
        {"13 01 41", 3, KYR_BAD_PARAM, {}},
        {"13 00", 2, KY_OK, {0, 0}},
    };
    for (const auto& c : cases) {
        KyBerNodePtr tree;
        ASSERT_EQ(Decode(FromHex(c.hex), tree), KY_OK) << c.hex;
        uint32_t size = 0;
        KyResult r = KyBerGetString(tree.get(), c.outType, nullptr, &size);
        EXPECT_EQ(r, c.result) << c.hex;
        // The refusals come from the size query already, so the text is checked in full before any
        // buffer is involved.
        if (r != KY_OK) continue;
        uint32_t unit = c.outType;
        if (tree->length == 0) unit = 1;  // an empty value reports bytes
        // size counts units with the terminator: AB in two-byte units is 3 units, or 6 bytes.
        EXPECT_EQ(size_t(size) * unit, c.expected.size()) << c.hex;
        // The four extra bytes are a guard; the first of them must still be 0xEE after the call.
        Bytes out(c.expected.size() + 4, 0xEE);
        uint32_t room = size;
        ASSERT_EQ(KyBerGetString(tree.get(), c.outType, out.data(), &room), KY_OK) << c.hex;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(c.expected.size())), c.expected) << c.hex;
        EXPECT_EQ(out[c.expected.size()], 0xEE) << c.hex;
        if (size > 1) {
            // One unit short is enough to fail, and room then comes back as the full need.
            room = size - 1;
            EXPECT_EQ(KyBerGetString(tree.get(), c.outType, out.data(), &room), KYR_BUFFER_TOO_SMALL);
            EXPECT_EQ(room, size);
        }
    }
}

TEST(KyDerReadTlv, HeadersAndBounds)
{
    Bytes der = FromHex("30 82 00 03 02 01 05");
    uint32_t tag = 0, valueLen = 0, headerLen = 0;
    ASSERT_EQ(KyDerReadTlv(der.data(), uint32_t(der.size()), &tag, &valueLen, &headerLen), KY_OK);
    EXPECT_EQ(tag, 0x30u);
    EXPECT_EQ(valueLen, 3u);
    EXPECT_EQ(headerLen, 4u);
    // The header of 4 and the value of 3 need 7 bytes, so with 6 the value would run past the end.
    EXPECT_EQ(KyDerReadTlv(der.data(), 6, &tag, &valueLen, &headerLen), KYR_BAD_DATA);
    EXPECT_EQ(KyDerReadTlv(der.data(), uint32_t(der.size()), nullptr, nullptr, nullptr), KY_OK);
    EXPECT_EQ(KyDerReadTlv(nullptr, 3, &tag, &valueLen, &headerLen), KYR_BAD_PARAM);
    EXPECT_EQ(KyDerReadTlv(der.data(), 0, &tag, &valueLen, &headerLen), KYR_BAD_PARAM);

    Bytes two = FromHex("02 01 05 04 02 AA BB");
    const uint8_t* p = two.data();
    uint32_t left = uint32_t(two.size());
    // A wrong tag must leave p and left where they were, because the next call reads the same
    // element.
    EXPECT_EQ(KyDerSkipTlv(&p, &left, 0x04), KYR_BAD_DATA);
    ASSERT_EQ(KyDerSkipTlv(&p, &left, 0x02), KY_OK);
    EXPECT_EQ(left, 4u);
    EXPECT_EQ(*p, 0x04);

    Bytes ints = FromHex("02 03 00 00 81 02 01 00 04 00");
    p = ints.data();
    left = uint32_t(ints.size());
    uint8_t out[4];
    uint32_t outLen = 0;
    // With no room the call reports 1, the size after the leading zeros are dropped, and does not
    // move on, so the caller can try again with a larger buffer.
    EXPECT_EQ(KyDerReadInteger(&p, &left, out, &outLen), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, 1u);
    outLen = sizeof out;
    ASSERT_EQ(KyDerReadInteger(&p, &left, out, &outLen), KY_OK);
    EXPECT_EQ(ToHex(out, outLen), "81");
    outLen = sizeof out;
    ASSERT_EQ(KyDerReadInteger(&p, &left, out, &outLen), KY_OK);
    // Zero has nothing left once its leading zeros are gone, so it comes back with length 0.
    EXPECT_EQ(outLen, 0u);
    outLen = sizeof out;
    EXPECT_EQ(KyDerReadInteger(&p, &left, out, &outLen), KYR_BAD_DATA);
}

TEST(KyDerEncodeTlv, ValueRules)
{
    // Integers lose spare leading zeros but keep one where the top bit is set, and zero keeps a
    // single byte. A bit string gets a 00 in front for its unused bits. Cases without hex are too
    // long to write out and are decoded again instead.
    struct Case {
        uint32_t tag;
        Bytes value;
        const char* hex;
    } cases[] = {
        {0x02, FromHex("00 00 80"), "02 02 00 80"},
        {0x02, FromHex("00 00 00"), "02 01 00"},
        {0x02, FromHex("7F"), "02 01 7F"},
        {0x03, FromHex("AB"), "03 02 00 AB"},
        {0x04, Bytes(200, 1), nullptr},
        {0x04, Bytes(300, 2), nullptr},
        {0xBF21, FromHex("05 00"), "BF 21 02 05 00"},
    };
    for (const auto& c : cases) {
        // Eight spare bytes cover the largest header here, 04 82 01 2C for 300 bytes, as well as
        // an added zero byte.
        Bytes out(c.value.size() + 8);
        uint32_t n = KyDerEncodeTlv(c.tag, c.value.data(), uint32_t(c.value.size()), out.data(),
                                    uint32_t(out.size()));
        out.resize(n);
        if (c.hex) {
            EXPECT_EQ(ToHex(out), ToHex(FromHex(c.hex)));
        } else {
            KyBerNodePtr tree;
            ASSERT_EQ(Decode(out, tree), KY_OK);
            EXPECT_EQ(Bytes(tree->value, tree->value + tree->length), c.value);
        }
    }
    uint8_t out[16];
    const char* oid = "1.2.840.113549";
    // For this tag the value is dotted text ending in a zero, and the length passed is 0. The
    // first two numbers share a byte, 1 * 40 + 2 = 0x2A; 840 becomes 86 48 and 113549 becomes 86
    // F7 0D.
    uint32_t n = KyDerEncodeTlv(0x06, reinterpret_cast<const uint8_t*>(oid), 0, out, sizeof out);
    EXPECT_EQ(ToHex(out, n), "06062A864886F70D");
    EXPECT_EQ(KyDerEncodeTlv(0x06, reinterpret_cast<const uint8_t*>(""), 0, out, sizeof out), 0u);
    EXPECT_EQ(KyDerEncodeTlv(0x04, nullptr, 0, out, sizeof out), 2u);
    EXPECT_EQ(KyDerEncodeTlv(0x04, nullptr, 3, out, sizeof out), 0u);
    EXPECT_EQ(KyDerEncodeTlv(0x1234, out, 1, out, sizeof out), 0u);
    EXPECT_EQ(KyDerEncodeTlv(0x04, out, 4, out, 5), 0u);  // no room
    // Overlapping value and output.
    uint8_t buf[8] = {0xAA, 0xBB, 0xCC};
    // The value must move up by two bytes before the header goes in, or 04 03 would overwrite AA
    // BB.
    n = KyDerEncodeTlv(0x04, buf, 3, buf, sizeof buf);
    EXPECT_EQ(ToHex(buf, n), "0403AABBCC");
}

} // namespace

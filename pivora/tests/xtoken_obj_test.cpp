// The file-system token's PKCS#11 object files: names, ids, free numbers and
// listings, written from the object table; and the RSA signature input in
// its three forms, checked against OpenSSL's verification.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <string.h>

#include <string>
#include <vector>

#include "KyHash.h"
#include "MiniResult.h"
#include "XToken/XTokenObj.h"

using namespace ViZevuDorera;
using Bytes = std::vector<uint8_t>;

namespace {

// An EnumFiles reply: NUL-separated names and the closing NUL.
std::string Names(std::initializer_list<const char*> names)
{
    // Builds a reply the way the listing code has to read it: {"a", "b"} becomes "a", NUL, "b",
    // NUL, NUL, five bytes in all. The string's size() counts the embedded NULs, so callers can
    // pass it as the reply length.
    std::string s;
    for (const char* n : names) {
        s += n;
        s += '\0';
    }
    s += '\0';
    return s;
}

// The type picks the stem and the number becomes two upper-case hex digits, so 0x1F ends the name
// in "1F". The spec matters only for types 3, 4 and 5: 2 gives an "s" before the digits, and 1
// gives an "x". A type 3 object with spec 0 gets the "x" as well.
TEST(XTokenObj, FileNamesByTypeNumberAndSpec)
{
    struct Case {
        uint32_t type, number, spec;
        const char* name;
    } cases[] = {
        {1, 0x00, 0, "atdatf00"}, {2, 0x1F, 0, "atdatt1F"}, {3, 0x02, 2, "atcrts02"}, {3, 0x02, 1, "atcrtx02"},
        {3, 0x02, 0, "atcrtx02"}, {4, 0x1F, 2, "atpuks1F"}, {4, 0x00, 1, "atpukx00"}, {5, 0x03, 2, "atprks03"},
        {5, 0x03, 1, "atprkx03"}, {6, 0xAB, 0, "atsekfAB"}, {7, 0xFF, 0, "atsektFF"},
    };
    for (const Case& c : cases) {
        char name[XOBJ_NAME_SIZE] = {};
        ASSERT_TRUE(XObjFileName(c.type, c.number, c.spec, name)) << c.name;
        EXPECT_STREQ(c.name, name);
    }
    char name[XOBJ_NAME_SIZE];
    // Types run from 1 to 7, so 0 and 8 are the nearest values on either side that must be
    // refused.
    EXPECT_FALSE(XObjFileName(0, 0, 0, name));
    EXPECT_FALSE(XObjFileName(8, 0, 0, name));
}

// The id packs the type into the top byte, the spec into bits 8 and up, and the number into the
// low byte: "atcrts05" is type 3, spec 2, number 5, giving 0x03000205. Hex digits are accepted in
// either case, but a name one character short or long is refused.
TEST(XTokenObj, FileNameParsing)
{
    struct Case {
        const char* name;
        bool ok;
        uint32_t id;
    } cases[] = {
        {"atdatf00", true, 0x01000000}, {"atdatt0a", true, 0x0200000A}, {"atcrts05", true, 0x03000205},
        {"atcrtx05", true, 0x03000105}, {"atpuks1F", true, 0x0400021F}, {"atprkx00", true, 0x05000100},
        {"atsekfFF", true, 0x060000FF}, {"atsekt10", true, 0x07000010}, {"atdatf0", false, 0},
        {"atdatf000", false, 0},        {"atdatfG0", false, 0},         {"atxxxx00", false, 0},
        {"ksc00", false, 0},            {"", false, 0},
    };
    for (const Case& c : cases) {
        uint32_t id = 0;
        EXPECT_EQ(c.ok, XObjParseFileName(c.name, &id)) << c.name;
        if (c.ok) {
            EXPECT_EQ(c.id, id) << c.name;
        }
    }
}

// Takes apart the ids that the name parser builds. Types 3 to 5 need spec 1 or 2 and come back as
// bound; the other types must have spec 0. A mismatch either way is an error, not a value to be
// corrected.
TEST(XTokenObj, ParseIdTable)
{
    struct Case {
        uint32_t id;
        KyResult result;
        uint8_t index;
        uint32_t spec;
        uint8_t type;
        bool bound;
    } cases[] = {
        {0x01000007, KY_OK, 7, 0, 1, false},
        {0x07000000, KY_OK, 0, 0, 7, false},
        {0x03000205, KY_OK, 5, 2, 3, true},
        {0x0500011F, KY_OK, 0x1F, 1, 5, true},
        {0x01000100, KY_ERR_INVALID_ARG, 0, 0, 0, false},  // a data object with a key spec
        {0x04000005, KY_ERR_INVALID_ARG, 0, 0, 0, false},  // a container key without one
        {0x04000305, KY_ERR_INVALID_ARG, 0, 0, 0, false},
        {0x00000000, KY_ERR_INVALID_ARG, 0, 0, 0, false},
        {0x08000000, KY_ERR_INVALID_ARG, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        // The 0xEE fillers make an output that was never written stand out, even in rows whose
        // expected index or spec is 0.
        uint8_t index = 0xEE, type = 0xEE;
        uint32_t spec = 0xEE;
        bool bound = false;
        ASSERT_EQ(c.result, XObjParseId(c.id, &index, &spec, &type, &bound)) << std::hex << c.id;
        // After a refusal the outputs are not looked at; the zeros in those rows only fill the
        // table.
        if (c.result != KY_OK) continue;
        EXPECT_EQ(c.index, index);
        EXPECT_EQ(c.spec, spec);
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(c.bound, bound);
    }
}

TEST(XTokenObj, FreeNumberSkipsOnlyThatTypesNumbers)
{
    // Number 2 is taken by a private data object and by a secret key, yet it must still be free
    // for public data, whose own files use 0 and 1.
    std::string names = Names({"atdatf00", "atdatt02", "atdatf01", "atsekf02", "cardcf"});
    uint32_t number = 99;
    ASSERT_TRUE(XObjFreeNumber(names.data(), uint32_t(names.size()), XOBJ_PUBLIC_DATA, &number));
    EXPECT_EQ(2u, number);
    ASSERT_TRUE(XObjFreeNumber(names.data(), uint32_t(names.size()), XOBJ_PRIVATE_DATA, &number));
    EXPECT_EQ(0u, number);

    // Takes all 256 numbers that two hex digits can express, so that no name is left for another
    // object of this type.
    std::vector<std::string> all;
    for (uint32_t i = 0; i < 256; ++i) {
        char name[XOBJ_NAME_SIZE];
        XObjFileName(XOBJ_PUBLIC_SECRET, i, 0, name);
        all.push_back(name);
    }
    std::string full;
    for (const std::string& n : all) full += n + '\0';
    full += '\0';
    EXPECT_FALSE(XObjFreeNumber(full.data(), uint32_t(full.size()), XOBJ_PUBLIC_SECRET, &number));
    // The same full listing holds nothing of the private secret type, so the search there starts
    // at 0 again.
    ASSERT_TRUE(XObjFreeNumber(full.data(), uint32_t(full.size()), XOBJ_PRIVATE_SECRET, &number));
    EXPECT_EQ(0u, number);
}

TEST(XTokenObj, UnboundListingLeavesContainerFilesAndPrivateOnes)
{
    // Mixes files of types 3 to 5, which belong to a container, with free-standing ones and two
    // names that do not parse. Only the free-standing ones may be listed, the private ones among
    // them only when the flag is true.
    std::string names = Names({"atdatf03", "atdatt01", "atcrts00", "atpukx01", "atprks00", "atsekf10", "atsekt11",
                               "foo", "atdatf1"});
    uint32_t ids[16];
    uint32_t n = XObjListUnbound(names.data(), uint32_t(names.size()), false, ids);
    EXPECT_EQ((std::vector<uint32_t>{0x01000003, 0x06000010}), std::vector<uint32_t>(ids, ids + n));
    n = XObjListUnbound(names.data(), uint32_t(names.size()), true, ids);
    EXPECT_EQ((std::vector<uint32_t>{0x01000003, 0x02000001, 0x06000010, 0x07000011}),
              std::vector<uint32_t>(ids, ids + n));
    // A reply cut inside a name stops before it.
    n = XObjListUnbound(names.data(), 12, true, ids);
    // Twelve bytes hold "atdatf03" with its NUL, nine bytes, and three characters of the next
    // name, which has no end and is therefore not used.
    EXPECT_EQ((std::vector<uint32_t>{0x01000003}), std::vector<uint32_t>(ids, ids + n));
}

// The formatted input, raised to the private exponent, verifies with OpenSSL
// in the form the flags name.
class XTokenRsaInput : public ::testing::Test {
protected:
    // One key serves the whole suite, since generating it is the slow part. Its 1024 bits fix the
    // 128-byte block length used throughout the test below.
    static void SetUpTestSuite() { key = EVP_RSA_gen(1024); }
    static void TearDownTestSuite() { EVP_PKEY_free(key); }

    // An RSA decryption without padding is the bare private-key operation, so it signs a block
    // that is already formatted. The block must be as long as the modulus and, read as a number,
    // smaller than it.
    Bytes SignRaw(const Bytes& block)
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_decrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
        Bytes out(128);
        size_t len = out.size();
        EXPECT_EQ(1, EVP_PKEY_decrypt(ctx, out.data(), &len, block.data(), block.size()));
        EVP_PKEY_CTX_free(ctx);
        return out;
    }
    bool Verify(const Bytes& sig, const Bytes& digest, int padding, const EVP_MD* md)
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_verify_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
        // Without a digest algorithm OpenSSL compares the recovered content with the input itself
        // and expects no DigestInfo around it, which is what the raw form needs.
        if (md) EVP_PKEY_CTX_set_signature_md(ctx, md);
        if (padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 20);
        int ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size());
        EVP_PKEY_CTX_free(ctx);
        // OpenSSL returns 0 for a signature that does not match and a negative value for other
        // errors; only 1 counts as verified.
        return ok == 1;
    }
    static EVP_PKEY* key;
};
EVP_PKEY* XTokenRsaInput::key = nullptr;

TEST_F(XTokenRsaInput, ThreeFormsVerify)
{
    Bytes digest(32);
    // A fixed pattern is enough, because neither side hashes here: both take these 32 bytes as a
    // finished digest.
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = uint8_t(i * 7 + 1);
    Bytes block(128);

    ASSERT_EQ(KY_OK, XRsaSignInput(0, 0, KY_HASH_SHA256, digest.data(), 32, 128, block.data()));
    EXPECT_TRUE(Verify(SignRaw(block), digest, RSA_PKCS1_PADDING, EVP_sha256()));

    // The salt length of 20 must equal the one that Verify sets, or the PSS check fails.
    ASSERT_EQ(KY_OK, XRsaSignInput(XRSA_SIGN_PSS, 20, KY_HASH_SHA256, digest.data(), 32, 128, block.data()));
    EXPECT_TRUE(Verify(SignRaw(block), digest, RSA_PKCS1_PSS_PADDING, EVP_sha256()));

    // Raw with a short input: PKCS#1 type 1 around the input as it is.
    ASSERT_EQ(KY_OK, XRsaSignInput(XRSA_SIGN_RAW, 0, 0, digest.data(), 32, 128, block.data()));
    EXPECT_TRUE(Verify(SignRaw(block), digest, RSA_PKCS1_PADDING, nullptr));

    // Raw with n bytes: sent as it is.
    Bytes whole(128, 0x11);
    whole[0] = 0;
    ASSERT_EQ(KY_OK, XRsaSignInput(XRSA_SIGN_RAW, 0, 0, whole.data(), 128, 128, block.data()));
    EXPECT_EQ(whole, block);

    // The buffer holds 128 bytes while the length says 129, so the refusal has to come before the
    // input is read.
    EXPECT_EQ(KY_ERR_INVALID_ARG, XRsaSignInput(XRSA_SIGN_RAW, 0, 0, whole.data(), 129, 128, block.data()));
    EXPECT_EQ(KY_ERR_INVALID_ARG, XRsaSignInput(0, 0, 0x12345, digest.data(), 32, 128, block.data()));
}

}  // namespace

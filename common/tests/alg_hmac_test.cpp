// HMAC: the RFC 2202 and RFC 4231 test cases, cross-checks against OpenSSL's
// HMAC for every digest id at random key and data lengths, the incremental
// form against the one-shot form, and the size rules of both.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "KyHmac.h"
#include "alg_test_util.h"

using namespace algtest;

namespace {

// Computes each MAC twice, through OneShot and Incremental, and compares the hex text with
// published values or with OpenSSL's HMAC. CheckVectors runs both helpers over a table and
// compares only as many digits as the table gives, which lets shortened MACs share the same path.
// Both helpers first ask for the MAC length with a null output and then allocate, so they rely on
// that query leaving the computation intact. The last two tests cover short buffers and refused
// arguments.
struct HmacVector {
    Bytes key;
    Bytes data;
    const char* mac;   // may be a truncation of the full MAC
};

// Calls KyHmac twice with the same input: the null output makes the first call report the length,
// and the second fills a buffer of that size.
Bytes OneShot(uint32_t id, const Bytes& key, const Bytes& data) {
    uint32_t len = 0;
    EXPECT_EQ(KyHmac(id, key.data(), (uint32_t)key.size(), data.data(), (uint32_t)data.size(), nullptr, &len),
              KY_OK);
    Bytes out(len);
    // len works in both directions: it goes in as the room available and comes back as the length
    // of the MAC, which is why the result is resized afterwards.
    EXPECT_EQ(KyHmac(id, key.data(), (uint32_t)key.size(), data.data(), (uint32_t)data.size(), out.data(), &len),
              KY_OK);
    out.resize(len);
    return out;
}

// split must not exceed data.size(), because the length of the second piece is an unsigned
// subtraction. The callers pass half the size or a random value bounded by the size plus one.
Bytes Incremental(uint32_t id, const Bytes& key, const Bytes& data, size_t split) {
    KyHmacCtx* ctx = nullptr;
    EXPECT_EQ(KyHmacInit(id, nullptr, key.data(), (uint32_t)key.size(), &ctx), KY_OK);
    // A failed init leaves ctx null. Returning an empty result makes the comparison in the caller
    // fail, and the null context is never used.
    if (!ctx) return {};
    EXPECT_EQ(KyHmacUpdate(ctx, data.data(), (uint32_t)split), KY_OK);
    EXPECT_EQ(KyHmacUpdate(ctx, data.data() + split, (uint32_t)(data.size() - split)), KY_OK);
    uint32_t len = 0;
    // Asking for the length must not finish the MAC: the next call on the same context still has
    // to deliver the right value.
    EXPECT_EQ(KyHmacFinal(ctx, nullptr, &len), KY_OK);
    Bytes out(len);
    EXPECT_EQ(KyHmacFinal(ctx, out.data(), &len), KY_OK);
    EXPECT_EQ(KyHmacFree(ctx), KY_OK);
    return out;
}

void CheckVectors(uint32_t id, const std::vector<HmacVector>& vectors) {
    int n = 0;
    for (const HmacVector& v : vectors) {
        // Counting from 1 makes the trace number match the case number in the RFC tables.
        SCOPED_TRACE(++n);
        // Going through bytes and back gives the expected text the same form as the computed text,
        // however the digits are written in the table.
        const std::string want = ToHex(Hex(v.mac));
        // Only the listed digits are compared. For SHA-256 case 5 the table holds 32 digits, so
        // the first 16 of the 32 MAC bytes are checked. A result shorter than the table entry
        // still fails, because substr cannot lengthen it.
        EXPECT_EQ(ToHex(OneShot(id, v.key, v.data)).substr(0, want.size()), want);
        EXPECT_EQ(ToHex(Incremental(id, v.key, v.data, v.data.size() / 2)).substr(0, want.size()), want);
    }
}

Bytes Counting(uint8_t from, uint8_t to) {
    Bytes b;
    // Both ends are included, so Counting(1, 25) gives 25 bytes, 01 to 19 in hex. The counter is
    // an int because a uint8_t could never pass an upper end of 255 and the loop would not stop.
    for (int v = from; v <= to; ++v) b.push_back((uint8_t)v);
    return b;
}

const std::string kLargeKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";
// 73 bytes, so the data alone is longer than the 64-byte block of MD5 and SHA-1.
const std::string kLargeKeyAndData = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
const std::string kRfc4231Case7 =
    "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
    "hashed before being used by the HMAC algorithm.";

// The two 80-byte keys are longer than the 64-byte block and must be hashed before use; the other
// keys are padded with zeros. Case 5 lists the full 16-byte MAC, so nothing is cut short in this
// table.
TEST(KyHmacKnownAnswers, Md5Rfc2202) {
    CheckVectors(KY_HASH_MD5, {
        {Repeat(0x0B, 16), Text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {Text("Jefe"), Text("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {Repeat(0xAA, 16), Repeat(0xDD, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
        {Counting(1, 25), Repeat(0xCD, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
        {Repeat(0x0C, 16), Text("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {Repeat(0xAA, 80), Text(kLargeKeyText), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {Repeat(0xAA, 80), Text(kLargeKeyAndData), "6f630fad67cda0ee1fb1f562db3aa53e"},
    });
}

TEST(KyHmacKnownAnswers, Sha1Rfc2202) {
    CheckVectors(KY_HASH_SHA1, {
        {Repeat(0x0B, 20), Text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Text("Jefe"), Text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Repeat(0xAA, 20), Repeat(0xDD, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {Counting(1, 25), Repeat(0xCD, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {Repeat(0x0C, 20), Text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {Repeat(0xAA, 80), Text(kLargeKeyText), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {Repeat(0xAA, 80), Text(kLargeKeyAndData), "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    });
}

// RFC 4231 cases 1 to 7 (case 5 is checked on its 128-bit truncation).
std::vector<HmacVector> Rfc4231(const char* const macs[7]) {
    // The 131-byte keys are longer than the 128-byte block of SHA-384 and SHA-512 as well as the
    // 64-byte block of SHA-256, so one set of inputs tests key hashing for all three. The macs
    // parameter is in effect a pointer and its 7 is not enforced, so callers must supply all seven
    // entries in case order.
    return {
        {Repeat(0x0B, 20), Text("Hi There"), macs[0]},
        {Text("Jefe"), Text("what do ya want for nothing?"), macs[1]},
        {Repeat(0xAA, 20), Repeat(0xDD, 50), macs[2]},
        {Counting(1, 25), Repeat(0xCD, 50), macs[3]},
        {Repeat(0x0C, 20), Text("Test With Truncation"), macs[4]},
        {Repeat(0xAA, 131), Text("Test Using Larger Than Block-Size Key - Hash Key First"), macs[5]},
        {Repeat(0xAA, 131), Text(kRfc4231Case7), macs[6]},
    };
}

TEST(KyHmacKnownAnswers, Sha256Rfc4231) {
    // The fifth entry is 32 digits long, half a MAC, and CheckVectors shortens the computed value
    // to match.
    const char* const macs[7] = {
        "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
        "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
        "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
        "a3b6167473100ee06e0c796c2955552b",
        "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
        "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"};
    CheckVectors(KY_HASH_SHA256, Rfc4231(macs));
}

TEST(KyHmacKnownAnswers, Sha384Rfc4231) {
    const char* const macs[7] = {
        "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
        "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
        "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
        "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
        "3abf34c3503b2a23a46efc619baef897",
        "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
        "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e"};
    CheckVectors(KY_HASH_SHA384, Rfc4231(macs));
}

TEST(KyHmacKnownAnswers, Sha512Rfc4231) {
    // Neighbouring string literals are joined, so each full MAC is one entry written on two lines.
    // A comma lost between entries would merge two MACs and shift the cases after them.
    const char* const macs[7] = {
        "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
        "be9d914eeb61f1702e696c203a126854",
        "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
        "caeab1a34d4a6b4b636e070a38bce737",
        "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807"
        "b946a337bee8942674278859e13292fb",
        "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063"
        "a5f19741120c4f2de2adebeb10a298dd",
        "415fad6271580a531d4179bc891d87a6",
        "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
        "95e64f73f63f0aec8b915a985d786598",
        "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15"
        "134676fb6de0446065c97440fa8c6a58"};
    CheckVectors(KY_HASH_SHA512, Rfc4231(macs));
}

// Keys shorter than, equal to and longer than the block of each digest.
TEST(KyHmacCrossCheck, MatchesOpenSslForEveryDigest) {
    // The block size is written out here rather than asked from the library, so the key lengths
    // below do not depend on the code under test.
    struct Pair {
        uint32_t id;
        const char* name;
        uint32_t block;
    };
    const Pair pairs[] = {{KY_HASH_MD5, "MD5", 64},           {KY_HASH_SHA1, "SHA1", 64},
                          {KY_HASH_SHA256, "SHA256", 64},     {KY_HASH_SHA384, "SHA384", 128},
                          {KY_HASH_SHA512, "SHA512", 128},    {KY_HASH_SM3, "SM3", 64},
                          {KY_HASH_RIPEMD160, "RIPEMD160", 64}, {KY_HASH_SHA3_224, "SHA3-224", 144},
                          {KY_HASH_SHA3_256, "SHA3-256", 136}, {KY_HASH_SHA3_384, "SHA3-384", 104},
                          {KY_HASH_SHA3_512, "SHA3-512", 72}};
    Random rnd(42);
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        EVP_MD* md = EVP_MD_fetch(nullptr, p.name, nullptr);
        ASSERT_NE(md, nullptr);
        // For SHA-256 these are 1, 63, 64, 65, 135 and 0. A key of exactly one block is used as it
        // stands, while one byte more means that its digest takes its place, so an off-by-one in
        // that comparison shows up at 64 or 65.
        const uint32_t keyLens[] = {1, p.block - 1, p.block, p.block + 1, 2 * p.block + 7, 0};
        for (uint32_t keyLen : keyLens) {
            for (int i = 0; i < 6; ++i) {
                const Bytes key = keyLen ? rnd.Data(keyLen) : Bytes{};
                // The data always has at least one byte because KyHmac refuses an empty message.
                const Bytes data = rnd.Data(1 + rnd.Below(700));
                uint8_t want[EVP_MAX_MD_SIZE];
                unsigned wantLen = 0;
                const uint8_t none = 0;
                // For an empty key the reference gets a real address with length 0, since a null
                // key has a meaning of its own in OpenSSL's HMAC_Init_ex. The helpers pass
                // key.data() as it is, so KyHmac and KyHmacInit may see a null pointer with length
                // 0.
                ASSERT_NE(HMAC(md, key.empty() ? &none : key.data(), (int)key.size(), data.data(), data.size(),
                               want, &wantLen),
                          nullptr);
                ASSERT_EQ(ToHex(OneShot(p.id, key, data)), ToHex(want, wantLen)) << "key " << keyLen;
                // The split can fall anywhere from the start to the end of the data, so an empty
                // first or second piece is also possible.
                ASSERT_EQ(ToHex(Incremental(p.id, key, data, rnd.Below((uint32_t)data.size() + 1))),
                          ToHex(want, wantLen));
            }
        }
        EVP_MD_free(md);
    }
}

TEST(KyHmacSizes, ShortBuffersAndQueries) {
    const Bytes key = Repeat(0x11, 10), data = Text("data");
    // 16 bytes is half of what SHA-256 needs, while out itself is large enough. Only the stated
    // length can cause the refusal.
    uint32_t len = 16;
    uint8_t out[64];
    // The one-shot form calls a short buffer a bad argument.
    EXPECT_EQ(KyHmac(KY_HASH_SHA256, key.data(), 10, data.data(), 4, out, &len), KYR_BAD_PARAM);
    // Even when it refuses, the call replaces len with the size needed, so a caller can allocate
    // and try again.
    EXPECT_EQ(len, 32u);
    KyHmacCtx* ctx = nullptr;
    ASSERT_EQ(KyHmacInit(KY_HASH_SHA256, nullptr, key.data(), 10, &ctx), KY_OK);
    ASSERT_EQ(KyHmacUpdate(ctx, data.data(), 4), KY_OK);
    // len has to be set again because the refused one-shot call raised it to 32.
    len = 16;
    // The context form reports the same shortage with a code of its own, so callers cannot treat
    // the two forms alike when they test for a short buffer.
    EXPECT_EQ(KyHmacFinal(ctx, out, &len), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    // The context is still usable after the refusal.
    len = 32;
    ASSERT_EQ(KyHmacFinal(ctx, out, &len), KY_OK);
    // Matching the one-shot result shows that the refused final neither consumed nor altered the
    // running state.
    EXPECT_EQ(ToHex(out, 32), ToHex(OneShot(KY_HASH_SHA256, key, data)));
    EXPECT_EQ(KyHmacFree(ctx), KY_OK);
}

TEST(KyHmacArguments, Refusals) {
    const uint8_t data[4] = {1, 2, 3, 4};
    uint8_t out[64];
    uint32_t len = sizeof(out);
    // The pointer is valid and only the length is 0, so it is the empty message itself that is
    // refused.
    EXPECT_EQ(KyHmac(KY_HASH_SHA1, data, 4, data, 0, out, &len), KYR_BAD_PARAM) << "empty message";
    EXPECT_EQ(KyHmac(KY_HASH_SHA1, data, 4, nullptr, 4, out, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyHmac(KY_HASH_SHA1, data, 4, data, 4, out, nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(KyHmac(0x80001234u, data, 4, data, 4, out, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyHmac(KY_HASH_NONE, data, 4, data, 4, out, &len), KYR_BAD_PARAM);
    KyHmacCtx* ctx = nullptr;
    EXPECT_EQ(KyHmacInit(KY_HASH_SHA1, nullptr, data, 4, nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(KyHmacInit(0x80001234u, nullptr, data, 4, &ctx), KYR_BAD_PARAM);
    // The MD5 and SHA-1 pair can open a hash context but cannot serve as the digest of an HMAC.
    EXPECT_EQ(KyHmacInit(KY_HASH_MD5_SHA1, nullptr, data, 4, &ctx), KYR_BAD_PARAM);
    // The refused init calls must leave the caller's pointer untouched, or it could later be taken
    // for a live context.
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(KyHmacUpdate(nullptr, data, 4), KYR_BAD_PARAM);
    EXPECT_EQ(KyHmacFinal(nullptr, out, &len), KYR_BAD_PARAM);
    // Freeing null succeeds here, unlike KyHashFree, which answers null with KYR_BAD_PARAM.
    EXPECT_EQ(KyHmacFree(nullptr), KY_OK);
    // A null key pointer is accepted when its length is 0. The context made here is then used for
    // the two refusals below and still has to be freed.
    ASSERT_EQ(KyHmacInit(KY_HASH_SHA1, nullptr, nullptr, 0, &ctx), KY_OK) << "the empty key";
    EXPECT_EQ(KyHmacUpdate(ctx, nullptr, 4), KYR_BAD_PARAM);
    EXPECT_EQ(KyHmacFinal(ctx, out, nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(KyHmacFree(ctx), KY_OK);
}

}  // namespace

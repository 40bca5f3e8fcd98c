// Digests: published known answers per algorithm, random-length cross-checks
// against OpenSSL's EVP digests, the resumable start, sizes, DigestInfo
// prefixes and argument handling.
// The resume reference reads the chaining value of the low-level context.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string.h>

#include "KyHash.h"
#include "alg_test_util.h"

using namespace algtest;

namespace {

// Checks the hash interface by comparing hex text, so a mismatch prints both digests. Fixed
// messages go through CheckVectors, which runs the context form by way of ContextDigest and then
// the one-shot KyHash; the random tests use ContextDigest against OpenSSL or against the one-shot
// form. ContextDigest also accepts a starting state, and the resume tests are built on that. A
// context goes through init, updates, final and free in that order, and no state is shared between
// tests. The remaining tests pin sizes, prefixes and the codes for refused arguments.
struct HashVector {
    const char* message;
    const char* digest;
};

// Digest through a context, fed in two pieces split at `split`.
Bytes ContextDigest(uint32_t id, const Bytes& msg, size_t split, const uint8_t* state = nullptr) {
    KyHashCtx* ctx = nullptr;
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot appear in a
    // function returning Bytes. The null check below does the stopping instead, and the caller
    // then sees an empty digest.
    EXPECT_EQ(KyHashInit(&ctx, state, id), KY_OK);
    if (!ctx) return {};
    uint32_t digestSize = 0;
    // The buffer for KyHashFinal is sized from what the context reports, so one helper serves a
    // 16-byte MD5 and a 64-byte SHA-512 alike.
    EXPECT_EQ(KyHashGetInfo(ctx, nullptr, nullptr, &digestSize), KY_OK);
    // Clamping keeps msg.size() - split from wrapping around as an unsigned value. A split of 5 on
    // a 3-byte message becomes 3, and the second piece is then empty.
    split = split > msg.size() ? msg.size() : split;
    const uint8_t none = 0;
    // data() of an empty vector may be null, so a local byte lends its address. Both updates then
    // get a valid pointer with length 0.
    const uint8_t* base = msg.empty() ? &none : msg.data();
    EXPECT_EQ(KyHashUpdate(ctx, base, (uint32_t)split), KY_OK);
    // Either piece may be empty: the message "a" split at 1 / 3 = 0 feeds 0 bytes and then 1. A
    // zero-length update must therefore succeed and leave the digest unchanged.
    EXPECT_EQ(KyHashUpdate(ctx, base + split, (uint32_t)(msg.size() - split)), KY_OK);
    Bytes out(digestSize);
    EXPECT_EQ(KyHashFinal(ctx, out.data()), KY_OK);
    // KyHashFinal does not release the context, so it still has to be freed here.
    EXPECT_EQ(KyHashFree(ctx), KY_OK);
    return out;
}

// Every vector is checked through the context form, and each non-empty one also through the
// one-shot form, against the same expected digest.
void CheckVectors(uint32_t id, const std::vector<HashVector>& vectors) {
    for (const HashVector& v : vectors) {
        SCOPED_TRACE(v.message);
        const Bytes msg = Text(v.message);
        const Bytes want = Hex(v.digest);
        // Splitting at a third makes the pieces uneven: "abc" is fed as 1 + 2 bytes, a 56-byte
        // message as 18 + 38.
        EXPECT_EQ(ToHex(ContextDigest(id, msg, msg.size() / 3)), ToHex(want));
        if (msg.empty()) continue;  // the one-shot form refuses empty data
        // The extra byte means that even the longest digest has a byte after it, and the 0xEE fill
        // makes a write to that byte visible.
        Bytes out(KY_HASH_MAX_DIGEST + 1, 0xEE);
        // KyHash returns the digest length on success and 0 on failure, so this one comparison
        // checks both the outcome and the size.
        EXPECT_EQ(KyHash(id, msg.data(), (uint32_t)msg.size(), out.data()), want.size());
        EXPECT_EQ(ToHex(out.data(), want.size()), ToHex(want));
        EXPECT_EQ(out[want.size()], 0xEE) << "wrote past the digest";
    }
}

// 56 bytes, or 448 bits. With a 64-byte block the 0x80 byte and the 8-byte length no longer fit
// (56 + 1 + 8 = 65), so the padding spills into a second block.
const char kAlphabet448[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, or 896 bits: the same edge for 128-byte blocks, where the length field takes 16 bytes
// and 112 + 1 + 16 = 129.
const char kAlphabet896[] =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// The longest message here is 26 bytes, so each one fits a single 64-byte block with its padding.
// MD5 over several blocks is left to the random cross-check.
TEST(KyHashKnownAnswers, Md5Rfc1321) {
    CheckVectors(KY_HASH_MD5, {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                               {"a", "0cc175b9c0f1b6a831c399e269772661"},
                               {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                               {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
                               {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"}});
}

TEST(KyHashKnownAnswers, Sha1Fips180) {
    CheckVectors(KY_HASH_SHA1, {{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                                {kAlphabet448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"}});
}

TEST(KyHashKnownAnswers, Sha256Fips180) {
    CheckVectors(KY_HASH_SHA256,
                 {{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                  {kAlphabet448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"}});
}

TEST(KyHashKnownAnswers, Sha384Fips180) {
    CheckVectors(KY_HASH_SHA384,
                 {{"abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
                          "8086072ba1e7cc2358baeca134c825a7"},
                  {kAlphabet896, "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712"
                                 "fcc7c71a557e2db966c3e9fa91746039"}});
}

TEST(KyHashKnownAnswers, Sha512Fips180) {
    CheckVectors(KY_HASH_SHA512,
                 {{"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                          "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
                  {kAlphabet896, "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
                                 "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"}});
}

TEST(KyHashKnownAnswers, Sm3GbT32905) {
    // The second message is exactly 64 bytes, one full block, so the padding has to fill a block
    // of its own.
    const std::vector<HashVector> vectors = {
        {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {"abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
         "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"}};
    CheckVectors(KY_HASH_SM3, vectors);
#if !KY_BUILD_FIDOLANE
    // The alias ids must give the same digests as KY_HASH_SM3, hence the shared vectors. In the
    // other build these ids are refused, which UnknownAndInfoOnlyIds checks.
    CheckVectors(KY_HASH_SM3_ALIAS1, vectors);
    CheckVectors(KY_HASH_SM3_ALIAS2, vectors);
#endif
}

TEST(KyHashKnownAnswers, Ripemd160) {
    CheckVectors(KY_HASH_RIPEMD160, {{"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
                                     {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
                                     {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
                                     {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"}});
}

TEST(KyHashKnownAnswers, Sha3Fips202) {
    CheckVectors(KY_HASH_SHA3_224, {{"abc", "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"}});
    CheckVectors(KY_HASH_SHA3_256,
                 {{"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
                  {"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"}});
    CheckVectors(KY_HASH_SHA3_384, {{"abc", "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b2"
                                            "98d88cea927ac7f539f1edf228376d25"}});
    CheckVectors(KY_HASH_SHA3_512, {{"abc", "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
                                            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"}});
}

// These ids pad with 01 where SHA-3 pads with 06, so the same message gives different digests:
// "abc" starts 4e03 under Keccak-256 and 3a98 under SHA3-256. Vectors must not be swapped between
// the two families.
TEST(KyHashKnownAnswers, KeccakSubmission) {
    // With only the empty message listed, CheckVectors stops before the one-shot call. For the
    // 224, 384 and 512 sizes the one-shot form is covered by comparison with the context form in
    // KeccakPiecewiseEqualsOneShot.
    CheckVectors(KY_HASH_KECCAK_224, {{"", "f71837502ba8e10837bdd8d365adb85591895602fc552b48b7390abd"}});
    CheckVectors(KY_HASH_KECCAK_256,
                 {{"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
                  {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"}});
    CheckVectors(KY_HASH_KECCAK_384, {{"", "2c23146a63a29acf99e73b88f8c24eaa7dc60aa771780ccc006afbfa8fe2479b"
                                           "2dd2b21362337441ac12b515911957ff"}});
    CheckVectors(KY_HASH_KECCAK_512, {{"", "0eab42de4c3ceb9235fc91acffe746b29c29a8c366b7c60e4e67c466f36a4304"
                                           "c00fa9caf9d87976ba469bcbe06713b435f091ef2769fb160cdab33d3670680e"}});
}

struct EvpPair {
    uint32_t id;
    const char* evpName;
};

// Random lengths around and across block boundaries, fed in random pieces.
TEST(KyHashCrossCheck, MatchesOpenSslAtRandomLengths) {
    const EvpPair pairs[] = {{KY_HASH_MD5, "MD5"},           {KY_HASH_SHA1, "SHA1"},
                             {KY_HASH_SHA256, "SHA256"},     {KY_HASH_SHA384, "SHA384"},
                             {KY_HASH_SHA512, "SHA512"},     {KY_HASH_SM3, "SM3"},
                             {KY_HASH_RIPEMD160, "RIPEMD160"}, {KY_HASH_SHA3_224, "SHA3-224"},
                             {KY_HASH_SHA3_256, "SHA3-256"}, {KY_HASH_SHA3_384, "SHA3-384"},
                             {KY_HASH_SHA3_512, "SHA3-512"}};
    Random rnd(1234);
    for (const EvpPair& p : pairs) {
        SCOPED_TRACE(p.evpName);
        // The fetched digest belongs to this loop pass and is released by EVP_MD_free at its end.
        // A null result means that no loaded provider offers the name.
        EVP_MD* md = EVP_MD_fetch(nullptr, p.evpName, nullptr);
        ASSERT_NE(md, nullptr);
        for (int i = 0; i < 60; ++i) {
            // The first 30 rounds stay short, so that many lengths fall near the block sizes of 64
            // to 144 bytes; the later ones run over many blocks. Adding 1 avoids the empty
            // message, which the one-shot form refuses.
            const Bytes msg = rnd.Data(1 + rnd.Below(i < 30 ? 300 : 5000));
            Bytes want(EVP_MAX_MD_SIZE);
            unsigned wantLen = 0;
            ASSERT_EQ(EVP_Digest(msg.data(), msg.size(), want.data(), &wantLen, md, nullptr), 1);
            // EVP_Digest needs room for the largest digest but reports the real length. Cutting
            // the buffer to that length keeps unused bytes out of the hex comparison.
            want.resize(wantLen);
            Bytes got(KY_HASH_MAX_DIGEST);
            ASSERT_EQ(KyHash(p.id, msg.data(), (uint32_t)msg.size(), got.data()), wantLen);
            got.resize(wantLen);
            ASSERT_EQ(ToHex(got), ToHex(want)) << "length " << msg.size();
            // The bound is one more than the length so that the split can also fall at the very
            // end, leaving the second piece empty.
            ASSERT_EQ(ToHex(ContextDigest(p.id, msg, rnd.Below((uint32_t)msg.size() + 1))), ToHex(want));
        }
        EVP_MD_free(md);
    }
}

// Keccak has no EVP digest here: the piecewise and one-shot forms must agree.
TEST(KyHashCrossCheck, KeccakPiecewiseEqualsOneShot) {
    Random rnd(77);
    // Stepping by one relies on the four Keccak ids being consecutive numbers. If they were
    // renumbered, this loop would test other ids or miss some.
    for (uint32_t id = KY_HASH_KECCAK_224; id <= KY_HASH_KECCAK_512; ++id) {
        for (int i = 0; i < 30; ++i) {
            const Bytes msg = rnd.Data(1 + rnd.Below(1000));
            uint8_t oneShot[KY_HASH_MAX_DIGEST];
            const uint8_t n = KyHash(id, msg.data(), (uint32_t)msg.size(), oneShot);
            // A return of 0 means failure and leaves oneShot unset, so the test must stop here
            // before comparing its bytes.
            ASSERT_GT(n, 0);
            ASSERT_EQ(ToHex(ContextDigest(id, msg, rnd.Below((uint32_t)msg.size() + 1))), ToHex(oneShot, n));
        }
    }
}

TEST(KyHashSizes, TableOfIds) {
    // State and digest differ where the output is cut short: SHA-384 keeps 64 bytes of state for a
    // 48-byte digest. For the sponge rows the state is 200 bytes and the block is 200 minus twice
    // the digest, so SHA3-256 has 200 - 64 = 136.
    struct Sizes {
        uint32_t id, block, state, digest;
        // Length of the DigestInfo prefix; 0 stands for an id that has none.
        uint8_t infoLen;
    };
    // The pair id reports 36 bytes, the sum of 16 for MD5 and 20 for SHA-1. The none id still
    // reports a block of 64, and the SM3 aliases share every size with SM3 except the prefix
    // length, which is 0.
    const Sizes rows[] = {
        {KY_HASH_MD5, 64, 16, 16, 18},        {KY_HASH_SHA1, 64, 20, 20, 15},
        {KY_HASH_SHA256, 64, 32, 32, 19},     {KY_HASH_SHA384, 128, 64, 48, 19},
        {KY_HASH_SHA512, 128, 64, 64, 19},    {KY_HASH_SM3, 64, 32, 32, 18},
        {KY_HASH_MD5_SHA1, 64, 36, 36, 0},    {KY_HASH_RIPEMD160, 64, 20, 20, 0},
        {KY_HASH_SHA3_224, 144, 200, 28, 19}, {KY_HASH_SHA3_256, 136, 200, 32, 19},
        {KY_HASH_SHA3_384, 104, 200, 48, 19}, {KY_HASH_SHA3_512, 72, 200, 64, 19},
        {KY_HASH_KECCAK_224, 144, 200, 28, 0}, {KY_HASH_KECCAK_256, 136, 200, 32, 0},
        {KY_HASH_KECCAK_384, 104, 200, 48, 0}, {KY_HASH_KECCAK_512, 72, 200, 64, 0},
        {KY_HASH_NONE, 64, 0, 0, 0},
#if !KY_BUILD_FIDOLANE
        {KY_HASH_SM3_ALIAS1, 64, 32, 32, 0},  {KY_HASH_SM3_ALIAS2, 64, 32, 32, 0},
#endif
    };
    for (const Sizes& s : rows) {
        SCOPED_TRACE(s.id);
        // Starting from 1 rather than 0 exposes an output that was never written, since the none
        // id expects 0 for both state and digest.
        uint32_t block = 1, state = 1, digest = 1;
        ASSERT_EQ(KyHashGetAlgInfo(s.id, &block, &state, &digest), KY_OK);
        EXPECT_EQ(block, s.block);
        EXPECT_EQ(state, s.state);
        EXPECT_EQ(digest, s.digest);
        // A null buffer asks for the prefix length alone.
        EXPECT_EQ(KyHashGetDigestInfo(s.id, nullptr), s.infoLen);
    }
}

TEST(KyHashSizes, UnknownAndInfoOnlyIds) {
    // The last id is 0x80000206, which differs from 0x80000006 only in a higher bit. A lookup that
    // used just the low byte would confuse the two.
    for (uint32_t id : {0u, 0x80000000u, 0x80000011u, 0x800000FEu, 0x80000006u + 0x200u}) {
        EXPECT_EQ(KyHashGetAlgInfo(id, nullptr, nullptr, nullptr), KYR_BAD_PARAM) << id;
        EXPECT_EQ(KyHashGetDigestInfo(id, nullptr), 0) << id;
    }
    // The 64-byte DigestInfo entry has a prefix but no context.
    EXPECT_EQ(KyHashGetAlgInfo(KY_HASH_INFO_64, nullptr, nullptr, nullptr), KYR_BAD_PARAM);
#if KY_BUILD_FIDOLANE
    EXPECT_EQ(KyHashGetDigestInfo(KY_HASH_INFO_64, nullptr), 0);
    EXPECT_EQ(KyHashGetAlgInfo(KY_HASH_SM3_ALIAS1, nullptr, nullptr, nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(KyHashGetAlgInfo(KY_HASH_SM3_ALIAS2, nullptr, nullptr, nullptr), KYR_BAD_PARAM);
#else
    uint8_t info[32];
    ASSERT_EQ(KyHashGetDigestInfo(KY_HASH_INFO_64, info), 15);
    // The second byte, 4d, is 77: the 13 prefix bytes that follow it plus a 64-byte digest. The
    // final 40 is that digest length again, in hex.
    EXPECT_EQ(ToHex(info, 15), "304d300906053b1e13122a05000440");
#endif
}

// Each prefix must be the DER DigestInfo OpenSSL writes for that digest.
TEST(KyHashDigestInfo, PrefixesMatchOpenSslEncoding) {
    struct Row {
        uint32_t id;
        const char* oidText;
    };
    const Row rows[] = {{KY_HASH_MD5, "1.2.840.113549.2.5"},       {KY_HASH_SHA1, "1.3.14.3.2.26"},
                        {KY_HASH_SHA256, "2.16.840.1.101.3.4.2.1"}, {KY_HASH_SHA384, "2.16.840.1.101.3.4.2.2"},
                        {KY_HASH_SHA512, "2.16.840.1.101.3.4.2.3"}, {KY_HASH_SM3, "1.2.156.10197.1.401"},
                        {KY_HASH_SHA3_224, "2.16.840.1.101.3.4.2.7"}, {KY_HASH_SHA3_256, "2.16.840.1.101.3.4.2.8"},
                        {KY_HASH_SHA3_384, "2.16.840.1.101.3.4.2.9"}, {KY_HASH_SHA3_512, "2.16.840.1.101.3.4.2.10"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.oidText);
        uint32_t digestSize = 0;
        // Outputs that are not wanted may be null; only the digest size is needed to build the
        // expected prefix.
        ASSERT_EQ(KyHashGetAlgInfo(row.id, nullptr, nullptr, &digestSize), KY_OK);
        uint8_t prefix[32];
        const uint8_t n = KyHashGetDigestInfo(row.id, prefix);
        ASSERT_GT(n, 0);
        // DigestInfo ::= SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING digest }
        ASN1_OBJECT* obj = OBJ_txt2obj(row.oidText, 1);
        // The final argument 1 in the call above makes OpenSSL accept dotted numbers only, so a
        // null result means malformed OID text.
        ASSERT_NE(obj, nullptr);
        // The first call only measures the encoding, tag and length bytes included. The second
        // call writes it and moves its pointer forward, which is why it is given the copy p.
        const int oidLen = i2d_ASN1_OBJECT(obj, nullptr);
        Bytes oid(oidLen);
        uint8_t* p = oid.data();
        i2d_ASN1_OBJECT(obj, &p);
        ASN1_OBJECT_free(obj);
        // The inner length covers the encoded OID plus the two NULL bytes. For SHA-256 the OID
        // takes 11 bytes, so the length is 13 and algId is 15 bytes long.
        const Bytes algId = Cat(Cat({0x30, (uint8_t)(oid.size() + 2)}, oid), {0x05, 0x00});
        // The outer length counts the digest, although the prefix stops just before it. For
        // SHA-256 it is 15 + 2 + 32 = 49, and the prefix has 2 + 15 + 2 = 19 bytes, as in the size
        // table. One length byte is enough because the largest value, 81 for SHA-512, is below
        // 128.
        const Bytes want = Cat(Cat({0x30, (uint8_t)(algId.size() + 2 + digestSize)}, algId),
                               {0x04, (uint8_t)digestSize});
        EXPECT_EQ(ToHex(prefix, n), ToHex(want));
    }
}

TEST(KyHashResume, FromStandardInitialValueEqualsPlainDigest) {
    uint8_t iv[32];
    // These are the standard SHA-256 starting words, so passing them explicitly must change
    // nothing compared with a null state.
    const uint32_t words[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (int i = 0; i < 8; ++i) {
        // The state is passed as big-endian words: b = 0 shifts by 24 and takes the top byte, so
        // 0x6a09e667 becomes 6a 09 e6 67. Another byte order would break the known digest below.
        for (int b = 0; b < 4; ++b) iv[4 * i + b] = (uint8_t)(words[i] >> (24 - 8 * b));
    }
    EXPECT_EQ(ToHex(ContextDigest(KY_HASH_SHA256, Text("abc"), 1, iv)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// After one compression block, resuming from the chaining value with the
// rest of the message gives the core's output with a length block that
// counts only the resumed part.
TEST(KyHashResume, AfterOneBlockCountsOnlyTheResumedPart) {
    Random rnd(5);
    const Bytes msg = rnd.Data(64 + 40);
    SHA256_CTX ref;
    SHA256_Init(&ref);
    // Exactly one block goes in, so it is compressed at once and nothing stays buffered. Only then
    // is ref.h the complete chaining value of what was fed.
    SHA256_Update(&ref, msg.data(), 64);
    uint8_t state[32];
    for (int i = 0; i < 8; ++i) {
        for (int b = 0; b < 4; ++b) state[4 * i + b] = (uint8_t)(ref.h[i] >> (24 - 8 * b));
    }
    // The same chaining value with the byte counter restarted at zero.
    ref.Nl = ref.Nh = 0;
    // num counts the buffered bytes and is already 0 after a whole block. With the counters
    // cleared, the length field will state 40 bytes, or 320 bits, instead of 104 bytes, or 832
    // bits.
    ref.num = 0;
    SHA256_Update(&ref, msg.data() + 64, 40);
    uint8_t want[32];
    SHA256_Final(want, &ref);
    const Bytes rest(msg.begin() + 64, msg.end());
    // Splitting at 17 feeds the 40 remaining bytes as 17 + 23, so the resumed context also has to
    // buffer a partial block.
    const Bytes got = ContextDigest(KY_HASH_SHA256, rest, 17, state);
    EXPECT_EQ(ToHex(got), ToHex(want, 32));
    uint8_t whole[32];
    ASSERT_EQ(KyHash(KY_HASH_SHA256, msg.data(), (uint32_t)msg.size(), whole), 32);
    // The blocks are the same and only the length field differs, yet the digests must not match. A
    // resumed digest cannot stand in for the digest of the whole message.
    EXPECT_NE(ToHex(got), ToHex(whole, 32));
}

// The 200 state bytes are the lanes in index order, little-endian. An empty
// resume finalises by absorbing 06 00 .. 00 80; a state of M || 06 with 06
// taken off its first byte thus absorbs exactly the padded block of M.
TEST(KyHashResume, Sha3StateBytesAreTheLanes) {
    // SHA-3 starts from an all-zero state, so resuming from zeros has to give the ordinary digest
    // of "abc".
    const Bytes zero(200, 0);
    EXPECT_EQ(ToHex(ContextDigest(KY_HASH_SHA3_256, Text("abc"), 2, zero.data())),
              "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
    Random rnd(9);
    const Bytes msg = rnd.Data(100);
    Bytes state(200, 0);
    std::copy(msg.begin(), msg.end(), state.begin());
    state[msg.size()] = 0x06;
    // The message is 100 bytes and the block 136, so message and padding share one block.
    // Finalising XORs 06 into byte 0, which cancels this change and restores the message byte, and
    // 80 into byte 135. What remains is M, the 06 at byte 100 and the closing 80.
    state[0] ^= 0x06;
    uint8_t want[32];
    unsigned wantLen = 0;
    ASSERT_EQ(EVP_Digest(msg.data(), msg.size(), want, &wantLen, EVP_sha3_256(), nullptr), 1);
    EXPECT_EQ(ToHex(ContextDigest(KY_HASH_SHA3_256, Bytes(), 0, state.data())), ToHex(want, 32));
}

TEST(KyHashResume, SizesAndRefusals) {
    KyHashCtx* ctx = nullptr;
    // 200 bytes is the largest state in the size table, so the buffer is long enough for any id
    // listed there.
    const uint8_t state[200] = {0};
    // The 36-byte pair has no state to resume from; the none id ignores one.
    EXPECT_EQ(KyHashInit(&ctx, state, KY_HASH_MD5_SHA1), KYR_BAD_PARAM);
    EXPECT_EQ(ctx, nullptr);
    ASSERT_EQ(KyHashInit(&ctx, state, KY_HASH_NONE), KY_OK);
    EXPECT_EQ(KyHashFree(ctx), KY_OK);
    // KyHashFree takes the pointer by value and cannot clear the variable. It is reset by hand so
    // that the later null check shows what the refused calls did.
    ctx = nullptr;
    EXPECT_EQ(KyHashInit(&ctx, nullptr, KY_HASH_INFO_64), KYR_BAD_PARAM);
    EXPECT_EQ(KyHashInit(&ctx, state, 0x12345678u), KYR_BAD_PARAM);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(KyHashInit(nullptr, nullptr, KY_HASH_SHA256), KYR_BAD_PARAM);
}

TEST(KyHashArguments, ContextRules) {
    const uint8_t data[4] = {1, 2, 3, 4};
    uint8_t out[64];
    EXPECT_EQ(KyHashUpdate(nullptr, data, 4), KYR_BAD_PARAM);
    EXPECT_EQ(KyHashFinal(nullptr, out), KYR_BAD_PARAM);
    EXPECT_EQ(KyHashFree(nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(KyHashGetInfo(nullptr, nullptr, nullptr, nullptr), KYR_BAD_PARAM);
    // A context can be made and freed for these two ids, but it cannot hash: it accepts only an
    // empty update, and KyHashFinal refuses it.
    for (uint32_t id : {KY_HASH_NONE, KY_HASH_MD5_SHA1}) {
        KyHashCtx* ctx = nullptr;
        ASSERT_EQ(KyHashInit(&ctx, nullptr, id), KY_OK);
        EXPECT_EQ(KyHashUpdate(ctx, data, 0), KY_OK) << "length 0 is checked before the id";
        EXPECT_EQ(KyHashUpdate(ctx, data, 4), KYR_BAD_PARAM);
        EXPECT_EQ(KyHashUpdate(ctx, nullptr, 4), KYR_BAD_PARAM);
        EXPECT_EQ(KyHashFinal(ctx, out), KYR_BAD_PARAM);
        EXPECT_EQ(KyHashFree(ctx), KY_OK);
    }
    KyHashCtx* ctx = nullptr;
    ASSERT_EQ(KyHashInit(&ctx, nullptr, KY_HASH_SHA1), KY_OK);
    // The refused final leaves the context allocated, so it is still freed afterwards.
    EXPECT_EQ(KyHashFinal(ctx, nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(KyHashFree(ctx), KY_OK);
}

TEST(KyHashArguments, OneShotReportsFailureAsZero) {
    const uint8_t data[3] = {'a', 'b', 'c'};
    uint8_t out[64];
    // The pattern is compared again after all the calls, to show that not one of the failures
    // wrote to the buffer.
    memset(out, 0x5A, sizeof(out));
    // Empty data is a failure here even with a valid pointer, while the context form does produce
    // the digest of an empty message.
    EXPECT_EQ(KyHash(KY_HASH_SHA256, data, 0, out), 0);
    EXPECT_EQ(KyHash(KY_HASH_SHA256, nullptr, 3, out), 0);
    EXPECT_EQ(KyHash(KY_HASH_SHA256, data, 3, nullptr), 0);
    EXPECT_EQ(KyHash(KY_HASH_MD5_SHA1, data, 3, out), 0);
    EXPECT_EQ(KyHash(KY_HASH_NONE, data, 3, out), 0);
    EXPECT_EQ(KyHash(KY_HASH_INFO_64, data, 3, out), 0);
    EXPECT_EQ(KyHash(0x1u, data, 3, out), 0);
    for (uint8_t b : out) EXPECT_EQ(b, 0x5A) << "nothing is written on failure";
}

}  // namespace

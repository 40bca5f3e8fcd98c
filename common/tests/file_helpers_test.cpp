// The helpers shared by the log file and the config archive: KyChecksum32,
// KyDeriveKey and the LZ4 wrapper.
#include <gtest/gtest.h>

#include <lz4.h>
#include <openssl/sha.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "KyChecksum.h"
#include "KyCommon.h"
#include "KyDeriveKey.h"
#include "KyLz4.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The C++ standard fixes the mt19937 sequence, so a seed gives the same bytes on every run and a
// failure can be repeated. Each byte is the low 8 bits of one 32-bit output.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

// The derivation written out with OpenSSL's SHA-1.
std::vector<uint8_t> ReferenceDerive(const uint8_t* in, const char* salt)
{
    uint8_t a[20], b[20], d[20];
    // Reads 16 bytes however long the caller's input is, so in must hold at least that many.
    SHA1(in, 16, a);
    // The + 1 hashes the salt's terminating zero as well; without it the digest and the whole key
    // would differ.
    SHA1(reinterpret_cast<const uint8_t*>(salt), strlen(salt) + 1, b);
    std::vector<uint8_t> joined;
    for (int i = 0; i < 2; ++i) {
        // Each of the two rounds adds 16 bytes of the input's digest and the last 14 of the
        // salt's, so the final hash covers 2 * 30 = 60 bytes.
        joined.insert(joined.end(), a, a + 16);
        joined.insert(joined.end(), b + 6, b + 20);
    }
    SHA1(joined.data(), joined.size(), d);
    std::vector<uint8_t> out(d, d + 20);
    // SHA-1 gives only 20 bytes; the last 4 of the 24-byte key are bytes 12 to 15 of the input's
    // digest.
    out.insert(out.end(), a + 12, a + 16);
    return out;
}

TEST(FileChecksum, PublishedValueOfAbc)
{
    auto abc = Bytes("abc");
    // A fixed value catches a change of algorithm, which the comparisons in the other checksum
    // tests could let through.
    EXPECT_EQ(KyChecksum32(abc.data(), 3), 0x031018A3u);
}

TEST(FileChecksum, EmptyAndNullAreZero)
{
    uint8_t x = 7;
    EXPECT_EQ(KyChecksum32(&x, 0), 0u);
    EXPECT_EQ(KyChecksum32(nullptr, 5), 0u);
}

TEST(FileChecksum, EveryByteCountsAndOrderMatters)
{
    auto data = RandomBytes(257, 1);
    uint32_t base = KyChecksum32(data.data(), data.size());
    // Flips the lowest bit at seven places, from byte 0 to byte 222 in steps of 37.
    for (size_t i = 0; i < data.size(); i += 37) {
        auto changed = data;
        changed[i] ^= 0x01;
        EXPECT_NE(KyChecksum32(changed.data(), changed.size()), base) << "byte " << i;
    }
    auto ab = Bytes("ab"), ba = Bytes("ba");
    EXPECT_NE(KyChecksum32(ab.data(), 2), KyChecksum32(ba.data(), 2));
}

TEST(FileDeriveKey, MatchesTheDerivationOverOpenSsl)
{
    for (uint32_t seed = 0; seed < 8; ++seed) {
        auto in = RandomBytes(32, seed);
        uint8_t out[24];
        uint32_t outLen = sizeof out;
        ASSERT_EQ(KyDeriveKey(in.data(), 32, out, &outLen), 1);
        EXPECT_EQ(outLen, 24u);
        // The salt here has to equal the one KyDeriveKey uses by default, and the input is given
        // as 32 bytes although the reference reads only 16.
        EXPECT_EQ(std::vector<uint8_t>(out, out + 24), ReferenceDerive(in.data(), "Pq7ZetrunaLox"));
    }
}

TEST(FileDeriveKey, OnlyTheFirstSixteenBytesCount)
{
    auto in = RandomBytes(32, 9);
    auto other = in;
    // Flips every bit after the first sixteen bytes. The second call also passes 16 as the length,
    // so neither the tail nor the stated length may affect the key.
    for (size_t i = 16; i < other.size(); ++i) other[i] ^= 0xFF;
    uint8_t a[24], b[24];
    uint32_t aLen = 24, bLen = 24;
    ASSERT_EQ(KyDeriveKey(in.data(), 32, a, &aLen), 1);
    ASSERT_EQ(KyDeriveKey(other.data(), 16, b, &bLen), 1);
    EXPECT_EQ(0, memcmp(a, b, 24));
}

TEST(FileDeriveKey, AnotherSaltGivesAnotherKey)
{
    auto in = RandomBytes(16, 3);
    uint8_t a[24], b[24];
    uint32_t aLen = 24, bLen = 24;
    ASSERT_EQ(KyDeriveKeyWithSalt("another salt", in.data(), 16, a, &aLen), 1);
    ASSERT_EQ(KyDeriveKey(in.data(), 16, b, &bLen), 1);
    EXPECT_EQ(std::vector<uint8_t>(a, a + 24), ReferenceDerive(in.data(), "another salt"));
    EXPECT_NE(0, memcmp(a, b, 24));
}

TEST(FileDeriveKey, RefusesShortInputOrRoom)
{
    auto in = RandomBytes(16, 4);
    uint8_t out[24];
    struct Case { const uint8_t* in; uint32_t inLen; uint8_t* out; uint32_t room; bool nullLen; };
    // Each row breaks one condition and keeps the rest valid; 15 and 23 are one byte below the
    // smallest accepted sizes.
    const Case cases[] = {
        {in.data(), 15, out, 24, false}, {nullptr, 16, out, 24, false}, {in.data(), 16, out, 23, false},
        {in.data(), 16, nullptr, 24, false}, {in.data(), 16, out, 24, true},
    };
    for (const Case& c : cases) {
        uint32_t room = c.room;
        // The derivation functions return 1 for success and 0 for refusal, not a KyResult. A
        // refusal must also leave the caller's length as it was.
        EXPECT_EQ(KyDeriveKey(c.in, c.inLen, c.out, c.nullLen ? nullptr : &room), 0);
        EXPECT_EQ(room, c.room);
    }
}

class FileLz4 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(KyLz4CreateContext(&ctx_), KY_OK); }
    void TearDown() override
    {
        // A test that frees the context itself leaves ctx_ null, and a second free would give
        // KYR_BAD_PARAM.
        if (ctx_) {
            EXPECT_EQ(KyLz4FreeContext(&ctx_), KY_OK);
        }
    }
    KyLz4Context* ctx_ = nullptr;
};

TEST_F(FileLz4, NullDestinationReportsTheBound)
{
    std::vector<uint8_t> src(70000, 'a');
    for (uint32_t len : {1u, 254u, 255u, 5120u, 70000u}) {
        uint32_t dstLen = 0;
        ASSERT_EQ(KyLz4Compress(ctx_, 1, src.data(), len, nullptr, &dstLen), KY_OK);
        // The division drops the remainder, so 254 gives 254 + 0 + 16 = 270 while 255 gives 255 +
        // 1 + 16 = 272.
        EXPECT_EQ(dstLen, len + len / 255 + 16);
    }
}

TEST_F(FileLz4, ShortDestinationGivesTheBound)
{
    std::vector<uint8_t> src(1000, 'x'), dst(1000);
    uint32_t dstLen = 1000;
    // A thousand equal bytes would pack into far less than 1000, yet the call refuses: the room is
    // measured against the bound, here 1000 + 3 + 16 = 1019, and not against the packed size.
    EXPECT_EQ(KyLz4Compress(ctx_, 1, src.data(), 1000, dst.data(), &dstLen), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(dstLen, 1000u + 1000u / 255 + 16);
}

TEST_F(FileLz4, RoundTripsAndLz4ItselfReadsTheBlock)
{
    // A single byte, random data that hardly packs, and a long run that packs very well.
    std::vector<std::vector<uint8_t>> inputs = {Bytes("a"), RandomBytes(5120, 5), std::vector<uint8_t>(100000, 0x41)};
    for (int accel : {1, 8}) {
        for (const auto& src : inputs) {
            uint32_t bound = 0;
            ASSERT_EQ(KyLz4Compress(ctx_, accel, src.data(), src.size(), nullptr, &bound), KY_OK);
            std::vector<uint8_t> packed(bound);
            uint32_t packedLen = bound;
            ASSERT_EQ(KyLz4Compress(ctx_, accel, src.data(), src.size(), packed.data(), &packedLen), KY_OK);
            ASSERT_LE(packedLen, bound);
            std::vector<uint8_t> peer(src.size());
            // Decoding with LZ4's own function shows that the output is a plain LZ4 block with no
            // header of the wrapper's around it.
            ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<char*>(packed.data()), reinterpret_cast<char*>(peer.data()),
                                          packedLen, peer.size()),
                      static_cast<int>(src.size()));
            EXPECT_EQ(peer, src);
            std::vector<uint8_t> back(src.size());
            uint32_t backLen = back.size();
            ASSERT_EQ(KyLz4Decompress(packed.data(), packedLen, back.data(), &backLen), KY_OK);
            EXPECT_EQ(backLen, src.size());
            EXPECT_EQ(back, src);
        }
    }
}

TEST_F(FileLz4, DecompressRefusesDamagedOrOversizedBlocks)
{
    auto src = RandomBytes(3000, 6);
    std::vector<uint8_t> packed(4000);
    uint32_t packedLen = packed.size();
    ASSERT_EQ(KyLz4Compress(ctx_, 1, src.data(), src.size(), packed.data(), &packedLen), KY_OK);
    std::vector<uint8_t> out(3000);
    uint32_t outLen = 2999;  // one byte too little room
    // Too little room gives KYR_BAD_DATA here, not the KYR_BUFFER_TOO_SMALL that KyLz4Compress
    // uses.
    EXPECT_EQ(KyLz4Decompress(packed.data(), packedLen, out.data(), &outLen), KYR_BAD_DATA);
    // The length is both input and output, so it is set to the full room again before each call.
    outLen = out.size();
    EXPECT_EQ(KyLz4Decompress(packed.data(), packedLen - 10, out.data(), &outLen), KYR_BAD_DATA);
    // The first byte announces a long literal run, and each further 0xFF says that its length goes
    // on, so the input ends before the length does.
    uint8_t junk[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    outLen = out.size();
    EXPECT_EQ(KyLz4Decompress(junk, sizeof junk, out.data(), &outLen), KYR_BAD_DATA);
}

TEST_F(FileLz4, BadArguments)
{
    uint8_t buf[64] = {1, 2, 3};
    uint8_t dst[128];
    uint32_t len = sizeof dst;
    EXPECT_EQ(KyLz4Compress(nullptr, 1, buf, 3, dst, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyLz4Compress(ctx_, 1, nullptr, 3, dst, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyLz4Compress(ctx_, 1, buf, 0, dst, &len), KYR_BAD_PARAM);
    // A null destination normally just asks for the bound, so the refusal comes from the length
    // alone and the 64-byte buffer is not read that far.
    EXPECT_EQ(KyLz4Compress(ctx_, 1, buf, 0x7E000000, nullptr, &len), KYR_BAD_PARAM);
    // Source and destination are the same buffer, which is refused.
    EXPECT_EQ(KyLz4Compress(ctx_, 1, buf, 3, buf, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyLz4Compress(ctx_, 1, buf, 3, dst, nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(KyLz4Decompress(nullptr, 3, dst, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyLz4Decompress(buf, 3, nullptr, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyLz4CreateContext(nullptr), KYR_BAD_PARAM);
    // A record without the magic is no context.
    alignas(16) uint8_t fake[256] = {};
    auto* notContext = reinterpret_cast<KyLz4Context*>(fake);
    EXPECT_EQ(KyLz4Compress(notContext, 1, buf, 3, dst, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyLz4FreeContext(&notContext), KYR_BAD_PARAM);
}

TEST_F(FileLz4, FreeClearsThePointer)
{
    EXPECT_EQ(KyLz4FreeContext(&ctx_), KY_OK);
    EXPECT_EQ(ctx_, nullptr);
    // The first free set ctx_ to null, so a repeated free is refused and does not touch released
    // memory. TearDown then skips its own free.
    EXPECT_EQ(KyLz4FreeContext(&ctx_), KYR_BAD_PARAM);
}

} // namespace

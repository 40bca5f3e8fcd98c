// Random bytes: the seed block, OpenSSL's answer checked for exactly 1, and a
// non-zero fill that gives up cleanly on a broken generator.
#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <unistd.h>

#include <vector>

#include "KyCommon.h"

// The generator is replaced through the legacy method hook, which OpenSSL 3
// still honours, to see what the library feeds it and how it reads answers.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using Bytes = std::vector<uint8_t>;

// A test sets answer and fill; the callbacks record lastSeed and draws for the test to read
// afterwards.
struct FakeGenerator {
    int answer = 1;         // what RAND_bytes reports
    uint8_t fill = 0x5C;    // what it writes
    Bytes lastSeed;
    int draws = 0;
};
// Global because the OpenSSL hook takes plain function pointers, which carry no context of their
// own.
FakeGenerator g_fake;

int FakeBytes(unsigned char* buf, int num)
{
    ++g_fake.draws;
    // The buffer is filled even when the answer is a failure, so a test can tell whether the
    // library wiped it afterwards.
    memset(buf, g_fake.fill, static_cast<size_t>(num));
    return g_fake.answer;
}
int FakeSeed(const void* buf, int num)
{
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    g_fake.lastSeed.assign(p, p + num);
    return 1;
}
int FakeStatus() { return 1; }

// The order is seed, bytes, cleanup, add, pseudorand, status. FakeBytes serves both kinds of draw.
const RAND_METHOD kFakeMethod = {FakeSeed, FakeBytes, nullptr, nullptr, FakeBytes, FakeStatus};

class FakeRandom : public ::testing::Test {
protected:
    void SetUp() override
    {
        // g_fake outlives each test, so it is reset before the hook goes in; otherwise counts and
        // answers would leak into the next test.
        g_fake = FakeGenerator{};
        ASSERT_EQ(RAND_set_rand_method(&kFakeMethod), 1);
    }
    // The method is set for the whole process. Without this, later tests would draw from the fake.
    void TearDown() override { RAND_set_rand_method(RAND_OpenSSL()); }
};

uint32_t BigEndian(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

TEST(KyGenRandom, FillsFreshBytes)
{
    Bytes a(64, 0), b(64, 0);
    ASSERT_EQ(KyGenRandom(a.data(), 64), KY_OK);
    ASSERT_EQ(KyGenRandom(b.data(), 64), KY_OK);
    EXPECT_NE(a, Bytes(64, 0));
    EXPECT_NE(a, b);
    EXPECT_EQ(KyGenRandom(nullptr, 8), KY_OK);
    EXPECT_EQ(KyGenRandom(a.data(), 0), KY_OK);
}

TEST_F(FakeRandom, SeedBlockHoldsTickProcessThreadAndDrawnBytes)
{
    Bytes out(10, 0);
    uint32_t before = KyGetTickCount();
    ASSERT_EQ(KyGenRandom(out.data(), 10), KY_OK);
    uint32_t after = KyGetTickCount();
    // Four big-endian 32-bit words and 32 drawn bytes: 4 * 4 + 32 = 48.
    ASSERT_EQ(g_fake.lastSeed.size(), 48u);
    const uint8_t* s = g_fake.lastSeed.data();
    EXPECT_GE(BigEndian(s), before);
    EXPECT_LE(BigEndian(s), after);
    EXPECT_EQ(BigEndian(s + 4), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(BigEndian(s + 8), KyGetCurrentThreadId());
    EXPECT_EQ(BigEndian(s + 12), 0u);
    // These carry the fake's fill value, so they were drawn from the generator before the seed
    // call.
    EXPECT_EQ(Bytes(s + 16, s + 48), Bytes(32, 0x5C));
    EXPECT_EQ(out, Bytes(10, 0x5C));
}

TEST_F(FakeRandom, OnlyAnAnswerOfOneIsSuccessInEitherBuild)
{
    // Both -1 and 2 count as true in C, so a plain truth test would accept them; only a comparison
    // with 1 passes.
    for (int answer : {0, -1, 2}) {
        g_fake.answer = answer;
        Bytes out(16, 0xEE);
        EXPECT_EQ(KyGenRandom(out.data(), 16), KYR_RANDOM_FAILED) << "generator answered " << answer;
        EXPECT_EQ(out, Bytes(16, 0)) << "no generator output is handed out";
    }
}

TEST_F(FakeRandom, NonZeroFillGivesUpOnAGeneratorStuckAtZero)
{
    g_fake.fill = 0x00;
    Bytes out(8, 0xEE);
    // Each redraw gives zeros again, so without a limit on the attempts this call would never
    // return.
    EXPECT_EQ(KyGenRandomNonZeroChecked(out.data(), 8), KYR_RANDOM_FAILED);
    EXPECT_EQ(out, Bytes(8, 0));
    EXPECT_LT(g_fake.draws, 1000) << "the redraws are bounded";

    out.assign(8, 0xEE);
    // This form returns no result, so the zeroed buffer is the only sign of failure.
    KyGenRandomNonZero(out.data(), 8);  // returns, and leaves no usable-looking bytes
    EXPECT_EQ(out, Bytes(8, 0));
}

TEST_F(FakeRandom, BlockType2PaddingFailsWithTheGenerator)
{
    g_fake.answer = -1;
    const uint8_t data[2] = {1, 2};
    Bytes out(16, 0xEE);
    // 2 data bytes in 16 leave 11 padding bytes, above the minimum of 8, so the failure can come
    // only from the generator.
    EXPECT_EQ(KyPadData(data, 2, KY_PAD_PKCS1_BT2, 16, out.data(), nullptr), KYR_RANDOM_FAILED);
    EXPECT_EQ(out, Bytes(16, 0));
}

TEST(KyGenRandomNonZero, NoZeroBytes)
{
    Bytes out(4096, 0);
    // Plain random data of this size would hold about 16 zero bytes (4096 / 256), so a missing
    // redraw would show up.
    KyGenRandomNonZero(out.data(), 4096);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NE(out[i], 0) << "byte " << i;
    Bytes more(4096, 0);
    EXPECT_EQ(KyGenRandomNonZeroChecked(more.data(), 4096), KY_OK);
    EXPECT_NE(out, more);
}

} // namespace

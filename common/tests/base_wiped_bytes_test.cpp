// KyWipedBytes: no heap block it lets go of holds the secret it held, whatever
// let go of it (growth, copy or move over it, shrink_to_fit, destruction),
// and clear() and a shrinking resize() leave no secret byte in the live block.
#include <gtest/gtest.h>

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <utility>

#include "FreedBlockWatch.h"
#include "KyWipedBytes.h"

namespace {

// Nine bytes no other value here shares.
const uint8_t kSecret[9] = {0xA7, 0x13, 0xC9, 0x5E, 0x02, 0xF4, 0x6B, 0x88, 0x31};
std::atomic<bool> g_armed{false};
std::atomic<int> g_freedWithSecret{0};

}  // namespace

void WatchFreed(void* p)
{
    if (g_armed.load() && memmem(p, malloc_usable_size(p), kSecret, sizeof kSecret)) ++g_freedWithSecret;
}

namespace {

bool HoldsSecret(const KyWipedBytes& b)
{
    return b.capacity() && memmem(b.data(), b.capacity(), kSecret, sizeof kSecret);
}

KyWipedBytes WithSecret() { return KyWipedBytes(kSecret, kSecret + sizeof kSecret); }

struct WipeCase {
    const char* name;
    // Works on a buffer holding the secret; the buffer lives on after it
    // unless the case ends it.
    std::function<void(KyWipedBytes&)> change;
};

const WipeCase kCases[] = {
    {"Destroyed", [](KyWipedBytes& b) { KyWipedBytes gone(std::move(b)); }},
    {"GrownByPushBack",
     [](KyWipedBytes& b) {
         for (int i = 0; i < 100; ++i) b.push_back(uint8_t(i));
     }},
    {"GrownByInsert", [](KyWipedBytes& b) { b.insert(b.end(), 4000, 0x11); }},
    {"GrownByResize", [](KyWipedBytes& b) { b.resize(5000); }},
    {"GrownByReserve", [](KyWipedBytes& b) { b.reserve(b.capacity() * 4); }},
    {"CopyAssignedOver",
     [](KyWipedBytes& b) {
         const KyWipedBytes larger(300, 0x22);
         b = larger;
     }},
    {"MoveAssignedOver", [](KyWipedBytes& b) { b = KyWipedBytes(300, 0x33); }},
    {"CopiedAndBothDestroyed",
     [](KyWipedBytes& b) {
         KyWipedBytes copy(b);
         KyWipedBytes gone(std::move(b));
         EXPECT_EQ(copy.size(), sizeof kSecret);
     }},
    {"MovedAway",
     [](KyWipedBytes& b) {
         KyWipedBytes moved(std::move(b));
         EXPECT_TRUE(HoldsSecret(moved));
         moved.clear();
     }},
    {"ClearedAndShrunk",
     [](KyWipedBytes& b) {
         b.clear();
         b.shrink_to_fit();
     }},
    {"Swapped",
     [](KyWipedBytes& b) {
         KyWipedBytes other(3, 0x44);
         b.swap(other);
     }},
};

void PrintTo(const WipeCase& c, std::ostream* os) { *os << c.name; }

class WipedBytes : public ::testing::TestWithParam<WipeCase> {};

TEST_P(WipedBytes, NoFreedBlockHoldsTheSecret)
{
    g_freedWithSecret = 0;
    g_armed = true;
    {
        KyWipedBytes b = WithSecret();
        GetParam().change(b);
    }
    g_armed = false;
    EXPECT_EQ(g_freedWithSecret.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, WipedBytes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WipeCase>& info) { return info.param.name; });

// clear() and a shrinking resize() leave the block in use holding no secret
// byte, while the buffer lives on.
TEST(WipedBytesLive, ClearAndResizeDownWipeWhatTheyDrop)
{
    KyWipedBytes b = WithSecret();
    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_FALSE(HoldsSecret(b));
    const uint8_t none[sizeof kSecret] = {};
    EXPECT_EQ(memcmp(b.data(), none, sizeof none), 0);

    b = WithSecret();
    b.resize(2);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0], kSecret[0]);
    EXPECT_EQ(b[1], kSecret[1]);
    EXPECT_EQ(memcmp(b.data() + 2, none, sizeof kSecret - 2), 0);

    b = WithSecret();
    b.resize(1, 0x55);
    EXPECT_EQ(memcmp(b.data() + 1, none, sizeof kSecret - 1), 0);
}

// A copy holds the same bytes; an emptied buffer works as an empty vector.
TEST(WipedBytesLive, BehavesAsAByteVector)
{
    const KyWipedBytes b = WithSecret();
    KyWipedBytes copy = b;
    EXPECT_TRUE(copy == b);
    copy.clear();
    EXPECT_TRUE(copy.empty());
    copy.insert(copy.end(), kSecret, kSecret + 3);
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_EQ(memcmp(copy.data(), kSecret, 3), 0);
}

// The watch itself: a plain vector freed with the secret in it is seen.
TEST(WipedBytesWatch, SeesAPlainVectorFreedUnwiped)
{
    g_freedWithSecret = 0;
    g_armed = true;
    {
        std::vector<uint8_t> plain(kSecret, kSecret + sizeof kSecret);
        plain.resize(400);
    }
    g_armed = false;
    EXPECT_EQ(g_freedWithSecret.load(), 2);
}

}  // namespace

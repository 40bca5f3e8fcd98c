// A program whose executable lies outside the library's folder: the library
// reads build/bin/pivora.cfg beside itself, and the simulated key's card
// arrives and leaves through the app interface (as the test token type,
// which the test build of the library puts in place of the PIV token).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MiniApi_i.h"
#include "SimkeyFixture.h"
#include "pivora_qapi.h"

namespace {

struct Seen {
    uint32_t event;
    std::string device;
};
std::vector<Seen> g_seen;

uint32_t OnEvent(ViZevuDorera::IMiniToken* token, uint32_t event)
{
    g_seen.push_back({event, token->GetDeviceName()});
    if (event == KY_DEVICE_ARRIVED) Q_SetMiniToken(token);
    return 0;  // the app interface hands its callback no reference
}

TEST(ElsewhereTest, SimkeyCardArrivesAndLeaves)
{
    std::string error;
    kytest::SimkeyOptions options;
    options.nfcCard = false;  // one PIV token: the key on its own reader only
    options.hid = false;
    auto key = kytest::SimkeyFixture::start(options, &error);
    ASSERT_TRUE(key) << error;
    ASSERT_EQ(Q_MiniAcquireContext(KY_MINIAPI_VERSION, true, OnEvent), 0u);
    ASSERT_EQ(Q_MiniDetectChange(), 0u);
    ASSERT_EQ(g_seen.size(), 1u) << "pivora.cfg beside the library was not read";
    EXPECT_EQ(g_seen[0].event, KY_DEVICE_ARRIVED);
    EXPECT_EQ(g_seen[0].device, key->keyReader());
    ViZevuDorera::IMiniToken* list[32];
    uint32_t count = 0;
    ASSERT_EQ(Q_MiniListDevice(list, count), 0u);
    ASSERT_EQ(count, 1u);

    ASSERT_EQ(key->control("remove"), "OK");
    ASSERT_TRUE(key->waitForCard(key->keyReader(), false));
    ASSERT_EQ(Q_MiniDetectChange(), 0u);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].event, KY_DEVICE_REMOVED);
    ASSERT_EQ(Q_MiniListDevice(list, count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Q_SetMiniToken(nullptr), 0u);

    ASSERT_EQ(key->control("insert"), "OK");
    ASSERT_TRUE(key->waitForCard(key->keyReader(), true));
    ASSERT_EQ(Q_MiniDetectChange(), 0u);
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[2].event, KY_DEVICE_ARRIVED);
    // A second manager replaces the first (which is released).
    ASSERT_EQ(Q_MiniAcquireContext(KY_MINIAPI_VERSION, true, OnEvent), 0u);
    ASSERT_EQ(Q_MiniDetectChange(), 0u);
    EXPECT_EQ(g_seen.size(), 4u);
    Q_SetMiniToken(nullptr);
}

}  // namespace

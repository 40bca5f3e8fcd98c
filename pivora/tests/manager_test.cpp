// The token manager and factory with the test token type on the scripted
// PC/SC backend: arrivals, removals, reinsertion, the second connect, two
// readers, a callback that calls back into the manager.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "CustImpCommon.h"
#include "FakePcsc.h"
#include "KyCommon.h"
#include "MiniApi.h"
#include "MiniFactory.h"
#include "MiniResult.h"
#include "TestFiles.h"
#include "TestToken.h"

using namespace ViZevuDorera;
using pivtest::Bytes;
using pivtest::TestToken;

namespace {

// The scripted card's ATR and, below it, the same four bytes as the hex text that the
// configuration matches on. Change both together, or the cards are filtered out and no arrival is
// seen.
const Bytes kAtr = {0x3B, 0x8B, 0x80, 0x01};
const char kAtrHex[] = "3B8B8001";

// What the callback saw, copied while the token was certainly alive. The pointer is kept without a
// reference, so it may be followed only while the manager still holds the token; id and device
// stay good after a removal.
struct Event {
    IMiniToken* token;
    uint32_t id;
    uint32_t event;
    std::string device;
};

std::vector<Event> g_events;
// Not null only while a test wants Record to call back into this manager; it holds no reference.
IMiniApi* g_reenter = nullptr;
uint32_t g_listedInCallback = 0;

uint32_t Record(IMiniToken* token, uint32_t event)
{
    // The id and name must be taken before the Release at the end, which may drop the last
    // reference once the manager has let a removed token go.
    g_events.push_back({token, token->GetObjectId(), event, token->GetDeviceName()});
    if (g_reenter) {  // as the program does: it lists the tokens from inside the callback
        IMiniToken* list[32];
        uint32_t count = 0;
        if (g_reenter->ListDevice(list, count) == 0) {
            g_listedInCallback = count;
            // ListDevice gives a reference with each entry, so each is returned here or the tokens
            // would outlive their removal.
            for (uint32_t i = 0; i < count; ++i) list[i]->Release();
        }
    }
    // The manager hands its callback a reference; without this release the count checked in
    // TwoReadersTwoSlotsAndListing would be one higher.
    token->Release();
    return 0;
}

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KyCommonInit();
        UseConfig({kAtrHex});
        g_events.clear();
        g_reenter = nullptr;
        // These counters are static and would otherwise carry over from one test to the next.
        TestToken::connectFailures = 0;
        TestToken::connects = 0;
    }
    void TearDown() override
    {
        // Runs after the test body's KyRef objects are gone, but before the fixture's members are
        // destroyed, so the scripted backend and the temporary folder still exist during this
        // clean-up.
        SetCustConfigPathForTest(nullptr);
        DeleteCustCommon();
        KyCommonFinal();
    }
    void UseConfig(const std::vector<std::string>& atrs)
    {
        DeleteCustCommon();  // sections are read once per singleton
        SetCustConfigPathForTest(pivtest::MakeArchive(dir_.path(), pivtest::ConfigXml(atrs)).c_str());
    }
    // Returns null after a recorded failure, since EXPECT does not stop the test. Callers put the
    // result in a KyRef, which ends the manager's use with the test body.
    IMiniApi* Acquire(bool detect = true, PFN_MINI_EVENT_CALLBACK cb = Record)
    {
        IMiniApi* api = nullptr;
        EXPECT_EQ(MiniAcquireContext(KY_MINIAPI_VERSION, detect, cb, &api), 0u);
        return api;
    }
    std::vector<uint32_t> Kinds() const
    {
        std::vector<uint32_t> k;
        for (const Event& e : g_events) k.push_back(e.event);
        return k;
    }

    pivtest::TempDir dir_;
    pivtest::FakePcsc pcsc_;
    pivtest::TestTokenType testType_;
};

TEST_F(ManagerTest, AcquireRefusesOtherVersionsAndLeavesOutAlone)
{
    // An address that is never followed, only compared: it shows that a refused version leaves the
    // caller's pointer unwritten.
    IMiniApi* sentinel = reinterpret_cast<IMiniApi*>(0x1234);
    IMiniApi* api = sentinel;
    EXPECT_EQ(MiniAcquireContext(0x01010002, true, Record, &api), KY_ERR_INVALID_ARG);
    EXPECT_EQ(api, sentinel);
    EXPECT_EQ(MiniAcquireContext(KY_MINIAPI_VERSION, true, Record, nullptr), KY_ERR_INVALID_ARG);
}

TEST_F(ManagerTest, ArrivalRemovalAndReinsertion)
{
    pcsc_.AddReader("Key 00 00", kAtr);
    KyRef<IMiniApi> api(Acquire());
    ASSERT_EQ(api->DetectChange(), 0u);
    ASSERT_EQ(Kinds(), (std::vector<uint32_t>{KY_DEVICE_ARRIVED}));
    EXPECT_EQ(g_events[0].device, "Key 00 00");
    // Record has already released its reference, so this pointer is good only because the
    // manager's table holds the token; it is not followed after the card is removed below.
    IMiniToken* first = g_events[0].token;
    uint32_t firstId = g_events[0].id;
    EXPECT_EQ(first->GetTokenType(), 2u);
    ASSERT_EQ(api->DetectChange(), 0u);
    EXPECT_EQ(g_events.size(), 1u);  // nothing new

    pcsc_.RemoveCard("Key 00 00");
    // A card is present at both calls, so comparing presence alone would miss the exchange. The
    // manager must report the old token's removal first and then a new arrival.
    pcsc_.InsertCard("Key 00 00", kAtr);  // out and back in between two calls
    ASSERT_EQ(api->DetectChange(), 0u);
    ASSERT_EQ(Kinds(), (std::vector<uint32_t>{KY_DEVICE_ARRIVED, KY_DEVICE_REMOVED, KY_DEVICE_ARRIVED}));
    // Ids are compared and not pointers, because a new token may be allocated at the address of
    // the one just freed.
    EXPECT_EQ(g_events[1].id, firstId);
    EXPECT_NE(g_events[2].id, firstId);  // a new token

    pcsc_.RemoveCard("Key 00 00");
    ASSERT_EQ(api->DetectChange(), 0u);
    EXPECT_EQ(g_events.back().event, KY_DEVICE_REMOVED);
    IMiniToken* list[32];
    // A value the call must overwrite: an empty table has to set the count to 0, not leave it
    // alone.
    uint32_t count = 99;
    ASSERT_EQ(api->ListDevice(list, count), 0u);
    EXPECT_EQ(count, 0u);
}

TEST_F(ManagerTest, SecondConnectAfterAPause)
{
    pcsc_.AddReader("Key 00 00", kAtr);
    KyRef<IMiniApi> api(Acquire());
    // One failure is used up by the first connect, the pause of 200 follows, and the second
    // connect succeeds: connects ends at 2 with a single arrival.
    TestToken::connectFailures = 1;
    ASSERT_EQ(api->DetectChange(), 0u);
    EXPECT_EQ(Kinds(), (std::vector<uint32_t>{KY_DEVICE_ARRIVED}));
    EXPECT_EQ(TestToken::connects, 2);
    ASSERT_FALSE(pcsc_.sleeps().empty());
    EXPECT_EQ(pcsc_.sleeps().back(), 200u);

    // Two failed connects: the card is not reported.
    pcsc_.AddReader("Key 01 00", kAtr);
    TestToken::connectFailures = 2;
    ASSERT_EQ(api->DetectChange(), 0u);
    // The one event is still the first reader's; the second reader's card used up both attempts.
    EXPECT_EQ(g_events.size(), 1u);
}

TEST_F(ManagerTest, TwoReadersTwoSlotsAndListing)
{
    pcsc_.AddReader("Key 00 00", kAtr);
    pcsc_.AddReader("Other 00 00", {0x3B, 0x00});  // no ATR entry: filtered out
    pcsc_.AddReader("Key 01 00", kAtr);
    KyRef<IMiniApi> api(Acquire());
    ASSERT_EQ(api->DetectChange(), 0u);
    ASSERT_EQ(g_events.size(), 2u);
    IMiniToken* list[32];
    uint32_t count = 0;
    ASSERT_EQ(api->ListDevice(list, count), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(list[0]->GetDeviceName(), "Key 00 00");
    EXPECT_STREQ(list[1]->GetDeviceName(), "Key 01 00");
    // Each listed token carries a reference of the caller's.
    EXPECT_EQ(list[0]->AddRef(), 3u);  // table + list + this one
    // This undoes the extra AddRef above; the loop then gives back the references that came with
    // the list.
    list[0]->Release();
    for (uint32_t i = 0; i < count; ++i) list[i]->Release();
    EXPECT_EQ(api->ListDevice(nullptr, count), KY_ERR_INVALID_ARG);
}

TEST_F(ManagerTest, CallbackMayCallBackIntoTheManager)
{
    pcsc_.AddReader("Key 00 00", kAtr);
    KyRef<IMiniApi> api(Acquire());
    g_reenter = api.get();
    ASSERT_EQ(api->DetectChange(), 0u);
    EXPECT_EQ(g_events.size(), 1u);
    // A count of 1 means the token is already in the table when its arrival is reported. A manager
    // holding a non-recursive lock across the callback would hang here instead.
    EXPECT_EQ(g_listedInCallback, 1u);
    g_reenter = nullptr;
}

TEST_F(ManagerTest, WithoutConfigurationNothingIsReported)
{
    DeleteCustCommon();
    SetCustConfigPathForTest((dir_.path() + "/absent.cfg").c_str());
    pcsc_.AddReader("Key 00 00", kAtr);
    KyRef<IMiniApi> api(Acquire());
    // A missing configuration is no error: the call succeeds, but with no ATR entry no card is
    // taken.
    EXPECT_EQ(api->DetectChange(), 0u);
    EXPECT_TRUE(g_events.empty());
}

TEST_F(ManagerTest, ThirtyThirdCardIsIgnored)
{
    // Readers 0 to 32 make 33 cards for 32 places, the same size as the list arrays callers pass.
    // The second DetectChange shows that the leftover card is neither reported late nor disturbs
    // the others.
    for (int i = 0; i < 33; ++i) pcsc_.AddReader("Key " + std::to_string(i) + " 00", kAtr);
    KyRef<IMiniApi> api(Acquire());
    ASSERT_EQ(api->DetectChange(), 0u);
    EXPECT_EQ(g_events.size(), 32u);
    ASSERT_EQ(api->DetectChange(), 0u);
    EXPECT_EQ(g_events.size(), 32u);
}

TEST_F(ManagerTest, ManagerWithoutDetectionServesOneExternalCard)
{
    pcsc_.AddReader("Key 00 00", kAtr);
    // Without detection there is no callback, and tokens come only from a card handle the caller
    // has connected itself.
    KyRef<IMiniApi> api(Acquire(false, nullptr));
    EXPECT_EQ(api->DetectChange(), KY_ERR_NOT_SUPPORTED);
    IMiniToken* list[32];
    uint32_t count = 0;
    EXPECT_EQ(api->ListDevice(list, count), KY_ERR_NOT_SUPPORTED);
    SCARDCONTEXT ctx = 0;
    pcsc_.EstablishContext(&ctx);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(pcsc_.Connect(ctx, "Key 00 00", &card, &protocol), SCARD_S_SUCCESS);
    IMiniToken* token = nullptr;
    EXPECT_EQ(api->SetExternalDevice(0, card, &token), KY_ERR_INVALID_ARG);
    ASSERT_EQ(api->SetExternalDevice(ctx, card, &token), 0u);
    ASSERT_NE(token, nullptr);
    EXPECT_STREQ(token->GetDeviceName(), "Key 00 00");
    token->Release();
    // A card no ATR entry takes gives no token.
    pcsc_.AddReader("Other 00 00", {0x3B, 0x00});
    SCARDHANDLE other = 0;
    ASSERT_EQ(pcsc_.Connect(ctx, "Other 00 00", &other, &protocol), SCARD_S_SUCCESS);
    EXPECT_EQ(api->SetExternalDevice(ctx, other, &token), KY_ERR_NO_DEVICE);
    // The two modes exclude each other: the same context and card that worked above are refused by
    // a manager that detects.
    KyRef<IMiniApi> detecting(Acquire());
    EXPECT_EQ(detecting->SetExternalDevice(ctx, card, &token), KY_ERR_NOT_SUPPORTED);
    // The test opened the context and both card handles, so it closes them itself, cards before
    // context.
    pcsc_.Disconnect(card, 0);
    pcsc_.Disconnect(other, 0);
    pcsc_.ReleaseContext(ctx);
}

TEST_F(ManagerTest, TypeWithoutConstructorIsSkipped)
{
    SetTokenConstructorForTest(2, nullptr);
    pcsc_.AddReader("Key 00 00", kAtr);
    KyRef<IMiniApi> api(Acquire());
    EXPECT_EQ(api->DetectChange(), 0u);
    EXPECT_TRUE(g_events.empty());
    // Puts the constructor back for whatever runs next; the checks above are EXPECT, so a failure
    // does not skip this line.
    SetTokenConstructorForTest(2, TestToken::Make);
}

}  // namespace

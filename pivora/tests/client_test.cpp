// pivora's own build of the middleware client: one token manager per
// instance, counted initialisations with one callback, the common library
// started once per successful call and stopped once per Final.
#include <gtest/gtest.h>

#include "CustImpCommon.h"
#include "FakePcsc.h"
#include "KyCommon.h"
#include "KyMiniApi/xMiniApi.h"

using namespace ViZevuDorera;

namespace {

uint32_t Callback(IMiniToken* token, uint32_t)
{
    token->Release();
    return 0;
}

uint32_t OtherCallback(IMiniToken* token, uint32_t)
{
    token->Release();
    return 0;
}

TEST(PivoraClient, CountedInitialisationWithOneCallback)
{
    pivtest::FakePcsc pcsc;
    CxMiniApi& client = CxMiniApi::Instance(true);
    EXPECT_NE(&client, &CxMiniApi::Instance(false));
    EXPECT_EQ(&client, &CxMiniApi::Instance(true));
    const int32_t started = KyCommonStartCount();
    EXPECT_EQ(client.MiniApi(), nullptr);
    EXPECT_EQ(client.Final(), 0u);  // an unbound client is left alone
    EXPECT_EQ(KyCommonStartCount(), started);

    ASSERT_EQ(client.Initialize(Callback), 0u);
    const int32_t once = KyCommonStartCount();
    ASSERT_EQ(client.Initialize(Callback), 0u);
    EXPECT_EQ(KyCommonStartCount(), once + 1);
    EXPECT_EQ(client.Initialize(OtherCallback), kErrRebind);  // refused; the binding stays
    EXPECT_EQ(KyCommonStartCount(), once + 1);
    IMiniApi* api = client.MiniApi();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->DetectChange(), 0u);
    api->Release();

    EXPECT_EQ(client.Final(), 0u);
    api = client.MiniApi();
    EXPECT_NE(api, nullptr);  // one initialisation still stands
    if (api) api->Release();
    EXPECT_EQ(client.Final(), 0u);
    EXPECT_EQ(client.MiniApi(), nullptr);
    EXPECT_EQ(KyCommonStartCount(), started);
}

}  // namespace

// SendApdu with a secure-messaging context against a scripted card that
// speaks the channel with OpenSSL: the session made on first use, kept in the
// context, renegotiated once when the card has lost it, and refused answers.
#include <gtest/gtest.h>

#include <string.h>

#include "Device_win32.h"
#include "FakePcsc.h"
#include "KyCommon.h"
#include "MiniResult.h"
#include "ScriptedDevice.h"
#include "SecureMessaging.h"
#include "SmCard.h"
#include "XTokenConfig.h"

using namespace ViZevuDorera;
using pivtest::Bytes;
using pivtest::Hex;

namespace {

const char kReader[] = "Card 00 00";

class SmDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KyCommonInit();
        pcsc_.AddReader(kReader, {0x3B, 0x02, 0x14, 0x50});
        pcsc_.Card(kReader).handler = [this](const Bytes& c) { return card_(c); };
        card_.inner = [](const Bytes& apdu) {
            if (apdu == Hex("8004000000")) return Hex("0102030405 9000");
            return Hex("6A82");
        };
        device_ = new CDevice_win32;
        device_->AddRef();
        SCARDCONTEXT ctx = 0;
        pcsc_.EstablishContext(&ctx);
        ReaderInfo info{};
        KyStrCopy(info.name, sizeof info.name, kReader);
        ASSERT_EQ(device_->Connect(ctx, &info), 0u);
    }
    void TearDown() override
    {
        device_->Release();
        KyCommonFinal();
    }

    KyResult Send(const Bytes& apdu, Bytes* out)
    {
        out->assign(64, 0xEE);
        uint32_t len = uint32_t(out->size());
        KyResult r = device_->SendApdu(&ctx_, apdu.data(), uint32_t(apdu.size()), out->data(), &len);
        if (r == KY_OK || (r & 0xFFFF0000u) == KY_ERR_CARD_SW) out->resize(len);
        return r;
    }

    int Sent(uint8_t p1)  // commands 80 31 <p1> the card received
    {
        int n = 0;
        for (const Bytes& c : pcsc_.Card(kReader).commands) n += c.size() > 3 && c[0] == 0x80 && c[1] == 0x31 && c[2] == p1;
        return n;
    }

    pivtest::FakePcsc pcsc_;
    pivtest::SmCard card_{Bytes(ActiveXTokenConfig().smOpenField, ActiveXTokenConfig().smOpenField + 5),
                          Bytes(ActiveXTokenConfig().smDerivField, ActiveXTokenConfig().smDerivField + 5)};
    CDevice_win32* device_ = nullptr;
    SmContext ctx_{};
};

TEST_F(SmDeviceTest, SessionIsMadeOnceAndKeptInTheContext)
{
    Bytes out;
    ASSERT_EQ(Send(Hex("8004000000"), &out), 0u);
    EXPECT_EQ(out, Hex("0102030405"));
    EXPECT_EQ(card_.lastInner, Hex("8004000000"));
    EXPECT_EQ(ctx_.established, 1);
    EXPECT_EQ(ctx_.keyIndex, 0x21);
    // The inner status word is the result; the session is reused.
    EXPECT_EQ(Send(Hex("80AA000000"), &out), KY_ERR_CARD_SW | 0x6A82);
    EXPECT_EQ(card_.exchanges, 1);
    EXPECT_EQ(Sent(0x01), 2);
    // A second holder of the same context (another process) uses the keys as they are.
    SmContext copy = ctx_;
    uint32_t len = 16;
    uint8_t buf[16];
    const Bytes apdu = Hex("8004000000");
    EXPECT_EQ(device_->SendApdu(&copy, apdu.data(), 5, buf, &len), 0u);
    EXPECT_EQ(card_.exchanges, 1);
}

TEST_F(SmDeviceTest, LostSessionIsRenegotiatedOnce)
{
    Bytes out;
    ASSERT_EQ(Send(Hex("8004000000"), &out), 0u);
    card_.Forget();  // a power cycle
    ASSERT_EQ(Send(Hex("8004000000"), &out), 0u);
    EXPECT_EQ(out, Hex("0102030405"));
    EXPECT_EQ(card_.exchanges, 2);
    EXPECT_EQ(ctx_.keyIndex, 0x22);

    // Two 6FD8 answers in a row: one renegotiation, then the second is the result.
    const int before = Sent(0x01);
    card_.forcedSessionGone = 2;
    EXPECT_EQ(Send(Hex("8004000000"), &out), KY_ERR_CARD_SW | 0x6FD8);
    EXPECT_EQ(card_.exchanges, 3);
    EXPECT_EQ(Sent(0x01), before + 2);
}

TEST_F(SmDeviceTest, AnswerWithABadMacIsBadDataAndOutStaysUntouched)
{
    Bytes out;
    ASSERT_EQ(Send(Hex("8004000000"), &out), 0u);
    card_.corruptMac = true;
    out.assign(64, 0xEE);
    uint32_t len = uint32_t(out.size());
    const Bytes apdu = Hex("8004000000");
    EXPECT_EQ(device_->SendApdu(&ctx_, apdu.data(), 5, out.data(), &len), KY_ERR_BAD_DATA);
    EXPECT_EQ(out, Bytes(64, 0xEE));
}

TEST_F(SmDeviceTest, MalformedKeyExchangeAnswersAreBadData)
{
    struct Case {
        const char* what;
        Bytes answer;
    } cases[] = {
        {"n above 32", [] { Bytes a{33}; a.resize(33 + 66, 0x04); a.insert(a.end(), {0x90, 0x00}); return a; }()},
        {"not n + 66", [] { Bytes a{2}; a.resize(2 + 67, 0x04); a.insert(a.end(), {0x90, 0x00}); return a; }()},
        {"66 bytes", [] { Bytes a(66, 0x00); a.insert(a.end(), {0x90, 0x00}); return a; }()},
    };
    for (const Case& c : cases) {
        pcsc_.Card(kReader).answers = {c.answer};
        Bytes out;
        EXPECT_EQ(Send(Hex("8004000000"), &out), KY_ERR_BAD_DATA) << c.what;
        EXPECT_EQ(ctx_.established, 0) << c.what;
    }
    EXPECT_EQ(Sent(0x01), 0);
}

TEST_F(SmDeviceTest, WrappedAnswerInPartsIsCollectedBeforeUnwrapping)
{
    // The card hands the wrapped answer over in two parts (61xx).
    Bytes out;
    ASSERT_EQ(Send(Hex("8004000000"), &out), 0u);
    pcsc_.Card(kReader).handler = [this](const Bytes& c) {
        static Bytes rest;
        if (c == Hex("00C0000004")) return rest;
        Bytes a = card_(c);
        rest.assign(a.end() - 6, a.end());
        a.resize(a.size() - 6);
        a.insert(a.end(), {0x61, 0x04});
        return a;
    };
    ASSERT_EQ(Send(Hex("8004000000"), &out), 0u);
    EXPECT_EQ(out, Hex("0102030405"));
}

}  // namespace

// The device layer against the simulated key's card on a private pcscd:
// detection, answers in parts, the polling request, a busy card, warm reset,
// a reset by another client, removal and reinsertion.
#include <gtest/gtest.h>

#include <PCSC/winscard.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "Device_win32.h"
#include "Driver.h"
#include "KyCommon.h"
#include "MiniResult.h"
#include "SimkeyFixture.h"
#include "TestToken.h"
#include "TestFiles.h"

using namespace ViZevuDorera;
using Bytes = std::vector<uint8_t>;

namespace {

// SELECT of the PIV application (NIST SP 800-73-4), with a short Le.
const Bytes kSelectPivLe4 = {0x00, 0xA4, 0x04, 0x00, 0x0B, 0xA0, 0x00, 0x00, 0x03, 0x08,
                             0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x04};
const Bytes kSelectPiv = {0x00, 0xA4, 0x04, 0x00, 0x0B, 0xA0, 0x00, 0x00, 0x03, 0x08,
                          0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00};

class SimkeyDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        options.hid = false;
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        KyCommonInit();
        std::map<std::string, std::string> conf = pivtest::ReadKeyConf(key_->configPath());
        std::string atrHex = conf["reader.key_atr"];
        ASSERT_EQ(pivtest::OpenDriverForAtr(atrHex, &driver_), 0u);
    }
    void TearDown() override
    {
        for (IDevice* d : held_) d->Release();
        DriverClose(&driver_);
        KyCommonFinal();
        key_.reset();
    }

    struct Change {
        std::vector<std::string> removed, inserted;
    };
    Change Detect()
    {
        IDevice* removed[32];
        IDevice* inserted[32];
        uint32_t nr = 0, ni = 0;
        Change c;
        EXPECT_EQ(DriverDetectChange(driver_, removed, &nr, inserted, &ni), 0u);
        for (uint32_t i = 0; i < nr; ++i) {
            c.removed.push_back(removed[i]->GetName());
            removed[i]->Release();
        }
        for (uint32_t i = 0; i < ni; ++i) {
            c.inserted.push_back(inserted[i]->GetName());
            held_.push_back(inserted[i]);
        }
        return c;
    }
    CDevice* KeyDevice()
    {
        for (IDevice* d : held_)
            if (key_->keyReader() == d->GetName()) return static_cast<CDevice*>(d);
        return nullptr;
    }
    KyResult Send(CDevice* d, const Bytes& apdu, Bytes* out)
    {
        out->assign(6144, 0);
        uint32_t len = uint32_t(out->size());
        KyResult r = d->SendApdu(nullptr, apdu.data(), uint32_t(apdu.size()), out->data(), &len);
        out->resize(len);
        return r;
    }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    DriverContext* driver_ = nullptr;
    std::vector<IDevice*> held_;
};

TEST_F(SimkeyDeviceTest, DetectsTheKeyAndCollectsAnswersInParts)
{
    Change c = Detect();
    ASSERT_EQ(c.inserted, std::vector<std::string>{key_->keyReader()});  // the NFC reader's card is filtered
    CDevice* d = KeyDevice();
    ASSERT_NE(d, nullptr);
    Bytes whole, parts;
    ASSERT_EQ(Send(d, kSelectPiv, &whole), 0u);
    ASSERT_GT(whole.size(), 4u);
    EXPECT_EQ(whole[0], 0x61);  // application property template
    key_->control("log-clear");
    ASSERT_EQ(Send(d, kSelectPivLe4, &parts), 0u);  // 4 bytes, then 61xx and GET RESPONSE
    EXPECT_EQ(parts, whole);
    std::string log = key_->control("log");
    char getResponse[16];
    snprintf(getResponse, sizeof getResponse, "00C00000%02X", unsigned(whole.size() - 4));
    EXPECT_NE(log.find(getResponse), std::string::npos) << log;
    EXPECT_TRUE(Detect().inserted.empty());
}

TEST_F(SimkeyDeviceTest, PollingRequestStartsWithGetResponse)
{
    Detect();
    CDevice* d = KeyDevice();
    ASSERT_NE(d, nullptr);
    Bytes out;
    ASSERT_EQ(Send(d, kSelectPiv, &out), 0u);
    const Bytes poll = {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x27, 0x00, 0x00};
    uint32_t len = 0;
    // Nothing is pending on the card: GET RESPONSE is refused with 6985.
    EXPECT_EQ(d->Transmit(poll.data(), uint32_t(poll.size()), nullptr, &len), 0xE0616985u);
}

// Counts the GET RESPONSE requests that wait out a busy card in the wire log.
static size_t CountWaits(const std::string& log)
{
    size_t n = 0;
    for (size_t at = log.find("00C0000000"); at != std::string::npos; at = log.find("00C0000000", at + 1)) ++n;
    return n;
}

TEST_F(SimkeyDeviceTest, BusyCardIsWaitedOutWithGetResponse)
{
    Detect();
    CDevice* d = KeyDevice();
    ASSERT_NE(d, nullptr);
    Bytes whole, waited;
    ASSERT_EQ(Send(d, kSelectPiv, &whole), 0u);
    key_->control("log-clear");
    ASSERT_EQ(key_->control("busy 3"), "OK");
    ASSERT_EQ(Send(d, kSelectPiv, &waited), 0u);  // 9060 three times, then the answer
    EXPECT_EQ(waited, whole);
    EXPECT_EQ(CountWaits(key_->control("log")), 3u);
}

TEST_F(SimkeyDeviceTest, PollingRequestGivesUpPastItsLimit)
{
    Detect();
    CDevice* d = KeyDevice();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(key_->control("busy 100000"), "OK");
    const Bytes poll = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};  // limit 0 ms
    uint8_t out[16];
    uint32_t len = sizeof out;
    EXPECT_EQ(d->Transmit(poll.data(), uint32_t(poll.size()), out, &len), KY_ERR_BUSY_TIMEOUT);
    ASSERT_EQ(key_->control("busy 0"), "OK");
    Bytes reply;
    EXPECT_EQ(Send(d, kSelectPiv, &reply), 0u);  // the card answers again once it is no longer busy
}

TEST_F(SimkeyDeviceTest, WarmResetAndResetByAnotherClient)
{
    Detect();
    CDevice* d = KeyDevice();
    ASSERT_NE(d, nullptr);
    uint8_t out[16];
    uint32_t len = sizeof out;
    EXPECT_EQ(d->Transmit(nullptr, 0, out, &len), 0u);
    EXPECT_EQ(len, 0u);
    Bytes reply;
    EXPECT_EQ(Send(d, kSelectPiv, &reply), 0u);

    ASSERT_TRUE(key_->resetCard(key_->keyReader()));
    bool locked = false;
    EXPECT_EQ(d->Lock(0xFFFFFFFF, &locked), 0u);  // reconnects and locks
    EXPECT_TRUE(locked);
    EXPECT_EQ(Send(d, kSelectPiv, &reply), 0u);
    EXPECT_EQ(d->Unlock(&locked), 0u);
    EXPECT_TRUE(Detect().removed.empty());  // a reset card is still there
}

TEST_F(SimkeyDeviceTest, RemovalAndReinsertion)
{
    Detect();
    CDevice* d = KeyDevice();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(key_->control("remove"), "OK");
    ASSERT_TRUE(key_->waitForCard(key_->keyReader(), false));
    bool locked = false;
    EXPECT_EQ(d->Lock(0xFFFFFFFF, &locked), 0u);  // locked; the next command reports the removal
    Bytes reply;
    EXPECT_NE(Send(d, kSelectPiv, &reply), 0u);
    d->Unlock(&locked);
    Change gone = Detect();
    EXPECT_EQ(gone.removed, std::vector<std::string>{key_->keyReader()});
    ASSERT_EQ(key_->control("insert"), "OK");
    ASSERT_TRUE(key_->waitForCard(key_->keyReader(), true));
    Change back = Detect();
    EXPECT_EQ(back.inserted, std::vector<std::string>{key_->keyReader()});
    CDevice* again = nullptr;
    for (IDevice* h : held_)
        if (h != d && key_->keyReader() == h->GetName()) again = static_cast<CDevice*>(h);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Send(again, kSelectPiv, &reply), 0u);
}

// Another client's transaction on the same card goes through as soon as a
// token's DetectDataChange has returned: the card lock it took is given back.
TEST_F(SimkeyDeviceTest, OtherClientLocksRightAfterDetectDataChange)
{
    Detect();
    CDevice* d = KeyDevice();
    ASSERT_NE(d, nullptr);
    KyRef<pivtest::TestToken> token(static_cast<pivtest::TestToken*>(pivtest::TestToken::Make()));
    token->AddRef();
    ASSERT_EQ(token->Connect(d, nullptr), 0u);
    ASSERT_EQ(token->Raise(KY_EVENT_OBJECTS), 0u);
    ASSERT_EQ(token->DetectDataChange(), 0u);

    // A second connection of its own, as another program has.
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(Pcsc()->EstablishContext(&ctx), SCARD_S_SUCCESS);
    ReaderInfo info = *d->GetReaderInfo();
    KyRef<IDevice> other(new CDevice_win32);
    other->AddRef();
    ASSERT_EQ(other->Connect(ctx, &info), 0u);
    struct Outcome {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        KyResult result = 1;
    };
    auto outcome = std::make_shared<Outcome>();
    IDevice* client = other.release();  // the thread owns it: it may outlive a failed test
    std::thread([outcome, client] {
        bool locked = false;
        KyResult r = client->Lock(0xFFFFFFFF, &locked);
        client->Unlock(&locked);
        client->Release();
        std::lock_guard<std::mutex> g(outcome->m);
        outcome->result = r;
        outcome->done = true;
        outcome->cv.notify_all();
    }).detach();
    bool done;
    KyResult result;
    {
        std::unique_lock<std::mutex> g(outcome->m);
        // A guard against a hang, not a measure of speed.
        outcome->cv.wait_for(g, std::chrono::seconds(30), [&] { return outcome->done; });
        done = outcome->done;
        result = outcome->result;
    }
    EXPECT_TRUE(done) << "the card stayed locked after DetectDataChange";
    EXPECT_EQ(result, 0u);
}

}  // namespace

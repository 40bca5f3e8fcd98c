// Fingerprint enrolment in vendor mode (the key's CTAP 2.1 flag off), the
// enrolment without a token, the external reader's 91 00 wait and the key's
// user-action time-out, by every device manager against the simulated key.
// libfido2 reads the templates back as the independent peer.
#include <fido.h>
#include <fido/bio.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Fido2Io.h"
#include "SimkeyFixture.h"
#include "fidolane_abi.h"
#include "support/DeviceWays.h"

namespace {

using Bytes = std::vector<uint8_t>;

using keytest::AcceptAll;
using keytest::AcceptAllCards;
using keytest::Way;

const char kPin[] = "314159";
// The key's answer to a vendor enrolment that did not get all its samples.
constexpr uint32_t kNoFingerSw = KY_FIDO_ERR_SW | 0x6985;
constexpr uint32_t kIndexInUseSw = KY_FIDO_ERR_SW | 0x6A89;
// Short enough to wait for in a test, long enough for a loaded machine to
// deliver everything else.
constexpr int kShortTimeoutMs = 1500;

std::string WayName(const ::testing::TestParamInfo<Way>& info) { return keytest::BareWayName(info); }

std::string Hex(const std::string& text)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Polls until done() holds; false after a limit no healthy run comes near.
bool Eventually(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A copy of the device configuration with a short user-action time-out.
class ShortTimeoutConfig {
public:
    ShortTimeoutConfig()
    {
        char dir[] = "/tmp/fp-vendor-XXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        std::ifstream in(FP_TEST_DEVICE_CONF);
        std::stringstream text;
        text << in.rdbuf();
        std::string conf = std::regex_replace(text.str(), std::regex("user_action_timeout_ms *= *[0-9]+"),
                                              "user_action_timeout_ms = " + std::to_string(kShortTimeoutMs));
        path_ = dir_ + "/ky-device.conf";
        std::ofstream(path_) << conf;
    }
    ~ShortTimeoutConfig()
    {
        if (!path_.empty()) unlink(path_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

class FpVendorBase : public ::testing::TestWithParam<Way> {
protected:
    virtual bool ShortTimeout() const { return false; }

    void SetUp() override
    {
        fido_init(0);
        kytest::SimkeyOptions options;
        if (ShortTimeout()) {
            config_ = std::make_unique<ShortTimeoutConfig>();
            ASSERT_FALSE(config_->path().empty());
            options.configPath = config_->path();
        }
        std::string error;
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        KyFidoInit(AcceptAll, AcceptAllCards);
        ASSERT_EQ(KyFidoConnect(Name().c_str(), &h_), 0u);
    }
    void TearDown() override
    {
        if (h_) KyFidoDisconnect(h_);
        key_.reset();
        config_.reset();
    }

    std::string Name() { return keytest::DeviceNameOf(*key_, GetParam()); }
    bool Hid() const { return GetParam() == Way::VendorHid || GetParam() == Way::FidoHid; }

    static const uint8_t* Pin() { return reinterpret_cast<const uint8_t*>(kPin); }
    void SetPinAndToken()
    {
        ASSERT_EQ(KyFidoSetPin(h_, Pin(), 6), 0u);
        RefreshToken();
    }
    void RefreshToken()
    {
        uint8_t buf[32];
        uint32_t len = sizeof buf;
        ASSERT_EQ(KyFidoVerifyPin(h_, Pin(), 6, buf, &len), 0u);
        token_.assign(buf, buf + len);
    }
    // Switches the key's flag and lets the manager read it.
    void Fido21(bool on)
    {
        ASSERT_EQ(key_->control(on ? "fido21 on" : "fido21 off"), "OK");
        BlkDevInfoTag info;
        memset(&info, 0, sizeof info);
        ASSERT_EQ(KyFidoGetDevInfo(h_, &info), 0u);
        ASSERT_EQ(info.m_u1Fido21, on ? 1 : 0);
    }
    void AutoTouch(bool on) { ASSERT_EQ(key_->control(on ? "autotouch on" : "autotouch off"), "OK"); }
    void Finger() { ASSERT_EQ(key_->control("finger match"), "OK"); }
    // Touches and fingers posted to the key that no command has taken yet.
    int PendingUserEvents()
    {
        std::smatch m;
        std::string reply = key_->control("pending");
        if (!std::regex_match(reply, m, std::regex("OK ([0-9]+)"))) return -1;
        return std::stoi(m[1]);
    }

    uint32_t VendorEnroll(uint8_t index, const char* alias)
    {
        return KyFidoFpEnroll(h_, index, alias, token_.data(), uint32_t(token_.size()));
    }
    // The progress that the manager reports; 0xFF when it cannot.
    uint8_t State()
    {
        uint8_t state = 0xFF;
        return KyFidoFpGetEnrollState(h_, &state) == 0 ? state : 0xFF;
    }
    bool WaitForState(uint8_t want)
    {
        return Eventually([&] { return State() == want; });
    }

    // The key's own count of enrolled fingers, -1 when it does not answer.
    int KeyFingers()
    {
        std::smatch m;
        std::string status = key_->control("status");
        if (!std::regex_search(status, m, std::regex("fingers=([0-9]+)"))) return -1;
        return std::stoi(m[1]);
    }
    std::string WireLog() { return key_->control("log"); }

    // Template index to name, as libfido2 reads them over the FIDO interface.
    std::map<uint8_t, std::string> Fido2Templates()
    {
        std::map<uint8_t, std::string> out;
        fido_dev_t* dev = fido_dev_new();
        EXPECT_EQ(fido_dev_set_io_functions(dev, &simkey::test::kSimkeyIo), FIDO_OK);
        EXPECT_EQ(fido_dev_open(dev, key_->hidSocket().c_str()), FIDO_OK);
        fido_bio_template_array_t* ta = fido_bio_template_array_new();
        EXPECT_EQ(fido_bio_dev_get_template_array(dev, ta, kPin), FIDO_OK);
        for (size_t i = 0; i < fido_bio_template_array_count(ta); ++i) {
            const fido_bio_template_t* t = fido_bio_template(ta, i);
            const char* name = fido_bio_template_name(t);
            if (fido_bio_template_id_len(t) == 2) out[fido_bio_template_id_ptr(t)[1]] = name ? name : "";
        }
        fido_bio_template_array_free(&ta);
        fido_dev_close(dev);
        fido_dev_free(&dev);
        return out;
    }

    std::unique_ptr<ShortTimeoutConfig> config_;
    std::unique_ptr<kytest::SimkeyFixture> key_;
    void* h_ = nullptr;
    Bytes token_;
};

// ---- vendor-mode enrolment: progress and the key's refusals ----

class FpVendorEnrollTest : public FpVendorBase {};

TEST_P(FpVendorEnrollTest, TakesEverySampleWithinOneCommandAndReportsProgress)
{
    SetPinAndToken();
    Fido21(false);
    uint32_t result = 0xFFFFFFFF;
    std::thread worker([&] { result = VendorEnroll(5, "an alias of 20 chars"); });
    for (uint8_t taken = 1; taken <= 4; ++taken) {
        Finger();
        // HID carries the count in its keep-alive or busy answers, the last
        // one before the reply; a card interface has no such channel.
        if (Hid()) {
            EXPECT_TRUE(WaitForState(taken)) << "samples taken " << int(taken) << ", read " << int(State());
        }
    }
    worker.join();
    ASSERT_EQ(result, 0u);
    uint8_t cardState = 0x77;
    // The APDU as the key received it: index, alias cut to 16 bytes, the
    // fixed words, then the 16-byte block that proves the token.
    EXPECT_TRUE(std::regex_search(WireLog(), std::regex("> 805702002A00000105" + Hex("an alias of 20 c") +
                                                        "0096001E001E[0-9A-F]{32}\n")))
        << WireLog();
    if (Hid()) {
        EXPECT_EQ(State(), 4);
    } else {
        EXPECT_EQ(KyFidoFpGetEnrollState(h_, &cardState), KY_FIDO_ERR_NOT_SUPPORTED);
    }
    EXPECT_EQ(KeyFingers(), 1);

    BlkFpEnumInfoTag list;
    memset(&list, 0, sizeof list);
    ASSERT_EQ(KyFidoFpEnum(h_, &list, nullptr, 0), 0u);
    ASSERT_EQ(list.m_u1Count, 1);
    EXPECT_EQ(list.m_entries[0].m_u1Index, 5);
    EXPECT_STREQ(list.m_entries[0].m_szAlias, "an alias of 20 c") << "the vendor form holds 16 bytes";

    // The key's CTAP list and libfido2 see the same finger.
    Fido21(true);
    RefreshToken();
    memset(&list, 0, sizeof list);
    ASSERT_EQ(KyFidoFpEnum(h_, &list, token_.data(), uint32_t(token_.size())), 0u);
    ASSERT_EQ(list.m_u1Count, 1);
    EXPECT_EQ(list.m_entries[0].m_u1Index, 5);
    EXPECT_EQ(Fido2Templates(), (std::map<uint8_t, std::string>{{5, "an alias of 20 c"}}));
}

TEST_P(FpVendorEnrollTest, RefusalsAreNeverSuccess)
{
    SetPinAndToken();
    Fido21(false);
    AutoTouch(true);
    ASSERT_EQ(VendorEnroll(7, "first"), 0u);

    ASSERT_EQ(key_->control("log-clear"), "OK");
    EXPECT_EQ(VendorEnroll(0xFF, "full"), KY_FIDO_ERR_FP_FULL);
    EXPECT_EQ(WireLog().find("8057"), std::string::npos) << "refused before the enrolment is sent";

    struct Case {
        uint8_t index;
        const char* alias;
        const uint8_t* token;
        uint32_t tokenLen;
        uint32_t want;
    };
    const uint8_t shortToken[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const Case cases[] = {
        {7, "again", token_.data(), uint32_t(token_.size()), kIndexInUseSw},
        {7, "again, no token", nullptr, 0, kIndexInUseSw},
        {8, "token too short", shortToken, sizeof shortToken, KY_FIDO_ERR_PARAM},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KyFidoFpEnroll(h_, c.index, c.alias, c.token, c.tokenLen), c.want) << c.alias;
    EXPECT_EQ(KeyFingers(), 1);

    // Without a token and with an empty alias the enrolment goes through, and
    // the list names the finger by its index.
    ASSERT_EQ(KyFidoFpEnroll(h_, 9, nullptr, nullptr, 0), 0u);
    BlkFpEnumInfoTag list;
    memset(&list, 0, sizeof list);
    ASSERT_EQ(KyFidoFpEnum(h_, &list, nullptr, 0), 0u);
    ASSERT_EQ(list.m_u1Count, 2);
    EXPECT_STREQ(list.m_entries[0].m_szAlias, "first");
    EXPECT_STREQ(list.m_entries[1].m_szAlias, "Fingerprint09");
}

INSTANTIATE_TEST_SUITE_P(Managers, FpVendorEnrollTest, ::testing::Values(Way::VendorHid, Way::FidoHid, Way::KeyCcid),
                         WayName);

// The reader's manager speaks CTAP mode only.
class FpVendorReaderTest : public FpVendorBase {};

TEST_P(FpVendorReaderTest, VendorEnrolmentIsNotOffered)
{
    SetPinAndToken();
    Fido21(false);
    ASSERT_EQ(key_->control("log-clear"), "OK");
    EXPECT_EQ(VendorEnroll(3, "reader"), KY_FIDO_ERR_NOT_SUPPORTED);
    EXPECT_EQ(WireLog(), "OK 0");
}

INSTANTIATE_TEST_SUITE_P(Reader, FpVendorReaderTest, ::testing::Values(Way::NfcReader), WayName);

// ---- cancel from a second thread while the key waits for a finger ----

class FpVendorCancelTest : public FpVendorBase {};

TEST_P(FpVendorCancelTest, CancelEndsTheRunningEnrolment)
{
    SetPinAndToken();
    Fido21(false);
    uint32_t result = 0xFFFFFFFF;
    std::thread worker([&] { result = VendorEnroll(4, "cancelled"); });
    Finger();
    // The enrolment runs on the key once it has taken the finger. The channel
    // status alone proves nothing yet: it keeps the busy status (1) that an
    // earlier exchange of this handle left, such as the challenge that comes
    // just before the enrolment, and a cancel sent in that gap finds nothing
    // to stop on the key.
    const bool running = Eventually([&] { return PendingUserEvents() == 0; });
    EXPECT_TRUE(running) << "the key never took the finger";
    EXPECT_TRUE(running && WaitForState(1));
    if (!running) {
        // Unblock the worker: the key answers the waiting enrolment at once.
        AutoTouch(true);
        worker.join();
        return;
    }

    if (GetParam() == Way::FidoHid) {
        // The channel sees the request at the next keep-alive.
        EXPECT_EQ(KyFidoFpCancel(h_, 2), 0u);
        worker.join();
    } else {
        // The feature channel acts on the request when a poll fails; the
        // manager's own cancel command then waits for the channel.
        uint32_t cancelResult = 0xFFFFFFFF;
        std::atomic<bool> cancelling{false};
        std::thread canceller([&] {
            cancelling = true;
            cancelResult = KyFidoFpCancel(h_, 2);
        });
        std::atomic<bool> ended{false};
        std::thread waiter([&] {
            worker.join();
            ended = true;
        });
        // The request is set first thing in the cancel; a failed poll is asked
        // for only once that call has begun, and then again while the
        // enrolment still runs (the exchange allows four failures).
        EXPECT_TRUE(Eventually([&] { return cancelling.load(); }));
        EXPECT_TRUE(Eventually([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (!ended) key_->control("fault feature-timeout 1");
            return ended.load();
        }));
        waiter.join();
        canceller.join();
        EXPECT_EQ(cancelResult, 0u);
        ASSERT_EQ(key_->control("clear-faults"), "OK");
    }
    EXPECT_EQ(result, KY_FIDO_ERR_HID_CANCELLED);
    EXPECT_TRUE(Eventually([&] { return KeyFingers() == 0; })) << "the cancelled enrolment left nothing";

    // The key is free again.
    AutoTouch(true);
    EXPECT_EQ(VendorEnroll(4, "again"), 0u);
    EXPECT_EQ(KeyFingers(), 1);
}

INSTANTIATE_TEST_SUITE_P(HidManagers, FpVendorCancelTest, ::testing::Values(Way::VendorHid, Way::FidoHid), WayName);

// ---- enrolment without a token ----

class FpNoTokenTest : public FpVendorBase {};

TEST_P(FpNoTokenTest, EnrolsWhileNoPinIsSetWhateverTheFlag)
{
    AutoTouch(true);
    Fido21(true);
    ASSERT_EQ(KyFidoFpEnrollWithNoToken(h_), 0u);
    EXPECT_EQ(State(), 4) << "all samples taken";
    const std::string log = WireLog();
    EXPECT_NE(log.find("ctap > B0A30101020103A103194E20\n"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("ctap > B0A30101020203A20142[0-9A-F]{4}03194E20\n"))) << log;
    Fido21(false);
    ASSERT_EQ(KyFidoFpEnrollWithNoToken(h_), 0u);
    EXPECT_EQ(KeyFingers(), 2);

    // With a PIN set the key wants the PIN's token.
    ASSERT_EQ(KyFidoSetPin(h_, Pin(), 6), 0u);
    EXPECT_EQ(KyFidoFpEnrollWithNoToken(h_), 1u);
    EXPECT_EQ(KeyFingers(), 2);

    Fido21(true);
    RefreshToken();
    BlkFpEnumInfoTag list;
    memset(&list, 0, sizeof list);
    ASSERT_EQ(KyFidoFpEnum(h_, &list, token_.data(), uint32_t(token_.size())), 0u);
    ASSERT_EQ(list.m_u1Count, 2);
    std::map<uint8_t, std::string> ours = {{list.m_entries[0].m_u1Index, list.m_entries[0].m_szAlias},
                                           {list.m_entries[1].m_u1Index, list.m_entries[1].m_szAlias}};
    EXPECT_EQ(Fido2Templates(), ours);
}

INSTANTIATE_TEST_SUITE_P(Managers, FpNoTokenTest,
                         ::testing::Values(Way::VendorHid, Way::FidoHid, Way::KeyCcid, Way::NfcReader), WayName);

class FpNoTokenCancelTest : public FpVendorBase {};

TEST_P(FpNoTokenCancelTest, CancelFromAnotherThreadStopsIt)
{
    Fido21(true);
    uint32_t result = 0xFFFFFFFF;
    std::thread worker([&] { result = KyFidoFpEnrollWithNoToken(h_); });
    Finger();
    ASSERT_TRUE(WaitForState(1)) << "one sample of four";
    EXPECT_EQ(KyFidoFpCancel(h_, 2), 0u);
    worker.join();
    EXPECT_EQ(result, KY_FIDO_ERR_HID_CANCELLED);
    EXPECT_EQ(KeyFingers(), 0);
    // The next enrolment starts afresh.
    AutoTouch(true);
    EXPECT_EQ(KyFidoFpEnrollWithNoToken(h_), 0u);
    EXPECT_EQ(KeyFingers(), 1);
}

INSTANTIATE_TEST_SUITE_P(FidoInterface, FpNoTokenCancelTest, ::testing::Values(Way::FidoHid), WayName);

// ---- the external reader: 91 00 while the key waits for the finger ----

class FpReaderWaitTest : public FpVendorBase {
protected:
    void EnrolAndWait()
    {
        SetPinAndToken();
        Fido21(true);
        AutoTouch(true);
        ASSERT_EQ(KyFidoFpEnroll(h_, 0, nullptr, token_.data(), uint32_t(token_.size())), 0u);
        AutoTouch(false);
        ASSERT_EQ(key_->control("log-clear"), "OK");
    }
    bool Polling()
    {
        return Eventually([&] { return WireLog().find("nfc > 8011000000") != std::string::npos; });
    }
};

TEST_P(FpReaderWaitTest, VerificationPollsUntilTheFingerComes)
{
    EnrolAndWait();
    uint8_t uv[32] = {};
    uint32_t uvLen = sizeof uv;
    uint32_t result = 0xFFFFFFFF;
    std::thread worker([&] { result = KyFidoFpVerify(h_, uv, &uvLen, nullptr); });
    ASSERT_TRUE(Polling()) << WireLog();
    Finger();
    worker.join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(uvLen, 32u);
    EXPECT_NE(Bytes(uv, uv + 32), Bytes(32, 0));
    const std::string log = WireLog();
    EXPECT_NE(log.find("nfc < 9100"), std::string::npos) << log;
}

TEST_P(FpReaderWaitTest, CancelStopsTheWaitingKey)
{
    EnrolAndWait();
    uint8_t uv[32] = {};
    uint32_t uvLen = sizeof uv;
    uint32_t result = 0xFFFFFFFF;
    std::thread worker([&] { result = KyFidoFpVerify(h_, uv, &uvLen, nullptr); });
    ASSERT_TRUE(Polling());
    EXPECT_EQ(KyFidoFpCancel(h_, 1), 0u);
    worker.join();
    EXPECT_EQ(result, KY_FIDO_ERR_CANCELLED);
    EXPECT_EQ(uvLen, sizeof uv) << "a cancelled wait writes nothing";
    EXPECT_NE(WireLog().find("nfc > 8057050000"), std::string::npos);
    // The key left its wait: a finger now verifies at once.
    AutoTouch(true);
    EXPECT_EQ(KyFidoFpVerify(h_, uv, &uvLen, nullptr), 0u);
    EXPECT_EQ(uvLen, 32u);
}

INSTANTIATE_TEST_SUITE_P(Reader, FpReaderWaitTest, ::testing::Values(Way::NfcReader), WayName);

// ---- the key's user-action time-out, made short by the configuration ----

class FpTimeoutTest : public FpVendorBase {
protected:
    bool ShortTimeout() const override { return true; }
};

TEST_P(FpTimeoutTest, NoFingerEndsEveryFormWithARefusal)
{
    // Enrolment without a token: the key's time-out status is a refusal.
    EXPECT_EQ(KyFidoFpEnrollWithNoToken(h_), 1u);
    EXPECT_EQ(KeyFingers(), 0);
    SetPinAndToken();
    if (GetParam() == Way::NfcReader) {
        Fido21(true);
        AutoTouch(true);
        ASSERT_EQ(KyFidoFpEnroll(h_, 0, nullptr, token_.data(), uint32_t(token_.size())), 0u);
        AutoTouch(false);
        uint8_t uv[32];
        uint32_t uvLen = sizeof uv;
        EXPECT_EQ(KyFidoFpVerify(h_, uv, &uvLen, nullptr), KY_FIDO_ERR_TIMEOUT);
        EXPECT_NE(WireLog().find("nfc < 9100"), std::string::npos) << "the reader was polled meanwhile";
        return;
    }
    Fido21(false);
    Finger();  // one sample of four, then nothing
    EXPECT_EQ(VendorEnroll(6, "timed out"), kNoFingerSw);
    EXPECT_EQ(KeyFingers(), 0);
}

INSTANTIATE_TEST_SUITE_P(Managers, FpTimeoutTest,
                         ::testing::Values(Way::VendorHid, Way::FidoHid, Way::KeyCcid, Way::NfcReader), WayName);

// On the key's card interface nothing reaches the key while it waits: the
// manager's cancel command goes out once the card has answered.
class FpCardCancelTest : public FpTimeoutTest {};

TEST_P(FpCardCancelTest, CancelWaitsForTheCardToAnswer)
{
    SetPinAndToken();
    Fido21(false);
    uint32_t result = 0xFFFFFFFF;
    std::thread worker([&] { result = VendorEnroll(2, "card"); });
    ASSERT_TRUE(Eventually([&] { return WireLog().find("key-ccid > 805702") != std::string::npos; }));
    EXPECT_EQ(KyFidoFpCancel(h_, 2), 0u);
    worker.join();
    EXPECT_EQ(result, kNoFingerSw);
    EXPECT_NE(WireLog().find("key-ccid > 8057050000"), std::string::npos);
    EXPECT_EQ(KeyFingers(), 0);
}

INSTANTIATE_TEST_SUITE_P(KeyCard, FpCardCancelTest, ::testing::Values(Way::KeyCcid), WayName);

} // namespace

// The key's side of the vendor fingerprint enrolment, of the enrolment
// without a token and of the external reader's 91 00 wait.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "TestKey.h"
#include "core/NfcWait.h"

namespace simkey {
namespace {

Bytes hex(const std::string& h) { return *fromHex(h); }
// Reads the status word from the last two bytes, high byte first: a reply ending in 6A 89 gives
// 0x6A89. The reply must have at least two bytes.
uint16_t swOf(const Bytes& r) { return uint16_t(r[r.size() - 2] << 8 | r.back()); }

const Bytes kSelectVendor = hex("00A4040008F00000014F747001");
const Bytes kPoll = hex("8011000000");
const Bytes kFingerCancel = hex("8057050000");

// 80 57 02 00 1A 00 00 01 index, alias "thumb" in 16 bytes, 00 96 00 1E 00 1E.
Bytes enrolApdu(uint8_t index) {
    // The length byte 1A is 26: three fixed bytes, the index, 16 bytes of alias and six bytes
    // after it. Tests that change the data must change this byte, at offset 4, as well.
    Bytes a = hex("805702001A000001");
    a.push_back(index);
    Bytes alias = hex("7468756D6200000000000000000000000096001E001E");
    a.insert(a.end(), alias.begin(), alias.end());
    return a;
}

class VendorEnrolmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the case where no finger comes short. It must be set before makeKey, which is
        // given the configuration.
        cfg_.userActionTimeoutMs = 200;
        key_ = test::makeKey(cfg_);
        // Each new key needs this selection before the vendor commands; a test that replaces key_
        // has to repeat it.
        ASSERT_EQ(swOf(send(kSelectVendor)), 0x9000);
    }
    Bytes send(const Bytes& apdu) { return key_->transmitApdu(Interface::VendorHid, apdu); }
    // Posts the events ahead of the command, which then takes them from the queue one by one as it
    // waits.
    void fingers(UserEvent e, int n) {
        for (int i = 0; i < n; ++i) key_->presence().post(e);
    }

    DeviceConfig cfg_ = test::testConfig();
    std::unique_ptr<SimKey> key_;
};

TEST_F(VendorEnrolmentTest, EverySampleIsTakenWithinTheCommand) {
    // A finger that does not match is a poor sample, taken again.
    key_->presence().post(UserEvent::FingerMismatch);
    fingers(UserEvent::FingerMatch, int(cfg_.enrollSamples));
    ASSERT_EQ(swOf(send(enrolApdu(3))), 0x9000);
    // One mismatch and enrollSamples matches were queued, so an empty queue shows that the poor
    // sample used up an event without counting as a sample.
    EXPECT_EQ(key_->presence().pending(), 0u);
    // The count stays readable after the command has ended and is cleared by the next one, as
    // checked below.
    EXPECT_EQ(key_->enrollProgress(), std::optional<uint8_t>(uint8_t(cfg_.enrollSamples)));
    auto state = key_->stateSnapshot();
    ASSERT_EQ(state.fingers.size(), 1u);
    EXPECT_EQ(state.fingers[0].index, 3);
    EXPECT_EQ(state.fingers[0].name, "thumb");
    // The next command starts without a count.
    send(hex("805701000400000100"));
    EXPECT_EQ(key_->enrollProgress(), std::nullopt);
}

TEST_F(VendorEnrolmentTest, RefusalsLeaveTheStoreAlone) {
    fingers(UserEvent::FingerMatch, int(cfg_.enrollSamples));
    ASSERT_EQ(swOf(send(enrolApdu(3))), 0x9000);
    Bytes withBlock = enrolApdu(4);
    // 26 bytes plus the 16 added below are 42, or 2A. This longer form is accepted, since it gets
    // as far as waiting for a finger.
    withBlock[4] = 0x2A;
    withBlock.insert(withBlock.end(), 16, 0xAB);
    Bytes shortOne = enrolApdu(4);
    // The length byte is lowered to 25 to match the removed byte, so the APDU itself is well
    // formed and it is the command that refuses the data.
    shortOne[4] = 0x19;
    shortOne.pop_back();
    struct Case {
        const char* what;
        Bytes apdu;
        uint16_t sw;
    };
    // No events are queued any more, so only the last case, which passes the checks on its data,
    // reaches the wait and ends with 6985 after the 200 ms timeout.
    const Case cases[] = {
        {"index in use", enrolApdu(3), 0x6A89},
        {"no place for index FF", enrolApdu(0xFF), 0x6A80},
        {"data one byte short", shortOne, 0x6700},
        {"no finger comes", withBlock, 0x6985},
    };
    for (const Case& c : cases) EXPECT_EQ(swOf(send(c.apdu)), c.sw) << c.what;
    EXPECT_EQ(key_->stateSnapshot().fingers.size(), 1u);
    // Cancel with nothing running.
    EXPECT_EQ(swOf(send(kFingerCancel)), 0x9000);
}

TEST_F(VendorEnrolmentTest, CancelStopsTheWaitAndCountsWhatWasTaken) {
    // A long timeout makes sure that the cancel flag ends the wait. The key is built anew to take
    // the changed setting.
    cfg_.userActionTimeoutMs = 30000;
    key_ = test::makeKey(cfg_);
    ASSERT_EQ(swOf(send(kSelectVendor)), 0x9000);
    std::atomic<bool> cancel{false};
    key_->presence().post(UserEvent::FingerMatch);
    Bytes reply;
    // The command blocks until it is cancelled, so it runs in a thread of its own. The reply may
    // be read only after the join.
    std::thread worker([&] { reply = key_->transmitApdu(Interface::VendorHid, enrolApdu(5), &cancel); });
    // With one match queued, a count of 1 means that the sample was taken and the command goes on
    // to wait for the next. Cancelling earlier could stop it before any sample.
    for (int i = 0; i < 20000 && key_->enrollProgress() != std::optional<uint8_t>(1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(key_->enrollProgress(), std::optional<uint8_t>(1));
    cancel = true;
    worker.join();
    EXPECT_EQ(swOf(reply), 0x6985);
    EXPECT_TRUE(key_->stateSnapshot().fingers.empty());
}

// B0: the key's enrolment requests without a token.
TEST(EnrolmentWithoutToken, OnlyWhileNoPinIsSet) {
    DeviceConfig cfg = test::testConfig();
    // After the command byte B0 comes the map {1: 1, 2: 1, 3: {3: 20000}}, where 19 4E 20 is the
    // integer 20000.
    const Bytes begin = hex("B0A3010102010" "3A10319" "4E20");
    auto key = test::makeKey(cfg);
    key->presence().setAutoTouch(true);
    Bytes r = key->ctap(begin);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0], 0x00);
    // One sample was taken by this step, so enrollSamples - 1 remain.
    EXPECT_EQ(r.back(), uint8_t(cfg.enrollSamples - 1)) << "remaining samples, the last entry";
    // The same kind of request with 4 under key 2 in place of 1.
    EXPECT_EQ(key->ctap(hex("B0A30101020403A0"))[0], 0x3E) << "only the two enrolment steps";

    auto state = factoryState(cfg);
    ASSERT_TRUE(state);
    // Sets the flag straight in the state, so the second key starts with a PIN set and no PIN
    // command has to run first.
    state->pinSet = true;
    SimKey withPin(cfg, *state);
    withPin.presence().setAutoTouch(true);
    EXPECT_EQ(withPin.ctap(begin), Bytes{0x36}) << "a PIN is set: its token is wanted";
    EXPECT_TRUE(withPin.stateSnapshot().fingers.empty());
}

// ---- the reader's wait, with a scripted command ----

class NfcWaitTest : public ::testing::Test {
protected:
    // A command that, for the APDU "wait", says it blocks and waits for
    // release() or its cancel; any other APDU is echoed with 90 00.
    NfcWait::Run script() {
        return [this](const Bytes& apdu, const std::atomic<bool>* cancel, const std::function<void()>& blocks) {
            // Counts each APDU that gets this far, so the tests can tell what was run from what
            // was answered by the waiting layer.
            ++runs_;
            if (apdu != kWait) {
                Bytes r = apdu;
                r.push_back(0x90);
                r.push_back(0x00);
                return r;
            }
            // Has to be called before the wait starts: it is how the command says that its answer
            // will take time.
            blocks();
            // The cancel flag has no notification of its own, so the loop wakes every 5 ms to look
            // at it; release() wakes it through the condition variable.
            std::unique_lock<std::mutex> lock(mutex_);
            while (!released_ && !cancel->load()) cv_.wait_for(lock, std::chrono::milliseconds(5));
            cancelled_ = cancel->load();
            // If both a release and a cancel have arrived, the release decides the answer.
            return released_ ? hex("00A19000") : hex("2D9000");
        };
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

    const Bytes kWait = hex("80100000010A");
    WireLog log_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    std::atomic<bool> cancelled_{false};
    std::atomic<int> runs_{0};
};

TEST_F(NfcWaitTest, WaitingCommandAnswers9100UntilItsAnswerIsThere) {
    NfcWait wait(script(), log_, 10);
    EXPECT_EQ(wait.transmit(hex("0102"), nullptr), hex("01029000")) << "a command that does not wait";
    EXPECT_EQ(wait.transmit(kWait, nullptr), hex("9100"));
    EXPECT_EQ(wait.transmit(kPoll, nullptr), hex("9100"));
    EXPECT_EQ(wait.transmit(kPoll, nullptr), hex("9100"));
    release();
    Bytes answer;
    // After release() the command still needs a moment to return, so a few more polls may get 9100
    // before the real answer.
    for (int i = 0; i < 1000 && (answer.empty() || answer == hex("9100")); ++i) answer = wait.transmit(kPoll, nullptr);
    EXPECT_EQ(answer, hex("00A19000"));
    EXPECT_FALSE(cancelled_);
    // The two runs are the echoed command and the waiting one.
    EXPECT_EQ(runs_, 2) << "polls are answered by the waiting command, not run";
}

TEST_F(NfcWaitTest, FingerCancelStopsTheWaitingCommand) {
    NfcWait wait(script(), log_, 10);
    ASSERT_EQ(wait.transmit(kWait, nullptr), hex("9100"));
    EXPECT_EQ(wait.transmit(kFingerCancel, nullptr), hex("9000"));
    // Holds as soon as transmit returns, so the cancel must wait for the running command to end
    // before it answers 9000.
    EXPECT_TRUE(cancelled_);
    EXPECT_EQ(runs_, 1) << "the cancel itself is not run";
}

TEST_F(NfcWaitTest, AnotherCommandStopsTheWaitAndIsServed) {
    NfcWait wait(script(), log_, 10);
    ASSERT_EQ(wait.transmit(kWait, nullptr), hex("9100"));
    // The waiting command is stopped first and its own answer is discarded: this reply is the echo
    // of the new command.
    EXPECT_EQ(wait.transmit(hex("00A4"), nullptr), hex("00A49000"));
    EXPECT_TRUE(cancelled_);
}

TEST_F(NfcWaitTest, DropStopsTheWait) {
    NfcWait wait(script(), log_, 10);
    ASSERT_EQ(wait.transmit(kWait, nullptr), hex("9100"));
    wait.drop();
    EXPECT_TRUE(cancelled_);
    // After drop() the same object serves commands again, with no trace of the stopped one in the
    // reply.
    EXPECT_EQ(wait.transmit(hex("0A"), nullptr), hex("0A9000"));
}

}  // namespace
}  // namespace simkey

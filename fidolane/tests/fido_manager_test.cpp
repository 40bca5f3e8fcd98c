// The FIDO operations of every device manager against the simulated key: the
// vendor HID interface, the FIDO HID interface, the key's own smart-card
// reader and an external (NFC) reader.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimkeyFixture.h"
#include "core/Config.h"
#include "fidolane_abi.h"
#include "support/KeyConnection.h"

namespace {

using Bytes = std::vector<uint8_t>;

using keytest::kWays;
using keytest::Way;

// The three PINs are told apart by length as well as content: kPin and kWrongPin hold 6 bytes,
// kOtherPin holds 7. Several calls below pass 6 or 7 as literals, so a change of length here has
// to be carried over to them.
const Bytes kPin = {'1', '2', '3', '4', '5', '6'};
const Bytes kOtherPin = {'6', '5', '4', '3', '2', '1', '0'};
const Bytes kWrongPin = {'9', '9', '9', '9', '9', '9'};

// Finds one value in the key's status text, a line of name=value words split at white space. The
// match must sit at the start of a word, so asking for "pin" finds "pin=1" but not
// "minPinLength=25". An absent name gives an empty string; Retries() needs its field present,
// because std::stoi throws on empty text.
std::string Field(const std::string& status, const std::string& name)
{
    std::istringstream words(status);
    std::string w;
    while (words >> w)
        if (w.rfind(name + "=", 0) == 0) return w.substr(name.size() + 1);
    return "";
}

// Status() and Retries() ask the simulated key over its control channel, not through h_. The tests
// can thus compare what a manager answered with what the key really holds.
class FidoManagerTest : public keytest::KeyConnectionTest {
protected:
    // Opens a new handle by the same way, needed after the key has been power-cycled. h_ is
    // cleared before the connect so that a failed one does not leave the closed handle behind.
    void Reconnect()
    {
        if (h_) KyFidoDisconnect(h_);
        h_ = nullptr;
        ASSERT_NO_FATAL_FAILURE(keytest::ConnectThrough(*key_, way(), &h_));
    }

    std::string Status() { return key_->control("status"); }
    int Retries() { return std::stoi(Field(Status(), "retries")); }

    uint32_t SetPin(const Bytes& pin) { return KyFidoSetPin(h_, pin.data(), uint32_t(pin.size())); }
    uint32_t VerifyPin(const Bytes& pin, Bytes* token = nullptr)
    {
        uint8_t buf[32] = {};
        uint32_t len = sizeof buf;
        uint32_t err = KyFidoVerifyPin(h_, pin.data(), uint32_t(pin.size()), buf, &len);
        // On an error the range is empty, so the caller's token ends up with size 0 and never
        // holds bytes of a failed call.
        if (token) token->assign(buf, buf + (err ? 0 : len));
        return err;
    }
    // Always sends kPin. In a test that has set another PIN this is therefore a wrong attempt,
    // which the minimum-length test uses on purpose.
    uint32_t ConfigToken(Bytes* token)
    {
        uint8_t buf[32] = {};
        uint32_t len = sizeof buf;
        uint32_t err = KyFidoVefifyPinWithPermission(h_, kPin.data(), uint32_t(kPin.size()), buf, &len);
        token->assign(buf, buf + (err ? 0 : len));
        return err;
    }
};

TEST_P(FidoManagerTest, DeviceInformationDescribesTheKey)
{
    BlkDevInfoTag info;
    memset(&info, 0, sizeof info);
    ASSERT_EQ(KyFidoGetDevInfo(h_, &info), 0u);

    EXPECT_EQ(info.m_u1TokenType, GetParam().kind);
    // Serial and name are built from pointer and length, so the check covers the reported length
    // too and does not lean on a terminating zero.
    EXPECT_EQ(std::string(info.m_szDevSn, info.m_u4DevSnLen), config_.serial);
    EXPECT_EQ(Bytes(info.m_u1Aaguid, info.m_u1Aaguid + 16), config_.aaguid);
    EXPECT_EQ(info.m_u4CosVersion, config_.firmwareVersion);
    EXPECT_EQ(info.m_u1EnableFido, 1);
    EXPECT_EQ(info.m_u1Fido21, 1);
    EXPECT_EQ(info.m_u1EnableFP, 1);
    EXPECT_EQ(info.m_u1AlwaysUv, 0x80) << "reported and off";
    EXPECT_EQ(info.m_u1PinFlag, 0);
    EXPECT_EQ(std::string(info.m_szDevName, info.m_u4DevNameLen), NameOf(way()));
    if (way() != Way::FidoHid) {
        EXPECT_EQ(Bytes(info.m_u1UserId, info.m_u1UserId + 16), config_.userId);
    }
    if (way() == Way::NfcReader) {
        EXPECT_EQ(info.m_u4DevModel, 0xFFFF1001u);
        EXPECT_EQ(info.m_u1EnableCCID, 0x81);
        EXPECT_EQ(info.m_u2Vid, 0);
    } else {
        EXPECT_EQ(info.m_u2Vid, config_.vendorId);
        EXPECT_EQ(info.m_u1SupportChannel, 0x07);
        EXPECT_EQ(info.m_u1EnableOTP, 1);
    }

    // The record is read again on the same handle after the PIN is set; a manager that answered
    // from the first record would still report 0 here.
    ASSERT_EQ(SetPin(kPin), 0u);
    memset(&info, 0, sizeof info);
    ASSERT_EQ(KyFidoGetDevInfo(h_, &info), 0u);
    EXPECT_EQ(info.m_u1PinFlag, 1);
}

// One whole record, byte for byte, as the FIDO interface fills it (it reads
// neither the user id nor the OTP password state, which other features set).
class FidoRecordTest : public FidoManagerTest {};

TEST_P(FidoRecordTest, DeviceRecordOfTheFidoInterfaceByteForByte)
{
    BlkDevInfoTag expected;
    // Both records start zeroed, so each field not assigned below must come back as 0, and padding
    // bytes compare equal unless the manager writes to them.
    memset(&expected, 0, sizeof expected);
    expected.m_u1TokenType = KY_DEVKIND_FIDO_HID;
    expected.m_u1SupportChannel = 0x07;
    expected.m_u2Vid = config_.vendorId;
    expected.m_u2Pid = config_.productId;
    std::string name = NameOf(way());
    memcpy(expected.m_szDevName, name.c_str(), name.size());
    expected.m_u4DevNameLen = uint32_t(name.size());
    memcpy(expected.m_szDevSn, config_.serial.data(), config_.serial.size());
    expected.m_u4DevSnLen = uint32_t(config_.serial.size());
    expected.m_u4CosVersion = config_.firmwareVersion;
    expected.m_u4DevModel = 0x4B590A10;
    expected.m_u1EnableFido = 1;
    expected.m_u1EnableOTP = 1;
    expected.m_u1EnableCCID = 0x81;
    expected.m_u1EnableFP = 1;
    expected.m_u1Fido21 = 1;
    expected.m_u1EnableNFC = 1;
    expected.m_u1OtpFeature = 1;
    memcpy(expected.m_u1Aaguid, config_.aaguid.data(), 16);
    expected.m_u1AutoEnter = 1;
    expected.m_u1AlwaysUv = 0x80;
    expected.m_u4FidoType = 1;

    BlkDevInfoTag info;
    memset(&info, 0, sizeof info);
    ASSERT_EQ(KyFidoGetDevInfo(h_, &info), 0u);
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&expected);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&info);
    // Comparing byte by byte instead of with one memcmp makes a failure name the offset, which
    // leads to the field in the structure.
    for (size_t i = 0; i < sizeof info; ++i) EXPECT_EQ(b[i], a[i]) << "offset " << i;
}

TEST_P(FidoManagerTest, DeviceInformationFollowsTheCtap21Switch)
{
    // The switch is thrown on the key after the handle was opened, so the manager has to pick the
    // new state up from the key during the query.
    ASSERT_EQ(key_->control("fido21 off"), "OK");
    BlkDevInfoTag info;
    memset(&info, 0, sizeof info);
    // Without CTAP 2.1 the key's own fingerprint list is read: empty here.
    EXPECT_EQ(KyFidoGetDevInfo(h_, &info), 0u);
    EXPECT_EQ(info.m_u1Fido21, 0);
    EXPECT_EQ(info.m_u1FpEnrolled, 0);
    EXPECT_EQ(info.m_fpList.m_u1Count, 0);
    EXPECT_EQ(info.m_u1AlwaysUv, 0) << "a CTAP 2.0 key reports no alwaysUv";
}

TEST_P(FidoManagerTest, PinIsSetVerifiedAndChanged)
{
    ASSERT_EQ(SetPin(kPin), 0u);
    EXPECT_EQ(Field(Status(), "pin"), "1");
    Bytes token;
    ASSERT_EQ(VerifyPin(kPin, &token), 0u);
    EXPECT_EQ(token.size(), 32u);
    Bytes again;
    ASSERT_EQ(VerifyPin(kPin, &again), 0u);
    EXPECT_NE(token, again) << "every verification runs its own key agreement";

    // A wrong old PIN reaches the caller as the key's status.
    EXPECT_EQ(KyFidoChangePin(h_, kWrongPin.data(), 6, kOtherPin.data(), 7), 0x31u);
    // Changes a 6-byte PIN to a 7-byte one. The new PIN is then tried before the old, so the
    // refusal of the old one cannot be put down to a change that failed.
    EXPECT_EQ(KyFidoChangePin(h_, kPin.data(), 6, kOtherPin.data(), 7), 0u);
    EXPECT_EQ(VerifyPin(kOtherPin), 0u);
    EXPECT_EQ(VerifyPin(kPin), KY_FIDO_ERR_PIN_INVALID);
}

TEST_P(FidoManagerTest, WrongPinCountsDownAndBlocks)
{
    ASSERT_EQ(SetPin(kPin), 0u);
    // The counter is checked relative to its starting value, so the test does not depend on how
    // many attempts the key allows: a start of 8, for example, must read 7 and then 6.
    int start = Retries();
    EXPECT_EQ(VerifyPin(kWrongPin), KY_FIDO_ERR_PIN_INVALID);
    EXPECT_EQ(Retries(), start - 1);
    EXPECT_EQ(VerifyPin(kWrongPin), KY_FIDO_ERR_PIN_INVALID);
    EXPECT_EQ(Retries(), start - 2);
    // The third mismatch in a row blocks PIN use until the key is powered again.
    EXPECT_EQ(VerifyPin(kWrongPin), KY_FIDO_ERR_PIN_BLOCKED);
    // The right PIN is refused as well while the block lasts. After the power cycle it works
    // again, and that success puts the counter back to its starting value.
    EXPECT_EQ(VerifyPin(kPin), KY_FIDO_ERR_PIN_BLOCKED);
    ASSERT_EQ(key_->control("power-cycle"), "OK");
    Reconnect();
    EXPECT_EQ(VerifyPin(kPin), 0u);
    EXPECT_EQ(Retries(), start);
}

TEST_P(FidoManagerTest, PinsThatCannotBeSentAreRefusedBeforeSending)
{
    // 64 bytes is one more than the longest PIN that CTAP can carry; 63 is the limit and is
    // accepted further down.
    Bytes tooLong(64, '7');
    EXPECT_EQ(SetPin(tooLong), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyFidoSetPin(h_, nullptr, 6), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(SetPin(Bytes{}), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(Field(Status(), "pin"), "0");
    Bytes longest(63, '7');
    EXPECT_EQ(SetPin(longest), 0u);
    EXPECT_EQ(KyFidoChangePin(h_, longest.data(), 63, tooLong.data(), 64), KY_FIDO_ERR_PARAM);
    // The old PIN still verifies, which shows that the refused change left it in force.
    EXPECT_EQ(VerifyPin(longest), 0u);
}

TEST_P(FidoManagerTest, ShortPinIsRefusedByTheKeysPolicy)
{
    const Bytes shortPin = {'1', '2', '3'};
    // A 3-byte PIN gets past the manager's own argument check, so the answer is the policy error
    // and not KY_FIDO_ERR_PARAM as for the lengths in the test above.
    EXPECT_EQ(SetPin(shortPin), KY_FIDO_ERR_PIN_POLICY);
    EXPECT_EQ(Field(Status(), "pin"), "0");
}

TEST_P(FidoManagerTest, ResetClearsThePinOrReportsTheRefusal)
{
    ASSERT_EQ(SetPin(kPin), 0u);
    // With automatic touch left on, the reset could be confirmed before the refusal posted below
    // had any effect.
    ASSERT_EQ(key_->control("autotouch off"), "OK");
    if (way() != Way::NfcReader) {
        // The person at the key says no to the touch the reset waits for.
        ASSERT_EQ(key_->control("deny"), "OK");
        EXPECT_EQ(KyFidoReset(h_), 1u) << "operation denied";
        EXPECT_EQ(Field(Status(), "pin"), "1");
    }
    ASSERT_EQ(key_->control("autotouch on"), "OK");
    EXPECT_EQ(KyFidoReset(h_), 0u);
    EXPECT_EQ(Field(Status(), "pin"), "0");
}

TEST_P(FidoManagerTest, AlwaysUvTogglesWithAConfigurationToken)
{
    ASSERT_EQ(SetPin(kPin), 0u);
    Bytes token;
    ASSERT_EQ(ConfigToken(&token), 0u);
    ASSERT_EQ(token.size(), 32u);
    if (way() == Way::VendorHid) {
        EXPECT_EQ(KyFidoSetUvState(h_, token.data(), 32), KY_FIDO_ERR_NOT_SUPPORTED);
        EXPECT_EQ(KyFidoSetUv(h_), KY_FIDO_ERR_NOT_SUPPORTED);
        return;
    }
    // The call takes no target state: each success flips the setting, so the first call gives 1
    // and the second, with the same token, gives 0.
    EXPECT_EQ(KyFidoSetUvState(h_, token.data(), 32), 0u);
    EXPECT_EQ(Field(Status(), "alwaysUv"), "1");
    BlkDevInfoTag info;
    memset(&info, 0, sizeof info);
    ASSERT_EQ(KyFidoGetDevInfo(h_, &info), 0u);
    EXPECT_EQ(info.m_u1AlwaysUv, 0x81);
    EXPECT_EQ(KyFidoSetUvState(h_, token.data(), 32), 0u);
    EXPECT_EQ(Field(Status(), "alwaysUv"), "0");
    // A token that the key did not issue is refused.
    Bytes forged(32, 0x5A);
    // The forged token has the right length, so it is turned down for its content. The setting
    // staying at 0 shows that the refused call did not flip it.
    EXPECT_EQ(KyFidoSetUvState(h_, forged.data(), 32), 1u);
    EXPECT_EQ(Field(Status(), "alwaysUv"), "0");
}

TEST_P(FidoManagerTest, MinimumPinLengthIsSetAndReadBack)
{
    // A PIN of 30 characters already satisfies the minimum of 25 that is set below.
    ASSERT_EQ(SetPin(Bytes(30, '4')), 0u);
    Bytes token;
    // The reader's manager hands the key's status on unmapped.
    uint32_t wrong = way() == Way::NfcReader ? 0x31u : KY_FIDO_ERR_PIN_INVALID;
    ASSERT_EQ(ConfigToken(&token), wrong) << "the PIN is 30 fours";
    uint8_t buf[32];
    uint32_t len = sizeof buf;
    Bytes pin(30, '4');
    // Called directly because ConfigToken() would send kPin. The token in buf serves all the
    // changes of the minimum that follow.
    ASSERT_EQ(KyFidoVefifyPinWithPermission(h_, pin.data(), 30, buf, &len), 0u);
    if (way() == Way::VendorHid) {
        int n = -1;
        EXPECT_EQ(FidoGetMinPinLen(h_, &n), KY_FIDO_ERR_NOT_SUPPORTED);
        EXPECT_EQ(FidoSetMinPinLen(h_, 6, buf, len), KY_FIDO_ERR_NOT_SUPPORTED);
        return;
    }
    int n = -1;
    ASSERT_EQ(FidoGetMinPinLen(h_, &n), 0u);
    EXPECT_EQ(n, int(config_.minPinLength));
    // 24 and more need the two-byte CBOR form.
    ASSERT_EQ(FidoSetMinPinLen(h_, 25, buf, len), 0u);
    EXPECT_EQ(Field(Status(), "minPinLength"), "25");
    ASSERT_EQ(FidoGetMinPinLen(h_, &n), 0u);
    EXPECT_EQ(n, 25);
    // The key never lowers it (policy violation): the FIDO HID manager names
    // the refusal, the card managers answer 1 for any refusal.
    EXPECT_EQ(FidoSetMinPinLen(h_, 8, buf, len), way() == Way::FidoHid ? KY_FIDO_ERR_PIN_POLICY : 1u);
    EXPECT_EQ(Field(Status(), "minPinLength"), "25");
    EXPECT_EQ(FidoSetMinPinLen(h_, 64, buf, len), KY_FIDO_ERR_PARAM);
    // A minimum the reader would report as 0 is refused before anything is sent.
    ASSERT_EQ(key_->control("log-clear"), "OK");
    // The log was cleared just before, so any command listed afterwards must come from these three
    // calls. 33 is the first value above the accepted maximum of 32, and -1 covers a negative
    // argument.
    for (int refused : {33, 63, -1}) EXPECT_EQ(FidoSetMinPinLen(h_, refused, buf, len), KY_FIDO_ERR_PARAM) << refused;
    const std::vector<std::string> sent = keytest::CommandsSent(*key_);
    EXPECT_TRUE(sent.empty()) << "sent:" << keytest::Listed(sent);
    EXPECT_EQ(Field(Status(), "minPinLength"), "25");
    // The largest the reader reports is written and read back.
    ASSERT_EQ(FidoSetMinPinLen(h_, 32, buf, len), 0u);
    ASSERT_EQ(FidoGetMinPinLen(h_, &n), 0u);
    EXPECT_EQ(n, 32);
}

TEST_P(FidoManagerTest, ComplexPinRuleIsSwitchedAndRead)
{
    // The 0xEE mark lets the reader's failing query below prove that an error leaves the output
    // untouched.
    uint8_t state = 0xEE;
    if (way() == Way::NfcReader) {
        // The reader's manager asks whichever applet is selected: none yet.
        EXPECT_EQ(FidoGetComplexPinStatus(h_, &state), KY_FIDO_ERR_SW | 0x6D00);
        EXPECT_EQ(state, 0xEE);
        int n = 0;
        // Called for its side effect: it leaves the FIDO applet selected, so the same status query
        // that has just failed succeeds next.
        ASSERT_EQ(FidoGetMinPinLen(h_, &n), 0u);
    }
    ASSERT_EQ(FidoGetComplexPinStatus(h_, &state), 0u);
    EXPECT_EQ(state, 0);
    if (way() == Way::NfcReader) {
        EXPECT_EQ(FidoSetComplexPin(h_, 1), KY_FIDO_ERR_NOT_SUPPORTED);
        return;
    }
    ASSERT_EQ(FidoSetComplexPin(h_, 1), 0u);
    ASSERT_EQ(FidoGetComplexPinStatus(h_, &state), 0u);
    EXPECT_EQ(state, 1);
    // Sent while the rule is on, so the switch to 0 is visible; from the off state the call would
    // prove nothing.
    ASSERT_EQ(FidoSetComplexPin(h_, 7), 0u) << "anything but 1 switches it off";
    ASSERT_EQ(FidoGetComplexPinStatus(h_, &state), 0u);
    EXPECT_EQ(state, 0);
}

TEST_P(FidoManagerTest, OperationsRefuseMissingArguments)
{
    EXPECT_EQ(KyFidoGetDevInfo(h_, nullptr), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(FidoGetComplexPinStatus(h_, nullptr), KY_FIDO_ERR_PARAM);
    ASSERT_EQ(SetPin(kPin), 0u);
    // A NULL token buffer: the token is obtained and dropped.
    EXPECT_EQ(KyFidoVerifyPin(h_, kPin.data(), 6, nullptr, nullptr), 0u);
    // The NULL buffer is checked for the FIDO HID and reader managers only.
    if (way() != Way::VendorHid && way() != Way::KeyCcid) {
        uint32_t len = 0;
        EXPECT_EQ(KyFidoVefifyPinWithPermission(h_, kPin.data(), 6, nullptr, &len), KY_FIDO_ERR_PARAM);
    }
}

TEST_P(FidoManagerTest, TokenCapacityOneByteShortWritesNothing)
{
    ASSERT_EQ(SetPin(kPin), 0u);
    struct Export {
        const char* what;
        uint32_t (*call)(void* h, uint8_t* token, uint32_t* len);
    } exports[] = {
        {"KyFidoVerifyPin",
         [](void* h, uint8_t* t, uint32_t* n) { return KyFidoVerifyPin(h, kPin.data(), 6, t, n); }},
        {"KyFidoVefifyPinWithPermission",
         [](void* h, uint8_t* t, uint32_t* n) { return KyFidoVefifyPinWithPermission(h, kPin.data(), 6, t, n); }},
    };
    // Each export first runs with enough room to learn the true token length, then again with one
    // byte less, 31 for a 32-byte token. The failed call must leave both the length and the 0xEE
    // fill as they were.
    for (const Export& e : exports) {
        uint8_t buf[32];
        uint32_t tokenLen = sizeof buf;
        ASSERT_EQ(e.call(h_, buf, &tokenLen), 0u) << e.what;
        const uint32_t shortBy1 = tokenLen - 1;
        memset(buf, 0xEE, sizeof buf);
        uint32_t len = shortBy1;
        EXPECT_EQ(e.call(h_, buf, &len), KY_FIDO_ERR_BUFFER_TOO_SMALL) << e.what;
        EXPECT_EQ(len, shortBy1) << e.what;
        EXPECT_EQ(Bytes(buf, buf + sizeof buf), Bytes(32, 0xEE)) << e.what;
    }
}

// One thread calls on whatever handle is current while another opens a new
// handle and disconnects the old one under it: a call in progress keeps its
// device, and a handle that is gone answers 1.
class HandleLifetimeTest : public FidoManagerTest {};

TEST_P(HandleLifetimeTest, DisconnectWhileAnotherThreadCallsIsSafe)
{
    const std::string name = NameOf(way());
    // From here the current handle lives in this atomic; h_ goes stale with the first swap and is
    // set again once the caller thread has ended.
    std::atomic<void*> current{h_};
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    // Needs no lock: only the caller thread adds to it, and it is read after the join.
    std::vector<uint32_t> unexpected;
    std::thread caller([&] {
        while (!done) {
            BlkDevInfoTag info;
            uint32_t r = KyFidoGetDevInfo(current.load(), &info);
            if (r != 0 && r != KY_FIDO_ERR_HANDLE) unexpected.push_back(r);
            ++calls;
        }
    });
    while (calls == 0) std::this_thread::yield();
    // The caller has finished at least one call by now, so the swaps run against a thread that is
    // already busy.
    for (int i = 0; i < 40; ++i) {
        void* fresh = nullptr;
        uint32_t r = KyFidoConnect(name.c_str(), &fresh);
        EXPECT_EQ(r, 0u);
        // Leaves the loop instead of the test: returning with the thread still joinable would end
        // the whole process.
        if (r) break;
        // The new handle is published before the old one is closed. The caller may still hold the
        // old value it loaded a moment earlier, and that is the overlap under test.
        EXPECT_EQ(KyFidoDisconnect(current.exchange(fresh)), 0u);
    }
    done = true;
    caller.join();
    h_ = current.load();
    EXPECT_EQ(unexpected, std::vector<uint32_t>{});
    EXPECT_GT(calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(HidInterfaces, HandleLifetimeTest, ::testing::Values(kWays[0], kWays[1]), keytest::WayName);

// The expected record names the FIDO HID kind, so kWays[1] has to remain that interface if the
// list is ever reordered.
INSTANTIATE_TEST_SUITE_P(FidoInterface, FidoRecordTest, ::testing::Values(kWays[1]), keytest::WayName);

INSTANTIATE_TEST_SUITE_P(Managers, FidoManagerTest, ::testing::ValuesIn(kWays), keytest::WayName);

} // namespace

// The HID device managers over the hidraw backend: the simulated key appears
// as /dev/hidraw nodes in a made-up sysfs tree, served by the preloaded hidraw
// shim (tests/support/HidrawShim.cpp), so the library finds it through its
// normal enumeration and reaches it with read, write, poll and the feature
// and presence ioctls as it reaches a real key. One pass per operation
// family on each HID interface, then removal and access rights.
#include <fido.h>
#include <fido/credman.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Fido2Io.h"
#include "HidrawFixture.h"
#include "SimkeyFixture.h"
#include "fidolane_abi.h"
#include "support/DeviceWays.h"

namespace {

using Bytes = std::vector<uint8_t>;

using keytest::Way;

const char kPin[] = "271828";
// The exports take the PIN by length without its NUL, so this must stay in step with kPin. Calls
// with kOtherPin pass 7.
constexpr uint32_t kPinLen = 6;
const char kOtherPin[] = "1414213";
// Failures of the connection come back as these bare numbers, without the KY_FIDO_ERR_SW base that
// goes with a key's status word.
constexpr uint32_t kDeviceRemoved = 1167;
constexpr uint32_t kAccessDenied = 5;

const uint8_t* U8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Goes by the stored length and does not look for a NUL.
std::string Text(const BlkDataTag& d) { return std::string(reinterpret_cast<const char*>(d.m_u1Data), d.m_u4Len); }

// Polls until done() holds; false after a limit no healthy run comes near.
bool Eventually(const std::function<bool()>& done)
{
    // The steady clock keeps the limit right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is tried before the clock, so it runs at least once. The limit is only looked
    // at between tries; a done() that blocks is not interrupted.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs the library's exports against a simulated key behind hidraw nodes, once per HID interface.
// SetUp starts the key, then its nodes, then connects; TearDown undoes this in reverse. libfido2
// reaches the same key over its own socket, so its findings do not depend on the library under
// test.
class HidrawTest : public ::testing::TestWithParam<Way> {
protected:
    void SetUp() override
    {
        fido_init(0);
        kytest::SimkeyOptions options;
        options.autoTouch = true;
        options.pcscd = false;
        std::string error;
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        // The nodes are served from the running key, so the key has to be started first and must
        // outlive them.
        hidraw_ = kytest::HidrawFixture::start(*key_, &error);
        ASSERT_TRUE(hidraw_) << error;
        KyFidoInit(keytest::AcceptAll, keytest::AcceptAllCards);
        // An ASSERT inside Connect returns from Connect alone; this macro makes SetUp stop as
        // well.
        ASSERT_NO_FATAL_FAILURE(Connect());
    }
    void TearDown() override
    {
        // The handle goes first, while its node and key still exist. It is null when SetUp failed
        // before connecting or when a test has disconnected by itself.
        if (h_) KyFidoDisconnect(h_);
        h_ = nullptr;
        hidraw_.reset();
        key_.reset();
    }

    // The vendor interface is node 0 of the key and the FIDO interface node 1.
    uint8_t Interface() const { return GetParam() == Way::VendorHid ? 0 : 1; }

    // The library's name of this interface; it must be a hidraw node.
    std::string Name()
    {
        std::string name = keytest::DeviceNameOf(*key_, GetParam());
        std::string node = hidraw_->node(Interface());
        // For /dev/hidraw3 the name must contain "#hidraw&3#". The closing '#' keeps node 3 from
        // matching node 30.
        EXPECT_NE(name.find("#hidraw&" + node.substr(strlen("/dev/hidraw")) + "#"), std::string::npos)
            << name << " is not " << node;
        return name;
    }
    void Connect()
    {
        std::string name = Name();
        // An empty name means that the interface is not listed; stopping here tells that apart
        // from a failed connect.
        ASSERT_FALSE(name.empty());
        ASSERT_EQ(KyFidoConnect(name.c_str(), &h_), 0u) << name;
    }

    std::string Control(const std::string& command) { return key_->control(command); }
    std::string StatusField(const std::string& field)
    {
        std::smatch m;
        // The match holds iterators into this string, so the string needs a name that lives until
        // m[1] has been copied.
        std::string status = Control("status");
        // Takes the value up to the next blank or line end, so "pin=1 " gives "1"; a field that is
        // absent gives an empty string.
        return std::regex_search(status, m, std::regex(field + "=([^ \n]*)")) ? m[1].str() : "";
    }

    BlkDevInfoTag DevInfo()
    {
        BlkDevInfoTag info;
        // Cleared first, so that after a failed call the fields read 0 and not leftover stack
        // bytes.
        memset(&info, 0, sizeof info);
        EXPECT_EQ(KyFidoGetDevInfo(h_, &info), 0u);
        return info;
    }

    Bytes PinToken()
    {
        uint8_t buf[32] = {};
        // Capacity on the way in, token length on the way out; the copy below goes by the returned
        // length.
        uint32_t len = sizeof buf;
        EXPECT_EQ(KyFidoVerifyPin(h_, U8(kPin), kPinLen, buf, &len), 0u);
        return Bytes(buf, buf + len);
    }

    // libfido2, the independent peer, on the key's own HID bus.
    fido_dev_t* OpenFido2()
    {
        fido_dev_t* dev = fido_dev_new();
        // The I/O functions have to be set before the open, because with them the path is the
        // key's socket and not a device node.
        EXPECT_EQ(fido_dev_set_io_functions(dev, &simkey::test::kSimkeyIo), FIDO_OK);
        EXPECT_EQ(fido_dev_open(dev, key_->hidSocket().c_str()), FIDO_OK);
        return dev;
    }
    void CloseFido2(fido_dev_t* dev)
    {
        // libfido2 wants the device closed before it is freed. dev is a copy of the caller's
        // pointer, so fido_dev_free clears this copy alone and the caller must not use its own
        // again.
        fido_dev_close(dev);
        fido_dev_free(&dev);
    }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    std::unique_ptr<kytest::HidrawFixture> hidraw_;
    void* h_ = nullptr;
};

// ---- one pass per operation family ----

TEST_P(HidrawTest, PinIsSetVerifiedAndChanged)
{
    ASSERT_EQ(KyFidoSetPin(h_, U8(kPin), kPinLen), 0u);
    // Asks the key itself, not the library, whether the PIN has arrived.
    EXPECT_EQ(StatusField("pin"), "1");
    Bytes token = PinToken();
    EXPECT_EQ(token.size(), 32u);
    // A wrong old PIN in a change comes back as the key's own code 0x31, while KyFidoVerifyPin
    // below reports a wrong PIN as KY_FIDO_ERR_PIN_INVALID.
    EXPECT_EQ(KyFidoChangePin(h_, U8("000000"), 6, U8(kOtherPin), 7), 0x31u) << "the key's PIN_INVALID";
    ASSERT_EQ(KyFidoChangePin(h_, U8(kPin), kPinLen, U8(kOtherPin), 7), 0u);
    uint8_t buf[32];
    uint32_t len = sizeof buf;
    EXPECT_EQ(KyFidoVerifyPin(h_, U8(kOtherPin), 7, buf, &len), 0u);
    // The old PIN must stop working, which a change that merely added the new one would not show.
    EXPECT_EQ(KyFidoVerifyPin(h_, U8(kPin), kPinLen, buf, &len), KY_FIDO_ERR_PIN_INVALID);
}

TEST_P(HidrawTest, CredentialMadeByLibfido2IsListedAndRemoved)
{
    // The PIN comes first: libfido2 makes the credential with it, and the listing and removal
    // exports take it too.
    ASSERT_EQ(KyFidoSetPin(h_, U8(kPin), kPinLen), 0u);
    static const unsigned char cdh[32] = {1, 2, 3};
    const Bytes userId = {'u', '-', '1'};
    fido_dev_t* dev = OpenFido2();
    fido_cred_t* cred = fido_cred_new();
    fido_cred_set_type(cred, COSE_ES256);
    fido_cred_set_clientdata_hash(cred, cdh, sizeof cdh);
    fido_cred_set_rp(cred, "hidraw.example", nullptr);
    fido_cred_set_user(cred, userId.data(), userId.size(), "hana", "Hana", nullptr);
    // Makes the credential discoverable, that is, stored on the key. Without this there might be
    // nothing for the listing to find.
    fido_cred_set_rk(cred, FIDO_OPT_TRUE);
    ASSERT_EQ(fido_dev_make_cred(dev, cred, kPin), FIDO_OK);
    // Copied before fido_cred_free, since the pointer leads into cred.
    const Bytes id(fido_cred_id_ptr(cred), fido_cred_id_ptr(cred) + fido_cred_id_len(cred));
    fido_cred_free(&cred);
    CloseFido2(dev);

    auto list = std::make_unique<BlkEnumCredentialsTag>();
    memset(list.get(), 0, sizeof *list);
    ASSERT_EQ(KyFidoEnumCredential(h_, U8(kPin), kPinLen, list.get()), 0u);
    ASSERT_EQ(list->m_u4Existing, 1u);
    const BlkCredentialTag& c = list->m_credentials[0];
    EXPECT_EQ(Text(c.m_rpId), "hidraw.example");
    EXPECT_EQ(Text(c.m_userName), "hana");
    EXPECT_EQ(Text(c.m_userDisplayName), "Hana");
    // The id is the credential's identity and what the removal goes by, so it is compared byte for
    // byte with the one libfido2 got.
    EXPECT_EQ(Bytes(c.m_credentialId.m_u1Data, c.m_credentialId.m_u1Data + c.m_credentialId.m_u4Len), id);

    ASSERT_EQ(KyFidoRemoveCredential(h_, U8(kPin), kPinLen, id.data(), uint32_t(id.size())), 0u);
    dev = OpenFido2();
    fido_credman_metadata_t* meta = fido_credman_metadata_new();
    // Checked through libfido2, so a library that only hid the entry from its own listing would
    // fail here.
    ASSERT_EQ(fido_credman_get_dev_metadata(dev, meta, kPin), FIDO_OK);
    EXPECT_EQ(fido_credman_rk_existing(meta), 0u) << "libfido2 no longer finds it";
    fido_credman_metadata_free(&meta);
    CloseFido2(dev);
}

TEST_P(HidrawTest, VendorFingerprintEnrolmentReportsItsProgress)
{
    // With automatic touches on, the enrolment could move on by itself; now it waits for the
    // "finger match" commands below.
    ASSERT_EQ(Control("autotouch off"), "OK");
    ASSERT_EQ(KyFidoSetPin(h_, U8(kPin), kPinLen), 0u);
    ASSERT_EQ(Control("fido21 off"), "OK");
    // Makes sure that the switch has taken effect before the enrolment starts, as the test is
    // about the vendor enrolment.
    ASSERT_EQ(DevInfo().m_u1Fido21, 0);
    Bytes token = PinToken();
    // Starts at a value that is not success, so the 0 checked after the join must come from the
    // enrolment.
    std::atomic<uint32_t> result{0xFFFFFFFF};
    // KyFidoFpEnroll blocks until the last sample, so it runs on its own thread while this one
    // asks for the state through the same handle.
    std::thread worker([&] { result = KyFidoFpEnroll(h_, 3, "left thumb", token.data(), uint32_t(token.size())); });
    auto state = [&] {
        uint8_t s = 0xFF;
        // A failed query gives 0xFF, which matches none of the counts 1 to 4, so Eventually simply
        // asks again.
        return KyFidoFpGetEnrollState(h_, &s) == 0 ? s : 0xFF;
    };
    // The next finger comes only after the count has been waited for, so the progress is seen as
    // 1, 2, 3, 4 and no step is skipped.
    for (uint8_t taken = 1; taken <= 4; ++taken) {
        ASSERT_EQ(Control("finger match"), "OK");
        EXPECT_TRUE(Eventually([&] { return state() == taken; })) << "samples " << int(taken) << ", read " << int(state());
    }
    // After the join the result is final; reading it earlier could still give the start value.
    worker.join();
    ASSERT_EQ(result, 0u);
    EXPECT_EQ(StatusField("fingers"), "1");
    BlkFpEnumInfoTag list;
    memset(&list, 0, sizeof list);
    // Listing works without a PIN token here; it is passed as null with length 0.
    ASSERT_EQ(KyFidoFpEnum(h_, &list, nullptr, 0), 0u);
    ASSERT_EQ(list.m_u1Count, 1);
    EXPECT_EQ(list.m_entries[0].m_u1Index, 3);
    EXPECT_STREQ(list.m_entries[0].m_szAlias, "left thumb");
}

TEST_P(HidrawTest, OtpAccountGivesRfc4226CodesAndIsDeleted)
{
    // RFC 4226 Appendix D: secret "12345678901234567890", counters 0 and 1.
    ASSERT_EQ(KyOTPAddAccount(h_, "counter", nullptr, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 0, 1, 30, 6, 0), 0u);
    // The key moves the counter on with each code, so two equal calls give the codes for counter 0
    // and then counter 1.
    for (const char* expected : {"755224", "287082"}) {
        // The "-" is replaced by a successful call; if it stays, the export wrote nothing.
        char code[32] = "-";
        ASSERT_EQ(KyOTPRefreshHOTPToken(h_, "counter", nullptr, code), 0u);
        EXPECT_STREQ(code, expected);
    }
    BlkEnumAccInfoTag list;
    memset(&list, 0, sizeof list);
    int count = 0;
    ASSERT_EQ(KyOTPReadAccount(h_, &list, &count), 0u);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list.m_accounts[0].m_szName, "counter");
    EXPECT_EQ(list.m_accounts[0].m_nType, 0);
    ASSERT_EQ(KyOTPDeleteAccount(h_, "counter", nullptr), 0u);
    // The key's answer to the second delete is passed on in the low 16 bits, over the
    // KY_FIDO_ERR_SW base.
    EXPECT_EQ(KyOTPDeleteAccount(h_, "counter", nullptr), KY_FIDO_ERR_SW | 0x6A83) << "already gone";
}

TEST_P(HidrawTest, KeyboardHotpSeedIsWrittenAndDeleted)
{
    char seed[65] = {};
    uint32_t len = sizeof seed;
    ASSERT_EQ(KyFidoGenSeed(h_, seed, &len, false), 0u);
    // 52 Base32 characters and 4 padding signs; the NUL is not counted. The same length then goes
    // into KyFidoFlashSeed.
    ASSERT_EQ(len, 56u) << seed;
    EXPECT_EQ(DevInfo().m_u1HasConfig, 0);
    ASSERT_EQ(KyFidoFlashSeed(h_, seed, len, 0), 0u);
    EXPECT_EQ(DevInfo().m_u1HasConfig, 1);
    ASSERT_EQ(KyFidoDelSeed(h_), 0u);
    EXPECT_EQ(DevInfo().m_u1HasConfig, 0);
}

TEST_P(HidrawTest, InterfaceSettingsAreReportedBack)
{
    // The arguments are fido, otp and ccid with mask bits 1, 2 and 4, so fido off gives 2 + 4 =
    // 0x06 and ccid off, further down, gives 1 + 2 = 0x03.
    ASSERT_EQ(KyFidoSetting(h_, 0, 1, 1), 0u);
    BlkDevInfoTag info = DevInfo();
    EXPECT_EQ(info.m_u1SupportChannel, 0x06);
    EXPECT_EQ(info.m_u1EnableOTP, 1);
    EXPECT_EQ(info.m_u1EnableCCID, 0x81);
    ASSERT_EQ(KyFidoSetting(h_, 1, 1, 0), 0u);
    info = DevInfo();
    EXPECT_EQ(info.m_u1SupportChannel, 0x03);
    EXPECT_EQ(info.m_u1EnableCCID, 0x80);
    // A refusal is the key's status word, not success.
    ASSERT_EQ(Control("force-sw 6A80 1"), "OK");
    EXPECT_EQ(KyFidoSetting(h_, 0, 1, 1), KY_FIDO_ERR_SW | 0x6A80);
    // The refused call asked for 0x06, so 0x03 shows that the earlier setting still stands.
    EXPECT_EQ(DevInfo().m_u1SupportChannel, 0x03);
}

// ---- removal and access rights ----

TEST_P(HidrawTest, RemovalEndsTheWaitingCallAndReinsertionIsFound)
{
    // Nothing may finish the enrolment but the removal, so no touch is given automatically.
    ASSERT_EQ(Control("autotouch off"), "OK");
    ASSERT_EQ(KyFidoSetPin(h_, U8(kPin), kPinLen), 0u);
    ASSERT_EQ(Control("fido21 off"), "OK");
    ASSERT_EQ(DevInfo().m_u1Fido21, 0);
    Bytes token = PinToken();
    // Clears the log of the commands sent during setup, so the entry waited for below belongs to
    // this enrolment.
    ASSERT_EQ(Control("log-clear"), "OK");
    std::atomic<uint32_t> result{0xFFFFFFFF};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = KyFidoFpEnroll(h_, 1, "index", token.data(), uint32_t(token.size()));
        done = true;
    });
    // The key holds the enrolment, waiting for a finger.
    EXPECT_TRUE(Eventually([&] { return Control("log").find("> 805702") != std::string::npos; }));
    // The call must still be waiting, or the removal would have nothing to interrupt.
    EXPECT_FALSE(done);
    // Read before the removal, because names come from a live listing and this one disappears with
    // the node.
    const std::string oldName = keytest::DeviceNameOf(*key_, GetParam());
    ASSERT_TRUE(hidraw_->remove());
    // The join returns only if the removal ends the blocked call; a library that kept waiting
    // would hang here.
    worker.join();
    EXPECT_EQ(result, kDeviceRemoved);

    // 9 is neither answer, so the 0 must have been written by the call. Asking about a removed key
    // succeeds; its absence is in the value and not in the result.
    uint32_t present = 9;
    ASSERT_EQ(KyFidoCheckStateH(h_, &present), 0u);
    EXPECT_EQ(present, 0u);
    EXPECT_EQ(keytest::DeviceNameOf(*key_, GetParam()), "") << "no node is listed while the key is out";
    // A handle outlives its key and still has to be given back. Clearing h_ keeps TearDown from
    // doing so twice if the reconnect fails.
    EXPECT_EQ(KyFidoDisconnect(h_), 0u);
    h_ = nullptr;

    ASSERT_TRUE(hidraw_->insert());
    ASSERT_NO_FATAL_FAILURE(Connect());
    // A name kept from before the removal is therefore no use for reconnecting; the key has to be
    // listed again.
    EXPECT_NE(keytest::DeviceNameOf(*key_, GetParam()), oldName) << "a new node number";
    ASSERT_EQ(KyFidoCheckStateH(h_, &present), 0u);
    EXPECT_EQ(present, 1u);
    // The fido21 setting was made before the removal and still reads 0, so this is the same key
    // with its state kept.
    EXPECT_EQ(DevInfo().m_u1Fido21, 0) << "the key answers through the new node";
}

TEST_P(HidrawTest, NodeWithoutReadWriteAccessIsDenied)
{
    // Rights are checked when a node is opened, so the handle from SetUp would keep its access; it
    // has to go before the mode is changed.
    KyFidoDisconnect(h_);
    h_ = nullptr;
    ASSERT_TRUE(hidraw_->setMode(Interface(), 0444));
    // The handle opens for presence only; every exchange is refused.
    ASSERT_NO_FATAL_FAILURE(Connect());
    uint32_t present = 9;
    ASSERT_EQ(KyFidoCheckStateH(h_, &present), 0u);
    EXPECT_EQ(present, 1u);
    BlkDevInfoTag info;
    memset(&info, 0, sizeof info);
    // The open succeeded, so the denial first shows here, at the first exchange.
    EXPECT_EQ(KyFidoGetDevInfo(h_, &info), kAccessDenied);
    EXPECT_EQ(KyFidoSetPin(h_, U8(kPin), kPinLen), kAccessDenied);
    // The status comes over the control channel, which does not depend on the node's rights.
    EXPECT_EQ(StatusField("pin"), "0") << "nothing reached the key";

    // The node goes: a presence-only handle sees it gone too.
    ASSERT_TRUE(hidraw_->remove());
    ASSERT_EQ(KyFidoCheckStateH(h_, &present), 0u);
    EXPECT_EQ(present, 0u);
}

// These two ways are the key's HID interfaces, the ones Interface() maps to nodes 0 and 1.
INSTANTIATE_TEST_SUITE_P(Interfaces, HidrawTest, ::testing::Values(Way::VendorHid, Way::FidoHid),
                         keytest::BareWayName);

// ---- the stand-in itself, with the kernel's hidraw calls ----

// What the hidraw documentation promises, checked on the stand-in with the
// calls a program makes, so that the suites above run on the kernel's terms.
class HidrawNodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kytest::SimkeyOptions options;
        options.pcscd = false;
        std::string error;
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        hidraw_ = kytest::HidrawFixture::start(*key_, &error);
        ASSERT_TRUE(hidraw_) << error;
    }
    void TearDown() override
    {
        for (int fd : fds_) close(fd);
        hidraw_.reset();
        key_.reset();
    }
    int Open(uint8_t iface, int flags = O_RDWR)
    {
        // On failure nothing is recorded and errno is left from open, so a test can check it right
        // after the call.
        int fd = open(hidraw_->node(iface).c_str(), flags | O_CLOEXEC);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    std::unique_ptr<kytest::HidrawFixture> hidraw_;
    std::vector<int> fds_;
};

TEST_F(HidrawNodeTest, FidoInterfaceTakesNumberedWritesAndGivesBareReports)
{
    int fd = Open(1);
    ASSERT_GE(fd, 0) << strerror(errno);
    hidraw_devinfo info{};
    ASSERT_EQ(ioctl(fd, HIDIOCGRAWINFO, &info), 0);
    EXPECT_EQ(info.bustype, 3) << "BUS_USB";
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // CTAPHID_INIT on the broadcast channel with an 8-byte nonce, behind the
    // report number 0 of an unnumbered device.
    uint8_t out[65] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
    // One byte is just the report number with no data behind it.
    EXPECT_EQ(write(fd, out, 1), -1) << "a write needs the report number and data";
    EXPECT_EQ(errno, EINVAL);
    // The count returned includes the report number: 1 + 64 = 65.
    ASSERT_EQ(write(fd, out, sizeof out), ssize_t(sizeof out));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(p.revents, POLLIN);
    uint8_t in[80] = {};
    // The buffer has room for 80 bytes, yet a read gives one report of 64. The library's own read
    // adds the 00 that is absent here.
    ASSERT_EQ(read(fd, in, sizeof in), 64) << "the report without a report number";
    // Same channel and command, 17 bytes, the nonce echoed.
    EXPECT_EQ(Bytes(in, in + 15), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x00, 0x11, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(HidrawNodeTest, VendorFeatureReportsKeepTheReportNumberInByteZero)
{
    int fd = Open(0);
    ASSERT_GE(fd, 0) << strerror(errno);
    uint8_t report[65] = {0};
    // A size of 1 has room for the report number but not for data.
    EXPECT_EQ(ioctl(fd, HIDIOCGFEATURE(1), report), -1) << "too short for any report";
    EXPECT_EQ(errno, EINVAL);
    // The fill shows whether the call writes; byte 0 is then set to 0 because it tells the driver
    // which report is wanted.
    memset(report, 0xEE, sizeof report);
    report[0] = 0;
    // The result counts the number byte too, so a 64-byte report gives 65.
    ASSERT_EQ(ioctl(fd, HIDIOCGFEATURE(sizeof report), report), int(sizeof report));
    EXPECT_EQ(report[0], 0);
    uint8_t set[65] = {0};
    EXPECT_EQ(ioctl(fd, HIDIOCSFEATURE(sizeof set), set), int(sizeof set));
    // The type letter 'H' is right and the number 0x7F is not a hidraw request, so the refusal is
    // about the request itself.
    EXPECT_EQ(ioctl(fd, _IOC(_IOC_READ, 'H', 0x7F, 4), set), -1);
    EXPECT_EQ(errno, ENOTTY) << "an unknown request";
}

// The FIDO interface's report descriptor as the standard gives it: usage page
// F1D0, usage 01 in an application collection, 64 bytes of input (usage 20)
// and 64 of output (usage 21), each byte 0 to 255.
const Bytes kFidoReportDescriptor = {
    0x06, 0xD0, 0xF1,  // Usage Page (FIDO Alliance)
    0x09, 0x01,        // Usage (CTAPHID)
    0xA1, 0x01,        // Collection (Application)
    0x09, 0x20,        //   Usage (Input Report Data)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x40,        //   Report Count (64)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x21,        //   Usage (Output Report Data)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x40,        //   Report Count (64)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

TEST_F(HidrawNodeTest, ReportDescriptorIsTheInterfacesOwn)
{
    int fd = Open(1);
    ASSERT_GE(fd, 0) << strerror(errno);
    int size = -1;
    ASSERT_EQ(ioctl(fd, HIDIOCGRDESCSIZE, &size), 0);
    ASSERT_EQ(size, int(kFidoReportDescriptor.size()));
    auto desc = std::make_unique<hidraw_report_descriptor>();
    memset(desc.get(), 0xEE, sizeof *desc);
    // size is an input here: it tells the driver how many bytes to copy, so it has to be set after
    // the fill.
    desc->size = uint32_t(size);
    ASSERT_EQ(ioctl(fd, HIDIOCGRDESC, desc.get()), 0);
    EXPECT_EQ(Bytes(desc->value, desc->value + size), kFidoReportDescriptor);
    // No more than the caller asks for is written; the kernel's limit holds.
    memset(desc.get(), 0xEE, sizeof *desc);
    desc->size = 3;
    ASSERT_EQ(ioctl(fd, HIDIOCGRDESC, desc.get()), 0);
    // Three bytes were asked for; the fourth still holds the fill value 0xEE, which proves that
    // nothing was written past them.
    EXPECT_EQ(Bytes(desc->value, desc->value + 4), (Bytes{0x06, 0xD0, 0xF1, 0xEE}));
    // The limit itself is already refused; the largest size accepted is one less.
    desc->size = HID_MAX_DESCRIPTOR_SIZE;
    EXPECT_EQ(ioctl(fd, HIDIOCGRDESC, desc.get()), -1);
    EXPECT_EQ(errno, EINVAL);
    // The vendor interface has a descriptor of its own: vendor page FF00.
    int vendor = Open(0);
    ASSERT_GE(vendor, 0) << strerror(errno);
    ASSERT_EQ(ioctl(vendor, HIDIOCGRDESCSIZE, &size), 0);
    // The vendor descriptor has its own length, so the size is asked for again and replaces the
    // refused one.
    desc->size = uint32_t(size);
    ASSERT_EQ(ioctl(vendor, HIDIOCGRDESC, desc.get()), 0);
    ASSERT_GE(size, 3);
    EXPECT_EQ(Bytes(desc->value, desc->value + 3), (Bytes{0x06, 0x00, 0xFF}));
}

TEST_F(HidrawNodeTest, FlockLocksTheNodeForEveryOpenOfIt)
{
    int first = Open(1);
    // A flock belongs to the open file and not to the process, so a second open of the same node
    // competes with the first even within one test.
    int second = Open(1);
    int vendor = Open(0);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_GE(vendor, 0);
    ASSERT_EQ(flock(first, LOCK_EX | LOCK_NB), 0);
    // LOCK_NB makes the conflict come back as an error; a blocking request would wait for a lock
    // that this same thread holds.
    EXPECT_EQ(flock(second, LOCK_EX | LOCK_NB), -1) << "another open of the same node";
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(flock(vendor, LOCK_EX | LOCK_NB), 0) << "another node is not locked";
    // Closing the holder's descriptor releases the lock.
    close(first);
    // Taken off the list so TearDown does not close the number again, when it might already belong
    // to another file.
    fds_.erase(std::find(fds_.begin(), fds_.end(), first));
    EXPECT_EQ(flock(second, LOCK_EX | LOCK_NB), 0);
}

TEST_F(HidrawNodeTest, RemovedDeviceFailsEveryCallAsTheKernelDoes)
{
    int fd = Open(1);
    int vendor = Open(0);
    ASSERT_GE(fd, 0);
    ASSERT_GE(vendor, 0);
    // Kept before the removal, while the fixture still has a node to name; the path is needed for
    // the stat below.
    const std::string node = hidraw_->node(1);
    ASSERT_TRUE(hidraw_->remove());
    hidraw_devinfo info{};
    // The removal may reach the open descriptor with a delay, so the first call is retried until
    // it fails with ENODEV.
    EXPECT_TRUE(Eventually([&] { return ioctl(fd, HIDIOCGRAWINFO, &info) == -1 && errno == ENODEV; }));
    pollfd p{fd, POLLIN, 0};
    // With a timeout of 0 poll must report the loss at once. The mask leaves other bits free,
    // since data flags may be set beside the two.
    ASSERT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents & (POLLERR | POLLHUP), POLLERR | POLLHUP);
    uint8_t buf[65] = {0};
    // A read fails with EIO while a write fails with ENODEV, so a caller that tests for one code
    // alone would miss a removal.
    EXPECT_EQ(read(fd, buf, 64), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(write(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENODEV);
    // The other node is waited for separately, as its descriptor may learn of the removal at
    // another moment.
    EXPECT_TRUE(Eventually([&] { return ioctl(vendor, HIDIOCGFEATURE(65), buf) == -1 && errno == ENODEV; }));
    struct stat st {};
    EXPECT_EQ(stat(node.c_str(), &st), -1) << "the node is gone";
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fstat(fd, &st), 0) << "an open descriptor still has its inode";
}

TEST_F(HidrawNodeTest, OpenFollowsTheNodesPermissions)
{
    ASSERT_TRUE(hidraw_->setMode(1, 0444));
    // Mode 0444 lacks the write right, so asking for both directions fails as a whole, while the
    // read-only open below succeeds.
    EXPECT_EQ(Open(1, O_RDWR), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_GE(Open(1, O_RDONLY), 0);
    EXPECT_GE(Open(1, O_PATH), 0) << "a path descriptor needs no rights";
    // Calls open directly because this number is not one of the fixture's nodes. A missing node
    // gives ENOENT, unlike the EACCES of a protected one.
    EXPECT_EQ(open("/dev/hidraw99", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace

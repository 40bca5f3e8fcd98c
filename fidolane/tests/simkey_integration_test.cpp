// The library against the simulated key: its HID bus and its two readers on
// a private pcscd. Exports where they say enough; the driver for exchanges
// (the device managers come later).
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentApi.h"
#include "Driver/DeviceConfig.h"
#include "SimkeyFixture.h"
#include "fidolane_abi.h"
#include "kyplat_hid.h"
#include "support/DeviceWays.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The byte 0x08 after the four header bytes is the length of the eight-byte applet id that
// follows. Commands() output is compared with Hex(kSelectOtp), so these bytes must stay identical
// to what the driver sends when it reselects by itself.
const Bytes kSelectOtp = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x00, 0x00, 0x01, 0x4F, 0x74, 0x70, 0x01};
const Bytes kSelectFido = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
// One data byte, 0x04, and no trailing length byte. LongCardRepliesAreChainedWithGetResponse
// appends that length byte itself, so adding one here would break it.
const Bytes kTunnelGetInfo = {0x80, 0xC5, 0x03, 0x00, 0x01, 0x04};

// Permission callbacks for KyFidoInit: 0 lets a device through, and the 1 from RefuseAll drops it
// from the enumeration.
uint32_t AcceptAll(uint32_t) { return 0; }
uint32_t AcceptAllCards(const uint8_t*, uint32_t) { return 0; }
uint32_t RefuseAll(uint32_t) { return 1; }

// Walks names that each end in a zero byte, up to an empty name or len. With "ab\0c\0\0" and len
// 6, i goes 0, 3, 5 and stops at the empty name, giving "ab" and "c". Each name needs its zero
// byte inside the buffer, because len limits where a name may start, not where it ends.
std::vector<std::string> Split(const char* list, uint32_t len)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < len && list[i];) {
        names.emplace_back(list + i);
        i += static_cast<uint32_t>(names.back().size()) + 1;
    }
    return names;
}

// Writes upper-case digits without separators, the form in which the key's wire log shows a
// command, so the two compare as strings.
std::string Hex(const Bytes& b)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// Joins the last two bytes, high byte first: a reply ending 6D 00 gives 0x6D00. A reply too short
// to hold a status word gives 0, which fails a comparison with 0x9000 instead of reading out of
// range.
uint16_t Sw(const Bytes& reply) { return reply.size() < 2 ? 0 : uint16_t(reply[reply.size() - 2] << 8 | reply.back()); }

class SimkeyTest : public ::testing::Test {
protected:
    // Each test gets a key of its own, so armed faults and log lines do not carry over. The
    // accepting callbacks are installed again each time because the filter test replaces them for
    // the whole process.
    void SetUp() override
    {
        std::string error;
        kytest::SimkeyOptions options;
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        KyFidoInit(AcceptAll, AcceptAllCards);
    }
    // Handles are closed while the key is still running. A test that disconnects a handle from
    // open_ itself must also take it out of the list, or it would be closed twice here.
    void TearDown() override
    {
        for (void* h : open_) KyFidoDisconnect(h);
        key_.reset();
    }

    // len goes in as the capacity and comes back as the size used, which is the limit Split needs.
    std::vector<std::string> List()
    {
        std::vector<char> names(8320);
        uint32_t len = static_cast<uint32_t>(names.size());
        EXPECT_EQ(KyFidoEnumDev(names.data(), &len), 0u);
        return Split(names.data(), len);
    }
    // Enumerates the bus on every call. A missing interface is recorded as a failure without
    // ending the test, and the empty name then goes to Open.
    std::string HidPath(int interface)
    {
        std::string n = keytest::DeviceNameOf(*key_, interface == 0 ? keytest::Way::VendorHid : keytest::Way::FidoHid);
        if (n.empty()) ADD_FAILURE() << "no HID interface " << interface;
        return n;
    }
    // Puts the handle in open_ for TearDown to close. A failed connect does not end the test and
    // returns null, so callers assert on the handle before they use it.
    void* Open(const std::string& name, int mode = 0)
    {
        void* h = nullptr;
        uint32_t err = KyFidoConnectExt(name.c_str(), &h, mode);
        EXPECT_EQ(err, 0u) << name;
        if (h) open_.push_back(h);
        return h;
    }
    int Kind(void* h)
    {
        int kind = 0;
        EXPECT_EQ(KyFidoGetDevType(h, &kind), 0u);
        return kind;
    }
    // Goes straight to the driver's Transmit, treating the exported handle as a DeviceRecord. The
    // return value is the transport result; a card's refusal such as 6D00 arrives in the reply
    // with a result of 0.
    uint32_t Exchange(void* h, const Bytes& cmd, Bytes* reply, uint32_t flags = 0)
    {
        Bytes area(8192);
        uint32_t len = static_cast<uint32_t>(area.size());
        uint32_t err = AgentDriver()->Transmit(static_cast<DeviceRecord*>(h), cmd.data(),
                                               static_cast<uint32_t>(cmd.size()), area.data(), &len, flags);
        // An error empties the reply, so bytes from an earlier exchange cannot pass for an answer.
        reply->assign(area.begin(), area.begin() + (err ? 0 : len));
        return err;
    }
    // The key's wire log lines on one channel, from the last log-clear.
    std::vector<std::string> Wire(const std::string& channel)
    {
        std::istringstream lines(key_->control("log"));
        std::vector<std::string> out;
        std::string line;
        while (std::getline(lines, line))
            if (line.find(" " + channel + " > ") != std::string::npos) out.push_back(line.substr(line.rfind(' ') + 1));
        return out;
    }

    // The same without GET RESPONSE: the commands a caller's exchange made.
    std::vector<std::string> Commands(const std::string& channel)
    {
        std::vector<std::string> out;
        for (const std::string& w : Wire(channel))
            if (w.rfind("80C00000", 0) != 0) out.push_back(w);
        return out;
    }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    std::vector<void*> open_;
};

TEST_F(SimkeyTest, EnumerationListsHidInterfacesThenReaders)
{
    std::vector<std::string> names = List();
    ASSERT_EQ(names.size(), 4u);
    EXPECT_NE(names[0].find("vid_"), std::string::npos);
    EXPECT_NE(names[1].find("vid_"), std::string::npos);
    EXPECT_EQ(names[0].back(), '}');
    EXPECT_EQ(names[2], key_->keyReader());
    EXPECT_EQ(names[3], key_->nfcReader());
    // Size rules: the exact size fits, one byte less is refused and leaves the length.
    uint32_t need = 1;
    // The count starts at 1 for the empty name that closes the list, and each name adds its zero
    // byte. Names of 3 and 5 characters would need 1 + 4 + 6 = 11 bytes.
    for (const std::string& n : names) need += static_cast<uint32_t>(n.size()) + 1;
    std::vector<char> area(need);
    uint32_t len = need - 1;
    EXPECT_EQ(KyFidoEnumDev(area.data(), &len), KY_FIDO_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, need - 1);
    len = need;
    EXPECT_EQ(KyFidoEnumDev(area.data(), &len), 0u);
    EXPECT_EQ(len, need);
    // The last two bytes are the end of the list and, before it, the end of the last name.
    EXPECT_EQ(area[need - 1], 0);
    EXPECT_EQ(area[need - 2], 0);
}

// The ATR of the card on the external reader, from the device configuration.
Bytes ConfiguredNfcAtr(const std::string& configPath)
{
    std::ifstream in(configPath);
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 is a prefix test, so lines that mention the key further on are
        // skipped.
        if (line.rfind("nfc_atr", 0) != 0) continue;
        std::string hex = line.substr(line.find('=') + 1);
        // A value made up of spaces finds no other character, so the whole string is erased and
        // the result is empty.
        hex.erase(0, hex.find_first_not_of(' '));
        Bytes atr;
        // Takes two digits at a time, "3B8F" becoming 3B and 8F. The i + 1 bound leaves out an odd
        // last digit.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) atr.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return atr;
    }
    // No such line gives an empty ATR, which the test rejects before it filters by it.
    return {};
}

// At namespace scope so that the callback can read it without a capture; a lambda without captures
// converts to a plain function pointer.
Bytes g_refusedAtr;

TEST_F(SimkeyTest, FiltersDropDevicesAndAnEmptyHidListIsScannedAgain)
{
    g_refusedAtr = ConfiguredNfcAtr(key_->configPath());
    ASSERT_FALSE(g_refusedAtr.empty());
    KyFidoInit(AcceptAll, [](const uint8_t* atr, uint32_t len) -> uint32_t {
        return Bytes(atr, atr + len) == g_refusedAtr ? 1 : 0;
    });
    std::vector<std::string> names = List();
    // The external reader is gone because its card's ATR was refused; two HID names and the key's
    // own reader remain.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[2], key_->keyReader());

    // With every HID interface refused, both readers are still listed: the first callback has no
    // say over them.
    KyFidoInit(RefuseAll, AcceptAllCards);
    auto start = Clock::now();
    names = List();
    auto waited = Clock::now() - start;
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], key_->keyReader());
    // The bound lies 20 ms below the wait, which leaves room for timer rounding.
    EXPECT_GE(waited, std::chrono::milliseconds(480)) << "readers without HID interfaces wait 500 ms and look again";
}

TEST_F(SimkeyTest, ReaderNamesGiveKinds3And4)
{
    void* own = Open(key_->keyReader());
    void* nfc = Open(key_->nfcReader());
    // The same reader is opened a second time while the first handle is still open; the mode alone
    // turns its kind from KY_DEVKIND_KEY_CCID into KY_DEVKIND_READER.
    void* forced = Open(key_->keyReader(), static_cast<int>(KY_CONNECT_MODE_READER));
    ASSERT_TRUE(own && nfc && forced);
    EXPECT_EQ(Kind(own), KY_DEVKIND_KEY_CCID);
    EXPECT_EQ(Kind(nfc), KY_DEVKIND_READER);
    EXPECT_EQ(Kind(forced), KY_DEVKIND_READER);
    auto* ownRecord = static_cast<DeviceRecord*>(own);
    EXPECT_EQ(ownRecord->devClass, 0x200u);
    EXPECT_EQ(ownRecord->productId, 0x0A10);
    EXPECT_EQ(ownRecord->vendorId, ActiveDeviceConfig().keyCcidVendorId);
    // Without this check, a configuration that had not been filled in would satisfy the comparison
    // above with zero on both sides.
    EXPECT_NE(ownRecord->vendorId, 0);
    EXPECT_EQ(static_cast<DeviceRecord*>(nfc)->devClass, 0x204u);
    EXPECT_EQ(static_cast<DeviceRecord*>(nfc)->vendorId, 0);
    EXPECT_EQ(static_cast<DeviceRecord*>(forced)->vendorId, 0) << "a reader's name gives no ids";
    void* none = nullptr;
    // Connects directly, since Open would record the expected error as a failure.
    EXPECT_EQ(KyFidoConnect("No Such Reader 00 00", &none), 0x80100009u) << "SCARD_E_UNKNOWN_READER";
    EXPECT_EQ(none, nullptr);
}

TEST_F(SimkeyTest, HidInterfacesConnectWithTheirKindsAndProbe)
{
    void* vendor = Open(HidPath(0));
    void* fido = Open(HidPath(1));
    ASSERT_TRUE(vendor && fido);
    EXPECT_EQ(Kind(vendor), KY_DEVKIND_VENDOR_HID);
    EXPECT_EQ(Kind(fido), KY_DEVKIND_FIDO_HID);
    EXPECT_EQ(static_cast<DeviceRecord*>(fido)->fidoType, 1u) << "the key lists FIDO_2_1";
    EXPECT_EQ(static_cast<DeviceRecord*>(vendor)->fidoType, 1u);
    Bytes reply;
    // getInfo in a CBOR frame and in the vendor frame's tunnel.
    ASSERT_EQ(Exchange(fido, {0x90, 0x00, 0x01, 0x04}, &reply), 0u);
    // The first packet carries 57 data bytes, and the reply adds a command byte and two length
    // bytes, 60 in all. Anything longer must have come in continuation packets too.
    ASSERT_GT(reply.size(), 60u) << "a reply of several packets";
    EXPECT_EQ(reply[0], 0x90);
    EXPECT_EQ(reply[3], 0x00) << "CTAP status OK";
    // Bytes 1 and 2 hold the data length, high byte first. The reply 90 00 01 00 has length 1, and
    // 1 + 3 gives its four bytes.
    EXPECT_EQ(size_t(reply[1] << 8 | reply[2]) + 3, reply.size());
    ASSERT_EQ(Exchange(vendor, kTunnelGetInfo, &reply), 0u);
    EXPECT_EQ(Sw(reply), 0x9000);
    // The tunnel has no three-byte frame header, so the CTAP status comes first and the card
    // status word last.
    EXPECT_EQ(reply[0], 0x00);
}

// PING echoes its data: messages of BCNT 57, 58, 116 and 117 and back.
TEST_F(SimkeyTest, CtapHidFragmentationAtPacketBoundariesAndFaultyFrames)
{
    void* fido = Open(HidPath(1));
    ASSERT_TRUE(fido);
    auto ping = [](size_t n) {
        Bytes msg = {0x81, uint8_t(n >> 8), uint8_t(n)};
        // The value depends on the position and on the message size, so a lost or swapped packet,
        // or an echo of another size, does not compare equal.
        for (size_t i = 0; i < n; ++i) msg.push_back(static_cast<uint8_t>(i * 13 + n));
        return msg;
    };
    // 57 bytes fill the first packet and 58 need a second; 116 = 57 + 59 fill two and 117 need a
    // third. 1000 bytes take 17 packets: the first and sixteen continuations.
    for (size_t n : {57u, 58u, 116u, 117u, 1000u}) {
        Bytes reply;
        ASSERT_EQ(Exchange(fido, ping(n), &reply), 0u) << n;
        EXPECT_EQ(reply, ping(n)) << n;
    }
    Bytes reply;
    EXPECT_EQ(key_->control("fault hid-busy 1"), "OK");
    ASSERT_EQ(Exchange(fido, ping(10), &reply), 0u) << "sent again after channel busy";
    EXPECT_EQ(reply, ping(10));
    EXPECT_EQ(key_->control("fault hid-bad-seq 1"), "OK");
    // 200 bytes travel as 57 + 59 + 59 + 25. The fault needs a message this long, since a single
    // packet has no sequence number to get wrong.
    EXPECT_EQ(Exchange(fido, ping(200), &reply), KY_FIDO_ERR_HID_FRAME);
    ASSERT_EQ(Exchange(fido, ping(200), &reply), 0u) << "the broken reply does not linger";
    EXPECT_EQ(reply, ping(200));
}

// A reset waits for a touch: the key sends keep-alives with status 2.
TEST_F(SimkeyTest, KeepAliveStatusAndCancelFromAnotherThread)
{
    void* fido = Open(HidPath(1));
    ASSERT_TRUE(fido);
    auto* record = static_cast<DeviceRecord*>(fido);
    std::atomic<uint32_t> result{0xFFFFFFFF};
    Bytes resetReply;
    // Exchange blocks until the key answers, so it runs on a thread of its own while this one
    // watches the status and cancels.
    std::thread worker([&] { result = Exchange(fido, {0x90, 0x00, 0x01, 0x07}, &resetReply); });
    uint8_t status = 0;
    uint32_t len = 0;
    // Waits at least 10 seconds in all before giving up. Status 2 shows that the command has
    // reached the key, so the cancel below has something to end.
    for (int i = 0; i < 1000 && status != 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        AgentDriver()->GetInfo(record, kInfoChannelStatus, &status, &len);
    }
    ASSERT_EQ(status, 2) << "keep-alive: user presence needed";
    // What the desktop program does while a fingerprint waits: cancel.
    const uint8_t request[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(AgentDriver()->Control(record, kControlCancel, request, 4), 0u);
    // The join comes before result is read, because the worker stores it after Exchange has
    // returned.
    worker.join();
    EXPECT_EQ(result.load(), KY_FIDO_ERR_HID_CANCELLED);
    // The cancelled reply does not answer the next command.
    Bytes reply;
    ASSERT_EQ(Exchange(fido, {0x90, 0x00, 0x01, 0x04}, &reply), 0u);
    ASSERT_GT(reply.size(), 4u);
    EXPECT_EQ(reply[3], 0x00);
    // In CBOR 0xA0 is an empty map, so a larger byte here means a map with entries, while a bare
    // status reply would have ended at byte 3.
    EXPECT_GT(reply[4], 0xA0) << "a getInfo map, not the cancelled reset's answer";

    // The same command with the person's touch waiting for it.
    EXPECT_EQ(key_->control("touch"), "OK");
    // The touch is given beforehand, so the exchange can finish on this thread without a helper.
    ASSERT_EQ(Exchange(fido, {0x90, 0x00, 0x01, 0x07}, &reply), 0u);
    EXPECT_EQ(reply, (Bytes{0x90, 0x00, 0x01, 0x00}));
}

TEST_F(SimkeyTest, FeatureReportsCarryLongApdusAndSurviveTimeOuts)
{
    void* vendor = Open(HidPath(0));
    ASSERT_TRUE(vendor);
    Bytes reply;
    // A 300-byte APDU (extended length) goes in five chunks; the key answers it.
    Bytes longApdu = {0x80, 0xC5, 0x03, 0x00, 0x00, 0x01, 0x2C};
    longApdu.push_back(0x04);
    // Seven header bytes, whose last two, 01 2C, make 300, then 300 data bytes: the 0x04 already
    // added and 299 zeros.
    longApdu.resize(7 + 300, 0x00);
    key_->control("log-clear");
    ASSERT_EQ(Exchange(vendor, longApdu, &reply), 0u);
    EXPECT_GE(reply.size(), 2u);
    size_t chunks = Wire("feature").size();
    EXPECT_GE(chunks, 6u) << "five request chunks and at least one poll";
    // Two failed polls are waited out; five end the exchange with 121.
    EXPECT_EQ(key_->control("fault feature-timeout 2"), "OK");
    ASSERT_EQ(Exchange(vendor, kTunnelGetInfo, &reply), 0u);
    EXPECT_EQ(Sw(reply), 0x9000);
    EXPECT_EQ(key_->control("fault feature-io 5"), "OK");
    // Five failures in a row use up the driver's patience, whereas the two above did not.
    EXPECT_EQ(Exchange(vendor, kTunnelGetInfo, &reply), kyplat::kHidErrSemTimeout);
    EXPECT_EQ(key_->control("clear-faults"), "OK");
}

TEST_F(SimkeyTest, LongCardRepliesAreChainedWithGetResponse)
{
    void* own = Open(key_->keyReader());
    ASSERT_TRUE(own);
    Bytes whole, chained;
    ASSERT_EQ(Exchange(own, kSelectOtp, &whole), 0u);
    ASSERT_EQ(Exchange(own, kTunnelGetInfo, &whole), 0u);
    ASSERT_EQ(Sw(whole), 0x9000);
    // Makes sure that the 16 bytes asked for below cannot hold the whole reply; otherwise no
    // chaining would be needed.
    ASSERT_GT(whole.size(), 40u);
    key_->control("log-clear");
    Bytes withLe = kTunnelGetInfo;
    withLe.push_back(0x10);  // ask for 16 bytes: the rest comes as 61xx
    ASSERT_EQ(Exchange(own, withLe, &chained), 0u);
    // Equality covers the end of the reply too: the pieces are joined, the 61xx words between them
    // are dropped and the final 9000 is kept.
    EXPECT_EQ(chained, whole);
    std::vector<std::string> wire = Wire("key-ccid");
    bool sawGetResponse = false;
    for (const std::string& w : wire) sawGetResponse = sawGetResponse || w.rfind("80C00000", 0) == 0;
    EXPECT_TRUE(sawGetResponse);
}

// Another client resets the card: the next exchange reconnects and goes on.
TEST_F(SimkeyTest, CardResetIsAnsweredByReconnecting)
{
    void* own = Open(key_->keyReader());
    ASSERT_TRUE(own);
    auto* record = static_cast<DeviceRecord*>(own);
    Bytes reply;
    ASSERT_EQ(Exchange(own, kSelectOtp, &reply), 0u);
    ASSERT_TRUE(key_->resetCard(key_->keyReader()));
    // The command is a SELECT, so its success does not depend on an applet selection that the
    // reset has undone.
    ASSERT_EQ(Exchange(own, kSelectOtp, &reply), 0u);
    EXPECT_EQ(Sw(reply), 0x9000);
    // 9 is neither of the two answers, so a value of 1 shows that the call wrote the flag.
    uint8_t flag = 9;
    uint32_t len = 0;
    ASSERT_EQ(AgentDriver()->GetInfo(record, kInfoCardReset, &flag, &len), 0u);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(len, 1u);
    ASSERT_EQ(AgentDriver()->GetInfo(record, kInfoCardReset, &flag, &len), 0u);
    EXPECT_EQ(flag, 0) << "read once";
}

// Another program selects the FIDO applet; the key's own interface selects
// the OTP applet again, an external reader does not.
TEST_F(SimkeyTest, ReselectOnTheKeysOwnInterfaceOnly)
{
    void* own = Open(key_->keyReader());
    void* nfc = Open(key_->nfcReader());
    ASSERT_TRUE(own && nfc);
    Bytes reply;
    // Leaves the FIDO applet selected, so that the tunnel command below is refused at first.
    ASSERT_EQ(Exchange(own, kSelectFido, &reply), 0u);
    key_->control("log-clear");
    ASSERT_EQ(Exchange(own, kTunnelGetInfo, &reply), 0u);
    EXPECT_EQ(Sw(reply), 0x9000) << "answered after one reselect";
    std::vector<std::string> wire = Commands("key-ccid");
    // The three are the refused command, the SELECT and the command sent again.
    ASSERT_EQ(wire.size(), 3u) << key_->control("log");
    EXPECT_EQ(wire[1], Hex(kSelectOtp));

    // A key that keeps answering 6D00: five rounds, then the 6D00 stands.
    key_->control("log-clear");
    // 20 forced answers outlast the 1 + 5 * 2 = 11 commands of this exchange. The rest are cleared
    // before the external reader has its turn.
    EXPECT_EQ(key_->control("force-sw 6D00 20"), "OK");
    ASSERT_EQ(Exchange(own, kTunnelGetInfo, &reply), 0u);
    EXPECT_EQ(reply, (Bytes{0x6D, 0x00}));
    EXPECT_EQ(Commands("key-ccid").size(), 11u) << "the command, then five SELECTs and resends";
    key_->control("clear-faults");

    ASSERT_EQ(Exchange(nfc, kSelectFido, &reply), 0u);
    key_->control("log-clear");
    ASSERT_EQ(Exchange(nfc, kTunnelGetInfo, &reply), 0u);
    EXPECT_EQ(reply, (Bytes{0x6D, 0x00}));
    // One command on the wire means that no SELECT was tried and the refusal went straight back to
    // the caller.
    EXPECT_EQ(Commands("nfc").size(), 1u);
}

TEST_F(SimkeyTest, RemovedKeyIsReportedGone)
{
    void* fido = Open(HidPath(1));
    void* own = Open(key_->keyReader());
    ASSERT_TRUE(fido && own);
    uint32_t state = 9;
    EXPECT_EQ(KyFidoCheckStateH(fido, &state), 0u);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(KyFidoCheckStateH(own, &state), 0u);
    EXPECT_EQ(state, 1u);
    ASSERT_EQ(key_->control("remove"), "OK");
    // The states are read once the reader reports its card gone, so that the check does not race
    // the removal.
    ASSERT_TRUE(key_->waitForCard(key_->keyReader(), false));
    EXPECT_EQ(KyFidoCheckStateH(fido, &state), 0u);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(KyFidoCheckStateH(own, &state), 0u);
    EXPECT_EQ(state, 0u);
    Bytes reply;
    EXPECT_NE(Exchange(own, kSelectOtp, &reply), 0u);
    EXPECT_NE(Exchange(fido, {0x90, 0x00, 0x01, 0x04}, &reply), 0u);
    // Handles of a removed key still have to be closed, and closing them succeeds.
    EXPECT_EQ(KyFidoDisconnect(fido), 0u);
    EXPECT_EQ(KyFidoDisconnect(own), 0u);
    // Both handles are closed already; left in the list, TearDown would close them again.
    open_.clear();
}

// A card that stops answering fails the exchange.
TEST_F(SimkeyTest, MuteCardFailsTheExchange)
{
    void* own = Open(key_->keyReader());
    ASSERT_TRUE(own);
    Bytes reply;
    ASSERT_EQ(key_->control("fault card-mute 1"), "OK");
    uint32_t err = Exchange(own, kSelectOtp, &reply);
    EXPECT_NE(err, 0u) << "a card that gives no status word has not answered";
    EXPECT_TRUE(reply.empty());
    uint32_t state = 9;
    EXPECT_EQ(KyFidoCheckStateH(own, &state), 0u);
    // Either state is accepted after a mute card; starting from 9, the check shows that an answer
    // was written.
    EXPECT_LE(state, 1u);
}

TEST_F(SimkeyTest, HandleTableHolds32Devices)
{
    std::string path = HidPath(0);
    std::vector<void*> handles;
    // Every connect to the same path takes an entry of its own, so one interface is enough to fill
    // the table.
    for (int i = 0; i < 32; ++i) {
        void* h = nullptr;
        ASSERT_EQ(KyFidoConnect(path.c_str(), &h), 0u) << i;
        handles.push_back(h);
    }
    void* extra = nullptr;
    // The limit covers all kinds of device together: HID handles fill the table, and a reader is
    // then refused.
    EXPECT_EQ(KyFidoConnect(key_->keyReader().c_str(), &extra), kErrHandleTableFull);
    EXPECT_EQ(extra, nullptr);
    for (void* h : handles) EXPECT_EQ(KyFidoDisconnect(h), 0u);
    // Succeeds once the entries have been given back, which shows that a disconnect frees them for
    // reuse.
    ASSERT_EQ(KyFidoConnect(key_->keyReader().c_str(), &extra), 0u);
    EXPECT_EQ(KyFidoDisconnect(extra), 0u);
}

} // namespace

// The HID channel through the driver, against a scripted key on the
// simulated HID socket: CTAPHID framing and the feature-report framing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/HidTestKey.h"

namespace {

using Request = FakeHidServer::Request;
using Link = FakeHidServer::Link;

// Reads a big-endian number such as a channel id. The casts come before the shifts because a
// promoted byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A CTAPHID CBOR message as the caller hands it over: 90, BCNT, data.
Bytes CborMessage(const Bytes& data)
{
    // BCNT is stored high byte first, so 300 data bytes give 90 01 2C. The data must stay below
    // 65536 bytes to be described by these two bytes.
    Bytes m(3 + data.size());
    m[0] = 0x90;
    m[1] = uint8_t(data.size() >> 8);
    m[2] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), m.begin() + 3);
    return m;
}

Bytes Pattern(size_t n, uint8_t seed = 1)
{
    // The step of 7 is odd, so the values repeat only after 256 bytes. A packet that is lost,
    // repeated or put in the wrong place therefore changes the result.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Output reports that carry packets on one channel.
std::vector<Bytes> ReportsOn(const std::vector<Bytes>& reports, uint32_t cid)
{
    // An output report is one report id byte and a 64-byte packet, hence the size of 65 and the
    // channel id at index 1. Counting by channel leaves out the INIT report, which goes on the
    // broadcast channel.
    std::vector<Bytes> out;
    for (const Bytes& r : reports)
        if (r.size() == 65 && Be32(r.data() + 1) == cid) out.push_back(r);
    return out;
}

class CtapHidTest : public FakeKeyTest {};

TEST_F(CtapHidTest, FirstExchangeOpensAChannelAndAnswersOnlyTheMessage)
{
    DeviceRecord* r = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->devClass, KY_DEVCLASS_FIDO_HID);
    EXPECT_EQ(r->fidoType, 1u) << "the probe found FIDO_2_1";
    // Connecting has already sent the INIT request and the probe, so both reports are there before
    // the test makes an exchange of its own.
    std::vector<Bytes> reports = server_.OutputReports();
    ASSERT_GE(reports.size(), 2u);
    // The host has no channel yet, so INIT goes on the broadcast channel FFFFFFFF. The command
    // byte 0x86 is INIT, 06, with the high bit that marks the first packet of a message.
    EXPECT_EQ(Be32(reports[0].data() + 1), 0xFFFFFFFFu);
    EXPECT_EQ(reports[0][5], 0x86);
    EXPECT_EQ(reports[0][7], 8) << "INIT carries an 8-byte nonce";
    EXPECT_NE(r->cid, kNoChannelId);
    EXPECT_EQ(Be32(reports[1].data() + 1), r->cid) << "the probe goes on the new channel";
    // Index 5 follows the report id and the four channel bytes. The nine bytes compared are the
    // command C1, the count 0006 and six bytes of data.
    EXPECT_EQ(Bytes(reports[1].begin() + 5, reports[1].begin() + 14),
              (Bytes{0xC1, 0x00, 0x06, 0x80, 0xC5, 0x03, 0x00, 0x01, 0x04}));

    Bytes reply;
    // The reply has the same layout as the request, 90 00 01 04. The channel id and the zero
    // filling of the packet do not reach the caller.
    ASSERT_EQ(Exchange(r, CborMessage({0x04}), &reply), 0u);
    EXPECT_EQ(reply, CborMessage({0x04}));
}

TEST_F(CtapHidTest, ProbeAnswersGiveTheFidoType)
{
    server_.SetCtapHandler([](Link& l, const Request& q) { ServeProbeAndEcho(l, q, false); });
    DeviceRecord* r = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->fidoType, 2u);
    // A probe that gets a broken frame does not fail the connect.
    server_.SetCtapHandler([](Link& l, const Request&) { l.SendReport(Bytes(20, 0)); });
    DeviceRecord* broken = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    ASSERT_NE(broken, nullptr);
    // The type stays 0 when the probe fails, which differs from both 1 and 2, so a caller can tell
    // an unanswered probe from a key that answered it.
    EXPECT_EQ(broken->fidoType, 0u);
}

TEST_F(CtapHidTest, InitReplyWithAnotherNonceIsSkipped)
{
    server_.SetCtapHandler(
        [](Link& l, const Request& q) {
            if (q.cmd == 0x86) {
                // INIT replies come on the broadcast channel, where several programs may be
                // opening channels at once, and the echoed nonce tells whose reply it is. After
                // the 8 nonce bytes come the new channel id and five bytes of version and
                // capability data, 17 bytes in all.
                Bytes wrong(8, 0x5A);
                wrong.insert(wrong.end(), {0x11, 0x11, 0x11, 0x11, 2, 1, 0, 0, 5});
                l.SendMessage(0xFFFFFFFF, 0x86, wrong);
                Bytes right = q.data;
                right.insert(right.end(), {0x22, 0x22, 0x22, 0x22, 2, 1, 0, 0, 5});
                l.SendMessage(0xFFFFFFFF, 0x86, right);
                return;
            }
            ServeProbeAndEcho(l, q);
        },
        true);
    DeviceRecord* r = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    ASSERT_NE(r, nullptr);
    // Had the first reply been accepted, the channel would be 11111111 and the requests that
    // follow would go to a channel given to someone else.
    EXPECT_EQ(r->cid, 0x22222222u);
    EXPECT_EQ(r->fidoType, 1u);
}

// Messages of BCNT 57, 58, 116 and 117 take 1, 2, 2 and 3 reports both ways.
TEST_F(CtapHidTest, FragmentationAtThePacketBoundaries)
{
    DeviceRecord* r = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    ASSERT_NE(r, nullptr);
    Bytes received;
    server_.SetCtapHandler([&received](Link& l, const Request& q) {
        received = q.data;
        l.SendMessage(q.cid, 0x90, q.data);
    });
    // A first packet has room for 64 - 7 = 57 data bytes and a continuation for 64 - 5 = 59. So
    // 116 = 57 + 59 just fits two reports and 117 needs a third. For 1024, seventeen continuations
    // are needed after the first packet, as sixteen would reach only 1001.
    struct Case {
        size_t bcnt;
        size_t reports;
    } cases[] = {{57, 1}, {58, 2}, {116, 2}, {117, 3}, {1024, 18}};
    for (const Case& c : cases) {
        // Dropping the earlier records keeps the probe and the previous case, which used the same
        // channel, out of the report count.
        server_.ClearRecords();
        Bytes data = Pattern(c.bcnt, static_cast<uint8_t>(c.bcnt));
        Bytes reply;
        ASSERT_EQ(Exchange(r, CborMessage(data), &reply), 0u) << c.bcnt;
        EXPECT_EQ(ReportsOn(server_.OutputReports(), r->cid).size(), c.reports) << c.bcnt;
        EXPECT_EQ(received, data) << c.bcnt;
        EXPECT_EQ(reply, CborMessage(data)) << c.bcnt;
    }
}

TEST_F(CtapHidTest, KeepAlivesSetTheStatusAndAreSkipped)
{
    DeviceRecord* r = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    ASSERT_NE(r, nullptr);
    server_.SetCtapHandler([](Link& l, const Request& q) {
        // BB is a keep-alive with one status byte. The statuses differ, 1 and then 2, so the check
        // at the end can tell that the later one was kept.
        l.SendPacket(FakeHidServer::Packet(q.cid, 0xBB, {0x00, 0x01, 0x01}));
        // This packet looks like a complete answer, so the channel id is the one thing that keeps
        // it from ending the exchange with 77.
        l.SendPacket(FakeHidServer::Packet(0x0BADBEEF, 0x90, {0x00, 0x01, 0x77}));  // another channel
        l.SendPacket(FakeHidServer::Packet(q.cid, 0xBB, {0x00, 0x01, 0x02}));
        l.SendMessage(q.cid, 0x90, {0x00, 0xA0});
    });
    Bytes reply;
    ASSERT_EQ(Exchange(r, CborMessage({0x0D}), &reply), 0u);
    EXPECT_EQ(reply, CborMessage({0x00, 0xA0}));
    uint8_t status = 0;
    uint32_t len = 0;
    // The status is read after the exchange has ended: the final answer does not reset it.
    ASSERT_EQ(driver_.GetInfo(r, kInfoChannelStatus, &status, &len), 0u);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(status, 2);
}

TEST_F(CtapHidTest, ErrorFramesTable)
{
    DeviceRecord* r = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    ASSERT_NE(r, nullptr);
    struct Case {
        const char* what;
        // The call number starts at 0 and lets an answer change when the request is repeated, as
        // in the busy case.
        std::function<void(Link&, const Request&, int call)> answer;
        uint32_t result;
        Bytes reply;
        int calls;  // requests the key saw
    } cases[] = {
        {"busy then answer",
         [](Link& l, const Request& q, int call) {
             if (call == 0) l.SendMessage(q.cid, 0xBF, {0x06});
             else l.SendMessage(q.cid, 0x90, {0x00});
         },
         0, CborMessage({0x00}), 2},
        {"other error is the reply",
         [](Link& l, const Request& q, int) { l.SendMessage(q.cid, 0xBF, {0x01}); }, 0, {0xBF, 0x00, 0x01, 0x01}, 1},
        {"error inside a reply",
         [](Link& l, const Request& q, int) {
             // One hundred bytes need two packets. The first announces the full length, and then
             // an error frame arrives on the same channel where the continuation should be. Unlike
             // an error that is itself the reply, this fails the exchange.
             l.SendPacket(FakeHidServer::MessagePackets(q.cid, 0x90, Pattern(100))[0]);
             l.SendPacket(FakeHidServer::Packet(q.cid, 0xBF, {0x00, 0x01, 0x7F}));
         },
         KY_FIDO_ERR_HID_FRAME, {}, 1},
        {"continuation out of sequence",
         [](Link& l, const Request& q, int) {
             // Two hundred bytes make four packets. Packet 0 opens the message and packet 2
             // carries sequence number 1 while 0 is expected.
             auto p = FakeHidServer::MessagePackets(q.cid, 0x90, Pattern(200));
             l.SendPacket(p[0]);
             l.SendPacket(p[2]);
         },
         KY_FIDO_ERR_HID_FRAME, {}, 1},
        {"short report", [](Link& l, const Request&, int) { l.SendReport(Bytes(40, 0)); }, KY_FIDO_ERR_HID_FRAME,
         {}, 1},
        {"length beyond the protocol",
         [](Link& l, const Request& q, int) { l.SendPacket(FakeHidServer::Packet(q.cid, 0x90, {0xFF, 0xFF})); },
         KY_FIDO_ERR_HID_FRAME, {}, 1},
    };
    for (const Case& c : cases) {
        int calls = 0;
        server_.SetCtapHandler([&](Link& l, const Request& q) {
            // Only CBOR requests are counted, so another frame from the driver would not change
            // the call number. The increment comes after the value is passed, which makes the
            // first call 0.
            if (q.cmd == 0x90) c.answer(l, q, calls++);
        });
        Bytes reply;
        // An error frame other than busy is a successful exchange with BF in place of 90, so a
        // caller has to look at the first byte of the reply as well as at the result.
        EXPECT_EQ(Exchange(r, CborMessage({0x04}), &reply), c.result) << c.what;
        EXPECT_EQ(reply, c.reply) << c.what;
        EXPECT_EQ(calls, c.calls) << c.what;
    }
}

TEST_F(CtapHidTest, ReplyLongerThanTheCallersAreaIsRefused)
{
    DeviceRecord* r = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    ASSERT_NE(r, nullptr);
    server_.SetCtapHandler([](Link& l, const Request& q) {
        // The handler chooses by request length: one data byte gets the long answer and two get
        // the short one. The last exchange can then show whether any of the long answer was left
        // over.
        if (q.bcnt == 1) l.SendMessage(q.cid, 0x90, Pattern(300));
        else l.SendMessage(q.cid, 0x90, {0x00});
    });
    Bytes reply;
    // The area must also hold the three header bytes: 300 data bytes need 303, so 100 is refused
    // and 303 is just enough.
    EXPECT_EQ(Exchange(r, CborMessage({0x04}), &reply, 100), KY_FIDO_ERR_RESPONSE);
    EXPECT_EQ(Exchange(r, CborMessage({0x04}), &reply, 303), 0u);
    EXPECT_EQ(reply.size(), 303u);
    // The long reply was read whole: the next exchange gets its own answer.
    EXPECT_EQ(Exchange(r, CborMessage({0x04, 0x05}), &reply), 0u);
    EXPECT_EQ(reply, CborMessage({0x00}));
}

TEST_F(CtapHidTest, RequestsThatDoNotFitAreRefused)
{
    DeviceRecord* r = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    ASSERT_NE(r, nullptr);
    Bytes reply;
    // Two bytes cannot hold the command and the two-byte BCNT.
    EXPECT_EQ(Exchange(r, {0x90, 0x00}, &reply), KY_FIDO_ERR_PARAM);
    Bytes lying = CborMessage(Pattern(70));
    lying[1] = 0x01;  // BCNT 326 with 70 data bytes
    // Trusting this count would mean reading 256 bytes beyond the caller's data, so the count is
    // checked against the length handed over.
    EXPECT_EQ(Exchange(r, lying, &reply), KY_FIDO_ERR_PARAM);
    // Here the count matches the data. The request is refused for its size alone, although 4200 is
    // still below the 7609 bytes that CTAPHID framing can carry.
    EXPECT_EQ(Exchange(r, CborMessage(Pattern(4200)), &reply), KY_FIDO_ERR_PARAM);
}

// The key waits for a finger and sends keep-alives; another thread cancels.
TEST_F(CtapHidTest, CancelFromAnotherThreadEndsTheExchangeAndItsReplyIsConsumed)
{
    DeviceRecord* r = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    ASSERT_NE(r, nullptr);
    std::atomic<int> vendorCancels{0};
    server_.SetCtapHandler([&](Link& l, const Request& q) {
        // The request 40 gets no answer of its own, just keep-alives with status 2, so the
        // exchange stays open until the cancel frame 91 arrives.
        if (q.cmd == 0x90 && q.data == Bytes{0x40}) {
            l.StartKeepAlive(q.cid, 0x02, 20);
        } else if (q.cmd == 0x91) {
            l.StopKeepAlive();
            l.SendMessage(q.cid, 0x90, {0x2D});  // the cancelled command's answer
        } else if (q.cmd == 0x80) {
            ++vendorCancels;
            l.SendMessage(q.cid, 0xBF, {0x01});  // the key does not know this frame
        } else if (q.cmd == 0x90) {
            l.SendMessage(q.cid, 0x90, {0x00, 0x99});
        }
    });
    // The worker writes this while the test thread runs, hence the atomic. FFFFFFFF is a starting
    // value that differs from the expected result.
    std::atomic<uint32_t> result{0xFFFFFFFF};
    std::thread worker([&] {
        Bytes reply;
        result = Exchange(r, CborMessage({0x40}), &reply);
    });
    // Wait until the key's keep-alives reach the exchange.
    uint8_t status = 0;
    uint32_t len = 0;
    // Cancelling before the exchange has begun would test a different case, so the test first
    // waits for status 2. The loop ends after 500 rounds of 10 ms, about five seconds, if it never
    // comes.
    for (int i = 0; i < 500 && status != 0x02; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        driver_.GetInfo(r, kInfoChannelStatus, &status, &len);
    }
    ASSERT_EQ(status, 0x02);
    const uint8_t request[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(driver_.Control(r, kControlCancel, request, 4), 0u);
    // After the join the result is final, and the frames the exchange sent can be looked at.
    worker.join();
    EXPECT_EQ(result.load(), KY_FIDO_ERR_HID_CANCELLED);
    std::vector<Bytes> mine = ReportsOn(server_.OutputReports(), r->cid);
    bool sawCancel = false, sawVendor = false;
    for (const Bytes& rep : mine) {
        // 91 is the CTAPHID cancel command with its first-packet bit, and it carries no data, so
        // both count bytes are 0.
        sawCancel = sawCancel || (rep[5] == 0x91 && rep[6] == 0 && rep[7] == 0);
        // The command 80 57 05 00 00 stands directly after the channel id, with no CTAPHID header
        // in front of it. That is why the key's handler above sees it as command 0x80.
        sawVendor = sawVendor || Bytes(rep.begin() + 5, rep.begin() + 10) == Bytes{0x80, 0x57, 0x05, 0x00, 0x00};
    }
    EXPECT_TRUE(sawCancel);
    EXPECT_TRUE(sawVendor);
    EXPECT_EQ(vendorCancels.load(), 1);
    EXPECT_EQ(r->cancelRequest.load(), 0u) << "used up";
    // Neither the 2D answer nor the error frame answers the next exchange.
    Bytes reply;
    // If the cancelled exchange had left a reply unread, this one would return 90 00 01 2D or the
    // BF frame instead of its own answer.
    ASSERT_EQ(Exchange(r, CborMessage({0x04}), &reply), 0u);
    EXPECT_EQ(reply, CborMessage({0x00, 0x99}));
}

// A cancel request waits for the next exchange of its own device only.
TEST_F(CtapHidTest, CancelRequestBelongsToOneDevice)
{
    // Both records are connections to the same path, so the request has to be kept by connection
    // and not by device name.
    DeviceRecord* a = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    DeviceRecord* b = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const uint8_t request[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // No exchange is running on either connection. The request stays with the first one until its
    // next exchange, even though the second is used in between.
    ASSERT_EQ(driver_.Control(a, kControlCancel, request, 4), 0u);
    Bytes reply;
    EXPECT_EQ(Exchange(b, CborMessage({0x04}), &reply), 0u);
    EXPECT_EQ(Exchange(a, CborMessage({0x04}), &reply), KY_FIDO_ERR_HID_CANCELLED);
    // The refused exchange used up the request, so the same call now succeeds.
    EXPECT_EQ(Exchange(a, CborMessage({0x04}), &reply), 0u);
    EXPECT_EQ(reply, CborMessage({0x04}));
    // The cancel control takes exactly the four-byte request used above; three bytes are a
    // parameter error.
    EXPECT_EQ(driver_.Control(a, kControlCancel, request, 3), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(driver_.Control(a, 7, nullptr, 0), 0u) << "other controls do nothing";
}

// The 2000 ms read time-out: a key that never answers.
TEST_F(CtapHidTest, SilentKeyTimesOutAfterTwoSeconds)
{
    DeviceRecord* r = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    ASSERT_NE(r, nullptr);
    server_.SetCtapHandler([](Link&, const Request&) {});
    // The clock starts after the connect, so the time spent on INIT and the probe does not count.
    auto start = std::chrono::steady_clock::now();
    Bytes reply;
    EXPECT_EQ(Exchange(r, CborMessage({0x04}), &reply), kyplat::kHidErrIoPending);
    // The limit is 1900 and not 2000 ms, which leaves room for a timer that fires slightly early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
}

TEST_F(CtapHidTest, RemovedKeyIsGoneAndItsExchangesFail)
{
    DeviceRecord* r = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    ASSERT_NE(r, nullptr);
    // 7 is neither of the two states, so a call that returned 0 without storing a state would
    // show.
    uint32_t state = 7;
    ASSERT_EQ(driver_.CheckState(r, &state), 0u);
    EXPECT_EQ(state, 1u);
    server_.RemoveKeys();
    ASSERT_EQ(driver_.CheckState(r, &state), 0u);
    // Removal is reported through the state; the call itself still succeeds.
    EXPECT_EQ(state, 0u);
    Bytes reply;
    EXPECT_EQ(Exchange(r, CborMessage({0x04}), &reply), kyplat::kHidErrNotConnected);
    DeviceRecord* none = nullptr;
    EXPECT_EQ(driver_.Connect(FidoPath().c_str(), &none, KY_DEVKIND_FIDO_HID), kyplat::kHidErrFileNotFound);
    EXPECT_EQ(none, nullptr);
}

// Name, ids and CTAP version are those of the connection asked about, also
// when another device was connected after it.
TEST_F(CtapHidTest, DriverAnswersForTheConnectionAskedAbout)
{
    DeviceRecord* a = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    DeviceRecord* b = Connect(VendorPath(), KY_DEVKIND_VENDOR_HID);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->devClass, KY_DEVCLASS_VENDOR_HID);
    // Both connections reach the same kind of key, so the probe gives them equal types. Changing
    // the record makes the answers differ, and a driver that answered from the latest connection
    // would fail on the first case.
    b->fidoType = 2;  // as if the second device did not list FIDO_2_1
    const struct {
        DeviceRecord* record;
        std::string name;
        uint8_t type;
    } cases[] = {{a, FidoPath(), 1}, {b, VendorPath(), 2}};
    for (const auto& c : cases) {
        char name[260] = {};
        uint32_t len = 0;
        ASSERT_EQ(driver_.GetInfo(c.record, kInfoDeviceName, name, &len), 0u);
        // Building the string from the returned length shows that the length leaves out the
        // terminator.
        EXPECT_EQ(std::string(name, len), c.name);
        uint32_t vidPid = 0;
        ASSERT_EQ(driver_.GetInfo(c.record, kInfoVidPid, &vidPid, &len), 0u);
        EXPECT_EQ(len, 4u);
        // The vendor id is in the high half and the product id in the low half.
        EXPECT_EQ(vidPid, uint32_t(kTestVid) << 16 | kTestPid);
        uint8_t type = 0;
        ASSERT_EQ(driver_.GetInfo(c.record, kInfoFidoType, &type, &len), 0u);
        EXPECT_EQ(len, 1u);
        EXPECT_EQ(type, c.type) << c.name;
    }
    uint8_t type = 0;
    uint32_t len = 0;
    // An unknown kind of information is not an error, so a result of 0 does not prove that
    // something was stored. A missing output area or record is refused.
    EXPECT_EQ(driver_.GetInfo(a, 99, &type, &len), 0u);
    EXPECT_EQ(driver_.GetInfo(a, kInfoFidoType, nullptr, &len), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(driver_.GetInfo(nullptr, kInfoFidoType, &type, &len), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(driver_.GetProtocol(a), 0u);
}

// ---- Feature reports (vendor interface) ----

class FeatureTest : public FakeKeyTest {
protected:
    // GET_FEATURE answers in order: a status, or a report built from
    // control, length and data; once used up, time-outs.
    struct Answer {
        // With a status other than OK the remaining fields are not used.
        int32_t status;
        // The length is kept apart from the size of the data so that a script can announce a
        // length that does not match, as the 62 in the table below does.
        uint8_t tag, control, length;
        Bytes data;
    };
    void Script(std::vector<Answer> answers)
    {
        // The handler runs after this method has returned, so the answers must outlive its locals.
        // The position is shared as well, so that copies of the handler go on counting together.
        auto queue = std::make_shared<std::vector<Answer>>(std::move(answers));
        auto next = std::make_shared<size_t>(0);
        server_.SetFeatureHandlers([](const Bytes&) { return static_cast<int32_t>(SIMKEY_HID_OK); },
                                   [queue, next](Bytes* report) {
                                       // Running out of answers acts as a silent key, which is why
                                       // an empty script means that every poll times out.
                                       if (*next >= queue->size()) return static_cast<int32_t>(SIMKEY_HID_ERR_TIMEOUT);
                                       const Answer& a = (*queue)[(*next)++];
                                       if (a.status != SIMKEY_HID_OK) return a.status;
                                       (*report)[1] = a.tag;
                                       (*report)[2] = a.control;
                                       (*report)[3] = a.length;
                                       // The data starts after the report id, tag, control and
                                       // length. A 65-byte report leaves 61 bytes for it, so no
                                       // script may hold more.
                                       std::copy(a.data.begin(), a.data.end(), report->begin() + 4);
                                       return static_cast<int32_t>(SIMKEY_HID_OK);
                                   });
        // The connect has already sent the probe through feature reports. Without this its writes
        // and polls would be counted with those of the test.
        server_.ClearRecords();
    }
    static Answer Chunk(uint8_t control, const Bytes& data)
    {
        // 21 is the tag that the channel sends and accepts; a report with another tag is skipped.
        return {SIMKEY_HID_OK, 0x21, control, static_cast<uint8_t>(data.size()), data};
    }
};

TEST_F(FeatureTest, RequestIsCutInto61ByteChunksAndTheReplyJoined)
{
    DeviceRecord* r = Connect(VendorPath(), KY_DEVKIND_VENDOR_HID);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->fidoType, 1u) << "the probe went through feature reports";
    Bytes a = Pattern(61, 1), b = Pattern(61, 2), c = Pattern(5, 3);
    // In the control byte, 20 says that more chunks follow and the low bits number the chunk: 20
    // is chunk 0, 21 is chunk 1, and 02 is chunk 2 and the last.
    Script({Chunk(0x20, a), Chunk(0x21, b), Chunk(0x02, c)});
    // 130 bytes are cut into 61 + 61 + 8, with the same control bytes as the scripted reply.
    Bytes request = Pattern(130, 9);
    Bytes reply;
    ASSERT_EQ(Exchange(r, request, &reply), 0u);
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    joined.insert(joined.end(), c.begin(), c.end());
    EXPECT_EQ(reply, joined);
    std::vector<Bytes> writes = server_.FeatureWrites();
    ASSERT_EQ(writes.size(), 3u);
    uint8_t controls[3] = {0x20, 0x21, 0x02};
    uint8_t lengths[3] = {61, 61, 8};
    Bytes sent;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(writes[i][0], 0x00);
        EXPECT_EQ(writes[i][1], 0x21);
        EXPECT_EQ(writes[i][2], controls[i]);
        EXPECT_EQ(writes[i][3], lengths[i]);
        // The length byte bounds what is taken from a report, so the unused end of the last chunk
        // does not get into the comparison.
        sent.insert(sent.end(), writes[i].begin() + 4, writes[i].begin() + 4 + lengths[i]);
    }
    EXPECT_EQ(sent, request);
}

TEST_F(FeatureTest, AnswersTable)
{
    DeviceRecord* r = Connect(VendorPath(), KY_DEVKIND_VENDOR_HID);
    ASSERT_NE(r, nullptr);
    struct Case {
        const char* what;
        std::vector<Answer> answers;
        uint32_t result;
        Bytes reply;
        // The polls show which answers are final. Busy answers, stray reports, time-outs and I/O
        // errors lead to another poll, up to five failed ones in a row, while a bad frame or a
        // missing device ends the exchange at once.
        int polls;
    } cases[] = {
        {"length 61", {Chunk(0x00, Pattern(61))}, 0, Pattern(61), 1},
        {"length above 61", {{SIMKEY_HID_OK, 0x21, 0x00, 62, Pattern(61)}}, KY_FIDO_ERR_HID_FRAME, {}, 1},
        {"sequence gap", {Chunk(0x20, {1}), Chunk(0x23, {2})}, KY_FIDO_ERR_HID_FRAME, {}, 2},
        {"unknown control", {Chunk(0x40, {1})}, KY_FIDO_ERR_HID_FRAME, {}, 1},
        {"busy then data",
         {{SIMKEY_HID_OK, 0x21, 0xC3, 1, {0x05}}, {SIMKEY_HID_OK, 0x21, 0xC3, 1, {0x06}}, Chunk(0x00, {0x90, 0x00})},
         0, {0x90, 0x00}, 3},
        {"stray report skipped", {{SIMKEY_HID_OK, 0x55, 0x00, 1, {1}}, Chunk(0x00, {0x90, 0x00})}, 0, {0x90, 0x00}, 2},
        {"time-outs then data",
         {{SIMKEY_HID_ERR_TIMEOUT, 0, 0, 0, {}}, {SIMKEY_HID_ERR_IO, 0, 0, 0, {}}, Chunk(0x00, {0x61})}, 0, {0x61}, 3},
        {"five time-outs", {}, kyplat::kHidErrSemTimeout, {}, 5},
        {"device gone", {{SIMKEY_HID_ERR_NO_DEVICE, 0, 0, 0, {}}}, kyplat::kHidErrNotConnected, {}, 1},
    };
    for (const Case& c : cases) {
        Script(c.answers);
        Bytes reply;
        EXPECT_EQ(Exchange(r, {0x80, 0xC5, 0x02, 0x00}, &reply), c.result) << c.what;
        EXPECT_EQ(reply, c.reply) << c.what;
        EXPECT_EQ(server_.GetFeatureCount(), c.polls) << c.what;
    }
    uint8_t status = 0;
    uint32_t len = 0;
    // The busy case is not the last in the table, so its status byte has to survive the exchanges
    // that come after it.
    ASSERT_EQ(driver_.GetInfo(r, kInfoChannelStatus, &status, &len), 0u);
    EXPECT_EQ(status, 0x06) << "the last busy answer's byte";
}

TEST_F(FeatureTest, ResendAnswerSendsTheRequestAgain)
{
    DeviceRecord* r = Connect(VendorPath(), KY_DEVKIND_VENDOR_HID);
    ASSERT_NE(r, nullptr);
    // Control C4 carries no data and asks for the whole request again. The second write must equal
    // the first byte for byte, with the chunk number starting over.
    Script({{SIMKEY_HID_OK, 0x21, 0xC4, 0, {}}, Chunk(0x00, {0x90, 0x00})});
    Bytes reply;
    ASSERT_EQ(Exchange(r, {0x00, 0x84, 0x00, 0x00, 0x20}, &reply), 0u);
    EXPECT_EQ(reply, (Bytes{0x90, 0x00}));
    std::vector<Bytes> writes = server_.FeatureWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], writes[1]);
}

TEST_F(FeatureTest, CancelIsSeenAtAFailedPoll)
{
    DeviceRecord* r = Connect(VendorPath(), KY_DEVKIND_VENDOR_HID);
    ASSERT_NE(r, nullptr);
    // The empty script makes the first poll time out, and that is where the cancel is noticed. One
    // poll instead of five shows that the remaining tries were given up.
    Script({});
    const uint8_t request[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(driver_.Control(r, kControlCancel, request, 4), 0u);
    Bytes reply;
    EXPECT_EQ(Exchange(r, {0x80, 0x57, 0x00, 0x00}, &reply), KY_FIDO_ERR_HID_CANCELLED);
    EXPECT_EQ(server_.GetFeatureCount(), 1);
    EXPECT_EQ(r->cancelRequest.load(), 0u);
}

TEST_F(FeatureTest, ReplyLongerThanTheCallersAreaIsRefused)
{
    DeviceRecord* r = Connect(VendorPath(), KY_DEVKIND_VENDOR_HID);
    ASSERT_NE(r, nullptr);
    // The chunks join to 61 + 30 = 91 bytes. The first fits the area of 64 and the second does
    // not, so the check has to cover the joined length.
    Script({Chunk(0x20, Pattern(61)), Chunk(0x01, Pattern(30))});
    Bytes reply;
    EXPECT_EQ(Exchange(r, {0x80, 0xC5, 0x02, 0x00}, &reply, 64), KY_FIDO_ERR_RESPONSE);
}

} // namespace

namespace {

// The slots the driver does not route to a smart-card connection.
TEST(CcidChannelSlots, AnswerNotSupported)
{
    CcidChannel ccid;
    // The record was never connected; these slots answer without needing a card.
    DeviceRecord record;
    uint8_t byte = 0x55;
    uint32_t len = 7;
    // The preset values of byte and len must still be there afterwards, because an unsupported
    // slot may not touch the caller's output.
    EXPECT_EQ(ccid.GetChannelStatus(&record, &byte, &len), KY_FIDO_ERR_NOT_SUPPORTED);
    EXPECT_EQ(byte, 0x55);
    EXPECT_EQ(len, 7u);
    const uint8_t request[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(ccid.SetFpCancleData(&record, request, 4), KY_FIDO_ERR_NOT_SUPPORTED);
    EXPECT_EQ(ccid.FidoCancleSend(&record), KY_FIDO_ERR_NOT_SUPPORTED);
    EXPECT_EQ(ccid.Reserved(&record, &byte, 1), KY_FIDO_ERR_NOT_SUPPORTED);
    EXPECT_EQ(record.cancelRequest.load(), 0u);
    HidChannel hid;
    // The HID channel differs in this slot: it does nothing and reports success.
    EXPECT_EQ(hid.Reserved(&record, &byte, 1), 0u);
}

class CancelSendTest : public FakeKeyTest {};

TEST_F(CancelSendTest, VendorInterfaceSendsTheFingerprintCancelCommand)
{
    DeviceRecord* vendor = Connect(VendorPath(), KY_DEVKIND_VENDOR_HID);
    DeviceRecord* fido = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    ASSERT_NE(vendor, nullptr);
    ASSERT_NE(fido, nullptr);
    server_.SetFeatureHandlers([](const Bytes&) { return static_cast<int32_t>(SIMKEY_HID_OK); },
                               [](Bytes* report) {
                                   (*report)[1] = 0x21;
                                   (*report)[3] = 2;
                                   (*report)[4] = 0x90;
                                   return static_cast<int32_t>(SIMKEY_HID_OK);
                               });
    // The connects have left output reports and feature writes behind. Clearing them makes the
    // single write and the empty list checked below belong to the cancel calls.
    server_.ClearRecords();
    // A separate channel object works on records that the driver connected, because the state
    // these calls need is in the record.
    HidChannel channel;
    EXPECT_EQ(channel.FidoCancleSend(vendor), 0u);
    std::vector<Bytes> writes = server_.FeatureWrites();
    ASSERT_EQ(writes.size(), 1u);
    // The comparison starts at the length byte: 5, and then the five-byte command.
    EXPECT_EQ(Bytes(writes[0].begin() + 3, writes[0].begin() + 9), (Bytes{5, 0x80, 0x57, 0x05, 0x00, 0x00}));
    // On the FIDO interface nothing is sent from here. The call marks the record, and the exchange
    // that acts on the mark sends the cancel frames itself, so two threads do not write to the
    // channel at once.
    EXPECT_EQ(channel.FidoCancleSend(fido), 0u);
    EXPECT_NE(fido->cancelRequest.load(), 0u) << "acted on by the next exchange";
    EXPECT_TRUE(server_.OutputReports().empty());
}

} // namespace

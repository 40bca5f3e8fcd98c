/*
 * Drives the CTAPHID engine the way a host would, with whole packets in and whole packets out. The
 * helpers split a message into an init packet and continuation packets, and join the replies
 * again. Packets go in through onPacket, tick moves the engine on, and the engine's callback puts
 * outgoing packets in a queue that the receiving helper empties. Commands that need the person go
 * on while the test thread does other things, so a reply may only show up after later ticks. The
 * key and its presence and fault controls are reached directly to play the person and to provoke
 * errors.
 */
#include "hid/CtapHidEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include "TestKey.h"

namespace simkey {
namespace {

using namespace ctaphid;
using Packet = std::vector<uint8_t>;

struct Message {
    uint32_t cid = 0;
    uint8_t cmd = 0;
    Bytes payload;
};

class CtapHidEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        key = test::makeKey();
        // The callback copies the packet, so the queue does not depend on the engine's buffer. The
        // queue has no lock: the tests rely on the callback running on the thread that calls
        // onPacket and tick.
        engine = std::make_unique<CtapHidEngine>(
            *key, [this](int, const uint8_t* p) { sent.emplace_back(p, p + kPacketSize); }, [] {});
    }

    void packet(const Packet& p) { engine->onPacket(p.data(), p.size()); }

    // The length field bcnt is given apart from the data, so a test can claim a length that the
    // data doesn't have, such as 0x2000 with a single byte. The channel and the length are
    // big-endian, data beyond kInitData is left out and unused bytes stay zero.
    static Packet initPacket(uint32_t cid, uint8_t cmd, uint16_t bcnt, const Bytes& data) {
        Packet p(kPacketSize, 0);
        p[0] = uint8_t(cid >> 24), p[1] = uint8_t(cid >> 16), p[2] = uint8_t(cid >> 8), p[3] = uint8_t(cid);
        p[4] = cmd;
        p[5] = uint8_t(bcnt >> 8), p[6] = uint8_t(bcnt);
        std::copy(data.begin(), data.begin() + long(std::min(data.size(), kInitData)), p.begin() + 7);
        return p;
    }

    // The offset counts from the start of the whole message, not from the end of the init packet.
    // It must not exceed data.size(), or the unsigned subtraction below wraps round.
    static Packet contPacket(uint32_t cid, uint8_t seq, const Bytes& data, size_t off) {
        Packet p(kPacketSize, 0);
        p[0] = uint8_t(cid >> 24), p[1] = uint8_t(cid >> 16), p[2] = uint8_t(cid >> 8), p[3] = uint8_t(cid);
        p[4] = seq;
        size_t n = std::min(kContData, data.size() - off);
        std::copy(data.begin() + long(off), data.begin() + long(off + n), p.begin() + 5);
        return p;
    }

    // Sends all packets at once without looking at replies. With 57 data bytes in the first packet
    // and 59 in each later one, a 300-byte message takes six packets: 57, four times 59, and 7.
    // The length field has 16 bits, so the payload must stay below 65536 bytes.
    void send(uint32_t cid, uint8_t cmd, const Bytes& payload) {
        packet(initPacket(cid, cmd, uint16_t(payload.size()), payload));
        uint8_t seq = 0;
        for (size_t off = kInitData; off < payload.size(); off += kContData) packet(contPacket(cid, seq++, payload, off));
    }

    // Runs the engine until a whole message (other than a keep-alive) is out.
    std::optional<Message> receive(std::vector<uint8_t>* keepalives = nullptr) {
        // A limit on the whole wait, so an engine that never answers gives nullopt and a failed
        // test, not a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // The queue is emptied before the first tick, so replies already sent from within
            // onPacket are taken without a delay.
            while (!sent.empty()) {
                Packet p = sent.front();
                sent.pop_front();
                Message m;
                m.cid = readU32(p.data());
                m.cmd = p[4];
                size_t total = readU16(p.data() + 5);
                // Only the announced length is taken; the rest of the packet is padding.
                m.payload.assign(p.begin() + 7, p.begin() + 7 + long(std::min(total, kInitData)));
                uint8_t seq = 0;
                while (m.payload.size() < total) {
                    // A reply has to be queued in one go: if the first packet is there but a
                    // continuation is not, this counts as a failure and there is no further tick.
                    if (sent.empty()) return std::nullopt;
                    Packet c = sent.front();
                    sent.pop_front();
                    // Continuations are numbered from 0 for each message, so a lost or swapped
                    // packet shows up here.
                    EXPECT_EQ(c[4], seq++);
                    size_t n = std::min(kContData, total - m.payload.size());
                    m.payload.insert(m.payload.end(), c.begin() + 5, c.begin() + 5 + long(n));
                }
                // Keep-alives are read like any message, then dropped, with their status byte kept
                // if the caller asked for it. Other messages, errors included, are returned to the
                // caller.
                if (m.cmd == kKeepalive) {
                    if (keepalives) keepalives->push_back(m.payload.at(0));
                    continue;
                }
                return m;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            engine->tick();
        }
    }

    // Opens a channel on the broadcast channel with an eight-byte nonce. The reply repeats the
    // nonce, so the new channel number starts at offset 8. On failure it returns 0, which the
    // engine does not accept as a channel.
    uint32_t allocateChannel() {
        Bytes nonce{1, 2, 3, 4, 5, 6, 7, 8};
        send(kBroadcastCid, kInit, nonce);
        auto m = receive();
        EXPECT_TRUE(m);
        return m ? readU32(m->payload.data() + 8) : 0;
    }

    // Members are destroyed in reverse order, so the engine goes before the key it was built on.
    std::unique_ptr<SimKey> key;
    std::unique_ptr<CtapHidEngine> engine;
    std::deque<Packet> sent;
};

TEST_F(CtapHidEngineTest, InitEchoesTheNonceAndGivesANewChannel) {
    Bytes nonce{8, 7, 6, 5, 4, 3, 2, 1};
    send(kBroadcastCid, kInit, nonce);
    auto m = receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cid, kBroadcastCid);
    EXPECT_EQ(m->cmd, kInit);
    // The 17 bytes are the nonce (0 to 7), the channel (8 to 11), the protocol version (12), three
    // bytes that are not checked here, and the capability flags (16).
    ASSERT_EQ(m->payload.size(), 17u);
    EXPECT_EQ(Bytes(m->payload.begin(), m->payload.begin() + 8), nonce);
    uint32_t cid = readU32(m->payload.data() + 8);
    EXPECT_NE(cid, 0u);
    EXPECT_NE(cid, kBroadcastCid);
    EXPECT_EQ(m->payload[12], 2);                   // protocol version
    EXPECT_EQ(m->payload[16] & kCapabilityCbor, kCapabilityCbor);
    EXPECT_NE(allocateChannel(), cid);  // each INIT gets its own channel
}

TEST_F(CtapHidEngineTest, LongPingComesBackWhole) {
    uint32_t cid = allocateChannel();
    Bytes data(300);
    // Multiplying by 7 modulo 256 repeats only after 256 bytes, so a lost, doubled or swapped
    // packet changes the data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    send(cid, kPing, data);
    auto m = receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cmd, kPing);
    EXPECT_EQ(m->payload, data);
}

TEST_F(CtapHidEngineTest, BadInputGetsTheStandardErrors) {
    uint32_t cid = allocateChannel();
    struct Case {
        const char* what;
        std::vector<Packet> packets;
        uint32_t replyCid;
        uint8_t error;
    };
    Bytes big(200, 0x11);
    // The cases run in order on one engine and share cid, so each error must also leave the engine
    // ready for the next case. In the sequence gap, 57 of 200 bytes have arrived and continuation
    // 0 is due, but 1 comes. In the last case the second init packet ends the unfinished ping with
    // an error instead of replacing it.
    const Case cases[] = {
        {"unknown channel", {initPacket(0x7777, kPing, 1, {0})}, 0x7777, kErrInvalidChannel},
        {"channel 0", {initPacket(0, kPing, 1, {0})}, 0, kErrInvalidChannel},
        {"broadcast is for INIT only", {initPacket(kBroadcastCid, kCbor, 1, {4})}, kBroadcastCid, kErrInvalidChannel},
        {"INIT with a short nonce", {initPacket(kBroadcastCid, kInit, 4, {1, 2, 3, 4})}, kBroadcastCid, kErrInvalidLen},
        {"message too long", {initPacket(cid, kCbor, 0x2000, {4})}, cid, kErrInvalidLen},
        {"unknown command", {initPacket(cid, 0xA5, 0, {})}, cid, kErrInvalidCmd},
        {"WINK is not offered", {initPacket(cid, kWink, 0, {})}, cid, kErrInvalidCmd},
        {"empty CBOR message", {initPacket(cid, kCbor, 0, {})}, cid, kErrInvalidLen},
        {"sequence gap", {initPacket(cid, kPing, 200, big), contPacket(cid, 1, big, 57)}, cid, kErrInvalidSeq},
        {"new message before the old is whole", {initPacket(cid, kPing, 200, big), initPacket(cid, kPing, 1, {0})},
         cid, kErrInvalidSeq},
    };
    for (const auto& c : cases) {
        for (const auto& p : c.packets) packet(p);
        // Takes one reply for each case. If a case caused a second one, it would be read as the
        // answer to the next case and fail there.
        auto m = receive();
        ASSERT_TRUE(m) << c.what;
        EXPECT_EQ(m->cid, c.replyCid) << c.what;
        EXPECT_EQ(m->cmd, kError) << c.what;
        EXPECT_EQ(m->payload, Bytes{c.error}) << c.what;
    }
    // Stray continuation packets are ignored; the channel still works.
    packet(contPacket(cid, 3, big, 0));
    send(cid, kPing, {0x42});
    auto m = receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, Bytes{0x42});
}

TEST_F(CtapHidEngineTest, OtherChannelIsBusyDuringAssembly) {
    uint32_t a = allocateChannel();
    uint32_t b = allocateChannel();
    Bytes big(100, 0x22);
    // The first packet carries 57 of the 100 bytes, so channel a keeps the engine in assembly
    // until the other 43 arrive.
    packet(initPacket(a, kPing, 100, big));
    packet(initPacket(b, kPing, 1, {1}));
    auto m = receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cid, b);
    EXPECT_EQ(m->payload, Bytes{kErrChannelBusy});
    // Being refused must not disturb the message in progress: channel a carries on with sequence 0
    // at offset 57 and gets its data back whole.
    packet(contPacket(a, 0, big, 57));
    m = receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cid, a);
    EXPECT_EQ(m->payload, big);
}

TEST_F(CtapHidEngineTest, UnfinishedMessageTimesOut) {
    uint32_t cid = allocateChannel();
    Bytes big(100, 0x33);
    packet(initPacket(cid, kPing, 100, big));
    // The ticks inside receive are what let the timeout fire, since no further packet arrives.
    auto m = receive();  // the key gives up on its own (after half a second)
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, Bytes{kErrMsgTimeout});
}

TEST_F(CtapHidEngineTest, CborCarriesCtap2AndBadCborIsReported) {
    uint32_t cid = allocateChannel();
    send(cid, kCbor, {0x04});
    auto m = receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cmd, kCbor);
    ASSERT_GT(m->payload.size(), 100u);  // getInfo spans several packets
    EXPECT_EQ(m->payload[0], 0x00);
    struct Case {
        Bytes request;
        uint8_t status;
    };
    // The first byte is the command and the rest its CBOR parameters. 06 A2 01 01 02 18 63 is {1:
    // 1, 2: 99}, so the protocol is accepted and the subcommand refused. Such errors come back as
    // an ordinary CBOR reply of one status byte, and the channel stays usable for the next case.
    const Case cases[] = {
        {{0x06, 0xA1, 0x01}, 0x12},              // map cut short: invalid CBOR
        {{0x06, 0x81, 0x01}, 0x11},              // not a map
        {{0x06, 0xA1, 0x01, 0x01}, 0x14},        // clientPIN without subcommand
        {{0x06, 0xA2, 0x01, 0x02, 0x02, 0x01}, 0x02},  // PIN protocol 2 is not offered
        {{0x06, 0xA2, 0x01, 0x01, 0x02, 0x18, 0x63}, 0x3E},  // unknown subcommand
        {{0x55}, 0x01},                          // unknown CTAP command
        {{0x01, 0xA0}, 0x14},                    // makeCredential without parameters
    };
    for (const auto& c : cases) {
        send(cid, kCbor, c.request);
        m = receive();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload, Bytes{c.status}) << toHex(c.request);
    }
}

TEST_F(CtapHidEngineTest, VendorCommandCarriesAnApdu) {
    uint32_t cid = allocateChannel();
    // The APDU is the header 80 C5 03 00, the length 06, and six data bytes: the command 06 with
    // the map {1: 1, 2: 2}.
    send(cid, kVendorApdu, *fromHex("80C503000606A201010202"));
    auto m = receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cmd, kVendorApdu);
    // getKeyAgreement in the vendor frame: status, 80 bytes of CBOR, 9000 (length 0x53).
    ASSERT_EQ(m->payload.size(), 0x53u);
    EXPECT_EQ(toHex(Bytes(m->payload.begin(), m->payload.begin() + 14)), "00A101A501020338182001215820");
    EXPECT_EQ(toHex(Bytes(m->payload.begin() + 46, m->payload.begin() + 49)), "225820");
    EXPECT_EQ(toHex(Bytes(m->payload.end() - 2, m->payload.end())), "9000");
    // A kMsg request is answered in APDU terms: the refusal is the status word 6D00, not an error
    // packet.
    send(cid, kMsg, *fromHex("00030000"));
    m = receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, (Bytes{0x6D, 0x00}));
}

TEST_F(CtapHidEngineTest, KeepAlivesWhileWaitingThenTheReply) {
    uint32_t cid = allocateChannel();
    key->powerCycle();
    send(cid, kCbor, {0x07});  // reset waits for a touch
    std::vector<uint8_t> keepalives;
    // The touch has to come from a second thread, because this one must keep ticking in receive
    // for keep-alives to go out. The extra 300 ms after the wait has begun leave time for at least
    // one of them.
    std::thread person([this] {
        while (!key->presence().waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        key->presence().post(UserEvent::Touch);
    });
    auto m = receive(&keepalives);
    // Joined before any ASSERT, because an ASSERT returns from the test and destroying a thread
    // that is still joinable ends the program.
    person.join();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, Bytes{0x00});
    // The wait for the person was announced; once touched, the key may report
    // processing again before the reply, depending on when its keep-alive falls due.
    ASSERT_FALSE(keepalives.empty());
    EXPECT_NE(std::find(keepalives.begin(), keepalives.end(), kStatusUpNeeded), keepalives.end());
    for (uint8_t status : keepalives) EXPECT_TRUE(status == kStatusUpNeeded || status == kStatusProcessing) << int(status);
    // While a command runs, another channel is told the key is busy.
}

TEST_F(CtapHidEngineTest, CancelEndsAWaitingCommand) {
    uint32_t cid = allocateChannel();
    uint32_t other = allocateChannel();
    key->powerCycle();
    // Nothing ticks the engine in the loop that follows, so the reset must be running apart from
    // the thread that called onPacket.
    send(cid, kCbor, {0x07});
    while (!key->presence().waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    send(other, kPing, {1});
    auto m = receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cid, other);
    EXPECT_EQ(m->payload, Bytes{kErrChannelBusy});
    send(other, kCancel, {});  // a CANCEL from another channel changes nothing
    send(cid, kCancel, {});
    // CANCEL gets no reply of its own. The next message is the answer of the stopped command, on
    // its own channel and under kCbor, with the single status 2D.
    m = receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cid, cid);
    EXPECT_EQ(m->cmd, kCbor);
    EXPECT_EQ(m->payload, Bytes{0x2D});
}

TEST_F(CtapHidEngineTest, InjectedTransportFaults) {
    uint32_t cid = allocateChannel();
    // The count 1 uses the fault up on one command, so the next getInfo meets only the forced
    // status, and the third only the bad sequence.
    key->faults().inject(TransportFault::HidChannelBusy, 1);
    send(cid, kCbor, {0x04});
    auto m = receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, Bytes{kErrChannelBusy});
    key->faults().forceCtapStatus(0x27, 1);
    send(cid, kCbor, {0x04});
    m = receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, Bytes{0x27});
    key->faults().inject(TransportFault::HidBadSequence, 1);
    send(cid, kCbor, {0x04});
    // A slow machine may see keep-alives before the reply; they are not part of it.
    auto replyFrames = [this] {
        std::vector<Packet> frames;
        for (const Packet& p : sent)
            if (p[4] != kKeepalive) frames.push_back(p);
        return frames;
    };
    // Waits about a second at most for three frames, enough to see the init packet and the first
    // continuation.
    for (int i = 0; i < 200 && replyFrames().size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        engine->tick();
    }
    auto frames = replyFrames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0][4], kCbor);
    EXPECT_EQ(frames[1][4], 1);  // the first continuation claims sequence 1
}

}  // namespace
}  // namespace simkey

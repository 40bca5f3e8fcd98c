// The simulated HID bus as the host's platform layer sees it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "HidClient.h"
#include "TestKey.h"
#include "hid/HidSocketServer.h"

namespace simkey::test {
namespace {

// Every test gets a fresh key and a server listening on a socket inside its own temporary
// directory, so no state passes from one test to the next. A failed ASSERT in SetUp makes gtest
// skip the test body.
class HidSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        key = makeKey();
        path = dir.path() + "/hid.sock";
        server = std::make_unique<HidSocketServer>(*key, path);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
    }
    // Every call makes a separate connection, which stands for a separate program. EXPECT is used
    // because ASSERT cannot return from a function with a result, so after a failure the caller
    // still gets a client, though one with nothing opened.
    std::unique_ptr<HidClient> opened(uint8_t iface) {
        auto c = std::make_unique<HidClient>();
        EXPECT_TRUE(c->connect(path));
        EXPECT_EQ(c->open(key->config().hidInstance, iface), SIMKEY_HID_OK);
        return c;
    }
    // Lays out a 65-byte feature report: report number 0, two header bytes, the APDU's length,
    // then the APDU from byte 4. That leaves room for 61 bytes, and the copy doesn't check it, so
    // longer APDUs must not be passed in.
    static std::vector<uint8_t> featureChunk(const std::vector<uint8_t>& apdu) {
        std::vector<uint8_t> r(SIMKEY_HID_REPORT_SIZE, 0);
        r[1] = 0x21;
        r[2] = 0x00;
        r[3] = uint8_t(apdu.size());
        std::memcpy(r.data() + 4, apdu.data(), apdu.size());
        return r;
    }

    // Members are destroyed in reverse order: the server first, then the key it was built on, then
    // the directory that holds the socket. Keep the declarations in this order.
    TempDir dir;
    std::string path;
    std::unique_ptr<SimKey> key;
    std::unique_ptr<HidSocketServer> server;
};

TEST_F(HidSocketTest, EnumerationDescribesBothInterfaces) {
    HidClient c;
    ASSERT_TRUE(c.connect(path));
    auto list = c.enumerate();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    const DeviceConfig& cfg = key->config();
    // The order is part of what is tested: the vendor interface comes first and the FIDO interface
    // second.
    const simkey_hid_device_info& vendor = (*list)[0];
    const simkey_hid_device_info& fido = (*list)[1];
    for (const auto* d : {&vendor, &fido}) {
        EXPECT_EQ(d->vendor_id, cfg.vendorId);
        EXPECT_EQ(d->product_id, cfg.productId);
        EXPECT_EQ(d->instance, cfg.hidInstance);
        // strnlen stops at the end of the array, so a serial that fills the field without a
        // terminating zero is still read within bounds.
        EXPECT_EQ(std::string(d->serial, strnlen(d->serial, sizeof d->serial)), cfg.serial);
        ASSERT_LE(d->descriptor_length, SIMKEY_HID_DESCRIPTOR_MAX);
    }
    EXPECT_EQ(vendor.interface_number, SIMKEY_HID_IFACE_VENDOR);
    EXPECT_EQ(vendor.feature_report_length, SIMKEY_HID_REPORT_SIZE);
    EXPECT_EQ(fido.interface_number, SIMKEY_HID_IFACE_FIDO);
    EXPECT_EQ(fido.usage_page, 0xF1D0);
    EXPECT_EQ(fido.input_report_length, SIMKEY_HID_REPORT_SIZE);
    // The FIDO report descriptor starts with the FIDO usage page item.
    EXPECT_EQ(fido.descriptor[0], 0x06);
    // HID items are little-endian: 0x06 announces a usage page with two data bytes, and D0 F1
    // reads as 0xF1D0, the usage_page expected above.
    EXPECT_EQ(fido.descriptor[1], 0xD0);
    EXPECT_EQ(fido.descriptor[2], 0xF1);
}

TEST_F(HidSocketTest, OpenAndRequestErrors) {
    HidClient c;
    ASSERT_TRUE(c.connect(path));
    // A refused open doesn't end the connection: the same client goes on to try a second open and
    // a feature request, and gets a status code for each.
    EXPECT_EQ(c.open(key->config().hidInstance + 1, SIMKEY_HID_IFACE_FIDO), SIMKEY_HID_ERR_NO_DEVICE);
    EXPECT_EQ(c.open(key->config().hidInstance, 7), SIMKEY_HID_ERR_NO_DEVICE);
    std::vector<uint8_t> r;
    EXPECT_EQ(c.getFeature(r), SIMKEY_HID_ERR_NOT_OPEN);
    // Here the open succeeds and the request itself is refused, because feature reports are not
    // served on the FIDO interface.
    auto fido = opened(SIMKEY_HID_IFACE_FIDO);
    std::vector<uint8_t> report(SIMKEY_HID_REPORT_SIZE, 0);
    EXPECT_EQ(fido->setFeature(report.data()), SIMKEY_HID_ERR_UNSUPPORTED);
}

TEST_F(HidSocketTest, FeatureExchangeAndInjectedFailures) {
    auto vendor = opened(SIMKEY_HID_IFACE_VENDOR);
    // The last two APDU bytes are the data length 1 and the data byte 0x04, the same GetInfo
    // command that the CTAPHID tests below send.
    auto req = featureChunk({0x80, 0xC5, 0x03, 0x00, 0x01, 0x04});
    ASSERT_EQ(vendor->setFeature(req.data()), SIMKEY_HID_OK);
    // One failure of each kind is queued after the request was accepted. The next two reads use
    // them up in this order, and the loop below shows that the reply is still there afterwards.
    key->faults().inject(TransportFault::FeatureTimeout, 1);
    key->faults().inject(TransportFault::FeatureIoError, 1);
    std::vector<uint8_t> r;
    EXPECT_EQ(vendor->getFeature(r), SIMKEY_HID_ERR_TIMEOUT);
    EXPECT_EQ(vendor->getFeature(r), SIMKEY_HID_ERR_IO);
    std::vector<uint8_t> reply;
    // The host polls while the key answers busy; a loaded machine may take a
    // while to run the command, so the bound is time, not a count of polls.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(vendor->getFeature(r), SIMKEY_HID_OK);
        ASSERT_EQ(r.size(), SIMKEY_HID_REPORT_SIZE);
        // 0xC3 in the status byte means the key is still working, so the report holds no reply
        // data and is read again at once.
        if (r[2] == 0xC3) continue;
        // Byte 3 counts the data bytes that start at byte 4; the rest of the report is padding and
        // must not be added to the reply.
        reply.insert(reply.end(), r.begin() + 4, r.begin() + 4 + r[3]);
        // Bit 0x20 says that another chunk follows. The first report without it ends the reply.
        if (!(r[2] & 0x20)) break;
    }
    // This stops the test if the deadline passed with too little data, and it keeps the index
    // size() - 2 below in range.
    ASSERT_GT(reply.size(), 100u);
    EXPECT_EQ(reply[0], 0x00);
    // The reply ends in a two-byte status word, so the second byte from the end is the 0x90 of 90
    // 00, success. The leading 0x00 is the CTAP status.
    EXPECT_EQ(reply[reply.size() - 2], 0x90);
}

TEST_F(HidSocketTest, RemovalClosesOpenHandles) {
    auto fido = opened(SIMKEY_HID_IFACE_FIDO);
    key->setPresent(false);
    // readReport gives nullopt for a timeout as well as for a closed connection, so only
    // closedByPeer() on the next line proves that the removal ended the handle.
    EXPECT_FALSE(fido->readReport(5000));
    EXPECT_TRUE(fido->closedByPeer());
    // The bus itself outlives the key: new connections are accepted while it is absent, but the
    // list is empty and an open finds no device.
    HidClient c;
    ASSERT_TRUE(c.connect(path));
    auto list = c.enumerate();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(c.open(key->config().hidInstance, SIMKEY_HID_IFACE_FIDO), SIMKEY_HID_ERR_NO_DEVICE);
    key->setPresent(true);
    HidClient d;
    ASSERT_TRUE(d.connect(path));
    EXPECT_EQ(d.enumerate()->size(), 2u);
}

TEST_F(HidSocketTest, GarbageClosesOnlyThatConnection) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy leaves out the last byte of sun_path, which the zero initialisation has set, so the
    // path is terminated even if it is cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    // sizeof counts the terminating zero too, so 19 bytes go out. MSG_NOSIGNAL turns a write to a
    // closed socket into an error instead of a SIGPIPE that would kill the test program.
    ASSERT_GT(::send(fd, junk, sizeof junk, MSG_NOSIGNAL), 0);
    char buf[16];
    // The call blocks until the server acts; a result of 0 is an orderly end of the stream, with
    // no answer sent before it.
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);  // closed
    ::close(fd);
    // A CTAPHID exchange on another connection still works.
    auto fido = opened(SIMKEY_HID_IFACE_FIDO);
    // Report number 0, the broadcast channel, INIT (0x86), the length 0x0008, then the nonce 1 to
    // 8.
    uint8_t init[SIMKEY_HID_REPORT_SIZE] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(fido->writeReport(init, sizeof init));
    auto r = fido->readReport(5000);
    ASSERT_TRUE(r);
    // Input reports come without the report number, so everything sits one byte earlier than in an
    // output report: the command at 4, the length at 5 and 6, and the data from 7. That is why the
    // nonce is compared at 7 against init + 8.
    EXPECT_EQ((*r)[4], 0x86);
    EXPECT_EQ(std::memcmp(r->data() + 7, init + 8, 8), 0);
}

// ---- CTAPHID with two programs on the key ----

using Report = std::vector<uint8_t>;

constexpr uint32_t kBroadcast = 0xFFFFFFFF;
// All of these have the top bit set, which marks an initialisation packet. Continuation packets
// carry a sequence number below 0x80 in the same place.
constexpr uint8_t kPing = 0x81, kMsg = 0x83, kInit = 0x86, kCbor = 0x90, kKeepalive = 0xBB, kError = 0xBF;

// A default-constructed message (channel 0, command 0) is what receive() returns on failure. No
// test expects those values, so a timeout shows up in the checks of cid and cmd.
struct CtapMessage {
    uint32_t cid = 0;
    uint8_t cmd = 0;
    std::vector<uint8_t> data;
};

// The bytes are widened before the shift, because a byte of 0x80 or more shifted left by 24 would
// not fit a signed int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The output reports (report number 0 first) of one CTAPHID message: an
// initialisation packet with 57 data bytes, then continuations of 59.
std::vector<Report> ctapReports(uint32_t cid, uint8_t cmd, const std::vector<uint8_t>& data) {
    std::vector<Report> out;
    size_t at = 0;
    // The out.empty() test yields one packet even for a message without data.
    for (uint8_t seq = 0; out.empty() || at < data.size(); ++seq) {
        Report r(SIMKEY_HID_REPORT_SIZE, 0);
        for (int i = 0; i < 4; ++i) r[1 + i] = uint8_t(cid >> (24 - 8 * i));
        size_t head = 5;
        if (out.empty()) {
            r[5] = cmd;
            r[6] = uint8_t(data.size() >> 8);
            r[7] = uint8_t(data.size());
            head = 8;
        } else {
            // The first packet used up seq 0, so the continuations are numbered from 0 again.
            r[5] = uint8_t(seq - 1);
            head = 6;
        }
        // With 65-byte reports this is at most 65 - 8 = 57 bytes in the first packet and 65 - 6 =
        // 59 in the others. 150 bytes are split into 57, 59 and 34, and the last report keeps its
        // zero padding.
        size_t n = std::min(data.size() - at, r.size() - head);
        std::copy(data.begin() + long(at), data.begin() + long(at + n), r.begin() + long(head));
        at += n;
        out.push_back(r);
    }
    return out;
}

// A failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
void writeOne(HidClient& c, const Report& r) { ASSERT_TRUE(c.writeReport(r.data(), r.size())); }

void sendCtap(HidClient& c, uint32_t cid, uint8_t cmd, const std::vector<uint8_t>& data) {
    for (const Report& r : ctapReports(cid, cmd, data)) writeOne(c, r);
}

// The next whole message this program reads; keep-alives are skipped unless asked for.
CtapMessage receive(HidClient& c, bool keepalives = false) {
    for (;;) {
        auto first = c.readReport(10000);
        if (!first) return {};
        CtapMessage m{be32(first->data()), (*first)[4], {}};
        const size_t total = size_t((*first)[5]) << 8 | (*first)[6];
        // A short message is padded to the full packet, so only the announced length is kept, and
        // at most the 57 bytes that fit here.
        m.data.assign(first->begin() + 7, first->begin() + 7 + long(std::min<size_t>(total, 57)));
        for (uint8_t seq = 0; m.data.size() < total; ++seq) {
            auto next = c.readReport(10000);
            // Continuations must follow in order and on the same channel. A packet of another
            // message in between makes the whole result empty.
            if (!next || be32(next->data()) != m.cid || (*next)[4] != seq) return {};
            const size_t n = std::min<size_t>(total - m.data.size(), 59);
            m.data.insert(m.data.end(), next->begin() + 5, next->begin() + 5 + long(n));
        }
        if (m.cmd != kKeepalive || keepalives) return m;
    }
}

// INIT on the broadcast channel; the new channel from a reply that answers this nonce.
uint32_t allocate(HidClient& c, const std::vector<uint8_t>& nonce) {
    sendCtap(c, kBroadcast, kInit, nonce);
    CtapMessage m = receive(c);
    EXPECT_EQ(m.cid, kBroadcast);
    EXPECT_EQ(m.cmd, kInit);
    // The size is checked first, so that the nonce in bytes 0 to 7 and the channel in bytes 8 to
    // 11 can be read within bounds.
    if (m.data.size() != 17 || std::vector<uint8_t>(m.data.begin(), m.data.begin() + 8) != nonce) {
        ADD_FAILURE() << "INIT reply of " << m.data.size() << " bytes for another nonce";
        return 0;
    }
    return be32(m.data.data() + 8);
}

bool contains(const std::vector<uint8_t>& data, const std::string& text) {
    return std::search(data.begin(), data.end(), text.begin(), text.end()) != data.end();
}

// Each program's next message answers its own PING: no reply of another's
// program or a stray error was left for it.
void expectNothingElse(HidClient& c, uint32_t cid) {
    // Call this only after every awaited reply has been read, since the first message to arrive is
    // taken as the answer. The channel's low byte in the payload ties the echo to its sender.
    sendCtap(c, cid, kPing, {0x5A, uint8_t(cid)});
    CtapMessage m = receive(c);
    EXPECT_EQ(m.cid, cid);
    EXPECT_EQ(m.cmd, kPing);
    EXPECT_EQ(m.data, (std::vector<uint8_t>{0x5A, uint8_t(cid)}));
}

TEST_F(HidSocketTest, TwoProgramsEachGetTheirOwnReplies) {
    auto a = opened(SIMKEY_HID_IFACE_FIDO);
    auto b = opened(SIMKEY_HID_IFACE_FIDO);
    const std::vector<uint8_t> nonceA{1, 2, 3, 4, 5, 6, 7, 8}, nonceB{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};

    // Both INITs go out before either program reads: each reads only its own reply.
    sendCtap(*a, kBroadcast, kInit, nonceA);
    sendCtap(*b, kBroadcast, kInit, nonceB);
    uint32_t channel[2] = {};
    for (int i = 0; i < 2; ++i) {
        CtapMessage m = receive(i == 0 ? *a : *b);
        ASSERT_EQ(m.cid, kBroadcast) << i;
        ASSERT_EQ(m.cmd, kInit) << i;
        ASSERT_EQ(m.data.size(), 17u) << i;
        EXPECT_EQ(std::vector<uint8_t>(m.data.begin(), m.data.begin() + 8), i == 0 ? nonceA : nonceB) << i;
        channel[i] = be32(m.data.data() + 8);
    }
    const uint32_t ca = channel[0], cb = channel[1];
    EXPECT_NE(ca, cb);

    // CBOR on one channel, MSG on the other, both sent before either reads.
    sendCtap(*a, ca, kCbor, {0x04});  // authenticatorGetInfo
    sendCtap(*b, cb, kMsg, {0x00, 0x03, 0x00, 0x00});  // U2F_VERSION
    CtapMessage ra = receive(*a);
    EXPECT_EQ(ra.cid, ca);
    EXPECT_EQ(ra.cmd, kCbor);
    ASSERT_FALSE(ra.data.empty());
    EXPECT_EQ(ra.data[0], 0x00) << "CTAP2_OK";
    EXPECT_TRUE(contains(ra.data, "FIDO_2_0"));
    CtapMessage rb = receive(*b);
    EXPECT_EQ(rb.cid, cb);
    EXPECT_EQ(rb.cmd, kMsg);
    EXPECT_EQ(rb.data, (std::vector<uint8_t>{0x6D, 0x00})) << "no U2F applet: instruction not supported";

    // A half-sent message of one program is never mixed with the other's: the
    // other's request is answered in its turn.
    std::vector<uint8_t> long_(150);
    // 13 is odd, so the values repeat only after 256 steps and all 150 bytes differ. A lost or
    // swapped chunk cannot go unnoticed.
    for (size_t i = 0; i < long_.size(); ++i) long_[i] = uint8_t(i * 13 + 1);
    const std::vector<Report> ping = ctapReports(ca, kPing, long_);
    ASSERT_EQ(ping.size(), 3u);
    writeOne(*a, ping[0]);
    // This request arrives while the other program's PING is incomplete. It is held and answered
    // after the PING, not refused as busy, and b's own two requests keep their order.
    sendCtap(*b, cb, kCbor, {0x04});
    writeOne(*a, ping[1]);
    sendCtap(*b, cb, kPing, {0x77});  // behind b's own request
    writeOne(*a, ping[2]);
    ra = receive(*a);
    EXPECT_EQ(ra.cid, ca);
    EXPECT_EQ(ra.cmd, kPing);
    EXPECT_EQ(ra.data, long_);
    rb = receive(*b);
    EXPECT_EQ(rb.cid, cb);
    EXPECT_EQ(rb.cmd, kCbor);
    ASSERT_FALSE(rb.data.empty());
    EXPECT_EQ(rb.data[0], 0x00);
    rb = receive(*b);
    EXPECT_EQ(rb.cid, cb);
    EXPECT_EQ(rb.cmd, kPing);
    EXPECT_EQ(rb.data, std::vector<uint8_t>{0x77});

    expectNothingElse(*a, ca);
    expectNothingElse(*b, cb);
}

TEST_F(HidSocketTest, KeyWaitingForTheUserTellsAnotherChannelItIsBusy) {
    auto a = opened(SIMKEY_HID_IFACE_FIDO);
    auto b = opened(SIMKEY_HID_IFACE_FIDO);
    const uint32_t ca = allocate(*a, {1, 1, 1, 1, 1, 1, 1, 1});
    const uint32_t cb = allocate(*b, {2, 2, 2, 2, 2, 2, 2, 2});
    ASSERT_NE(ca, 0u);
    ASSERT_NE(cb, 0u);

    sendCtap(*a, ca, kCbor, {0x0B});  // authenticatorSelection waits for a touch
    CtapMessage waiting;
    // Earlier keep-alives may carry another status. Only after status 2 is the key known to wait
    // for a touch; sending b's request sooner would make the outcome depend on timing. On a
    // timeout the empty message fails the ASSERT and ends the loop.
    do {
        waiting = receive(*a, true);
        ASSERT_EQ(waiting.cid, ca);
        ASSERT_EQ(waiting.cmd, kKeepalive);
    } while (waiting.data != std::vector<uint8_t>{0x02});  // STATUS_UPNEEDED

    sendCtap(*b, cb, kCbor, {0x04});
    CtapMessage busy = receive(*b);
    EXPECT_EQ(busy.cid, cb);
    EXPECT_EQ(busy.cmd, kError);
    EXPECT_EQ(busy.data, std::vector<uint8_t>{0x06}) << "ERR_CHANNEL_BUSY";

    key->presence().post(UserEvent::Touch);
    // Keep-alives still queued for this program are skipped here, so the next message seen is the
    // final reply.
    CtapMessage done = receive(*a);
    EXPECT_EQ(done.cid, ca);
    EXPECT_EQ(done.cmd, kCbor);
    EXPECT_EQ(done.data, std::vector<uint8_t>{0x00});

    // The busy program tries again and is answered.
    sendCtap(*b, cb, kCbor, {0x04});
    CtapMessage info = receive(*b);
    EXPECT_EQ(info.cid, cb);
    EXPECT_EQ(info.cmd, kCbor);
    ASSERT_FALSE(info.data.empty());
    EXPECT_EQ(info.data[0], 0x00);
    expectNothingElse(*a, ca);
    expectNothingElse(*b, cb);
}

TEST_F(HidSocketTest, OneProgramsSecondChannelIsBusyWhileItsFirstMessageIsHalfSent) {
    auto a = opened(SIMKEY_HID_IFACE_FIDO);
    const uint32_t c1 = allocate(*a, {3, 3, 3, 3, 3, 3, 3, 3});
    const uint32_t c2 = allocate(*a, {4, 4, 4, 4, 4, 4, 4, 4});
    ASSERT_NE(c1, c2);
    const std::vector<uint8_t> data(100, 0x3C);
    // 100 bytes make two packets, 57 and 43, so the message is half sent after the first.
    const std::vector<Report> ping = ctapReports(c1, kPing, data);
    writeOne(*a, ping[0]);
    sendCtap(*a, c2, kCbor, {0x04});
    writeOne(*a, ping[1]);
    // The refusal comes before the echo, and it doesn't disturb the message being assembled: the
    // PING still returns all 100 bytes. Both channels share one connection, unlike the two
    // programs above, whose requests are held.
    CtapMessage busy = receive(*a);
    EXPECT_EQ(busy.cid, c2);
    EXPECT_EQ(busy.cmd, kError);
    EXPECT_EQ(busy.data, std::vector<uint8_t>{0x06});
    CtapMessage echo = receive(*a);
    EXPECT_EQ(echo.cid, c1);
    EXPECT_EQ(echo.cmd, kPing);
    EXPECT_EQ(echo.data, data);
    // The channel that was refused is not left blocked and answers its next request.
    expectNothingElse(*a, c2);
}

}  // namespace
}  // namespace simkey::test

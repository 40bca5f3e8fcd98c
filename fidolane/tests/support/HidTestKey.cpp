/*
 * Connects a driver to the scripted key and runs single exchanges on it. SetUp lists the key and
 * points KY_SIMKEY_SOCKET at its server before a test connects, then installs handlers for both
 * interfaces. Connect keeps each record it gets in open_, and TearDown disconnects those.
 */
#include "HidTestKey.h"

Bytes ProbeReply(bool fido21)
{
    // 00 A1 01 82 66 "U2F_V2" 68 "FIDO_2_0|1"
    Bytes r = {0x00, 0xA1, 0x01, 0x82, 0x66, 'U', '2', 'F', '_', 'V', '2', 0x68, 'F', 'I', 'D', 'O', '_', '2', '_'};
    // The 68 above announces eight characters; seven are in place and this digit completes the
    // string.
    r.push_back(fido21 ? '1' : '0');
    r.insert(r.end(), {0x90, 0x00});
    return r;
}

void ServeProbeAndEcho(FakeHidServer::Link& link, const FakeHidServer::Request& r, bool fido21)
{
    // Any other command gets no answer.
    if (r.cmd == 0xC1) link.SendMessage(r.cid, 0xC1, ProbeReply(fido21));
    else if (r.cmd == 0x90) link.SendMessage(r.cid, 0x90, r.data);
}

void FakeKeyTest::SetUp()
{
    server_.AddKey(1, kTestVid, kTestPid);
    server_.Activate();
    server_.SetCtapHandler([](FakeHidServer::Link& l, const FakeHidServer::Request& r) { ServeProbeAndEcho(l, r); });
    // The vendor interface answers the probe with a getInfo that lists 2.1.
    auto pending = std::make_shared<Bytes>();
    // Both handlers share pending: a matching write fills it and one read takes it.
    server_.SetFeatureHandlers(
        [pending](const Bytes& report) {
            if (report.size() > 4 && report[2] == 0x00 && report[4] == 0x80) *pending = ProbeReply(true);
            return SIMKEY_HID_OK;
        },
        [pending](Bytes* report) {
            if (pending->empty()) return static_cast<int32_t>(SIMKEY_HID_ERR_TIMEOUT);
            (*report)[1] = 0x21;
            (*report)[2] = 0x00;
            (*report)[3] = static_cast<uint8_t>(pending->size());
            std::copy(pending->begin(), pending->end(), report->begin() + 4);
            // Cleared so that a second read without a new probe times out.
            pending->clear();
            return static_cast<int32_t>(SIMKEY_HID_OK);
        });
}

void FakeKeyTest::TearDown()
{
    for (DeviceRecord* r : open_) driver_.Disconnect(r);
}

DeviceRecord* FakeKeyTest::Connect(const std::string& path, KyDevKind kind)
{
    DeviceRecord* r = nullptr;
    uint32_t err = driver_.Connect(path.c_str(), &r, kind);
    EXPECT_EQ(err, 0u) << path;
    if (r) open_.push_back(r);
    return r;
}

uint32_t FakeKeyTest::Exchange(DeviceRecord* r, const Bytes& cmd, Bytes* reply, uint32_t capacity, uint32_t flags)
{
    // Sixteen bytes of EE follow the capacity told to the driver, so an overrun shows up as a
    // changed byte.
    Bytes area(capacity + 16, 0xEE);
    uint32_t len = capacity;
    uint32_t err = driver_.Transmit(r, cmd.data(), static_cast<uint32_t>(cmd.size()), area.data(), &len, flags);
    for (size_t i = capacity; i < area.size(); ++i) EXPECT_EQ(area[i], 0xEE) << "written past the capacity";
    // A length above the capacity gives an empty reply.
    if (reply) reply->assign(area.begin(), area.begin() + (len <= capacity ? len : 0));
    return err;
}

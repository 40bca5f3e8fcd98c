// The records one CTAPHID exchange writes: the command, one "Recv Len" per
// read of a reply's first packet (a skipped packet is such a read too), and
// the reply; a reply's continuation packets add none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"
#include "support/HidTestKey.h"

namespace {

using Link = FakeHidServer::Link;
using Request = FakeHidServer::Request;

// Connects to a fake FIDO HID key, sends messages through it and compares the records found in the
// shared log ring with the expected ones. Drain runs before an exchange to discard older records
// and after it to collect the new ones. Hex produces the upper-case form in which whole messages
// are logged. The ring's reader is opened after KyCommonInit and closed before KyCommonFinal.
std::string Hex(const Bytes& b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// Builds the CTAPHID CBOR command byte, a big-endian length and a payload, so a length of 300
// starts 90 01 2C. Payload bytes step by 13 modulo 256, which makes packets that are lost or out
// of order visible in the comparison.
Bytes CborMessage(size_t bcnt, uint8_t seed)
{
    Bytes m = {0x90, uint8_t(bcnt >> 8), uint8_t(bcnt)};
    for (size_t i = 0; i < bcnt; ++i) m.push_back(static_cast<uint8_t>(seed + i * 13));
    return m;
}

struct Line {
    int32_t level;
    std::string text;
    bool operator==(const Line& o) const { return level == o.level && text == o.text; }
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Line. Without
// it a failed comparison would print raw bytes.
void PrintTo(const Line& l, std::ostream* os) { *os << l.level << ":" << l.text; }

class ExchangeLogTest : public FakeKeyTest {
protected:
    void SetUp() override
    {
        FakeKeyTest::SetUp();
        ASSERT_EQ(KyCommonInit(), KY_OK);
        ASSERT_EQ(reader_.Open(true), KY_OK);
    }
    void TearDown() override
    {
        reader_.Close();
        KyCommonFinal();
        FakeKeyTest::TearDown();
    }
    // This thread's records since the last call; a marker record tells which
    // records are this thread's (other processes may share the ring).
    std::vector<Line> Drain()
    {
        // The marker is written after the records of interest, and its process and thread ids are
        // known only once it is read back. Everything read is therefore kept in "all" first and
        // filtered afterwards.
        KyLog(KY_LOG_TRACE, __FILE__, __LINE__, "%s", kMarker);
        std::vector<Line> lines;
        // One static buffer serves all calls, so Drain must not run on two threads at once.
        static KyLogRecord rec;
        bool sawMarker = false;
        uint32_t pid = 0, tid = 0;
        std::vector<std::pair<std::pair<uint32_t, uint32_t>, Line>> all;
        while (reader_.Read(&rec)) {
            if (std::string(rec.message) == kMarker) {
                pid = rec.processId;
                tid = rec.threadId;
                sawMarker = true;
            }
            all.push_back({{rec.processId, rec.threadId}, Line{rec.level, rec.message}});
        }
        EXPECT_TRUE(sawMarker);
        for (const auto& a : all)
            if (a.first == std::make_pair(pid, tid) && a.second.text != kMarker) lines.push_back(a.second);
        return lines;
    }
    static constexpr const char* kMarker = "-- exchange log test marker --";
    CKyShmLogger reader_;
};

TEST_F(ExchangeLogTest, OneRecvLenPerFirstPacketReadAndNoneForContinuations)
{
    DeviceRecord* r = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    ASSERT_NE(r, nullptr);
    bool foreignFirst = false;
    // The handler echoes the request and captures the flag by reference, so the loop below can
    // switch the foreign packet on and off without installing a new handler.
    server_.SetCtapHandler([&foreignFirst](Link& l, const Request& q) {
        if (foreignFirst) l.SendPacket(FakeHidServer::Packet(q.cid + 1, 0x90, {0x00, 0x01, 0x00}));
        l.SendMessage(q.cid, 0x90, q.data);
    });
    Bytes reply;
    ASSERT_EQ(Exchange(r, CborMessage(1, 1), &reply), 0u);  // the channel's INIT is done here
    struct Case {
        // The sizes surround the packet limit: a 64-byte first packet has 7 header bytes and
        // carries up to 57 of payload. So 57 fits in one packet and 58 needs a continuation. 1024
        // leaves 967 bytes, which at 59 each take 17 continuations, still with one "Recv Len"
        // line.
        size_t bcnt;
        bool foreignFirst;
        int recvLenLines;
    } cases[] = {{5, false, 1}, {57, false, 1}, {58, false, 1}, {1024, false, 1}, {5, true, 2}, {300, true, 2}};
    for (const Case& c : cases) {
        foreignFirst = c.foreignFirst;
        // Drops what connecting, the channel's INIT and the previous case have logged.
        Drain();
        const Bytes cmd = CborMessage(c.bcnt, static_cast<uint8_t>(c.bcnt));
        ASSERT_EQ(Exchange(r, cmd, &reply), 0u) << c.bcnt;
        ASSERT_EQ(reply, cmd) << c.bcnt;
        std::vector<Line> expected = {{KY_LOG_TRACE, Hex(cmd)}};
        for (int i = 0; i < c.recvLenLines; ++i) expected.push_back({KY_LOG_TRACE, "Recv Len=64"});
        expected.push_back({KY_LOG_TRACE, Hex(reply)});
        EXPECT_EQ(Drain(), expected) << c.bcnt << (c.foreignFirst ? " after a packet of another channel" : "");
    }
}

} // namespace

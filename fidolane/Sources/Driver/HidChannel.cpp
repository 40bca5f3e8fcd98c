/*
 * Exchanges commands with a HID key in one of two ways, chosen by the lowest bit of devClass:
 * feature reports when it is set, CTAPHID messages when it is not. Connect opens the device, fills
 * the record and probes the key once through Transmit. Both ways cut a command into report-sized
 * frames and then poll for the reply. The polling loops store the key's status in the record for
 * GetChannelStatus and pick up the cancel request that SetFpCancleData leaves there. Transmit
 * takes no lock itself, so its callers must hold the record's mutex.
 */
#include "HidChannel.h"

#include <string.h>

#include <vector>

#include "DevicePath.h"
#include "ExchangeLog.h"
#include "HexText.h"
#include "KyCommon.h"

namespace {

constexpr uint32_t kReportSize = 65;
// A report is one report-ID byte and this packet. A first packet spends 7 bytes on channel,
// command and length, leaving 57 for data; a continuation spends 5 on channel and sequence number,
// leaving 59.
constexpr uint32_t kPacketSize = 64;
constexpr uint32_t kInitData = 57;
constexpr uint32_t kContData = 59;
constexpr uint32_t kReadTimeoutMs = 2000;
constexpr uint32_t kBroadcastCid = 0xFFFFFFFF;

// Command bytes have the top bit set and sequence numbers do not, which tells a first packet from
// a continuation.
constexpr uint8_t kCmdInit = 0x86;
constexpr uint8_t kCmdCancel = 0x91;
constexpr uint8_t kCmdKeepAlive = 0xBB;
constexpr uint8_t kCmdError = 0xBF;
constexpr uint8_t kErrChannelBusy = 0x06;

// Bounds of the polling loops, each with a pause between rounds.
constexpr int kMaxBusyRestarts = 20;           // CTAPHID ERROR 06, 100 ms apart
constexpr int kMaxSkippedPackets = 1000;       // keep-alives and foreign packets, 50 ms apart
constexpr int kMaxContinuationSkips = 256;     // foreign packets between continuations
constexpr int kMaxCancelDrainPackets = 200;    // packets read to consume a cancelled reply
constexpr uint32_t kCancelTailWaitMs = 200;    // for the answer to the vendor cancel report
constexpr int kMaxFeatureFailures = 4;         // GetFeature 121/31, 10 ms apart
constexpr int kMaxFeatureResends = 5;          // C4 answers, 1000 ms apart
constexpr int kMaxFeatureBusyPolls = 600;      // C3 answers, 100 ms apart
constexpr int kMaxFeatureStrayPolls = 100;     // reports not starting 21, 10 ms apart

constexpr uint8_t kFeatureTag = 0x21;
constexpr uint8_t kFeatureMore = 0x20;
constexpr uint8_t kFeatureBusy = 0xC3;
constexpr uint8_t kFeatureResend = 0xC4;
// What is left of the 65-byte report after its ID, tag, control and length bytes.
constexpr uint32_t kFeatureChunk = 61;

const uint8_t kProbeCtapHid[] = {0xC1, 0x00, 0x06, 0x80, 0xC5, 0x03, 0x00, 0x01, 0x04};
const uint8_t kProbeFeature[] = {0x80, 0xC5, 0x03, 0x00, 0x01, 0x04};
const uint8_t kVendorFpCancel[] = {0x80, 0x57, 0x05, 0x00, 0x00};
const char kFido21Hex[] = "684649444F5F325F31";  // CBOR text "FIDO_2_1"
constexpr uint32_t kProbeReplySize = 5120;

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void PutBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Rounds up the data that does not fit in the first packet: 57 bytes need 0 continuations, 58 to
// 116 need 1 and 117 need 2.
uint32_t ContinuationCount(uint32_t bcnt)
{
    return bcnt <= kInitData ? 0 : (bcnt - kInitData + kContData - 1) / kContData;
}

// One CTAPHID message on the wire: its channel, command and data.
struct CtapMessage {
    uint32_t cid = 0;
    uint8_t cmd = 0;
    const uint8_t* data = nullptr;
    uint32_t len = 0;
};

enum class ReadOutcome { Reply, Busy, Cancelled, Failed };

class CtapExchange {
public:
    explicit CtapExchange(DeviceRecord* r) : r_(r) {}

    uint32_t Run(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen);

private:
    uint32_t SendMessage(const CtapMessage& m);
    uint32_t ReadPacket(uint8_t* packet, bool logLength = false);
    ReadOutcome ReadReply(uint32_t cid, uint8_t expected, const uint8_t* nonce, uint32_t* code);
    uint32_t ReadContinuations(uint32_t cid, uint32_t bcnt, ReadOutcome* outcome);
    uint32_t Cancel(uint32_t cid, uint8_t expected, bool replyStarted, const uint8_t* first);
    void DrainReply(uint32_t cid, uint8_t expected, bool haveFirst, const uint8_t* first);

    DeviceRecord* r_;
    std::vector<uint8_t> reply_;  // CMD, BCNT, data of the accepted reply
};

uint32_t CtapExchange::SendMessage(const CtapMessage& m)
{
    uint8_t report[kReportSize];
    memset(report, 0, sizeof report);
    PutBe32(report + 1, m.cid);
    report[5] = m.cmd;
    report[6] = uint8_t(m.len >> 8);
    report[7] = uint8_t(m.len);
    uint32_t n = m.len < kInitData ? m.len : kInitData;
    // CANCEL carries no data and passes a null pointer, so nothing may be copied then.
    if (n) memcpy(report + 8, m.data, n);
    uint32_t err = r_->file->Write(report, sizeof report);
    if (err) return err;
    uint32_t sent = n;
    // For 100 bytes the first packet carries 57 and sequence 0 the other 43. Sequence numbers 0 to
    // 127 reach 57 + 128 * 59 = 7609 bytes; a number of 0x80 would read as a command.
    for (uint8_t seq = 0; sent < m.len; ++seq) {
        memset(report, 0, sizeof report);
        PutBe32(report + 1, m.cid);
        report[5] = seq;
        n = m.len - sent < kContData ? m.len - sent : kContData;
        memcpy(report + 6, m.data + sent, n);
        err = r_->file->Write(report, sizeof report);
        if (err) return err;
        sent += n;
    }
    return 0;
}

// One interrupt report as a 64-byte packet; a shorter one is a frame error.
// The length is logged for the reads that wait for a reply's first packet;
// continuations and the drain after a cancel log nothing on success (a long
// reply would otherwise write one record per 59 bytes).
uint32_t CtapExchange::ReadPacket(uint8_t* packet, bool logLength)
{
    uint8_t report[kReportSize + 1];
    size_t got = 0;
    uint32_t err = r_->file->Read(report, sizeof report, kReadTimeoutMs, &got);
    if (err) {
        KY_LOG(KY_LOG_REFUSAL, "Hid_read_timeout failed, ulResult=%08X", err);
        return err;
    }
    const uint8_t* bytes = report;
    if (got > 0 && report[0] == 0) {
        bytes = report + 1;
        --got;
    }
    if (got > kPacketSize) got = kPacketSize;
    if (logLength) KY_LOG(KY_LOG_TRACE, "Recv Len=%d", static_cast<int>(got));
    if (got < kPacketSize) return KY_FIDO_ERR_HID_FRAME;
    memcpy(packet, bytes, kPacketSize);
    return 0;
}

// Waits for the first packet of the expected reply, then has the continuations read. Order
// matters: an error on the channel is dealt with first, then a keep-alive's status is saved, then
// a cancel request is served, and only then are other packets skipped. A request is therefore
// noticed when a packet arrives, such as a keep-alive from a waiting key.
ReadOutcome CtapExchange::ReadReply(uint32_t cid, uint8_t expected, const uint8_t* nonce, uint32_t* code)
{
    uint8_t packet[kPacketSize];
    for (int skipped = 0;; ++skipped) {
        if (skipped > kMaxSkippedPackets) {
            *code = kyplat::kHidErrSemTimeout;
            return ReadOutcome::Failed;
        }
        *code = ReadPacket(packet, true);
        if (*code) return ReadOutcome::Failed;
        uint32_t pcid = Be32(packet);
        uint8_t pcmd = packet[4];
        uint32_t bcnt = uint32_t(packet[5]) << 8 | packet[6];
        if (pcid == cid && pcmd == kCmdError) {
            if (bcnt == 1 && packet[7] == kErrChannelBusy) return ReadOutcome::Busy;
            // It is passed up as a normal reply starting with BF, so Run returns 0 and the caller
            // finds the error code in the data.
            expected = kCmdError;  // any other error is the reply
        } else {
            if (pcid == cid && pcmd == kCmdKeepAlive && bcnt == 1) r_->status.store(packet[7]);
            if (r_->cancelRequest.exchange(0) != 0) {
                // Tells the drain whether the cancelled command's reply has already begun with
                // this packet, in which case only its continuations remain to be read.
                bool isReply = pcid == cid && pcmd == expected;
                *code = Cancel(cid, expected, isReply, packet);
                return ReadOutcome::Cancelled;
            }
            bool foreign = pcid != cid || pcmd != expected;
            // INIT goes over the broadcast channel, where answers meant for other programs can
            // turn up; the 8 nonce bytes echoed at the start of the data show which one is ours.
            bool staleInit = !foreign && nonce && memcmp(packet + 7, nonce, 8) != 0;
            if (foreign || staleInit) {
                KyOsSleep(50);
                continue;
            }
        }
        if (bcnt > kCtapHidMaxReplyData) {
            *code = KY_FIDO_ERR_HID_FRAME;
            return ReadOutcome::Failed;
        }
        reply_.reserve(3 + bcnt);  // one allocation for the whole reply
        reply_.assign({pcmd, uint8_t(bcnt >> 8), uint8_t(bcnt)});
        uint32_t first = bcnt < kInitData ? bcnt : kInitData;
        reply_.insert(reply_.end(), packet + 7, packet + 7 + first);
        ReadOutcome outcome = ReadOutcome::Reply;
        *code = ReadContinuations(cid, bcnt, &outcome);
        return *code ? ReadOutcome::Failed : outcome;
    }
}

// Packets must come in order: one from another channel is skipped without moving seq, while a
// wrong number on our channel ends the exchange.
uint32_t CtapExchange::ReadContinuations(uint32_t cid, uint32_t bcnt, ReadOutcome* outcome)
{
    uint8_t packet[kPacketSize];
    uint32_t need = ContinuationCount(bcnt);
    int foreign = 0;
    for (uint32_t seq = 0; seq < need;) {
        uint32_t err = ReadPacket(packet);
        if (err) return err;
        if (Be32(packet) != cid) {
            if (++foreign > kMaxContinuationSkips) return KY_FIDO_ERR_HID_FRAME;
            continue;
        }
        if (packet[4] == kCmdError) {
            uint32_t ebcnt = uint32_t(packet[5]) << 8 | packet[6];
            if (ebcnt == 1 && packet[7] == kErrChannelBusy) {
                *outcome = ReadOutcome::Busy;
                return 0;
            }
            // An error where the rest of a reply should be: the reply is lost.
            return KY_FIDO_ERR_HID_FRAME;
        }
        if (packet[4] != (seq & 0x7F)) {
            KY_LOG(KY_LOG_REFUSAL, "Hid_read_timeout failed, ulResult=%08X", KY_FIDO_ERR_HID_FRAME);
            return KY_FIDO_ERR_HID_FRAME;
        }
        // The three header bytes in reply_ are not data. With bcnt 100, 57 bytes are there after
        // the first packet and the continuation adds 43, leaving its padding out.
        uint32_t have = static_cast<uint32_t>(reply_.size()) - 3;
        uint32_t n = bcnt - have < kContData ? bcnt - have : kContData;
        reply_.insert(reply_.end(), packet + 5, packet + 5 + n);
        ++seq;
    }
    return 0;
}

// Sends CANCEL and then the vendor's own cancel report, and reads away what the key still answers.
// Success is reported as KY_FIDO_ERR_HID_CANCELLED; a failed CANCEL write returns its own error
// and drains nothing.
uint32_t CtapExchange::Cancel(uint32_t cid, uint8_t expected, bool replyStarted, const uint8_t* first)
{
    CtapMessage cancel{cid, kCmdCancel, nullptr, 0};
    uint32_t err = SendMessage(cancel);
    if (err) {
        KY_LOG(KY_LOG_FAILED, "send cancel failed, ulResult=%08X", err);
        return err;
    }
    uint8_t report[kReportSize] = {};
    PutBe32(report + 1, cid);
    memcpy(report + 5, kVendorFpCancel, sizeof kVendorFpCancel);
    r_->file->Write(report, sizeof report);
    KY_LOG(KY_LOG_FAILED, "Hid_write cancel");
    DrainReply(cid, expected, replyStarted, first);
    return KY_FIDO_ERR_HID_CANCELLED;
}

// Reads and drops the cancelled command's reply (and the key's answer to the
// vendor cancel report), so that neither answers the next exchange.
void CtapExchange::DrainReply(uint32_t cid, uint8_t expected, bool haveFirst, const uint8_t* first)
{
    uint8_t packet[kPacketSize];
    if (haveFirst) memcpy(packet, first, kPacketSize);
    for (int i = 0; !haveFirst && i < kMaxCancelDrainPackets; ++i) {
        if (ReadPacket(packet)) return;
        uint8_t pcmd = packet[4];
        haveFirst = Be32(packet) == cid && (pcmd == expected || pcmd == kCmdError);
    }
    if (!haveFirst) return;
    uint32_t bcnt = uint32_t(packet[5]) << 8 | packet[6];
    uint32_t need = ContinuationCount(bcnt > kCtapHidMaxReplyData ? 0 : bcnt);
    for (uint32_t i = 0; i < need; ++i)
        if (ReadPacket(packet)) return;
    // The pause comes before the discard so that the answer to the vendor report has time to
    // arrive and be dropped too.
    KyOsSleep(kCancelTailWaitMs);
    r_->file->DiscardInput();
}

// cmd holds the command byte, two length bytes and the data. Without a channel id the loop first
// sends INIT and stores the id it gets, and the next round sends the command itself. The reply
// comes back in the same layout, and *respLen stays 0 unless it is complete and fits.
uint32_t CtapExchange::Run(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen)
{
    uint32_t capacity = *respLen;
    *respLen = 0;
    if (!cmd || cmdLen < 3) return KY_FIDO_ERR_PARAM;
    // Up to 60 bytes, which is 3 + 57 and fits one packet, the length follows from cmdLen and the
    // two length bytes are ignored: the 9-byte probe gives 6. Longer commands go by the length
    // bytes, which may ask for less than the buffer holds but not for more.
    uint32_t bcnt = cmdLen <= 60 ? cmdLen - 3 : (uint32_t(cmd[1]) << 8 | cmd[2]);
    if (bcnt > cmdLen - 3 || bcnt > kCtapHidMaxRequestData) return KY_FIDO_ERR_PARAM;
    for (int busy = 0;;) {
        bool init = r_->cid == kNoChannelId;
        uint8_t nonce[8];
        if (init && KyGenRandom(nonce, sizeof nonce) != KY_OK) memcpy(nonce, "KyNonce8", 8);
        CtapMessage m = init ? CtapMessage{kBroadcastCid, kCmdInit, nonce, 8}
                             : CtapMessage{r_->cid, cmd[0], cmd + 3, bcnt};
        r_->file->DiscardInput();  // nothing left from an earlier exchange may answer this one
        uint32_t err = SendMessage(m);
        if (err) return err;
        uint32_t code = 0;
        ReadOutcome outcome = ReadReply(m.cid, m.cmd, init ? nonce : nullptr, &code);
        if (outcome == ReadOutcome::Failed || outcome == ReadOutcome::Cancelled) return code;
        if (outcome == ReadOutcome::Busy) {
            // The count covers INIT and command together; the 21st busy answer gives up.
            if (++busy > kMaxBusyRestarts) return kyplat::kHidErrSemTimeout;
            KyOsSleep(100);
            continue;
        }
        if (init && reply_[0] == kCmdInit) {
            // 3 header bytes, 8 nonce bytes and 4 bytes of channel id make 15, and the id starts
            // at 3 + 8 = 11.
            if (reply_.size() < 15) return KY_FIDO_ERR_HID_FRAME;
            r_->cid = Be32(reply_.data() + 11);
            continue;
        }
        if (reply_.size() > capacity) return KY_FIDO_ERR_RESPONSE;
        memcpy(resp, reply_.data(), reply_.size());
        *respLen = static_cast<uint32_t>(reply_.size());
        return 0;
    }
}

// ---- Feature reports ----

class FeatureExchange {
public:
    FeatureExchange(DeviceRecord* r, uint32_t flags) : r_(r), flags_(flags) {}
    uint32_t Run(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen);

private:
    uint32_t Send(const uint8_t* cmd, uint32_t cmdLen);
    void LogReport(int32_t level, const uint8_t* report);

    DeviceRecord* r_;
    uint32_t flags_;
};

void FeatureExchange::LogReport(int32_t level, const uint8_t* report)
{
    if (flags_ & KY_XMIT_SENSITIVE)
        KY_LOG(level, "[sensitive] report %02X %02X %02X, %u data bytes", report[1], report[2], report[3], report[3]);
    else
        KyLogHex(level, __FILE__, __LINE__, report, kReportSize);
}

// Cuts the command into frames of up to 61 bytes; the control byte carries the frame number modulo
// 16, plus 0x20 while more follow. 130 bytes go out as 61, 61 and 8 with controls 20, 21 and 02. A
// null cmd sends one frame with only the tag.
uint32_t FeatureExchange::Send(const uint8_t* cmd, uint32_t cmdLen)
{
    uint8_t report[kReportSize];
    if (!cmd) {
        memset(report, 0, sizeof report);
        report[1] = kFeatureTag;
        KY_LOG(KY_LOG_FAILED, "---------HidD_SetFeature enter");
        LogReport(KY_LOG_FAILED, report);
        return r_->file->SetFeature(report, sizeof report);
    }
    for (uint32_t off = 0, i = 0; off < cmdLen; off += kFeatureChunk, ++i) {
        uint32_t n = cmdLen - off < kFeatureChunk ? cmdLen - off : kFeatureChunk;
        memset(report, 0, sizeof report);
        report[1] = kFeatureTag;
        report[2] = uint8_t((i % 16) | (off + n < cmdLen ? kFeatureMore : 0));
        report[3] = uint8_t(n);
        memcpy(report + 4, cmd + off, n);
        KY_LOG(KY_LOG_FAILED, "---------HidD_SetFeature enter");
        LogReport(KY_LOG_FAILED, report);
        uint32_t err = r_->file->SetFeature(report, sizeof report);
        if (err) return err;
    }
    return 0;
}

// Sends the command, then polls for reply frames and appends their data to resp. Each kind of
// setback has its own counter, which a good frame does not reset.
uint32_t FeatureExchange::Run(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen)
{
    uint32_t capacity = *respLen;
    *respLen = 0;
    uint32_t err = Send(cmd, cmdLen);
    if (err) return err;
    int failures = 0, resends = 0, busy = 0, stray = 0;
    int lastSeq = -1;
    for (;;) {
        uint8_t report[kReportSize] = {};
        err = r_->file->GetFeature(report, sizeof report);
        if (err) {
            LogReport(KY_LOG_REFUSAL, report);
            KY_LOG(KY_LOG_REFUSAL, "HidD_GetFeature: u4Result=%08X", err);
            // Only these two errors count as not ready yet; another one ends the exchange at once.
            // The fifth such failure returns the timeout.
            if (err != kyplat::kHidErrSemTimeout && err != kyplat::kHidErrGenFailure) return err;
            if (failures >= kMaxFeatureFailures) return kyplat::kHidErrSemTimeout;
            ++failures;
            if (r_->cancelRequest.exchange(0) != 0) return KY_FIDO_ERR_HID_CANCELLED;
            KyOsSleep(10);
            continue;
        }
        KY_LOG(KY_LOG_FAILED, "-------HidD_GetFeature,RecvData:");
        LogReport(KY_LOG_FAILED, report);
        const uint8_t* f = report + 1;
        uint8_t control = f[1];
        uint32_t len = f[2];
        if (f[0] != kFeatureTag) {
            if (++stray > kMaxFeatureStrayPolls) return KY_FIDO_ERR_HID_FRAME;
            KyOsSleep(10);
            continue;
        }
        // The key asks for the command again: what was collected is dropped and the sequence
        // starts over, or old frames would mix with the new reply.
        if (control == kFeatureResend && len == 0) {
            if (++resends > kMaxFeatureResends) return kyplat::kHidErrSemTimeout;
            KyOsSleep(1000);
            *respLen = 0;
            lastSeq = -1;
            err = Send(cmd, cmdLen);
            if (err) return err;
            continue;
        }
        if (control == kFeatureBusy) {
            // Kept for GetChannelStatus while the key is busy; 600 polls of 100 ms allow about a
            // minute.
            r_->status.store(f[3]);
            if (++busy > kMaxFeatureBusyPolls) return kyplat::kHidErrSemTimeout;
            KyOsSleep(100);
            continue;
        }
        if (len > kFeatureChunk || (!cmd && len > 40)) return KY_FIDO_ERR_HID_FRAME;
        int seq = control & 0x0F;
        // Numbers wrap, so 0 follows 15. The first frame may have any number, because lastSeq is
        // still -1.
        if (lastSeq >= 0 && seq != ((lastSeq + 1) & 0x0F)) return KY_FIDO_ERR_HID_FRAME;
        lastSeq = seq;
        uint8_t high = control & 0xF0;
        if (high != 0 && high != kFeatureMore) return KY_FIDO_ERR_HID_FRAME;
        if (len > capacity - *respLen) return KY_FIDO_ERR_RESPONSE;
        memcpy(resp + *respLen, f + 3, len);
        *respLen += len;
        if (high == 0) return 0;
    }
}

// Returns 1 when the reply contains the text FIDO_2_1, 2 when it does not and 0 when the exchange
// failed. The reply is searched as hex text, because strstr on the raw bytes would stop at the
// first zero.
uint32_t ProbeFidoType(HidChannel& channel, DeviceRecord* record)
{
    std::vector<uint8_t> reply(kProbeReplySize);
    uint32_t replyLen = kProbeReplySize;
    bool fido = record->devClass == KY_DEVCLASS_FIDO_HID;
    uint32_t err = fido ? channel.Transmit(record, kProbeCtapHid, sizeof kProbeCtapHid, reply.data(), &replyLen, 0)
                        : channel.Transmit(record, kProbeFeature, sizeof kProbeFeature, reply.data(), &replyLen, 0);
    if (err) {
        KY_LOG_RESULT(err);
        return 0;
    }
    KyLogHex(KY_LOG_TRACE, __FILE__, __LINE__, reply.data(), replyLen);
    std::vector<char> hex(2 * replyLen + 1);
    BytesToHexText(reply.data(), replyLen, hex.data());
    uint32_t type = strstr(hex.data(), kFido21Hex) ? 1 : 2;
    KY_LOG(KY_LOG_FAILED, "The fido2.1 type is %d", static_cast<int>(type));
    return type;
}

} // namespace

uint32_t HidChannel::Connect(const char* name, DeviceRecord* record, KyDevKind /*kind: the class decides*/)
{
    if (!name || !record) return KY_FIDO_ERR_PARAM;
    KY_LOG(KY_LOG_FAILED, "------HidChannel::Connect enter, szDevicePath=%s", name);
    kyplat::HidDevice* device = nullptr;
    uint32_t err = kyplat::HidOpen(name, false, &device);
    if (err) err = kyplat::HidOpen(name, true, &device);
    if (err) {
        KY_LOG(KY_LOG_TRACE, "HidChannel::Connect CreateFile fail, Err=%d", static_cast<int>(err));
        return err;
    }
    kyplat::HidCaps caps = device->Caps();
    record->file = device;
    record->inputReportLength = caps.inputReportLength;
    record->outputReportLength = caps.outputReportLength;
    // Makes the first CTAPHID exchange ask for a channel id of its own.
    record->cid = kNoChannelId;
    KyStrCopy(record->name, sizeof record->name, name);
    uint32_t interface = 1;
    ParseDevicePath(name, &record->vendorId, &record->productId, &interface);
    record->devClass = ClassifyDevicePath(name);
    if (!(record->devClass & kDevClassHidBit)) record->devClass = KY_DEVCLASS_FIDO_HID;
    // Comes last because the probe is a real exchange that needs file, cid and devClass. A failed
    // probe leaves type 0 and the connect still succeeds.
    record->fidoType = ProbeFidoType(*this, record);
    return 0;
}

uint32_t HidChannel::Disconnect(DeviceRecord* record)
{
    if (!record) return KY_FIDO_ERR_PARAM;
    delete record->file;
    record->file = nullptr;
    return 0;
}

uint32_t HidChannel::Transmit(DeviceRecord* record, const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp,
                              uint32_t* respLen, uint32_t flags)
{
    if (!record || !record->file || !respLen || (!resp && *respLen)) return KY_FIDO_ERR_PARAM;
    uint32_t err = (record->devClass & 0x1) ? FeatureExchange(record, flags).Run(cmd, cmdLen, resp, respLen)
                                            : CtapExchange(record).Run(cmd, cmdLen, resp, respLen);
    if (err) *respLen = 0;  // a reply cut short is no reply
    return err;
}

uint32_t HidChannel::Reserved(DeviceRecord*, uint8_t*, uint32_t) { return 0; }

uint32_t HidChannel::GetChannelStatus(DeviceRecord* record, uint8_t* out, uint32_t* len)
{
    if (!record || !out || !len) return KY_FIDO_ERR_PARAM;
    *out = record->status.load();
    *len = 1;
    return 0;
}

// Only leaves a request for the running exchange and returns at once. Any value other than 0
// counts; four zero bytes take back a request not yet served.
uint32_t HidChannel::SetFpCancleData(DeviceRecord* record, const uint8_t* data, uint32_t len)
{
    if (!record || !data || len < 4) return KY_FIDO_ERR_PARAM;
    KY_LOG(KY_LOG_FAILED, "SetFpCancleData called");
    record->cancelRequest.store(Be32(data));
    return 0;
}

// The request is stored before the mutex is awaited, so that a running exchange can see it and
// end; the other way round, this call would wait for that exchange to finish by itself. CTAPHID
// devices need no more than the request, as CtapExchange::Cancel sends the vendor report itself.
uint32_t HidChannel::FidoCancleSend(DeviceRecord* record)
{
    static const uint8_t kRequest[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t err = SetFpCancleData(record, kRequest, sizeof kRequest);
    if (err) return err;
    if (record->devClass & 0x1) {
        // Sent as an exchange of its own, so it waits for the one that runs.
        std::vector<uint8_t> reply(2048);
        uint32_t replyLen = static_cast<uint32_t>(reply.size());
        if (record->mutex) KyMutexWait(record->mutex, KY_WAIT_INFINITE);
        err = Transmit(record, kVendorFpCancel, sizeof kVendorFpCancel, reply.data(), &replyLen, 0);
        if (record->mutex) KyMutexRelease(record->mutex);
    }
    KY_LOG(KY_LOG_TRACE, "FidoCancleSend leave");
    return err;
}

// A closed record counts as absent: state is 1 only while the file is open and the device present.
uint32_t HidChannel::GetAttrib(DeviceRecord* record, uint32_t* state)
{
    if (!record || !state) return KY_FIDO_ERR_PARAM;
    *state = record->file && record->file->IsPresent() ? 1 : 0;
    return 0;
}

/*
 * Joins 64-byte packets into CTAPHID messages, runs their commands and cuts the replies into
 * packets again. onPacket() splits traffic into first and continuation packets, and a complete
 * message goes to dispatch(), which answers it directly or starts a worker. There is one assembly
 * and one job at a time, both handled by the caller's thread. The worker fills in the reply, sets
 * done and calls wake; the reply is then sent when onPacket(), ready() or tick() next looks. The
 * caller must run tick() when millisUntilDue() says so, or keep-alives and time-outs come late.
 */
#include "CtapHidEngine.h"

#include <algorithm>
#include <cstring>

#include "../apdu/Apdu.h"

namespace simkey {

using namespace ctaphid;

namespace {
// Limits the gap between two packets of a message, not the whole message, because each accepted
// packet renews the deadline.
constexpr auto kAssemblyTimeout = std::chrono::milliseconds(500);
}

CtapHidEngine::CtapHidEngine(SimKey& key, SendFn send, std::function<void()> wake)
    : key_(key), send_(std::move(send)), wake_(std::move(wake)) {}

CtapHidEngine::~CtapHidEngine() { stopJob(); }

// A running command's reply is thrown away. With nextCid_ back at 1, knownChannel() refuses the
// old channel ids until they are given out again.
void CtapHidEngine::reset() {
    stopJob();
    assembly_ = Assembly{};
    nextCid_ = 1;
}

// Cancel is only a request, so join() blocks until the key's call returns. The Job must not be
// freed earlier, as the thread writes to it through a plain pointer.
void CtapHidEngine::stopJob() {
    if (!job_) return;
    job_->cancel = true;
    if (job_->thread.joinable()) job_->thread.join();
    job_.reset();
}

void CtapHidEngine::onPacket(int listener, const uint8_t* data, size_t len) {
    // A finished command is answered before the next packet is looked at.
    finishDoneJob();
    uint8_t packet[kPacketSize] = {};
    std::memcpy(packet, data, std::min(len, kPacketSize));
    key_.wireLog().add("ctaphid", '>', packet, kPacketSize);
    uint32_t cid = readU32(packet);
    // The top bit of byte 4 marks a first packet. Continuations carry their sequence number there,
    // 0 to 127, so the two cannot be confused.
    if (packet[4] & 0x80)
        onInitPacket(listener, cid, packet);
    else
        onContinuation(listener, cid, packet);
}

// Collecting a finished job first matters: until then job_ is still set and would hold the
// listener back for nothing.
bool CtapHidEngine::ready(int listener) {
    finishDoneJob();
    if (job_ && !key_.presence().waiting()) return false;
    return !assembly_.active || assembly_.listener == listener;
}

void CtapHidEngine::dropListener(int listener) {
    if (assembly_.active && assembly_.listener == listener) assembly_ = Assembly{};
}

void CtapHidEngine::finishDoneJob() {
    if (job_ && job_->done) finishJob();
}

// The order of the tests counts. INIT goes first because it must work without a known channel and
// in the middle of a message; CANCEL comes before the busy test because it is meant for a running
// job.
void CtapHidEngine::onInitPacket(int from, uint32_t cid, const uint8_t* packet) {
    const uint8_t cmd = packet[4];
    const uint16_t bcnt = readU16(packet + 5);
    if (cmd == kInit) return onInit(from, cid, packet, bcnt);
    if (!knownChannel(cid)) return sendError(from, cid, kErrInvalidChannel);

    if (assembly_.active) {
        // A new message in the middle of one: another channel waits, the same
        // channel has lost its sequence.
        if (assembly_.cid != cid || assembly_.listener != from) return sendError(from, cid, kErrChannelBusy);
        // Both the half message and the packet that broke into it are lost, so the sender has to
        // start again.
        assembly_ = Assembly{};
        return sendError(from, cid, kErrInvalidSeq);
    }
    if (cmd == kCancel) {
        // This only raises the flag. The worker then returns, and its reply answers the original
        // request.
        if (job_ && job_->cid == cid) job_->cancel = true;
        return;  // CANCEL is never answered itself
    }
    if (job_) return sendError(from, cid, kErrChannelBusy);
    // Asked after the real busy test, so a request that is refused anyway does not use up an
    // injected fault.
    if (key_.faults().take(TransportFault::HidChannelBusy)) return sendError(from, cid, kErrChannelBusy);
    if (bcnt > kMaxMessage) return sendError(from, cid, kErrInvalidLen);

    // Up to 57 bytes fit in the first packet. A 58-byte message goes into assembly and waits for
    // one more byte.
    if (bcnt <= kInitData) return dispatch(from, cid, cmd, Bytes(packet + 7, packet + 7 + bcnt));
    assembly_.active = true;
    assembly_.listener = from;
    assembly_.cid = cid;
    assembly_.cmd = cmd;
    assembly_.total = bcnt;
    assembly_.data.assign(packet + 7, packet + kPacketSize);
    assembly_.nextSeq = 0;
    assembly_.deadline = Clock::now() + kAssemblyTimeout;
}

void CtapHidEngine::onContinuation(int from, uint32_t cid, const uint8_t* packet) {
    // Continuations that belong to no message in progress are ignored.
    if (!assembly_.active) return;
    if (cid != assembly_.cid || from != assembly_.listener) return sendError(from, cid, kErrChannelBusy);
    if (packet[4] != assembly_.nextSeq) {
        assembly_ = Assembly{};
        return sendError(from, cid, kErrInvalidSeq);
    }
    ++assembly_.nextSeq;
    // Leaves out the padding of the last packet. For a total of 100, the first packet gave 57
    // bytes, so 43 of the 59 here are taken.
    size_t take = std::min(kContData, assembly_.total - assembly_.data.size());
    assembly_.data.insert(assembly_.data.end(), packet + 5, packet + 5 + take);
    assembly_.deadline = Clock::now() + kAssemblyTimeout;
    if (assembly_.data.size() == assembly_.total) {
        // The assembly is emptied before dispatch(), so the engine is free for the next message
        // whatever the command does.
        Assembly done = std::move(assembly_);
        assembly_ = Assembly{};
        dispatch(done.listener, done.cid, done.cmd, std::move(done.data));
    }
}

void CtapHidEngine::onInit(int from, uint32_t cid, const uint8_t* packet, uint16_t bcnt) {
    if (cid != kBroadcastCid && !knownChannel(cid)) return sendError(from, cid, kErrInvalidChannel);
    if (bcnt != 8) return sendError(from, cid, kErrInvalidLen);
    uint32_t replyCid = cid;
    if (cid == kBroadcastCid) {
        // Ids are handed out in rising order from 1, which lets knownChannel() compare with
        // nextCid_ instead of keeping a list. Neither 0 nor the broadcast id is given out.
        replyCid = nextCid_++;
        if (nextCid_ == kBroadcastCid) nextCid_ = 1;
    } else {
        // Resynchronisation on an existing channel drops what it had going.
        if (assembly_.active && assembly_.cid == cid && assembly_.listener == from) assembly_ = Assembly{};
        // The old command is asked to stop but not waited for, so the INIT reply goes out at once.
        if (job_ && job_->cid == cid) job_->cancel = true;
    }
    Bytes payload(packet + 7, packet + 15);  // the nonce
    appendU32(payload, replyCid);
    const uint32_t fw = key_.config().firmwareVersion;
    payload.push_back(2);  // CTAPHID protocol version
    // The low 24 bits go out as three bytes, so 0x010203 is sent as 1, 2, 3.
    payload.push_back(uint8_t(fw >> 16));
    payload.push_back(uint8_t(fw >> 8));
    payload.push_back(uint8_t(fw));
    payload.push_back(kCapabilityCbor);
    // The reply to an INIT on the broadcast channel goes to its requester only.
    sendMessage(from, cid, kInit, payload);
}

void CtapHidEngine::dispatch(int to, uint32_t cid, uint8_t cmd, Bytes payload) {
    switch (cmd) {
    case kPing: return sendMessage(to, cid, kPing, payload);
    case kMsg:
        // No CTAP1/U2F applet: every U2F message is an unknown instruction.
        return sendMessage(to, cid, kMsg, swOnly(sw::kInsNotSupported));
    case kCbor:
    case kVendorApdu:
        if (payload.empty()) return sendError(to, cid, kErrInvalidLen);
        return startJob(to, cid, cmd, std::move(payload));
    default: return sendError(to, cid, kErrInvalidCmd);
    }
}

// No message is assembled while a job runs, so job_ is empty here. That must stay so: replacing a
// Job whose thread was not joined would terminate the program.
void CtapHidEngine::startJob(int to, uint32_t cid, uint8_t cmd, Bytes payload) {
    job_ = std::make_unique<Job>();
    job_->listener = to;
    job_->cid = cid;
    job_->cmd = cmd;
    job_->nextKeepalive = Clock::now() + std::chrono::milliseconds(key_.config().keepaliveIntervalMs);
    Job* job = job_.get();
    job->thread = std::thread([this, job, cmd, payload = std::move(payload)] {
        job->reply = cmd == kCbor ? key_.ctap(payload, &job->cancel)
                                  : key_.transmitApdu(Interface::FidoHid, payload, &job->cancel);
        // The order is fixed: the reply is complete before done is set, and done is set before the
        // wake. Otherwise the loop could read half a reply, or wake, see nothing and sleep again.
        job->done = true;
        wake_();
    });
}

void CtapHidEngine::finishJob() {
    job_->thread.join();
    // job_ is emptied before the fault test, so a dropped reply still leaves the engine free for
    // the next command.
    std::unique_ptr<Job> job = std::move(job_);
    if (key_.faults().take(TransportFault::HidDropReply)) return;
    // A vendor enrolment's last count goes out before its answer.
    if (auto progress = key_.enrollProgress()) sendMessage(job->listener, job->cid, kKeepalive, Bytes{*progress});
    sendMessage(job->listener, job->cid, job->cmd, job->reply);
}

void CtapHidEngine::tick() {
    const auto now = Clock::now();
    // A finished command is answered first, so that no keep-alive goes out for it afterwards.
    finishDoneJob();
    if (job_ && now >= job_->nextKeepalive) {
        sendMessage(job_->listener, job_->cid, kKeepalive, Bytes{keepaliveStatus()});
        job_->nextKeepalive = now + std::chrono::milliseconds(key_.config().keepaliveIntervalMs);
    }
    if (assembly_.active && now >= assembly_.deadline) {
        Assembly lost = std::move(assembly_);
        assembly_ = Assembly{};
        sendError(lost.listener, lost.cid, kErrMsgTimeout);
    }
}

// The added millisecond rounds up: 20.6 ms left becomes 20 and then 21, so the loop does not wake
// just too early and spin. Overdue work gives 0, and with nothing pending the sleep is one second.
int CtapHidEngine::millisUntilDue() const {
    const auto now = Clock::now();
    auto due = Clock::time_point::max();
    if (job_) due = std::min(due, job_->nextKeepalive);
    if (assembly_.active) due = std::min(due, assembly_.deadline);
    if (due == Clock::time_point::max()) return 1000;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
    return int(std::clamp<long long>(ms + 1, 0, 1000));
}

// A running vendor enrolment reports its samples taken instead.
uint8_t CtapHidEngine::keepaliveStatus() const {
    if (auto progress = key_.enrollProgress()) return *progress;
    return key_.presence().waiting() ? kStatusUpNeeded : kStatusProcessing;
}

void CtapHidEngine::sendError(int to, uint32_t cid, uint8_t code) { sendMessage(to, cid, kError, Bytes{code}); }

void CtapHidEngine::sendMessage(int to, uint32_t cid, uint8_t cmd, const Bytes& payload) {
    // The fault is taken only for replies that need a continuation, since a single packet has no
    // sequence number to spoil. It makes the first continuation carry 1 instead of 0.
    const bool badSequence = payload.size() > kInitData && key_.faults().take(TransportFault::HidBadSequence);
    uint8_t packet[kPacketSize] = {};
    auto put32 = [&](uint32_t v) {
        packet[0] = uint8_t(v >> 24);
        packet[1] = uint8_t(v >> 16);
        packet[2] = uint8_t(v >> 8);
        packet[3] = uint8_t(v);
    };
    put32(cid);
    packet[4] = cmd;
    // The length goes high byte first, so 300 bytes are sent as 0x01, 0x2C.
    packet[5] = uint8_t(payload.size() >> 8);
    packet[6] = uint8_t(payload.size());
    size_t first = std::min(payload.size(), kInitData);
    std::memcpy(packet + 7, payload.data(), first);
    key_.wireLog().add("ctaphid", '<', packet, kPacketSize);
    send_(to, packet);
    uint8_t seq = badSequence ? 1 : 0;
    for (size_t off = first; off < payload.size(); off += kContData, ++seq) {
        // Clears the previous packet's bytes, which would otherwise show up as padding. A 120-byte
        // reply takes three packets of 57, 59 and 4 bytes.
        std::memset(packet, 0, sizeof packet);
        put32(cid);
        packet[4] = seq;
        std::memcpy(packet + 5, payload.data() + off, std::min(kContData, payload.size() - off));
        send_(to, packet);
    }
}

}  // namespace simkey

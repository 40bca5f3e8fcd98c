// The key's side of CTAPHID on the FIDO HID interface: channels, message
// assembly, keep-alives, cancel and the error replies of the standard.
// All calls come from one thread (the HID front end's loop); the commands
// themselves run on a worker so that keep-alives and CANCEL keep flowing.
//
// Several programs may talk to the key at once, each on its own channel. A
// packet comes from a listener (the program's open handle, as the front end
// numbers them); every reply goes back to the listener whose request caused
// it, so one program never reads another's INIT reply or answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "../core/SimKey.h"

namespace simkey {

namespace ctaphid {
constexpr uint32_t kBroadcastCid = 0xFFFFFFFF;
constexpr size_t kPacketSize = 64;
constexpr size_t kInitData = kPacketSize - 7;
constexpr size_t kContData = kPacketSize - 5;
constexpr size_t kMaxMessage = kInitData + 128 * kContData;  // 7609

enum Command : uint8_t {
    kPing = 0x81,
    kMsg = 0x83,
    kLock = 0x84,
    kInit = 0x86,
    kWink = 0x88,
    kCbor = 0x90,
    kCancel = 0x91,
    kKeepalive = 0xBB,
    kError = 0xBF,
    kVendorApdu = 0xC1,
};

enum Error : uint8_t {
    kErrInvalidCmd = 0x01,
    kErrInvalidPar = 0x02,
    kErrInvalidLen = 0x03,
    kErrInvalidSeq = 0x04,
    kErrMsgTimeout = 0x05,
    kErrChannelBusy = 0x06,
    kErrInvalidChannel = 0x0B,
    kErrOther = 0x7F,
};

constexpr uint8_t kStatusProcessing = 1;
constexpr uint8_t kStatusUpNeeded = 2;
constexpr uint8_t kCapabilityCbor = 0x04;
}  // namespace ctaphid

class CtapHidEngine {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kEveryListener = -1;
    // A 64-byte packet for one listener (kEveryListener: for all of them).
    using SendFn = std::function<void(int listener, const uint8_t* packet)>;

    // wake is called from the worker when a command finishes.
    CtapHidEngine(SimKey& key, SendFn send, std::function<void()> wake);
    ~CtapHidEngine();

    // One output report's packet (without the report id) from a listener;
    // shorter ones are zero-padded.
    void onPacket(int listener, const uint8_t* data, size_t len);
    void onPacket(const uint8_t* data, size_t len) { onPacket(kEveryListener, data, len); }
    // Whether the key takes the listener's next packet now. While a command
    // runs the key reads no packet until it answers, unless it waits for the
    // person (then other channels are told they are busy, and CANCEL gets
    // through); while one listener's message is half sent, the others wait.
    bool ready(int listener);
    // A listener closed its handle: its half-sent message is dropped.
    void dropListener(int listener);
    // Delivers finished replies, keep-alives and assembly time-outs.
    void tick();
    // How long the loop may sleep before the next tick is due.
    int millisUntilDue() const;
    // The key left the bus: drop channels, assembly and the running command.
    void reset();

    bool busy() const { return job_ != nullptr; }

private:
    struct Assembly {
        bool active = false;
        int listener = kEveryListener;
        uint32_t cid = 0;
        uint8_t cmd = 0;
        size_t total = 0;
        Bytes data;
        uint8_t nextSeq = 0;
        Clock::time_point deadline;
    };
    struct Job {
        int listener = kEveryListener;
        uint32_t cid = 0;
        uint8_t cmd = 0;
        std::atomic<bool> cancel{false};
        std::atomic<bool> done{false};
        Bytes reply;
        std::thread thread;
        Clock::time_point nextKeepalive;
    };

    void onInit(int from, uint32_t cid, const uint8_t* packet, uint16_t bcnt);
    void onInitPacket(int from, uint32_t cid, const uint8_t* packet);
    void onContinuation(int from, uint32_t cid, const uint8_t* packet);
    void dispatch(int to, uint32_t cid, uint8_t cmd, Bytes payload);
    void startJob(int to, uint32_t cid, uint8_t cmd, Bytes payload);
    void finishJob();
    void finishDoneJob();
    void stopJob();
    void sendMessage(int to, uint32_t cid, uint8_t cmd, const Bytes& payload);
    void sendError(int to, uint32_t cid, uint8_t code);
    uint8_t keepaliveStatus() const;
    bool knownChannel(uint32_t cid) const { return cid != 0 && cid != ctaphid::kBroadcastCid && cid < nextCid_; }

    SimKey& key_;
    SendFn send_;
    std::function<void()> wake_;
    uint32_t nextCid_ = 1;
    Assembly assembly_;
    std::unique_ptr<Job> job_;
};

}  // namespace simkey

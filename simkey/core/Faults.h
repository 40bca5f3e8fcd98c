// Faults that tests ask the key to show: forced answers and transport trouble.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace simkey {

enum class TransportFault {
    HidDropReply,    // the next CTAPHID reply is not sent
    HidBadSequence,  // the next multi-packet reply skips a sequence number
    HidChannelBusy,  // the next CTAPHID request is answered with ERROR channel busy
    FeatureTimeout,  // the next GET_FEATURE fails as a semaphore time-out
    FeatureIoError,  // the next GET_FEATURE fails as a device not functioning
    CardMute,        // the next card command gets no answer: the card drops off
};

std::optional<TransportFault> transportFaultByName(const std::string& name);

class FaultInjector {
public:
    void forceStatusWord(uint16_t sw, uint32_t count);
    void forceCtapStatus(uint8_t status, uint32_t count);
    void inject(TransportFault fault, uint32_t count);
    void clear();

    // A card command held where it arrives: on the channel named (as the wire
    // log names it), `pass` more commands are answered, then the next one is
    // neither run nor answered until released. A host stopped there can be
    // killed between two commands of a write, without timing.
    void holdAfter(const std::string& channel, uint32_t pass);
    // Waits up to ms for a command to be held.
    bool waitHeld(int ms);
    void release();
    // Per card command, before it runs: true when it was held (and has been
    // released since, or the card is stopping): it is answered without running.
    bool holdHere(const std::string& channel, const std::atomic<bool>& stop);

    // Each take consumes one occurrence.
    std::optional<uint16_t> takeStatusWord();
    std::optional<uint8_t> takeCtapStatus();
    bool take(TransportFault fault);

private:
    std::mutex mutex_;
    uint16_t sw_ = 0;
    uint32_t swCount_ = 0;
    uint8_t ctap_ = 0;
    uint32_t ctapCount_ = 0;
    std::map<TransportFault, uint32_t> transport_;
    std::condition_variable holdChanged_;
    std::string holdChannel_;
    uint32_t holdPass_ = 0;
    bool holdArmed_ = false, holding_ = false;
};

}  // namespace simkey

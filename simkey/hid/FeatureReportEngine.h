// The key's side of the vendor HID interface: APDUs cut into 65-byte feature
// reports (report id, 0x21, control, length, 61 data bytes).
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "../core/SimKey.h"

namespace simkey {

namespace feature {
constexpr size_t kReportSize = 65;
constexpr size_t kChunkData = 61;
constexpr uint8_t kMarker = 0x21;
constexpr uint8_t kMoreChunks = 0x20;
constexpr uint8_t kBusy = 0xC3;
constexpr uint8_t kSendAgain = 0xC4;
}  // namespace feature

class FeatureReportEngine {
public:
    using Report = std::array<uint8_t, feature::kReportSize>;

    explicit FeatureReportEngine(SimKey& key, std::function<void()> wake = {});
    ~FeatureReportEngine();

    // A SET_FEATURE report, report id first.
    void setFeature(const uint8_t* report, size_t len);
    // The answer to a GET_FEATURE: a reply chunk, "busy" or "send again".
    Report getFeature();
    void reset();

private:
    struct Job {
        std::atomic<bool> done{false};
        std::atomic<bool> cancel{false};
        Bytes reply;
        std::thread thread;
    };
    void start(Bytes apdu);
    void collect();
    void queueReply(const Bytes& reply);
    static Report control(uint8_t ctrl, const uint8_t* data, size_t len);

    SimKey& key_;
    std::function<void()> wake_;
    bool assembling_ = false;
    uint8_t nextSeq_ = 0;
    Bytes request_;
    std::unique_ptr<Job> job_;
    std::deque<Report> chunks_;
};

}  // namespace simkey

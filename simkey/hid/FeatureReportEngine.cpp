/*
 * Carries APDUs over feature reports, where the host writes requests and then has to ask for the
 * answer. setFeature() gathers chunks and, on the last one, hands the APDU to a worker thread.
 * getFeature() reports "busy" while the worker runs, then collects its reply, cuts it into chunks_
 * and hands out one report per call. job_ marks the key as busy from the start of a command until
 * getFeature() collects it, and new requests are ignored in that time.
 */
#include "FeatureReportEngine.h"

#include <algorithm>
#include <cstring>

#include "../apdu/Apdu.h"

namespace simkey {

using namespace feature;

namespace {
constexpr size_t kRequestMax = 65536;

// One chunk holding 80 57 05 00 (with or without Lc).
bool isFingerCancel(const uint8_t* report, size_t len) {
    const uint8_t kCancel[] = {0x80, 0x57, 0x05, 0x00};
    // Eight bytes must be present, four of header and four of command, before the comparison reads
    // them. Only a single complete chunk counts, with a length of 4 or 5; the fifth byte is not
    // looked at.
    return len >= 4 + sizeof kCancel && (report[2] & 0x0F) == 0 && !(report[2] & kMoreChunks) &&
           report[3] >= sizeof kCancel && report[3] <= 5 && std::equal(kCancel, kCancel + sizeof kCancel, report + 4);
}
}

FeatureReportEngine::FeatureReportEngine(SimKey& key, std::function<void()> wake)
    : key_(key), wake_(std::move(wake)) {}

FeatureReportEngine::~FeatureReportEngine() { reset(); }

// Waits for the worker to come back before freeing its Job, because the thread still writes to it.
// An uncollected reply is discarded.
void FeatureReportEngine::reset() {
    if (job_) {
        job_->cancel = true;
        if (job_->thread.joinable()) job_->thread.join();
        job_.reset();
    }
    assembling_ = false;
    request_.clear();
    chunks_.clear();
}

// len must not exceed kChunkData, since the data is copied behind a four-byte header in a 65-byte
// report. Byte 0, the report id, and the unused tail stay zero.
FeatureReportEngine::Report FeatureReportEngine::control(uint8_t ctrl, const uint8_t* data, size_t len) {
    Report r{};
    r[1] = kMarker;
    r[2] = ctrl;
    r[3] = uint8_t(len);
    if (len) std::memcpy(r.data() + 4, data, len);
    return r;
}

void FeatureReportEngine::setFeature(const uint8_t* report, size_t len) {
    if (len < 4 || report[1] != kMarker) return;  // not ours
    // Tests job_ and not done, so a command that has finished still blocks new requests until
    // getFeature() fetches its reply.
    if (job_) {
        // The key is busy; only the fingerprint cancel is heard meanwhile.
        if (isFingerCancel(report, len)) {
            key_.wireLog().add("feature", '>', report, std::min(len, kReportSize));
            job_->cancel = true;
        }
        return;
    }
    key_.wireLog().add("feature", '>', report, std::min(len, kReportSize));
    const uint8_t ctrl = report[2];
    const size_t dataLen = report[3];
    const uint8_t seq = ctrl & 0x0F;
    const bool more = (ctrl & kMoreChunks) != 0;
    // A new request discards what is left of an older reply, so the host never reads chunks of two
    // answers mixed together.
    chunks_.clear();

    // Broken framing: a chunk longer than a report, an unknown control, or a gap.
    if (dataLen > kChunkData || 4 + dataLen > len || (ctrl & 0xD0) != 0) {
        assembling_ = false;
        request_.clear();
        queueReply(swOnly(sw::kWrongLength));
        return;
    }
    if (seq == 0) {
        request_.clear();
        assembling_ = true;
    } else if (!assembling_ || seq != nextSeq_) {
        assembling_ = false;
        request_.clear();
        // The host is not told at once. It finds this report at its next getFeature() and has to
        // repeat the request from chunk 0.
        chunks_.push_back(control(kSendAgain, nullptr, 0));
        return;
    }
    request_.insert(request_.end(), report + 4, report + 4 + dataLen);
    if (request_.size() > kRequestMax) {
        assembling_ = false;
        request_.clear();
        queueReply(swOnly(sw::kWrongLength));
        return;
    }
    nextSeq_ = uint8_t((seq + 1) & 0x0F);
    if (more) return;
    assembling_ = false;
    start(std::move(request_));
    // A moved-from vector has unspecified contents, so it is cleared explicitly.
    request_.clear();
}

// setFeature() gets here only with job_ empty, so no unfinished thread is overwritten.
void FeatureReportEngine::start(Bytes apdu) {
    job_ = std::make_unique<Job>();
    Job* job = job_.get();
    job->thread = std::thread([this, job, apdu = std::move(apdu)] {
        job->reply = key_.transmitApdu(Interface::VendorHid, apdu, &job->cancel);
        // Set last, because collect() reads the reply as soon as it sees done.
        job->done = true;
        // wake_ is empty by default, and calling an empty std::function would throw.
        if (wake_) wake_();
    });
}

// Does nothing while the worker runs, so join() here waits only for a thread that is about to end.
void FeatureReportEngine::collect() {
    if (!job_ || !job_->done) return;
    job_->thread.join();
    Bytes reply = std::move(job_->reply);
    job_.reset();
    // A vendor enrolment's last count comes before its answer.
    if (auto progress = key_.enrollProgress()) chunks_.push_back(control(kBusy, &*progress, 1));
    queueReply(reply);
}

void FeatureReportEngine::queueReply(const Bytes& reply) {
    // Rounds up: 130 bytes give (130 + 60) / 61 = 3 chunks of 61, 61 and 8 bytes. An empty reply
    // queues nothing.
    size_t chunks = (reply.size() + kChunkData - 1) / kChunkData;
    for (size_t i = 0; i < chunks; ++i) {
        size_t off = i * kChunkData;
        size_t n = std::min(kChunkData, reply.size() - off);
        // The chunk number sits in the low four bits and starts again at 0 after 15. Three chunks
        // get 0x20, 0x21 and 0x02, the last without the "more" bit.
        uint8_t ctrl = uint8_t(i % 16) | (i + 1 < chunks ? kMoreChunks : 0);
        chunks_.push_back(control(ctrl, reply.data() + off, n));
    }
}

// Collecting first lets a command that has just finished answer in this same call instead of one
// "busy" later.
FeatureReportEngine::Report FeatureReportEngine::getFeature() {
    collect();
    Report r;
    if (job_) {
        // A running vendor enrolment reports its samples taken instead.
        uint8_t status = key_.enrollProgress().value_or(key_.presence().waiting() ? 2 : 1);
        r = control(kBusy, &status, 1);
    } else if (!chunks_.empty()) {
        r = chunks_.front();
        chunks_.pop_front();
    } else {
        r = control(kSendAgain, nullptr, 0);
    }
    key_.wireLog().add("feature", '<', r.data(), r.size());
    return r;
}

}  // namespace simkey

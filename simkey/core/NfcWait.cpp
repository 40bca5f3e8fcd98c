/*
 * Lets a command on an external reader wait for a finger without holding up the host. transmit
 * runs each new command on its own thread and returns either its reply or 91 00, after which 80 11
 * requests fetch the reply and anything else cancels the job. serial_ admits one host call at a
 * time and guards job_, while mutex_ guards the flags and the reply shared with the thread.
 */
#include "NfcWait.h"

#include <chrono>

namespace simkey {

namespace {
const char kChannel[] = "nfc";
constexpr uint16_t kStillWaiting = 0x9100;
constexpr auto kCancelSlice = std::chrono::milliseconds(20);

bool isPoll(const Bytes& apdu) { return apdu.size() >= 4 && apdu[0] == 0x80 && apdu[1] == 0x11; }
bool isFingerCancel(const Bytes& apdu) {
    return apdu.size() >= 4 && apdu[0] == 0x80 && apdu[1] == 0x57 && apdu[2] == 0x05 && apdu[3] == 0x00;
}
Bytes statusWord(uint16_t sw) { return Bytes{uint8_t(sw >> 8), uint8_t(sw)}; }
}  // namespace

NfcWait::NfcWait(Run run, WireLog& log, uint32_t pollWindowMs)
    : run_(std::move(run)), log_(log), pollWindowMs_(pollWindowMs) {}

NfcWait::~NfcWait() { drop(); }

void NfcWait::drop() {
    std::lock_guard<std::mutex> serial(serial_);
    stop();
}

Bytes NfcWait::transmit(const Bytes& apdu, const std::atomic<bool>* readerGone) {
    std::lock_guard<std::mutex> serial(serial_);
    if (job_) {
        if (isPoll(apdu)) {
            log_.add(kChannel, '>', apdu);
            Bytes reply = poll();
            log_.add(kChannel, '<', reply);
            return reply;
        }
        // The old thread has to be joined before start replaces job_, because destroying a Job
        // with a joinable thread would end the process. A reply that was finished but not yet
        // fetched is lost too.
        stop();
        if (isFingerCancel(apdu)) {
            log_.add(kChannel, '>', apdu);
            Bytes reply = statusWord(0x9000);
            log_.add(kChannel, '<', reply);
            return reply;
        }
    }
    return start(apdu, readerGone);
}

Bytes NfcWait::start(const Bytes& apdu, const std::atomic<bool>* readerGone) {
    job_ = std::make_unique<Job>();
    Job* job = job_.get();
    job->thread = std::thread([this, job, apdu] {
        Bytes reply = run_(apdu, &job->cancel, [this, job] {
            std::lock_guard<std::mutex> lock(mutex_);
            job->waiting = true;
            cv_.notify_all();
        });
        std::lock_guard<std::mutex> lock(mutex_);
        job->reply = std::move(reply);
        job->done = true;
        cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    while (!job->done && !job->waiting) {
        cv_.wait_for(lock, kCancelSlice);
        // readerGone is read only inside this loop. The thread gets the job's own flag, because
        // the job can outlive this call and the caller's pointer.
        if (readerGone && readerGone->load()) job->cancel = true;
    }
    if (job->done) {
        lock.unlock();
        return collect();
    }
    Bytes reply = stillWaiting();
    // SimKey::transmitLocked logs the command and its final reply, so only the interim answer is
    // added here.
    log_.add(kChannel, '<', reply);
    return reply;
}

Bytes NfcWait::poll() {
    std::unique_lock<std::mutex> lock(mutex_);
    Job* job = job_.get();
    if (!cv_.wait_for(lock, std::chrono::milliseconds(pollWindowMs_), [job] { return job->done; }))
        return stillWaiting();
    lock.unlock();
    return collect();
}

Bytes NfcWait::stillWaiting() { return statusWord(kStillWaiting); }

Bytes NfcWait::collect() {
    job_->thread.join();
    Bytes reply = std::move(job_->reply);
    job_.reset();
    return reply;
}

void NfcWait::stop() {
    if (!job_) return;
    job_->cancel = true;
    // mutex_ must not be held here, since the thread takes it to store its reply before it can
    // end.
    job_->thread.join();
    job_.reset();
}

}  // namespace simkey

// The key on an external reader cannot hold the reader while it waits for a
// finger: a command that has to wait answers 91 00 at once and goes on in the
// background; the host asks again with 80 11 00 00 until the answer is there.
// 80 57 05 stops the waiting command; any other command stops it as well and
// is then served as usual.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Bytes.h"
#include "WireLog.h"

namespace simkey {

class NfcWait {
public:
    // Runs one APDU on the reader's card session; blocks is called when the
    // command has to wait for a finger.
    using Run =
        std::function<Bytes(const Bytes& apdu, const std::atomic<bool>* cancel, const std::function<void()>& blocks)>;

    // pollWindowMs: how long an 80 11 waits for the answer before it says 91 00 again.
    NfcWait(Run run, WireLog& log, uint32_t pollWindowMs);
    ~NfcWait();
    NfcWait(const NfcWait&) = delete;
    NfcWait& operator=(const NfcWait&) = delete;

    // readerGone (may be NULL): set when the card leaves; it stops a running command.
    Bytes transmit(const Bytes& apdu, const std::atomic<bool>* readerGone);
    // The field went away: a waiting command is stopped and its answer dropped.
    void drop();

private:
    struct Job {
        std::thread thread;
        std::atomic<bool> cancel{false};
        bool done = false;
        bool waiting = false;
        Bytes reply;
    };
    Bytes start(const Bytes& apdu, const std::atomic<bool>* readerGone);
    Bytes poll();
    Bytes stillWaiting();
    // Takes the finished job's answer.
    Bytes collect();
    void stop();

    Run run_;
    WireLog& log_;
    uint32_t pollWindowMs_;
    std::mutex serial_;  // one host command at a time
    std::mutex mutex_;   // the job's state
    std::condition_variable cv_;
    std::unique_ptr<Job> job_;
};

}  // namespace simkey

// Named mutexes, events and shared-memory sections, across threads and processes.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KyCommon.h"
#include "support/test_env.h"

namespace {

// Exercises the name builders, mutexes, events, shared sections and threads of the common library
// through their C interface, checking exact result codes as well as effects. Objects are reached
// by name, so a second handle in the same process, another thread or a child process can act on
// the same one. Children cannot report test failures directly, so they answer through their exit
// status, which the parent checks after they end. The section tests share a fixture that holds one
// handle and closes it afterwards. Most waits are short and bounded, so a lock wrongly held shows
// up as a timeout instead of a hang.
TEST(ObjectNames, FollowThePrefixKindNameRule)
{
    char out[260];
    // The first argument picks the prefix: 0 gives the NAMESPACE_ form and 1 gives Global. The
    // kind word and the caller's name follow the backslash with no separator between them, so
    // "abc" becomes Mutexabc.
    ASSERT_EQ(KyBuildMutexName(0, "abc", out, sizeof out), KY_OK);
    EXPECT_STREQ(out, "NAMESPACE_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280\\Mutexabc");
    ASSERT_EQ(KyBuildEventName(1, "e", out, sizeof out), KY_OK);
    EXPECT_STREQ(out, "Global\\Evente");
    ASSERT_EQ(KyBuildShareMemName(0, "s", out, sizeof out), KY_OK);
    EXPECT_STREQ(out, "NAMESPACE_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280"
                      "\\SHARE_MEMORY_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280s");
    // Cut short, still terminated.
    char small[12];
    // Truncation still reports KY_OK, so a caller cannot detect it from the result. Of the 12
    // bytes, 7 hold "Global\", 4 hold "Mute" and the last holds the terminator.
    ASSERT_EQ(KyBuildMutexName(1, "abcdef", small, sizeof small), KY_OK);
    EXPECT_STREQ(small, "Global\\Mute");
}

TEST(Mutex, NamedMutexIsSharedAndReportsCreation)
{
    KyHandle a = nullptr, b = nullptr;
    // Starts at a value the call does not report, so the 1 and the 0 checked below must both have
    // been written by the calls.
    int created = -1;
    ASSERT_EQ(KyMutexCreateEx(0, "shared-one", &created, &a), KY_OK);
    EXPECT_EQ(created, 1);
    ASSERT_EQ(KyMutexCreateEx(0, "shared-one", &created, &b), KY_OK);
    EXPECT_EQ(created, 0);
    ASSERT_EQ(KyMutexWait(a, KY_WAIT_INFINITE), KY_OK);
    // Another thread cannot take it while we hold it.
    std::thread([&] { EXPECT_EQ(KyMutexWait(b, 50), KYR_TIMEOUT); }).join();
    EXPECT_EQ(KyMutexRelease(a), KY_OK);
    // Once released through handle a, the mutex can be taken through handle b, which shows that
    // both handles lead to one object. The thread must release it itself, because ownership
    // belongs to the thread that waited.
    std::thread([&] {
        EXPECT_EQ(KyMutexWait(b, 1000), KY_OK);
        EXPECT_EQ(KyMutexRelease(b), KY_OK);
    }).join();
    EXPECT_EQ(KyHandleClose(a), KY_OK);
    EXPECT_EQ(KyHandleClose(b), KY_OK);
}

TEST(Mutex, OpenRefusesAbsentAndEmptyNames)
{
    KyHandle h = nullptr;
    EXPECT_EQ(KyMutexOpen(0, "never-created", &h), KYR_FILE_CRT);
    EXPECT_EQ(KyMutexOpen(0, "", &h), KYR_BAD_PARAM);
    EXPECT_EQ(KyMutexWait(nullptr, 0), KYR_BAD_PARAM);
    EXPECT_EQ(KyMutexRelease(nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(KyHandleClose(nullptr), KYR_BAD_PARAM);
}

TEST(Mutex, ReleaseByNonOwnerFails)
{
    KyHandle h = nullptr;
    ASSERT_EQ(KyMutexCreate("non-owner", &h), KY_OK);
    ASSERT_EQ(KyMutexWait(h, KY_WAIT_INFINITE), KY_OK);
    // The same handle is used from a second thread, so what is refused is the calling thread, not
    // the handle. The failed release leaves ownership where it was, which is why the owner's
    // release below still succeeds.
    std::thread([&] { EXPECT_EQ(KyMutexRelease(h), KY_WIN_NOT_OWNER); }).join();
    EXPECT_EQ(KyMutexRelease(h), KY_OK);
    KyHandleClose(h);
}

TEST(Mutex, AbandonedByThreadIsAcquired)
{
    KyHandle h = nullptr;
    ASSERT_EQ(KyMutexCreate("abandon-thread", &h), KY_OK);
    // The thread ends while owning the mutex. The next waiter gets it with a plain KY_OK, so
    // callers are not told that the previous owner left without releasing and that the data it
    // guarded may be half changed.
    std::thread([&] { ASSERT_EQ(KyMutexWait(h, KY_WAIT_INFINITE), KY_OK); }).join();
    EXPECT_EQ(KyMutexWait(h, 1000), KY_OK);
    EXPECT_EQ(KyMutexRelease(h), KY_OK);
    KyHandleClose(h);
}

TEST(Mutex, AbandonedByDeadProcessIsAcquired)
{
    KyHandle h = nullptr;
    ASSERT_EQ(KyMutexCreate("abandon-process", &h), KY_OK);
    // The child must open the mutex by name and take it before it ends; a status of 0 confirms
    // both steps, otherwise the wait below would prove nothing about abandonment.
    int status = RunInChild([] {
        KyHandle c = nullptr;
        return KyMutexOpen(0, "abandon-process", &c) == KY_OK &&
               KyMutexWait(c, KY_WAIT_INFINITE) == KY_OK;  // exits holding it
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(KyMutexWait(h, 2000), KY_OK);
    EXPECT_EQ(KyMutexRelease(h), KY_OK);
    // Usable normally afterwards.
    EXPECT_EQ(KyMutexWait(h, 0), KY_OK);
    EXPECT_EQ(KyMutexRelease(h), KY_OK);
    KyHandleClose(h);
}

TEST(Mutex, UnnamedMutexIsRecursive)
{
    KyHandle h = nullptr;
    // A null name creates an unnamed mutex, whereas KyMutexOpen refuses an empty name since there
    // is nothing to look up.
    ASSERT_EQ(KyMutexCreate(nullptr, &h), KY_OK);
    EXPECT_EQ(KyMutexWait(h, 0), KY_OK);
    // With a timeout of 0 this would fail at once if the owner could not enter again. Two waits
    // are then paired with two releases.
    EXPECT_EQ(KyMutexWait(h, 0), KY_OK);
    EXPECT_EQ(KyMutexRelease(h), KY_OK);
    EXPECT_EQ(KyMutexRelease(h), KY_OK);
    KyHandleClose(h);
}

TEST(Event, ManualResetAcrossProcesses)
{
    KyHandle e = nullptr;
    int created = 0;
    ASSERT_EQ(KyEventCreate(0, "evt", &created, &e), KY_OK);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(KyEventWait(e, 10), KYR_TIMEOUT);
    int status = RunInChild([] {
        KyHandle c = nullptr;
        // Starts at 1 so that the check for 0 proves the call reported an existing event.
        int made = 1;
        return KyEventCreate(0, "evt", &made, &c) == KY_OK && made == 0 && KyEventSet(c) == KY_OK;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(KyEventWait(e, 1000), KY_OK);
    EXPECT_EQ(KyEventWait(e, 0), KY_OK);  // stays signalled
    EXPECT_EQ(KyEventReset(e), KY_OK);
    EXPECT_EQ(KyEventWait(e, 10), KYR_TIMEOUT);
    EXPECT_EQ(KyEventClose(e), KY_OK);
}

TEST(Event, WakesWaitingThread)
{
    KyHandle e = nullptr;
    int created = 0;
    ASSERT_EQ(KyEventCreate(0, nullptr, &created, &e), KY_OK);
    std::thread waiter([&] { EXPECT_EQ(KyEventWait(e, KY_WAIT_INFINITE), KY_OK); });
    // Gives the waiter time to block first, so that the set has to wake it. If the thread is slow
    // to start, the event is already signalled and the wait still returns, so the test does not
    // depend on the timing.
    KyOsSleep(20);
    EXPECT_EQ(KyEventSet(e), KY_OK);
    waiter.join();
    KyEventClose(e);
}

// Holds the section under test. A failed ASSERT returns from the test body at once, so the close
// is done in TearDown; tests therefore leave shm_ open and close only the extra handles they make.
class SharedMemory : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Tests that expect the open to fail leave shm_ null, and closing null is an error.
        if (shm_) KyShareMemClose(shm_);
    }
    KyShareMem* shm_ = nullptr;
};

TEST_F(SharedMemory, OpenOnlyCreatesNothing)
{
    EXPECT_EQ(KyShareMemOpen("missing", 0, &shm_), KY_WIN_FILE_NOT_FOUND);
    EXPECT_EQ(shm_, nullptr);
    // Size 0 means open only. Repeating the call shows that the first failure did not create the
    // section as a side effect.
    EXPECT_EQ(KyShareMemOpen("missing", 0, &shm_), KY_WIN_FILE_NOT_FOUND);
    EXPECT_EQ(KyShareMemOpenExisting(0, "missing", &shm_), KY_WIN_FILE_NOT_FOUND);
}

TEST_F(SharedMemory, CreatesSizeWordAndUserArea)
{
    ASSERT_EQ(KyShareMemOpen("sized", 100, &shm_), KY_OK);
    uint32_t size = 0;
    ASSERT_EQ(KyShareMemGetSize(shm_, &size), KY_OK);
    EXPECT_EQ(size, 100u);
    uint32_t total = 0;
    memcpy(&total, shm_->view, 4);
    // The section begins with a 4-byte word holding the total size including itself, so 100 user
    // bytes give 104. The size reported to callers and the address they receive both leave that
    // word out.
    EXPECT_EQ(total, 104u);
    uint8_t* addr = nullptr;
    ASSERT_EQ(KyShareMemGetAddress(shm_, &addr), KY_OK);
    EXPECT_EQ(addr, shm_->view + 4);
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(addr[i], 0) << i;

    // A second open ignores its size and sees the same memory.
    KyShareMem* other = nullptr;
    ASSERT_EQ(KyShareMemOpen("sized", 5000, &other), KY_OK);
    KyShareMemGetSize(other, &size);
    EXPECT_EQ(size, 100u);
    addr[7] = 0x5A;
    uint8_t seen = 0;
    ASSERT_EQ(KyShareMemRead(other, 7, &seen, 1), KY_OK);
    EXPECT_EQ(seen, 0x5A);
    KyShareMemClose(other);
}

TEST_F(SharedMemory, BoundsTable)
{
    ASSERT_EQ(KyShareMemOpen("bounds", 100, &shm_), KY_OK);
    uint8_t buf[128] = {};
    // The offset is judged first: at 100 or beyond it is KYR_SHM_OFFSET, even for length 0. Then
    // the end must not pass 100, so 90+10 fits and 90+20 is KYR_SHM_RANGE. In 32 bits,
    // 10+0xFFFFFFF8 would wrap to 2 and look valid, so the check must not rely on that plain sum.
    struct Case {
        uint32_t offset, len;
        KyResult expected;
    } cases[] = {
        {100, 1, KYR_SHM_OFFSET},  {100, 0, KYR_SHM_OFFSET}, {0xFFFFFFFFu, 1, KYR_SHM_OFFSET},
        {90, 20, KYR_SHM_RANGE},   {90, 10, KY_OK},          {99, 1, KY_OK},
        {99, 2, KYR_SHM_RANGE},    {0, 100, KY_OK},          {0, 101, KYR_SHM_RANGE},
        {10, 0, KY_OK},            {10, 0xFFFFFFF8u, KYR_SHM_RANGE},  // would wrap
        {1, 0xFFFFFFFFu, KYR_SHM_RANGE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KyShareMemRead(shm_, c.offset, buf, c.len), c.expected)
            << "read " << c.offset << "+" << c.len;
        EXPECT_EQ(KyShareMemWrite(shm_, c.offset, buf, c.len), c.expected)
            << "write " << c.offset << "+" << c.len;
    }
}

TEST_F(SharedMemory, ReadWriteRoundTripAndLock)
{
    ASSERT_EQ(KyShareMemOpen("rw", 64, &shm_), KY_OK);
    const char text[] = "shared text";
    ASSERT_EQ(KyShareMemWrite(shm_, 10, text, sizeof text), KY_OK);
    char back[sizeof text] = {};
    ASSERT_EQ(KyShareMemRead(shm_, 10, back, sizeof back), KY_OK);
    EXPECT_STREQ(back, text);
    ASSERT_EQ(KyShareMemLock(shm_), KY_OK);
    // The wait has to come from another thread, because this one already owns the section's lock.
    std::thread([&] { EXPECT_EQ(KyShareMemWait(shm_, 20), KYR_TIMEOUT); }).join();
    EXPECT_EQ(KyShareMemUnlock(shm_), KY_OK);
}

TEST_F(SharedMemory, NullAndEmptyArguments)
{
    EXPECT_EQ(KyShareMemOpen(nullptr, 10, &shm_), KYR_BAD_PARAM);
    EXPECT_EQ(KyShareMemOpen("", 10, &shm_), KYR_BAD_PARAM);
    EXPECT_EQ(KyShareMemOpen("x", 10, nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(KyShareMemClose(nullptr), KYR_BAD_PARAM);
    uint32_t size;
    EXPECT_EQ(KyShareMemGetSize(nullptr, &size), KYR_BAD_PARAM);
}

TEST_F(SharedMemory, CreatedByOneProcessOpenedByAnother)
{
    ASSERT_EQ(KyShareMemOpen("cross", 256, &shm_), KY_OK);
    const char text[] = "from parent";
    ASSERT_EQ(KyShareMemWrite(shm_, 0, text, sizeof text), KY_OK);
    int status = RunInChild([&] {
        KyShareMem* c = nullptr;
        if (KyShareMemOpenExisting(0, "cross", &c) != KY_OK) return false;
        char back[sizeof text];
        bool same = KyShareMemRead(c, 0, back, sizeof back) == KY_OK && !strcmp(back, text);
        const char reply[] = "from child";
        // Offset 100 keeps the reply clear of the parent's 12 bytes at the start, so neither text
        // overwrites the other.
        bool wrote = KyShareMemWrite(c, 100, reply, sizeof reply) == KY_OK;
        KyShareMemClose(c);
        return same && wrote;
    });
    ASSERT_EQ(status, 0);
    char reply[16] = {};
    // Reads 11 bytes: the ten characters of "from child" and their terminator.
    ASSERT_EQ(KyShareMemRead(shm_, 100, reply, 11), KY_OK);
    EXPECT_STREQ(reply, "from child");
}

// Many processes open, check and close one section at the same time, so it is
// created, removed and created again under them: nobody may ever map a section
// whose size word is not yet written, and locked increments are never lost
// while the parent keeps a second section open.
TEST_F(SharedMemory, ConcurrentCreateOpenCloseUnderLoad)
{
    // The parent keeps this section open throughout, so the count survives while children open and
    // close it. A new section is zeroed, so counting starts at 0. "churn" has no such holder and
    // can disappear whenever its last user closes it.
    ASSERT_EQ(KyShareMemOpen("counter", 16, &shm_), KY_OK);
    const int kChildren = 6, kRounds = 150;
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            bool ok = true;
            for (int round = 0; round < kRounds && ok; ++round) {
                KyShareMem* s = nullptr;
                if (KyShareMemOpen("churn", 1000, &s) != KY_OK) { ok = false; break; }
                uint32_t total = 0, size = 0;
                // Reads the size word straight from the mapping, to catch a section seen before
                // its creator has filled it in: 1000 user bytes must already show as 1004.
                memcpy(&total, s->view, 4);
                KyShareMemGetSize(s, &size);
                ok = total == 1004 && size == 1000;
                KyShareMemClose(s);

                KyShareMem* c = nullptr;
                if (KyShareMemOpenExisting(0, "counter", &c) != KY_OK) { ok = false; break; }
                uint32_t value = 0;
                // Read, add and write back are separate steps. Without the lock two children could
                // both read 41 and both store 42, losing one increment.
                KyShareMemLock(c);
                uint8_t* addr = nullptr;
                KyShareMemGetAddress(c, &addr);
                memcpy(&value, addr, 4);
                ++value;
                memcpy(addr, &value, 4);
                KyShareMemUnlock(c);
                KyShareMemClose(c);
            }
            // Leaves without running the exit handlers and static destructors inherited from the
            // test process; the status carries the result.
            _exit(ok ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    uint32_t value = 0;
    // No lock is needed here, since the children have all been waited for. The total should be 6 ×
    // 150 = 900.
    ASSERT_EQ(KyShareMemRead(shm_, 0, &value, 4), KY_OK);
    EXPECT_EQ(value, static_cast<uint32_t>(kChildren * kRounds));
}

TEST(Thread, EndStopsACooperativeThread)
{
    std::atomic<int> loops{0};
    KyThreadBlock* block = nullptr;
    ASSERT_EQ(KyThreadBegin(
                  [](KyThreadBlock* b, void* arg) -> uint32_t {
                      auto* n = static_cast<std::atomic<int>*>(arg);
                      while (!KyThreadShouldStop(b)) {
                          ++*n;
                          KyOsSleep(1);
                      }
                      return 0;
                  },
                  &loops, &block),
              KY_OK);
    KyOsSleep(20);
    // Must come before the test returns, since the thread increments a counter on this stack
    // frame. The count is sampled only afterwards, so any later change would mean the thread is
    // still running.
    EXPECT_EQ(KyThreadEnd(block), KY_OK);
    int after = loops.load();
    KyOsSleep(30);
    EXPECT_EQ(loops.load(), after);  // it really stopped
}

TEST(Thread, EndLeavesAStubbornThreadRunningWithoutKillingIt)
{
    // Static because the thread outlives KyThreadEnd and may still touch these flags as the test
    // finishes. It also lets the lambda use them without a capture, which it needs to convert to a
    // plain function pointer.
    static std::atomic<bool> release{false};
    static std::atomic<bool> finished{false};
    KyThreadBlock* block = nullptr;
    ASSERT_EQ(KyThreadBegin(
                  [](KyThreadBlock*, void*) -> uint32_t {
                      while (!release.load()) KyOsSleep(5);
                      finished.store(true);
                      return 0;
                  },
                  nullptr, &block),
              KY_OK);
    // Returns KY_OK although the thread is still running, so success here does not mean that the
    // thread has ended or that data it uses may be freed.
    EXPECT_EQ(KyThreadEnd(block), KY_OK);
    EXPECT_FALSE(finished.load());  // not killed, still running
    release.store(true);
    // Polls for up to 200 × 5 ms, about a second, instead of relying on one fixed sleep.
    for (int i = 0; i < 200 && !finished.load(); ++i) KyOsSleep(5);
    EXPECT_TRUE(finished.load());  // and it ends by itself
}

TEST(Thread, EndRefusesNull)
{
    EXPECT_EQ(KyThreadEnd(nullptr), KYR_BAD_PARAM);
}

} // namespace

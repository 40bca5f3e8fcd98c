// The program's own build of the common library's string and thread functions.
#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "KyCommon.h"

namespace {

// Checks the string, fill and thread helpers declared in KyCommon.h. The string and memory tests
// run tables row by row and look at guard bytes for a write past the given length. The thread
// tests start one of two bodies, one that polls for the stop request and one that ignores it until
// g_release is set, and follow the thread block to its end. The atomics carry state between the
// ignoring body and its test, which resets them before the thread starts.
TEST(KyCommonTest, StrCopyTable)
{
    struct Case {
        uint32_t destLen;
        const char* src;
        int result;
        const char* stored;
    };
    // destLen counts the terminating NUL: "abcdef" fits into 7 and gives 1, while 6 stores "abcde"
    // and gives 0.
    const Case cases[] = {
        {4, "abcdef", 0, "abc"}, {7, "abcdef", 1, "abcdef"}, {6, "abcdef", 0, "abcde"},
        {1, "a", 0, ""},         {2, "", 1, ""},             {8, nullptr, 0, ""},
    };
    for (const Case& c : cases) {
        // Larger than the largest destLen, 8, so dest[destLen] is a valid guard byte in every row.
        char dest[16];
        std::memset(dest, 'x', sizeof dest);
        EXPECT_EQ(KyStrCopy(dest, c.destLen, c.src), c.result) << c.destLen << " " << (c.src ? c.src : "(null)");
        EXPECT_STREQ(dest, c.stored);
        EXPECT_EQ(dest[c.destLen], 'x') << "wrote past destLen";
    }
    char untouched[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(KyStrCopy(untouched, 0, "a"), 0);
    EXPECT_EQ(untouched[0], 'x');
    EXPECT_EQ(KyStrCopy(nullptr, 4, "a"), 0);
}

TEST(KyCommonTest, StrCmpTable)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"abc", "abc", 0}, {nullptr, "", 0}, {"", nullptr, 0}, {nullptr, nullptr, 0}, {nullptr, "a", -1},
        {"b", "a", 1},     {"ab", "a", 1},   {"a", "ab", -1},  {"\x80", "a", 1}, // bytes compare unsigned
    };
    for (const Case& c : cases) {
        const int result = KyStrCmp(c.a, c.b);
        // Reduces the result to -1, 0 or 1, as only its sign is compared.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)");
    }
}

TEST(KyCommonTest, MemSetTable)
{
    struct Case {
        uint32_t len;
        uint8_t value;
    };
    const Case cases[] = {{0, 0xAA}, {1, 0x00}, {5, 0xAA}, {8, 0xFF}};
    for (const Case& c : cases) {
        // One byte longer than the longest fill, so an overrun shows even when len is 8.
        uint8_t buf[9];
        std::memset(buf, 0x11, sizeof buf);
        KyMemSet(buf, c.value, c.len);
        for (uint32_t i = 0; i < sizeof buf; ++i)
            EXPECT_EQ(buf[i], i < c.len ? c.value : 0x11) << "len " << c.len << " byte " << i;
    }
    KyMemSet(nullptr, 0xAA, 4); // nothing for a null buffer
}

std::atomic<bool> g_release{false};
std::atomic<bool> g_sawStop{false};
std::atomic<bool> g_ended{false};

uint32_t stopsOnRequest(KyThreadBlock* block, void*)
{
    while (!KyThreadShouldExit(block))
        KyOsSleep(5);
    return 0;
}

// Ignores the stop request until the test releases it.
uint32_t ignoresStop(KyThreadBlock* block, void*)
{
    while (!g_release)
        KyOsSleep(5);
    // Stored before g_ended, so a test that sees g_ended set can read g_sawStop.
    g_sawStop = KyThreadShouldExit(block);
    g_ended = true;
    return 0;
}

TEST(KyCommonTest, ThreadBeginAndEndWithACooperativeThread)
{
    EXPECT_EQ(KyThreadBegin(nullptr, nullptr, nullptr), KY_ERR_PARAM);
    KyThreadBlock* block = nullptr;
    EXPECT_EQ(KyThreadBegin(&stopsOnRequest, nullptr, nullptr), KY_ERR_PARAM);
    ASSERT_EQ(KyThreadBegin(&stopsOnRequest, nullptr, &block), KY_OK);
    // Nobody has asked the thread to stop yet, so this wait must run out and leave the block
    // usable.
    EXPECT_EQ(KyThreadWaitExit(block, 50), KY_ERR_TIMEOUT);
    EXPECT_EQ(KyThreadSetState(block, 0), KY_ERR_PARAM);
    EXPECT_EQ(KyThreadSetState(block, 4), KY_ERR_PARAM);
    EXPECT_EQ(KyThreadEnd(block), KY_OK);
    EXPECT_EQ(KyThreadEnd(nullptr), KY_ERR_PARAM);
    EXPECT_EQ(KyThreadGetState(nullptr), 0);
    EXPECT_EQ(KyThreadCloseHandle(nullptr), KY_ERR_PARAM);
}

TEST(KyCommonTest, WaitExitThenCloseFreesAFinishedThread)
{
    KyThreadBlock* block = nullptr;
    ASSERT_EQ(KyThreadBegin(&stopsOnRequest, nullptr, &block), KY_OK);
    EXPECT_EQ(KyThreadSetState(block, KY_THREAD_STOP_REQUESTED), KY_OK);
    EXPECT_EQ(KyThreadWaitExit(block, 30000), KY_OK);
    EXPECT_EQ(KyThreadGetState(block), KY_THREAD_FINISHED);
    // Waiting again on a finished thread succeeds at once, as the block stays until
    // KyThreadCloseHandle.
    EXPECT_EQ(KyThreadWaitExit(block, 0), KY_OK);
    EXPECT_EQ(KyThreadCloseHandle(block), KY_OK);
}

TEST(KyCommonTest, ThreadIgnoringTheStopIsLeftRunningWithTheRequestStanding)
{
    g_release = false;
    g_sawStop = false;
    g_ended = false;
    KyThreadBlock* block = nullptr;
    ASSERT_EQ(KyThreadBegin(&ignoresStop, nullptr, &block), KY_OK);
    EXPECT_EQ(KyThreadEnd(block), KY_ERR_TIMEOUT);
    EXPECT_FALSE(g_ended.load()); // not ended by force
    g_release = true;
    // Bounded, so a thread that never ends fails the test instead of hanging it.
    for (int i = 0; i < 3000 && !g_ended; ++i)
        KyOsSleep(10);
    EXPECT_TRUE(g_ended.load());
    // The request still stood when the thread looked, and its block was still valid.
    EXPECT_TRUE(g_sawStop.load());
}

} // namespace

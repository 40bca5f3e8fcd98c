// The memory and string helpers log each refusal at level 3 with its reason.
#include <gtest/gtest.h>

#include <stdarg.h>

#include <functional>
#include <string>
#include <vector>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"

namespace {

// Opens a log reader around each test, so a test can make a call and then ask Messages() what it
// logged.
class RefusalLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(KyCommonInit(), KY_OK);
        ASSERT_EQ(reader_.Open(true), KY_OK);
        // Reads away what is already in the log, so the first message a test sees is its own.
        Messages();
    }
    void TearDown() override
    {
        // Torn down in the reverse order of SetUp: the reader closes before the common library
        // ends.
        reader_.Close();
        KyCommonFinal();
    }
    // Level-3 messages logged since the last call.
    std::vector<std::string> Messages()
    {
        std::vector<std::string> out;
        static KyLogRecord rec;
        // Reads until the log is drained. Records of other levels are consumed too, but not
        // returned.
        while (reader_.Read(&rec))
            if (rec.level == KY_LOG_REFUSAL) out.push_back(rec.message);
        return out;
    }

    CKyShmLogger reader_;
};

// KyWcsVPrintf takes a va_list, so this wrapper turns ordinary arguments into one.
int WPrintf(char16_t* buf, uint32_t size, const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    int ok = KyWcsVPrintf(buf, size, format, args);
    va_end(args);
    return ok;
}

TEST_F(RefusalLog, EachRefusalNamesTheFunctionAndTheReason)
{
    char s[4] = "abc";
    char16_t w[4];
    uint8_t b[4];
    const uint8_t src[8] = {0};
    struct Case {
        // Held as a function so that it runs inside the loop, one row at a time; run earlier, the
        // messages could not be matched to their rows.
        std::function<void()> call;
        const char* message;
    };
    // Each text is compared whole, so its exact wording and spelling are part of what callers of
    // the log can rely on. KySprintf refusals appear under the name KyStrVPrintf.
    const Case cases[] = {
        {[&] { KyMemCpy(nullptr, 4, src, 1); }, "KyMemCpy failed due to NULL == pvDest"},
        {[&] { KyMemCpy(b, 4, nullptr, 1); }, "KyMemCpy failed due to NULL == pvSrc"},
        {[&] { KyMemCpy(b, 4, src, 5); }, "KyMemCpy failed due to cchDest < cchCount"},
        {[&] { KyMemMove(b, 4, src, 5); },
         "KyMemMove failed due to NULL == pvDest || NULL == pvSrc || cchDest < cchCount"},
        {[&] { KyStrCopy(s, 4, nullptr); }, "KyStrCopy failed due to paramters are invalid"},
        {[&] { KyStrCopy(s, 4, "abcdef"); }, "KyStrCopy failed due to srclen > (cchDest-1)"},
        {[&] { KyWcsCopy(w, 2, u"abc"); }, "KyWcsCopy failed due to srclen > (cchDest-1)"},
        {[&] { KyStrCat(nullptr, 4, "a"); }, "KyStrCat failed due to paramters are invalid"},
        {[&] {
             // There is no terminator within the 2 bytes, so the text length counts as 2 and no
             // room is left.
             char full[2] = {'x', 'y'};
             KyStrCat(full, 2, "a");
         },
         "KyStrCat failed due to cchDest <= dstlen"},
        {[&] {
             // "ab" in 4 bytes leaves 4 - 2 - 1 = 1 free character, and "cd" needs two.
             char t[4] = "ab";
             KyStrCat(t, 4, "cd");
         },
         "KyStrCat failed due to srclen > (cchDest - dstlen - 1)"},
        {[&] { KySprintf(s, 4, "%s", "abcdef"); }, "KyStrVPrintf failed due to buffer may be too small"},
        {[&] { KySprintf(nullptr, 4, "x"); }, "KyStrVPrintf failed due to paramters are invalid"},
        {[&] { WPrintf(w, 2, u"abc"); }, "KyWcsVPrintf failed due to buffer may be too small"},
    };
    for (const auto& c : cases) {
        c.call();
        // Comparing with a one-element list also fails if a refusal logs twice.
        EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
    }
    KyStrCopy(s, 4, "abc");
    KyMemCpy(b, 4, src, 4);
    EXPECT_TRUE(Messages().empty()) << "success logs nothing";
}

} // namespace

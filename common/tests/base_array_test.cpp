// KyArray: the growth rule step by step and the two-zero-byte terminator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KyCommon.h"

namespace {

// One append and the state expected right after it; growStep, like capacity, is the value once the
// append is done.
struct Step {
    uint32_t len;
    uint32_t capacity;  // after the append
    uint32_t growStep;
};

// The two zero bytes lie behind used and are not counted in it. ASSERT in a helper returns from
// the helper only: it prevents the reads through a null pointer, but the caller carries on.
void ExpectTerminated(const KyArray* a, const std::string& label)
{
    ASSERT_NE(a->data, nullptr) << label;
    EXPECT_EQ(a->data[a->used], 0) << label;
    EXPECT_EQ(a->data[a->used + 1], 0) << label;
}

void RunSteps(const std::vector<Step>& steps)
{
    KyArray* a = nullptr;
    ASSERT_EQ(KyArrayNew(&a), KY_OK);
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        // Each append is filled with its own byte value, 0xA0, 0xA1 and so on, so data lost or
        // moved while growing shows up in the final comparison.
        std::vector<uint8_t> chunk(s.len, static_cast<uint8_t>(0xA0 + i));
        ASSERT_EQ(KyArrayAppend(a, chunk.data(), s.len), KY_OK);
        expected.insert(expected.end(), chunk.begin(), chunk.end());
        std::string label = "append " + std::to_string(i) + " of " + std::to_string(s.len);
        EXPECT_EQ(a->capacity, s.capacity) << label;
        EXPECT_EQ(a->growStep, s.growStep) << label;
        EXPECT_EQ(a->used, expected.size()) << label;
        EXPECT_EQ(a->appendCount, static_cast<int32_t>(i + 1)) << label;
        ExpectTerminated(a, label);
    }
    EXPECT_EQ(KyArrayGetLength(a), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(KyArrayGetData(a), KyArrayGetData(a) + expected.size()), expected);
    EXPECT_EQ(KyArrayFree(&a), KY_OK);
    EXPECT_EQ(a, nullptr);
}

TEST(KyArray, GrowthRuleSmallThenLargeAppends)
{
    // An append needs its length plus 2 bytes free. The fourth has 80 free and needs 502, so
    // capacity becomes 90 + 4096 = 4186. The fifth has 4186 - 510 = 3676 free and needs 5002; 5000
    // exceeds the step, giving 4186 + 5000 = 9186.
    RunSteps({
        {1, 10, 10},       // step 10·1, grows by 10
        {8, 90, 80},       // 9 free < 10: step 80, grows by 80
        {1, 90, 80},       // 81 free: no growth
        {500, 4186, 4096}, // 500·10 > 4095: step 4096
        {5000, 9186, 4096},// grows by the append itself when it is larger than the step
        {3, 9186, 4096},
    });
}

TEST(KyArray, GrowthKeepsTheLargerStepAndCountsTheTerminator)
{
    // After 40 + 358 bytes used is 398, so one more byte needs 3 but finds 2, and 400 + 400 makes
    // 800. The append of nothing then leaves capacity and step alone and only raises appendCount.
    RunSteps({
        {40, 400, 400},
        {358, 400, 400},  // 360 free = 358 + 2: fits
        {1, 800, 400},    // 2 free < 3: grows by the kept step 400, not 10
        {0, 800, 400},
    });
}

TEST(KyArray, FirstAppendOfNothingStillTerminates)
{
    KyArray* a = nullptr;
    ASSERT_EQ(KyArrayNew(&a), KY_OK);
    EXPECT_EQ(a->data, nullptr);
    EXPECT_EQ(a->capacity, 0u);
    EXPECT_EQ(a->used, 0u);
    EXPECT_EQ(a->growStep, 0u);
    EXPECT_EQ(a->appendCount, 0);
    EXPECT_EQ(KyArrayGetData(a), nullptr);
    // A null pointer is accepted only together with length 0; BadArguments shows it refused with
    // length 1. Even this append must allocate, since the terminator needs room.
    ASSERT_EQ(KyArrayAppend(a, nullptr, 0), KY_OK);
    ExpectTerminated(a, "empty append");
    EXPECT_EQ(a->appendCount, 1);
    KyArrayFree(&a);
}

TEST(KyArray, ReadsAsAnEightBitOrSixteenBitString)
{
    KyArray* a = nullptr;
    ASSERT_EQ(KyArrayNew(&a), KY_OK);
    const char16_t wide[] = u"ab中";
    // The length is in bytes: 3 units of 2 bytes. The literal's own NUL is left out, so the string
    // read back can end only at the array's two zero bytes.
    ASSERT_EQ(KyArrayAppend(a, wide, 6), KY_OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(KyArrayGetData(a))), u"ab中");
    KyArrayFree(&a);

    ASSERT_EQ(KyArrayNew(&a), KY_OK);
    ASSERT_EQ(KyArrayAppend(a, "abc", 3), KY_OK);
    // The second append must overwrite the terminator of the first, or the text would end at
    // "abc".
    ASSERT_EQ(KyArrayAppend(a, "de", 2), KY_OK);
    EXPECT_STREQ(reinterpret_cast<const char*>(KyArrayGetData(a)), "abcde");
    KyArrayFree(&a);
}

TEST(KyArray, BadArguments)
{
    EXPECT_EQ(KyArrayNew(nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(KyArrayAppend(nullptr, "a", 1), KYR_BAD_PARAM);
    KyArray* a = nullptr;
    ASSERT_EQ(KyArrayNew(&a), KY_OK);
    EXPECT_EQ(KyArrayAppend(a, nullptr, 1), KYR_BAD_PARAM);
    EXPECT_EQ(a->appendCount, 0);
    EXPECT_EQ(KyArrayGetData(nullptr), nullptr);
    EXPECT_EQ(KyArrayGetLength(nullptr), 0u);
    ASSERT_EQ(KyArrayFree(&a), KY_OK);
    // The first free has set a to null, so this call sees an empty pointer and is refused instead
    // of freeing twice.
    EXPECT_EQ(KyArrayFree(&a), KYR_BAD_PARAM);
    EXPECT_EQ(KyArrayFree(nullptr), KYR_BAD_PARAM);
}

} // namespace

// The guard at a C boundary: the body's result passes unchanged, an escaping
// exception becomes the boundary's code, and the guard itself logs nothing.
#include <gtest/gtest.h>

#include <stdexcept>

#include "KyCommon.h"
#include "KyGuard.h"
#include "Log/CKyShmLogger.h"

namespace {

struct EscapeCase {
    const char* name;
    void (*raise)();
    uint32_t expected;
};

const EscapeCase kEscapes[] = {
    {"out of memory", [] { throw std::bad_alloc(); }, KYR_NO_MEMORY},
    {"a library exception", [] { throw std::runtime_error("escaped"); }, KYR_EXCEPTION},
    {"a thrown value", [] { throw 7; }, KYR_EXCEPTION},
};

TEST(KyGuard, EscapingExceptionsBecomeTheLibraryCodesAndNothingIsLogged)
{
    ASSERT_EQ(KyCommonInit(), KY_OK);
    CKyShmLogger reader;
    ASSERT_EQ(reader.Open(true), KY_OK);
    static KyLogRecord rec;
    while (reader.Read(&rec)) {}

    EXPECT_EQ(KyGuardCall([] { return 0x12345678u; }), 0x12345678u);
    for (const EscapeCase& c : kEscapes)
        EXPECT_EQ(KyGuardCall([&]() -> uint32_t {
                      c.raise();
                      return 0;
                  }),
                  c.expected)
            << c.name;

    EXPECT_FALSE(reader.Read(&rec)) << rec.message;
    reader.Close();
    KyCommonFinal();
}

// A boundary with codes of its own type gets its own two codes back.
TEST(KyGuard, ABoundaryNamesItsOwnCodes)
{
    const KyEscapeCodes<uint64_t> codes = {0x1111222233334444ull, 0x5555666677778888ull};
    EXPECT_EQ(KyGuardWith(codes, [] { return uint64_t(9); }), 9u);
    const uint64_t expected[] = {codes.noMemory, codes.other, codes.other};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(KyGuardWith(codes, [&]() -> uint64_t {
                      kEscapes[i].raise();
                      return 0;
                  }),
                  expected[i])
            << kEscapes[i].name;
}

}  // namespace

// The guard of the app interface's exported functions: what an exception
// escaping a body becomes, and the lines the guard logs around it.
#include <gtest/gtest.h>

#include <stdio.h>

#include <stdexcept>
#include <vector>

#include "ExportGuard.h"
#include "LogLines.h"

using namespace ViZevuDorera;
using pivtest::LogLine;
using pivtest::LogLines;

namespace {

// The raise member is a plain function pointer, so a case's lambda may capture nothing.
struct EscapeCase {
    const char* name;
    void (*raise)();
    KyResult expected;
};

// The last case throws nothing: its value is not an error code of the guard's, so seeing it again
// proves that the guard hands a body's own result through unchanged.
const EscapeCase kEscapes[] = {
    {"out of memory", [] { throw std::bad_alloc(); }, KY_ERR_NO_MEMORY},
    {"a library exception", [] { throw std::runtime_error("escaped"); }, KY_ERR_EXCEPTION},
    {"a thrown value", [] { throw 7; }, KY_ERR_EXCEPTION},
    {"no exception", [] {}, 0x12345678u},
};

TEST(ExportGuard, AnEscapingExceptionBecomesACodeAndEndsTheCallInTheLog)
{
    LogLines log;
    for (const EscapeCase& c : kEscapes) {
        EXPECT_EQ(ExportCall("Q_Escape", [&]() -> KyResult {
                      c.raise();
                      // Reached only when raise() returns; a throwing case leaves the body before
                      // it.
                      return 0x12345678u;
                  }),
                  c.expected)
            << c.name;
        // Draining for each case keeps the counts apart: two lines, enter and leave, whether or
        // not the body threw. The assertion also protects the indexing below.
        const std::vector<LogLine> lines = log.Drain();
        ASSERT_EQ(lines.size(), 2u) << c.name;
        char leave[64];
        snprintf(leave, sizeof leave, "Q_Escape leave, ret = 0x%08X", unsigned(c.expected));
        EXPECT_EQ(lines[0].level, 1);
        EXPECT_EQ(lines[0].file, "ExportGuard.h");
        EXPECT_EQ(lines[0].message, "Q_Escape enter");
        EXPECT_EQ(lines[1].level, 1);
        EXPECT_EQ(lines[1].file, "ExportGuard.h");
        EXPECT_EQ(lines[1].message, leave) << c.name;
    }
}

}  // namespace

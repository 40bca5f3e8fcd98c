// The guard of the PKCS#11 entry points: what an exception escaping a body
// becomes, and the lines the guard logs around it.
#include <gtest/gtest.h>

#include <stdio.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "LogLines.h"
#include "MiniResult.h"
#include "P11Frame.h"

using namespace ViZevuDorera::p11;
using pivtest::LogLine;
using pivtest::LogLines;

namespace {

// Runs small bodies through the two guards, P11Call and P11QuietCall, and checks both the code
// that comes back and the lines left in the log. One table of throwing bodies serves both guards,
// with an expected code for each. The tests share one pattern: create a LogLines, make the call,
// then Drain the lines, so that the next check sees new lines only. LogArgLines is also called
// directly, to find where a long list of arguments splits into records.
struct EscapeCase {
    const char* name;
    void (*raise)();
    CK_RV loud;   // P11Call
    CK_RV quiet;  // P11QuietCall
};

// Running out of memory is the one case where the guards differ: P11Call keeps it apart as
// CKR_HOST_MEMORY, while P11QuietCall folds it into CKR_GENERAL_ERROR.
const EscapeCase kEscapes[] = {
    {"out of memory", [] { throw std::bad_alloc(); }, CKR_HOST_MEMORY, CKR_GENERAL_ERROR},
    {"a library exception", [] { throw std::runtime_error("escaped"); }, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
    {"a thrown value", [] { throw 7; }, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
};

TEST(P11Guard, AnEscapingExceptionBecomesACodeAndEndsTheCallInTheLog)
{
    LogLines log;
    for (const EscapeCase& c : kEscapes) {
        EXPECT_EQ(P11Call("C_Escape", [&]() -> CK_RV {
                      c.raise();
                      return CKR_OK;
                  }),
                  c.loud)
            << c.name;
        // Draining inside the loop leaves just this case's start and end lines, so the count of
        // two holds for each case.
        const std::vector<LogLine> lines = log.Drain();
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_EQ(lines[0].level, 1);
        EXPECT_EQ(lines[0].file, "P11Frame.h");
        EXPECT_EQ(lines[0].message, "++++++C_Escape : start(hard)");
        char end[64];
        snprintf(end, sizeof end, "------C_Escape : end (err=0x%08X)", unsigned(c.loud));
        EXPECT_EQ(lines[1].level, 3);
        EXPECT_EQ(lines[1].file, "P11Frame.h");
        EXPECT_EQ(lines[1].message, end) << c.name;
    }
}

TEST(P11Guard, TheBodysResultIsMappedAndLogged)
{
    LogLines log;
    EXPECT_EQ(P11Call("C_Fine", [] { return CKR_OK; }), CKR_OK);
    std::vector<LogLine> lines = log.Drain();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "++++++C_Fine : start(hard)");
    EXPECT_EQ(lines[1].level, 1);
    EXPECT_EQ(lines[1].message, "------C_Fine : end (OK)");

    // A middleware code from the body goes through the error map.
    EXPECT_EQ(P11Call("C_Refused", [] { return CK_RV(KY_ERR_AUTH_FAILED); }), CKR_PIN_INCORRECT);
    lines = log.Drain();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, 3);
    // The end line shows the mapped code: 0xA0 is CKR_PIN_INCORRECT, not the KY_ERR_AUTH_FAILED
    // that the body returned.
    EXPECT_EQ(lines[1].message, "------C_Refused : end (err=0x000000A0)");
}

// The scalar arguments go out in the start line's record, each on a line of
// its own; argument lines alone fill records as far as a record's text goes
// and go on in the next.
TEST(P11Guard, ScalarArgumentsShareTheStartLinesRecord)
{
    LogLines log;
    EXPECT_EQ(P11Call("C_Args", {{"hSession", 0x10001}, {"hObject", 0x4000100}}, [] { return CKR_OK; }), CKR_OK);
    std::vector<LogLine> records = log.Drain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, 1);
    EXPECT_EQ(records[0].file, "P11Frame.h");
    EXPECT_EQ(records[0].message,
              "++++++C_Args : start(hard)\n...........hSession: 0x00010001\n...........hObject: 0x04000100");
    EXPECT_EQ(records[1].message, "------C_Args : end (OK)");

    // 38 characters and a line break per handle: 105 lines fill a record.
    const struct {
        size_t handles;
        size_t records;
    } cases[] = {{1, 1}, {105, 1}, {106, 2}, {210, 2}, {211, 3}};
    // A record holds at most 4096 characters. 105 lines take 105 * 38 + 104 breaks = 4094; a 106th
    // would need 39 more, so it opens the second record, as the 211th opens the third.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handles);
        std::vector<P11Arg> args;
        std::string expected;
        for (size_t i = 0; i < c.handles; ++i) {
            args.push_back({"find obj handle", 0x03000100ul + i});
            char line[64];
            snprintf(line, sizeof line, "%s...........find obj handle: 0x%08lX", i ? "\n" : "", 0x03000100ul + i);
            expected += line;
        }
        LogArgLines("P11FindCalls.cpp", 7, nullptr, args.data(), args.size());
        records = log.Drain();
        EXPECT_EQ(records.size(), c.records);
        std::string all;
        for (const LogLine& r : records) {
            EXPECT_EQ(r.level, 1);
            EXPECT_EQ(r.file, "P11FindCalls.cpp");
            EXPECT_LE(r.message.size(), 4096u);
            // No line break is stored where one record ends and the next begins, so the join puts
            // it back before comparing with the unsplit text.
            all += (all.empty() ? "" : "\n") + r.message;
        }
        EXPECT_EQ(all, expected);
    }
}

TEST(P11Guard, TheQuietGuardGivesGeneralErrorAndLogsNothing)
{
    LogLines log;
    EXPECT_EQ(P11QuietCall([] { return CKR_SLOT_ID_INVALID; }), CKR_SLOT_ID_INVALID);
    for (const EscapeCase& c : kEscapes)
        EXPECT_EQ(P11QuietCall([&]() -> CK_RV {
                      c.raise();
                      return CKR_OK;
                  }),
                  c.quiet)
            << c.name;
    EXPECT_TRUE(log.Drain().empty());
}

}  // namespace

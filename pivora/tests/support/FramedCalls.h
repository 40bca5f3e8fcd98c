// A token's operations run one by one through a LockDepthDevice, each checked
// for its result, how it holds the card, and the enter and leave lines it logs.
#pragma once
#include <stdio.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LockDepthDevice.h"
#include "LogLines.h"

namespace pivtest {

// The expected frame lines of one class's operations, as "<level> <text>":
// level 1, or 3 for the leave of a failed operation.
class FrameText {
public:
    explicit FrameText(std::string scope) : scope_(std::move(scope)) {}
    std::string Enter(const char* name) const { return "1 " + scope_ + name + " enter"; }
    std::string Leave(const char* name, KyResult r = KY_OK) const
    {
        char ret[16];
        snprintf(ret, sizeof ret, "0x%08X", unsigned(r));
        return std::string(r == KY_OK ? "1 " : "3 ") + scope_ + name + " leave, ret = " + ret;
    }

private:
    std::string scope_;
};

struct FramedCall {
    const char* what;
    std::function<KyResult()> call;
    KyResult result;
    uint32_t maxDepth;
    uint32_t outerTakes;
    std::vector<std::string> frame;  // level and text of each enter and leave line
};

// Lines of the form "<operation> enter" and "<operation> leave, ret = 0x<result>"
// logged since the last read, as "<level> <text>".
inline std::vector<std::string> DrainFrameLines(LogLines& log)
{
    static const std::regex frame("^[^ ]+ (enter|leave, ret = 0x[0-9A-F]{8})$");
    std::vector<std::string> out;
    for (const LogLine& l : log.DrainLines())
        if (std::regex_match(l.message, frame)) out.push_back(std::to_string(l.level) + " " + l.message);
    return out;
}

inline void CheckFramedCalls(LogLines& log, LockDepthDevice& device, const std::vector<FramedCall>& calls)
{
    for (const FramedCall& c : calls) {
        SCOPED_TRACE(c.what);
        DrainFrameLines(log);
        device.Reset();
        EXPECT_EQ(c.call(), c.result);
        const LockDepthDevice::Counts n = device.Read();
        EXPECT_EQ(n.maxDepth, c.maxDepth);
        EXPECT_EQ(n.outerTakes, c.outerTakes) << "one transaction per operation";
        EXPECT_EQ(n.depthAfter, 0u) << "every take given back";
        EXPECT_EQ(DrainFrameLines(log), c.frame);
    }
}

}  // namespace pivtest

// The log ring of the test process, read as lines: level, the file name the
// line was logged from, and the text. Draining at the start leaves earlier
// lines out, so each read gives what was logged since the last one.
#pragma once
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"

namespace pivtest {

struct LogLine {
    int32_t level;
    std::string file;  // the last part of the source path
    std::string message;
};

class LogLines {
public:
    LogLines()
    {
        EXPECT_EQ(KyCommonInit(), 0u);
        EXPECT_EQ(reader_.Open(true), 0u);
        Drain();
    }
    ~LogLines()
    {
        reader_.Close();
        KyCommonFinal();
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<LogLine> Drain()
    {
        std::vector<LogLine> out;
        static KyLogRecord rec;
        while (reader_.Read(&rec)) {
            const std::string path(rec.sourceFile, strnlen(rec.sourceFile, sizeof rec.sourceFile));
            out.push_back({rec.level, path.substr(path.find_last_of("/\\") + 1),
                           std::string(rec.message, strnlen(rec.message, sizeof rec.message))});
        }
        return out;
    }

private:
    CKyShmLogger reader_;
};

}  // namespace pivtest

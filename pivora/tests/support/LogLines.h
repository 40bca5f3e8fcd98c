// The log ring of the test process, read as records (or as lines): level,
// the file name the record was logged from, and the text. Draining at the
// start leaves earlier records out, so each read gives what was logged since
// the last one.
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

    // The same, a line per entry: a record of several lines gives an entry
    // for each, with the record's level and file.
    std::vector<LogLine> DrainLines()
    {
        std::vector<LogLine> out;
        for (LogLine& record : Drain()) {
            size_t at = 0;
            for (;;) {
                const size_t end = record.message.find('\n', at);
                out.push_back({record.level, record.file, record.message.substr(at, end - at)});
                if (end == std::string::npos) break;
                at = end + 1;
            }
        }
        return out;
    }

private:
    CKyShmLogger reader_;
};

}  // namespace pivtest

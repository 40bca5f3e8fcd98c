// The logging entry: formats the text and hands it to the process logger.
#include "KyCommon.h"
#include "Log/CKyLogger.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

namespace {
// Null before KyLoggerCreate and after KyLoggerDestroy, so each user loads it once and tests its
// own copy.
std::atomic<CKyLogger*> g_logger{nullptr};
constexpr uint32_t kTextSize = 4097;
// One full chunk gives 4096 hex digits in a record.
constexpr uint32_t kHexChunk = 2048;
} // namespace

void KyLoggerCreate(void)
{
    if (g_logger.load()) return;
    auto* logger = new (std::nothrow) CKyLogger();
    if (!logger) return;
    KyLogConfig config;
    memset(&config, 0, sizeof config);
    config.mode = KY_LOG_MODE_RING;
    // Configured before it is published, so another thread cannot pick up a logger that is not set
    // up yet.
    logger->Configure(&config);
    g_logger.store(logger);
}

void KyLoggerDestroy(void)
{
    // The exchange hands the pointer to one caller only; a repeated call deletes null, which does
    // nothing.
    delete g_logger.exchange(nullptr);
}

void KyLogCallBegin(void) { CKyLogger::HoldBegin(); }

void KyLogCallEnd(void)
{
    if (CKyLogger::HoldEnd()) KyLogCallFlush();
}

void KyLogCallFlush(void)
{
    // Leaves early when the thread holds nothing. Without a logger the held records are dropped
    // rather than kept for a later one.
    if (!CKyLogger::HasHeld()) return;
    CKyLogger* logger = g_logger.load();
    if (logger)
        logger->FlushHeld();
    else
        CKyLogger::DiscardHeld();
}

int KyLog(int32_t level, const char* sourceFile, int32_t line, const char* format, ...)
{
    if (!format) return 0;
    char text[kTextSize];
    va_list args;
    va_start(args, format);
    int ok = KyStrVPrintf(text, sizeof text, format, args);
    va_end(args);
    CKyLogger* logger = g_logger.load();
    // With no logger the formatter's result is returned, whereas KyLogW and the hex functions
    // return 0.
    if (!logger) return ok;
    return logger->Write(level, sourceFile, line, text) ? 1 : 0;
}

int KyLogW(int32_t level, const char* sourceFile, int32_t line, const char16_t* format, ...)
{
    if (!format) return 0;
    char16_t wide[kTextSize];
    va_list args;
    va_start(args, format);
    KyWcsVPrintf(wide, kTextSize, format, args);
    va_end(args);
    char text[kTextSize];
    int32_t textLen = static_cast<int32_t>(sizeof text);
    // Going in, textLen is the room in text. A failed conversion drops the record.
    if (KyWideToMultiByte(wide, KY_CP_ANSI, text, &textLen) != KY_OK) return 0;
    CKyLogger* logger = g_logger.load();
    if (!logger) return 0;
    return logger->Write(level, sourceFile, line, text) ? 1 : 0;
}

int KyLogHex(int32_t level, const char* sourceFile, int32_t line, const uint8_t* data, uint32_t len)
{
    if (!data) return 0;
    CKyLogger* logger = g_logger.load();
    if (!logger) return 0;
#if KY_BUILD_FIDOLANE
    if (len == 0) return logger->Write(level, sourceFile, line, "") ? 1 : 0;
#endif
    // A failed chunk does not stop the rest; it only turns the result to 0. 5000 bytes become
    // records of 2048, 2048 and 904 bytes.
    int ok = 1;
    char text[kHexChunk * 2 + 1];
    for (uint32_t done = 0; done < len; done += kHexChunk) {
        uint32_t n = len - done < kHexChunk ? len - done : kHexChunk;
        KyBinToHexRaw(data + done, n, text);
        if (!logger->Write(level, sourceFile, line, text)) ok = 0;
    }
    return ok;
}

int KyLogHexValue(int32_t level, const char* sourceFile, int32_t line, const uint8_t* data, uint32_t len)
{
    if (len <= KY_LOG_VALUE_MAX) return KyLogHex(level, sourceFile, line, data, len);
    if (!data) return 0;
    CKyLogger* logger = g_logger.load();
    if (!logger) return 0;
    // 256 bytes give 512 digits, which leaves 48 characters for the suffix that starts right
    // behind them, such as "... (300 bytes)".
    char text[KY_LOG_VALUE_MAX * 2 + 48];
    KyBinToHexRaw(data, KY_LOG_VALUE_MAX, text);
    snprintf(text + KY_LOG_VALUE_MAX * 2, sizeof text - KY_LOG_VALUE_MAX * 2, "... (%u bytes)", len);
    return logger->Write(level, sourceFile, line, text) ? 1 : 0;
}

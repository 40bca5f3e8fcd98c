// Logging of exchange bytes that honours the sensitive flag: the data of an
// exchange that carries a secret is never logged, only its header and length.
#pragma once
#include <stdint.h>

enum class ExchangePart { Command, Reply };

void LogExchangeBytes(int32_t level, const char* file, int32_t line, const uint8_t* data, uint32_t len,
                      uint32_t flags, ExchangePart part);

#define LOG_EXCHANGE(level, data, len, flags, part) \
    LogExchangeBytes((level), __FILE__, __LINE__, (data), (len), (flags), (part))

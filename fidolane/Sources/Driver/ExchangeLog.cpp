#include "ExchangeLog.h"

#include "IChannel.h"
#include "KyCommon.h"

void LogExchangeBytes(int32_t level, const char* file, int32_t line, const uint8_t* data, uint32_t len,
                      uint32_t flags, ExchangePart part)
{
    if (!data) return;
    if (!(flags & KY_XMIT_SENSITIVE)) {
        KyLogHex(level, file, line, data, len);
        return;
    }
    // A command's first four bytes are its header (an APDU's class,
    // instruction, P1 and P2; a CTAPHID message's command, length and command
    // byte). A reply gives only its length: its data may be the secret.
    if (part == ExchangePart::Command) {
        uint8_t h[4] = {};
        for (uint32_t i = 0; i < 4 && i < len; ++i) h[i] = data[i];
        KyLog(level, file, line, "[sensitive] command %u bytes, header %02X %02X %02X %02X", len, h[0], h[1],
              h[2], h[3]);
    } else {
        KyLog(level, file, line, "[sensitive] reply %u bytes", len);
    }
}

// The exchange under every PIV operation: one command with chaining in
// 255-byte pieces, its answer, and the status-word map. Internal to the
// command layer.
#pragma once
#include <stdint.h>

#include <vector>

#include "PivCos.h"

namespace ViZevuDorera {

struct PivCommand {
    uint8_t cla, ins, p1, p2;
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    bool le = false;         // Le 00 after the data
    bool sensitive = false;  // carries a PIN, PUK or key: the built APDUs are wiped after use
    // Carries a secret (or starts an exchange that does): sent only once the
    // PIV applet is known to be selected in the device's current transaction.
    bool selectFirst = false;
};

inline PivCommand PivCmd(uint8_t ins, uint8_t p1, uint8_t p2, const std::vector<uint8_t>& data = {})
{
    PivCommand c{0x00, ins, p1, p2};
    c.data = data.empty() ? nullptr : data.data();
    c.len = uint32_t(data.size());
    return c;
}

// Sends the command; answer (may be null) receives the last answer's data.
// Status words come back as the device gives them (0xE0610000 | SW). An
// answer that shows another applet answered sends the command once more
// after a SELECT of the PIV applet.
KyResult PivTransmit(CPivCos& cos, const PivCommand& cmd, std::vector<uint8_t>* answer);
// Selects the PIV applet unless it is known selected in the device's
// current transaction; before a secret sent by other means.
KyResult PivSelectUnlessKnown(CPivCos& cos);
// The same with the status word mapped.
KyResult PivExchange(CPivCos& cos, const PivCommand& cmd, std::vector<uint8_t>* answer,
                     PivSwMode mode = PivSwMode::Normal);

// value padded with FF to width bytes.
void PivPutPadded(std::vector<uint8_t>& out, const uint8_t* value, uint32_t len, uint32_t width);
// Fills a caller's buffer by the size-query rule.
KyResult PivCopyOut(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* outLen);

}  // namespace ViZevuDorera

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
    bool le = false;          // Le 00 after the data
    bool headerOnly = false;  // the four header bytes alone: no Lc, no Le (a logout)
    // Carries a PIN, PUK or key, or its answer does: the built APDUs and the
    // answer as received are wiped after use.
    bool sensitive = false;
    // Carries a secret (or starts an exchange that does): sent only once the
    // PIV applet is known to be selected in the device's current transaction.
    bool selectFirst = false;
    // The answer is the PIV applet's own, never taken for another applet's:
    // no SELECT and second send after a refusal. A vendor command, which a
    // PIV applet of another make may not know, and a logout, where a SELECT
    // would itself end every verification on the card.
    bool ownAnswer = false;
    uint32_t answerRoom = 0;  // bytes of answer taken (0: 16384); a longer one fails
};

inline PivCommand PivCmd(uint8_t ins, uint8_t p1, uint8_t p2, const KyWipedBytes& data = {})
{
    PivCommand c{0x00, ins, p1, p2};
    c.data = data.empty() ? nullptr : data.data();
    c.len = uint32_t(data.size());
    return c;
}

// A command carrying a secret: wiped after use, and sent only where the PIV
// applet is known selected.
inline PivCommand PivSecret(PivCommand c)
{
    c.sensitive = true;
    c.selectFirst = true;
    return c;
}

// Sends the command; answer (may be null) receives the last answer's data.
// Status words come back as the device gives them (0xE0610000 | SW). An
// answer that shows another applet answered sends the command once more
// after a SELECT of the PIV applet (unless the command takes its answer as
// the applet's own).
KyResult PivTransmit(CPivCos& cos, const PivCommand& cmd, KyWipedBytes* answer);
// Selects the PIV applet unless it is known selected in the device's
// current transaction; before a secret sent by other means.
KyResult PivSelectUnlessKnown(CPivCos& cos);
// The same with the status word mapped.
KyResult PivExchange(CPivCos& cos, const PivCommand& cmd, KyWipedBytes* answer,
                     PivSwMode mode = PivSwMode::Normal);

// value padded with FF to width bytes.
void PivPutPadded(KyWipedBytes& out, const uint8_t* value, uint32_t len, uint32_t width);
// Fills a caller's buffer by the size-query rule.
KyResult PivCopyOut(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* outLen);

}  // namespace ViZevuDorera

// The exchange under every file-system applet operation: a command built in
// one of the applet's three forms, sent plain or wrapped, its reply; and the
// big-endian and path helpers the operations share. Internal to the layer.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "KyWipedBytes.h"
#include "XTokenCos.h"

namespace ViZevuDorera {

using XBytes = KyWipedBytes;

enum class XForm {
    Extended,  // CLA INS P1 P2 00 LcH LcL body
    Short,     // CLA INS P1 P2 Lc body (Lc up to 255)
    Header,    // CLA INS P1 P2 00 (GET INFO)
    Le,        // CLA INS P1 P2 00 LeH LeL, the length is `le`
};

struct XCommand {
    XCommand(uint8_t c, uint8_t i, uint8_t a, uint8_t b, XForm f = XForm::Extended)
        : cla(c), ins(i), p1(a), p2(b), form(f)
    {
    }
    uint8_t cla, ins, p1, p2;
    XForm form = XForm::Extended;
    XBytes body;
    uint16_t le = 0;
    bool sm = false;         // wrapped in the secure channel
    bool sensitive = false;  // carries a PIN value or key: the buffers are wiped after use
};

inline XCommand XCmd(uint8_t ins, uint8_t p1, uint8_t p2, XBytes body = {}, bool sm = false)
{
    XCommand c{0x80, ins, p1, p2};
    c.body = std::move(body);
    c.sm = sm;
    return c;
}

// Sends the command; reply (may be null) receives the reply's data, which a
// status other than 9000 still carries. No device, or no context for a
// wrapped command: KY_ERR_NO_DEVICE and nothing sent.
KyResult XTransmit(CxTokenCos& cos, const XCommand& cmd, XBytes* reply);

void PutBe16(XBytes& out, uint32_t v);
void PutBe32(XBytes& out, uint32_t v);
void PutBytes(XBytes& out, const void* data, uint32_t len);
uint16_t GetBe16(const uint8_t* p);
uint32_t GetBe32(const uint8_t* p);

// "name", "dir/name", or "dir/" for the directory itself (name null); more
// than 255 characters: KY_ERR_MORE_DATA.
KyResult XBuildPath(const char* dir, const char* name, std::string* path);
// "Container%02u".
std::string XContainerName(uint32_t index);
// maxApduData, asked of the card once.
KyResult XEnsureMaxApdu(CxTokenCos& cos, uint32_t* maxApdu);
// The status word of a card result, or 0.
inline uint16_t XStatus(KyResult r)
{
    return (r & 0xFFFF0000u) == 0xE0610000u ? uint16_t(r) : 0;
}

}  // namespace ViZevuDorera

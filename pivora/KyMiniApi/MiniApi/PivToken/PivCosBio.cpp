// PIV operations on the card's fingerprint reference (96): the verification
// started, polled and cancelled, its session data verified in place of the
// PIN, the reference's status, and the biometric state read and set. All are
// vendor commands: a refusal is the card's own answer, kept as it is.
#include <string.h>

#include "KyCommon.h"
#include "MiniResult.h"
#include "PivApdu.h"

namespace ViZevuDorera {
namespace piv {

namespace {

const uint8_t kBioRef = 0x96;
const uint8_t kSessionTag = 0x04;
const uint8_t kSetStateTag = 0x03;
const uint32_t kStatePinWidth = 8;
const uint32_t kSessionDataMax = 253;  // Lc = length + 2 stays one byte
const uint32_t kAnswerRoom = 4096;

PivCommand Bio(PivCommand c)
{
    c.ownAnswer = true;
    c.answerRoom = kAnswerRoom;
    return c;
}

PivCommand Vendor(uint8_t ins, uint8_t p1, uint8_t p2)
{
    PivCommand c = PivCmd(ins, p1, p2);
    c.cla = 0x80;
    return Bio(c);
}

// An answer that may carry the session data of a match: wiped as received.
PivCommand Session(PivCommand c)
{
    c.sensitive = true;
    return c;
}

}  // namespace

KyResult BioStartVerify(CPivCos& cos, KyWipedBytes* answer)
{
    const KyWipedBytes start = {0x01, 0x00};
    return PivTransmit(cos, Session(Bio(PivCmd(0x20, 0x00, kBioRef, start))), answer);
}

KyResult BioPoll(CPivCos& cos, KyWipedBytes* answer)
{
    return PivTransmit(cos, Session(Vendor(0x11, 0x00, 0x00)), answer);
}

KyResult BioCancel(CPivCos& cos)
{
    return PivTransmit(cos, Vendor(0x57, 0x05, 0x00), nullptr);
}

KyResult BioReferenceStatus(CPivCos& cos, KyWipedBytes* answer)
{
    return PivTransmit(cos, Bio(PivCmd(0x20, 0x00, kBioRef)), answer);
}

KyResult BioGetState(CPivCos& cos, KyWipedBytes* answer)
{
    return PivTransmit(cos, Vendor(0xF7, 0x00, kBioRef), answer);
}

KyResult BioVerifySessionData(CPivCos& cos, const uint8_t* data, uint32_t len)
{
    if (!data || len > kSessionDataMax) return KY_ERR_PARAM;
    KyWipedBytes body;
    body.reserve(2 + len);  // one buffer: no copy of the data left behind
    body.push_back(kSessionTag);
    body.push_back(uint8_t(len));
    body.insert(body.end(), data, data + len);
    KyResult r = PivTransmit(cos, Bio(PivSecret(PivCmd(0x20, 0x00, kBioRef, body))), nullptr);
    return r;
}

KyResult BioSetState(CPivCos& cos, bool on, const uint8_t* pin, uint32_t pinLen)
{
    if (!pin || pinLen > kStatePinWidth) return KY_ERR_PARAM;
    KyWipedBytes body;
    body.reserve(3 + kStatePinWidth);  // one buffer: no copy of the PIN left behind
    body.push_back(kSetStateTag);
    body.push_back(uint8_t(1 + kStatePinWidth));
    body.push_back(on ? 1 : 0);
    PivPutPadded(body, pin, pinLen, kStatePinWidth);
    KyResult r = PivTransmit(cos, Bio(PivSecret(PivCmd(0x20, 0x00, kBioRef, body))), nullptr);
    return r;
}

}  // namespace piv
}  // namespace ViZevuDorera

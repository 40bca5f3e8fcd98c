// Sending a PIV command: a reference on the device for the command's
// duration, chaining, header + 00 when there is no data, and the one map of
// card status words to result codes.
#include "PivApdu.h"

#include <string.h>

#include "KyCommon.h"
#include "KyLog.h"
#include "MiniResult.h"

namespace ViZevuDorera {

namespace {

const uint32_t kPieceLen = 255;
const KyResult kAppletNotSelectable = 0xE0603001u;
const uint32_t kAnswerRoom = 16384;

struct SwRule {
    uint16_t sw;
    KyResult normal;
    KyResult auth;  // during management-key authentication
};

const SwRule kSwRules[] = {
    {0x6300, KY_ERR_AUTH_FAILED, KY_ERR_AUTH_FAILED},
    {KY_SW_WRONG_PIN, KY_ERR_PIN_BLOCKED, KY_ERR_PIN_BLOCKED},  // no tries left
    {0x6983, KY_ERR_PIN_BLOCKED, KY_ERR_PIN_BLOCKED},
    {0x6982, KY_ERR_SECURITY_STATUS, KY_ERR_AUTH_FAILED},
    {0x6A80, KY_ERR_INVALID_ARG, KY_ERR_INVALID_ARG},
    {0x6A86, KY_ERR_INVALID_ARG, KY_ERR_INVALID_ARG},
    {0x6A81, KY_ERR_NOT_SUPPORTED, KY_ERR_NOT_SUPPORTED},
    {0x6A82, KY_ERR_FILE_NOT_FOUND, KY_ERR_FILE_NOT_FOUND},
    {0x6A84, KY_ERR_CARD_FULL, KY_ERR_CARD_FULL},
    {0x6A88, KY_ERR_REF_NOT_FOUND, KY_ERR_REF_NOT_FOUND},
};

// One APDU: header, then Lc and data, or a single 00 when there is none
// (nothing after a header-only command).
KyResult SendOne(CPivCos& cos, IDevice* device, uint8_t cla, const PivCommand& cmd, const uint8_t* data, uint32_t len,
                 bool le, KyWipedBytes* answer)
{
    // Header, Lc, data and Le in one buffer, its room taken once.
    KyWipedBytes apdu;
    apdu.reserve(4 + 1 + len + 1);
    apdu.insert(apdu.end(), {cla, cmd.ins, cmd.p1, cmd.p2});
    if (len) {
        apdu.push_back(uint8_t(len));
        apdu.insert(apdu.end(), data, data + len);
        if (le) apdu.push_back(0x00);
    } else if (!cmd.headerOnly) {
        apdu.push_back(0x00);
    }
    KyWipedBytes reply(cmd.answerRoom ? cmd.answerRoom : kAnswerRoom);
    uint32_t got = uint32_t(reply.size());
    KyResult r = device->SendApdu(nullptr, apdu.data(), uint32_t(apdu.size()), reply.data(), &got);
    cos.NoteCommand(apdu.data(), uint32_t(apdu.size()), r);
    if (cmd.sensitive) KySecureZero(apdu.data(), uint32_t(apdu.size()));
    if (answer) answer->assign(reply.begin(), reply.begin() + (got <= reply.size() ? got : 0));
    if (cmd.sensitive) KySecureZero(reply.data(), uint32_t(reply.size()));
    return r;
}

}  // namespace

CPivCos::~CPivCos()
{
    SetDevice(nullptr);
}

bool PivCommandChangesCard(const uint8_t* apdu, uint32_t len, KyResult result)
{
    if (!apdu || len < 4) return false;
    uint8_t cla = apdu[0], ins = apdu[1], p1 = apdu[2];
    if (cla & 0x80) return !(ins == 0x33 || ins == 0x11 || ins == 0x57 || ins == 0xF7);
    switch (ins) {
    case 0xA4:  // SELECT
    case 0xCB:  // GET DATA
    case 0xC0:  // GET RESPONSE
    case 0x5C:  // device information
    case 0xE8:  // random numbers
    case 0xE9:  // object information
    case 0xF7:  // metadata
        return false;
    case 0x87:  // GENERAL AUTHENTICATE: a refused one may count a try down
        return result != KY_OK;
    case 0xEE:  // 01, 02: status bytes; 00: the management key's logout
        return !(p1 == 0x00 || p1 == 0x01 || p1 == 0x02);
    case 0x20:
        // VERIFY: a status query changes nothing, a good verification only
        // grants, a reset of the status only ends a login (the auth stamp);
        // a refused value counts a try down.
        if (p1 == 0xFF) return false;
        return len > 5 && result != KY_OK;
    default:
        return true;
    }
}

bool PivCommandEndsLogin(const uint8_t* apdu, uint32_t len)
{
    if (!apdu || len < 4 || (apdu[0] & 0x80)) return false;
    return (apdu[1] == 0x20 && apdu[2] == 0xFF) || (apdu[1] == 0xEE && apdu[2] == 0x00);
}

uint64_t CPivCos::AuthStamp() const
{
    uint64_t v = 0;
    if (m_authStamp) memcpy(&v, m_authStamp, sizeof v);
    return v;
}

uint64_t CPivCos::ChangeStamp() const
{
    uint64_t v = 0;
    if (m_changeStamp) memcpy(&v, m_changeStamp, sizeof v);
    return v;
}

void CPivCos::NoteCommand(const uint8_t* apdu, uint32_t len, KyResult result)
{
    if (m_authStamp && PivCommandEndsLogin(apdu, len)) {
        uint64_t v = AuthStamp() + 1;
        memcpy(m_authStamp, &v, sizeof v);
    }
    if (!m_changeStamp || !PivCommandChangesCard(apdu, len, result)) return;
    uint64_t v = ChangeStamp() + 1;
    memcpy(m_changeStamp, &v, sizeof v);
}

void CPivCos::NoteCardReset()
{
    if (!m_changeStamp) return;
    uint64_t v = ChangeStamp() + 1;
    memcpy(m_changeStamp, &v, sizeof v);
}

void CPivCos::SetDevice(IDevice* device)
{
    if (device) device->AddRef();
    if (m_device) m_device->Release();
    m_device = device;
    m_pivSelectedIn = 0;
    m_pivKnown = device && device->TransactionCount() == 0;
}

void CPivCos::NotePivSelected()
{
    if (!m_device) return;
    m_pivSelectedIn = m_device->TransactionCount();
    m_pivKnown = true;
}

bool CPivCos::PivKnownSelected() const
{
    return m_device && m_pivKnown && m_pivSelectedIn == m_device->TransactionCount();
}

namespace {

KyResult TransmitOnce(CPivCos& cos, const PivCommand& cmd, KyWipedBytes* answer)
{
    IDevice* device = cos.GetDevice();
    if (!device) return KY_FAIL(KY_ERR_NO_DEVICE);
    device->AddRef();
    KyRef<IDevice> hold(device);
    const uint8_t* data = cmd.data;
    uint32_t left = cmd.data ? cmd.len : 0;
    while (left > kPieceLen) {
        KyResult r = SendOne(cos, device, uint8_t(cmd.cla | 0x10), cmd, data, kPieceLen, false, nullptr);
        if (r != KY_OK) return KY_FAIL(r);
        data += kPieceLen;
        left -= kPieceLen;
    }
    return SendOne(cos, device, cmd.cla, cmd, data, left, cmd.le, answer);
}

// Refusals the PIV applet never gives to a command this layer builds, by
// instruction (0: every one): another applet answered it.
struct ForeignAnswer {
    uint8_t ins;
    uint16_t sw;
};
const ForeignAnswer kForeignAnswers[] = {
    {0x00, 0x6D00},  // instruction unknown
    {0x00, 0x6E00},  // class unknown
    {0x20, 0x6A86},  // VERIFY, CHANGE REFERENCE DATA and RESET RETRY COUNTER
    {0x24, 0x6A86},  // go to the PIN and PUK references, which the PIV
    {0x2C, 0x6A86},  // applet always knows
};

bool AnotherAppletAnswered(const PivCommand& cmd, KyResult r)
{
    if ((r & 0xFFFF0000u) != KY_ERR_CARD_SW) return false;
    for (const ForeignAnswer& f : kForeignAnswers)
        if ((f.ins == 0 || f.ins == cmd.ins) && (r & 0xFFFF) == f.sw) return true;
    return false;
}

}  // namespace

// A command carrying a secret goes out only after a SELECT of the PIV applet
// in this transaction: between two transactions another program may have
// selected another applet, which would receive the secret. Any command that
// another applet answered is sent once more after a SELECT.
KyResult PivTransmit(CPivCos& cos, const PivCommand& cmd, KyWipedBytes* answer)
{
    if (cmd.ins == 0xA4) {
        KyResult r = TransmitOnce(cos, cmd, answer);
        if (AnotherAppletAnswered(cmd, r)) r = TransmitOnce(cos, cmd, answer);
        if (r == KY_OK) cos.NotePivSelected();
        return r;
    }
    if (cmd.selectFirst) {
        KyResult r = PivSelectUnlessKnown(cos);
        if (r != KY_OK) return r;
    }
    KyResult r = TransmitOnce(cos, cmd, answer);
    if (cmd.ownAnswer || !AnotherAppletAnswered(cmd, r)) return r;
    KY_LOG(KY_LOG_FAILED, "PIV applet not selected (%08X): selecting it again", unsigned(r));
    if (piv::Select(cos) != KY_OK) return r;
    return TransmitOnce(cos, cmd, answer);
}

namespace {

// A status word whose mapped code would tell the caller of a PIN, an
// argument or an object the command was about.
bool ReadsAsAnAnswer(KyResult r)
{
    for (const SwRule& rule : kSwRules)
        if (r == rule.normal) return true;
    return false;
}

}  // namespace

// A card that refuses to select its PIV applet has none to take the
// secret: a device fault, never a refusal of the secret or of the caller's
// arguments (the error maps give a device error and an unsupported card).
KyResult PivSelectUnlessKnown(CPivCos& cos)
{
    if (cos.PivKnownSelected()) return KY_OK;
    const KyResult r = piv::Select(cos);
    return ReadsAsAnAnswer(r) ? KY_FAIL(kAppletNotSelectable) : r;
}

KyResult PivMapStatus(KyResult result, PivSwMode mode)
{
    if ((result & 0xFFFF0000u) != KY_ERR_CARD_SW) return result;
    uint16_t sw = uint16_t(result & 0xFFFF);
    for (const SwRule& rule : kSwRules) {
        if (rule.sw != sw) continue;
        KY_LOG(KY_LOG_FAILED, "SW1SW2=%04x", sw);
        return mode == PivSwMode::Auth ? rule.auth : rule.normal;
    }
    return result;
}

KyResult PivExchange(CPivCos& cos, const PivCommand& cmd, KyWipedBytes* answer, PivSwMode mode)
{
    return PivMapStatus(PivTransmit(cos, cmd, answer), mode);
}

void PivPutPadded(KyWipedBytes& out, const uint8_t* value, uint32_t len, uint32_t width)
{
    // Room for the value and its padding at once.
    out.reserve(out.size() + width);
    out.insert(out.end(), value, value + len);
    out.insert(out.end(), width - len, 0xFF);
}

KyResult PivCopyOut(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* outLen)
{
    if (!outLen) return KY_ERR_PARAM;
    return KyCopyBytesOut(data, len, out, outLen);
}

}  // namespace ViZevuDorera

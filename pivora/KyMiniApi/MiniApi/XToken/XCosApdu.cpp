// Building and sending file-system applet commands, and the helpers the
// operations share.
#include "XCosApdu.h"

#include <stdio.h>
#include <string.h>

#include "KyCommon.h"
#include "MiniResult.h"

namespace ViZevuDorera {

namespace {

// Builds an XCommand into APDU bytes, sends it through the device held by CxTokenCos and hands
// back the reply data with the result. After each exchange NoteCommand adds one to a 64-bit change
// stamp if the command may have altered the card. CheckStamp compares that stamp with the one the
// kept handles and infos belong to and drops them once it has moved. Without a stamp set by
// SetChangeStamp, CheckStamp returns false and nothing kept is used. The byte and path helpers
// fill the command bodies of the applet operations.
const uint32_t kPathRoom = 256;

// Header and Le return early, so a body given with them is not sent. The other forms refuse a body
// their length field cannot hold, since the cast would cut the length. An Extended body of 300
// bytes is announced as 00 01 2C.
KyResult Build(const XCommand& cmd, XBytes* apdu)
{
    const uint32_t n = uint32_t(cmd.body.size());
    *apdu = {cmd.cla, cmd.ins, cmd.p1, cmd.p2};
    switch (cmd.form) {
    case XForm::Header:
        apdu->push_back(0x00);
        return KY_OK;
    case XForm::Le:
        apdu->push_back(0x00);
        PutBe16(*apdu, cmd.le);
        return KY_OK;
    case XForm::Short:
        if (n > 0xFF) return KY_ERR_INVALID_ARG;
        apdu->push_back(uint8_t(n));
        break;
    case XForm::Extended:
        if (n > 0xFFFF) return KY_ERR_INVALID_ARG;
        apdu->push_back(0x00);
        PutBe16(*apdu, n);
        break;
    }
    apdu->insert(apdu->end(), cmd.body.begin(), cmd.body.end());
    return KY_OK;
}

}  // namespace

CxTokenCos::~CxTokenCos()
{
    SetDevice(nullptr);
}

void CxTokenCos::SetDevice(IDevice* device)
{
    // AddRef comes before Release: setting the device already held could otherwise drop its last
    // reference before it is stored again.
    if (device) device->AddRef();
    if (m_device) m_device->Release();
    m_device = device;
}

bool XCommandChangesCard(uint8_t cla, uint8_t ins, uint8_t p1, bool hasBody, KyResult result)
{
    (void)p1;
    // Outside the applet's own class only SELECT, GET RESPONSE, READ BINARY and GET DATA count as
    // harmless. Here and in the switch an unknown command counts as a change, which costs a fresh
    // read instead of leaving stale entries.
    if (!(cla & 0x80)) return !(ins == 0xA4 || ins == 0xC0 || ins == 0xB0 || ins == 0xCA);
    switch (ins) {
    case 0x04:  // device information
    case 0x14:  // PIN state
    case 0x34:  // file list
    case 0x36:  // file information
    case 0x38:  // READ BINARY
    case 0x42:  // open a container
    case 0x4A:  // container information
    case 0x58:  // RSA private-key operation
    case 0x74:  // ECC signature
    case 0x82:  // ECDH
    case 0x88:  // public key
        return false;
    case 0x18:
        // VERIFY: a good value only grants; a refused one counts down.
        return !hasBody || result != KY_OK;
    default:
        return true;
    }
}

void CxTokenCos::SetChangeStamp(uint8_t* at)
{
    // The new pointer goes in first, so that m_keptStamp is read from the new place. The eight
    // bytes stay the caller's and must remain valid while set; null turns keeping off.
    m_changeStamp = at;
    DropKept();
    m_keptStamp = ChangeStamp();
}

uint64_t CxTokenCos::ChangeStamp() const
{
    uint64_t v = 0;
    // memcpy is used because a byte pointer promises no alignment for a 64-bit read.
    if (m_changeStamp) memcpy(&v, m_changeStamp, sizeof v);
    return v;
}

void CxTokenCos::NoteCommand(uint8_t cla, uint8_t ins, uint8_t p1, bool hasBody, KyResult result)
{
    if (!m_changeStamp || !XCommandChangesCard(cla, ins, p1, hasBody, result)) return;
    uint64_t v = ChangeStamp() + 1;
    memcpy(m_changeStamp, &v, sizeof v);
}

void CxTokenCos::NoteCardReset()
{
    DropKept();
    if (!m_changeStamp) return;
    // Both stamps move to the same new value: this object starts afresh with empty maps, while
    // another reader of the same bytes sees a change.
    m_keptStamp = ChangeStamp() + 1;
    memcpy(m_changeStamp, &m_keptStamp, sizeof m_keptStamp);
}

void CxTokenCos::DropKept()
{
    keptOpens.clear();
    keptInfos.clear();
    for (auto& kept : keptPrivate)
        if (!kept.second.empty()) KySecureZero(kept.second.data(), uint32_t(kept.second.size()));
    keptPrivate.clear();
}

// Call this before each look-up or store in the kept maps. With entries kept at stamp 7, a
// container creation makes it 8, and the next call empties the maps and adopts 8.
bool CxTokenCos::CheckStamp()
{
    if (!m_changeStamp) {
        DropKept();
        return false;
    }
    uint64_t now = ChangeStamp();
    if (now != m_keptStamp) {
        DropKept();
        m_keptStamp = now;
    }
    return true;
}

KyResult XTransmit(CxTokenCos& cos, const XCommand& cmd, XBytes* reply)
{
    IDevice* device = cos.GetDevice();
    SmContext* sm = cmd.sm ? cos.GetSmContext() : nullptr;
    if (!device || (cmd.sm && !sm)) return KY_FAIL(KY_ERR_NO_DEVICE);
    XBytes apdu;
    KyResult r = Build(cmd, &apdu);
    if (r != KY_OK) return KY_FAIL(r);
    XBytes answer(XCOS_REPLY_LEN);
    uint32_t len = uint32_t(answer.size());
    r = device->SendApdu(sm, apdu.data(), uint32_t(apdu.size()), answer.data(), &len);
    // Noted before the result is examined, because a command that failed may still have changed
    // the card.
    cos.NoteCommand(cmd.cla, cmd.ins, cmd.p1, !cmd.body.empty(), r);
    if (cmd.sensitive) apdu.clear();
    // A card status may come with data, as 6A9E does in ReadFile, so its length stands. After any
    // other failure the length means nothing.
    if (r != KY_OK && !XStatus(r)) len = 0;
    if (reply) reply->assign(answer.begin(), answer.begin() + (len <= answer.size() ? len : 0));
    return r;
}

void PutBe16(XBytes& out, uint32_t v)
{
    // Bits above the low 16 are dropped without an error, so the caller must bound the value.
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void PutBe32(XBytes& out, uint32_t v)
{
    PutBe16(out, v >> 16);
    PutBe16(out, v & 0xFFFF);
}

void PutBytes(XBytes& out, const void* data, uint32_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (len) out.insert(out.end(), p, p + len);
}

uint16_t GetBe16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

uint32_t GetBe32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

KyResult XBuildPath(const char* dir, const char* name, std::string* path)
{
    const bool root = !dir || !*dir;
    if (!name && root) return KY_ERR_INVALID_ARG;  // the root itself has no path
    char buf[kPathRoom];
    int n;
    if (!name)
        n = snprintf(buf, sizeof buf, "%s/", dir);
    else if (root)
        n = snprintf(buf, sizeof buf, "%s", name);
    else
        n = snprintf(buf, sizeof buf, "%s/%s", dir, name);
    // snprintf returns the length the whole path needs, so 256 or more means it was cut. On an
    // error *path is left as it was.
    if (n < 0 || uint32_t(n) >= sizeof buf) return KY_ERR_MORE_DATA;
    path->assign(buf, uint32_t(n));
    return KY_OK;
}

std::string XContainerName(uint32_t index)
{
    // Index 3 gives "Container03". The buffer has room for six digits; the by-index operations
    // check the index before they come here.
    char name[16];
    snprintf(name, sizeof name, "Container%02u", index);
    return name;
}

KyResult XEnsureMaxApdu(CxTokenCos& cos, uint32_t* maxApdu)
{
    // Zero means the card has not been asked yet. GetInfo stores a default when the card reports
    // zero.
    if (!cos.maxApduData) {
        XCosInfo info;
        KyResult r = xcos::GetInfo(cos, &info);
        if (r != KY_OK) return r;
    }
    *maxApdu = cos.maxApduData;
    return KY_OK;
}

}  // namespace ViZevuDorera

// File-system applet session keys: the card's algorithm and mode codes, key
// import (wrapped under a container key or plain under the temporary key
// pair), destruction and decryption. The host's 64-bit handle is
// (app << 16 | cnt or FFFF) << 32 | the card's key id.
#include <inttypes.h>
#include <string.h>

#include "KyCommon.h"
#include "KySymm.h"
#include "MiniResult.h"
#include "XCosApdu.h"

namespace ViZevuDorera {

namespace {

// Loads symmetric keys into the card and decrypts with them there, so the host keeps only a
// handle. Both imports end in ImportInto, which joins the application and container numbers to the
// key id the card returns. Later commands take that handle apart again in HandleCmd. Decryption
// runs in order on one handle: SessionDecryptInit sends algorithm, mode and IV, then update and
// final send data alone through the shared Decrypt.
struct AlgRow {
    uint32_t symmAlgId;
    uint32_t code;
};

// The codes are single bits above the low byte, which leaves that byte free for the mode code
// joined to them in SessionDecryptInit.
const AlgRow kAlgCodes[] = {
    {KY_SYMM_DES, 0x00100000},     {KY_SYMM_3DES_2KEY, 0x00200000}, {KY_SYMM_3DES_3KEY, 0x00400000},
    {KY_SYMM_AES128, 0x00800000},  {KY_SYMM_AES192, 0x01000000},    {KY_SYMM_AES256, 0x02000000},
};

uint32_t HighHalf(uint64_t handle)
{
    return uint32_t(handle >> 32);
}

uint16_t KeyId(uint64_t handle)
{
    // Keeps the low 16 bits, where ImportInto stored the card's id. Bits 16 to 31 of a handle are
    // zero when ImportInto made it.
    return uint16_t(handle);
}

// The card answers a key id of exactly two bytes.
KyResult ImportInto(CxTokenCos& cos, XCommand& cmd, uint32_t high, const char* what, uint64_t* handle)
{
    cmd.sm = true;
    cmd.sensitive = true;
    XBytes reply;
    KyResult r = XTransmit(cos, cmd, &reply);
    cmd.body.clear();
    if (r != KY_OK) return KY_FAIL(r);
    // Checked before the two bytes are read, and the caller's handle is written only after this
    // test passes.
    if (reply.size() != 2) {
        KY_LOG(KY_LOG_REFUSAL, "%s: key id of %u bytes", what, unsigned(reply.size()));
        return KY_ERR_BAD_DATA;
    }
    *handle = uint64_t(high) << 32 | GetBe16(reply.data());
    KY_LOG(KY_LOG_TRACE, "%s, hSKey = %" PRIX64, what, *handle);
    return KY_OK;
}

XCommand HandleCmd(uint8_t ins, uint64_t handle)
{
    XCommand cmd = XCmd(ins, 0x00, 0x00, {}, true);
    // The card gets the handle as six bytes, the high half and then the key id, and callers append
    // their own fields after these.
    PutBe32(cmd.body, HighHalf(handle));
    PutBe16(cmd.body, KeyId(handle));
    return cmd;
}

KyResult Decrypt(CxTokenCos& cos, uint8_t ins, uint64_t handle, const uint8_t* in, uint32_t len, uint8_t* out)
{
    if (!in || !len || !out) return KY_ERR_INVALID_ARG;
    XCommand cmd = HandleCmd(ins, handle);
    cmd.sensitive = true;
    PutBytes(cmd.body, in, len);
    XBytes reply;
    KyResult r = XTransmit(cos, cmd, &reply);
    if (r != KY_OK) return KY_FAIL(r);
    // The reply must be as long as the input for update and final alike, so out needs room for len
    // bytes and is left untouched on a mismatch.
    if (reply.size() != len) {
        KY_LOG(KY_LOG_REFUSAL, "session decryption: %u bytes for %u", unsigned(reply.size()), len);
        return KY_ERR_BAD_DATA;
    }
    memcpy(out, reply.data(), len);
    reply.clear();
    return KY_OK;
}

}  // namespace

uint32_t SessionAlgCode(uint32_t symmAlgId)
{
    for (const AlgRow& row : kAlgCodes)
        if (row.symmAlgId == symmAlgId) return row.code;
    // An id not in the table gives 0, and the callers place that in the command without a test of
    // their own.
    return 0;
}

uint32_t SessionModeCode(uint32_t mode)
{
    switch (mode) {
    case 0: return 1;
    case 1: return 2;
    case 8: return 0;
    // An unlisted mode becomes 0xFF and not an error, so it is passed on in the command's low
    // byte.
    default: return 0xFF;
    }
}

namespace xcos {

KyResult ImportSessionKey(CxTokenCos& cos, uint16_t app, uint16_t cnt, uint32_t keySpec, uint32_t symmAlgId,
                          const uint8_t* wrapped, uint32_t len, uint64_t* handle)
{
    if (!wrapped || !len || !handle || (keySpec != 1 && keySpec != 2)) return KY_ERR_INVALID_ARG;
    XCommand cmd = XCmd(0xA0, 0x00, keySpec == 2 ? 0 : 1);
    // Twelve bytes of fields come before the wrapped key: application, container, algorithm code
    // and length.
    PutBe16(cmd.body, app);
    PutBe16(cmd.body, cnt);
    PutBe32(cmd.body, SessionAlgCode(symmAlgId));
    PutBe32(cmd.body, len);
    PutBytes(cmd.body, wrapped, len);
    // The cast comes before the shift because a 16-bit value is promoted to signed int, and a
    // handle of 0x8000 or more would reach its sign bit.
    return ImportInto(cos, cmd, uint32_t(app) << 16 | cnt, "CxTokenCos::ImportSessionKey", handle);
}

KyResult ImportSessionKey2(CxTokenCos& cos, uint16_t app, uint32_t symmAlgId, const uint8_t* key, uint32_t len,
                           uint64_t* handle)
{
    if (!key || !len || !handle) return KY_ERR_INVALID_ARG;
    XCommand cmd = XCmd(0xA0, 0x01, 0x01);
    PutBe16(cmd.body, app);
    // FFFF stands in the container field since this key belongs to no container. The same value
    // goes into the handle, so later commands repeat it to the card.
    PutBe16(cmd.body, 0xFFFF);
    PutBe32(cmd.body, SessionAlgCode(symmAlgId));
    PutBe32(cmd.body, len);
    PutBytes(cmd.body, key, len);
    return ImportInto(cos, cmd, uint32_t(app) << 16 | 0xFFFF, "CxTokenCos::ImportSessionKey2", handle);
}

KyResult DestroySessionKey(CxTokenCos& cos, uint64_t handle)
{
    XCommand cmd = HandleCmd(0xC4, handle);
    cmd.form = XForm::Short;
    KyResult r = XTransmit(cos, cmd, nullptr);
    return r == KY_OK ? r : KY_FAIL(r);
}

KyResult SessionDecryptInit(CxTokenCos& cos, uint64_t handle, uint32_t symmAlgId, uint32_t mode, const uint8_t* iv,
                            uint32_t ivLen)
{
    // A null IV is accepted only with length 0, and the length has to fit the 16-bit field written
    // below.
    if ((!iv && ivLen) || ivLen > 0xFFFF) return KY_ERR_INVALID_ARG;
    XCommand cmd = HandleCmd(0xAC, handle);
    // The two codes share one 32-bit field: AES-128 with mode 1 gives 0x00800000 | 2 = 0x00800002.
    PutBe32(cmd.body, SessionAlgCode(symmAlgId) | SessionModeCode(mode));
    PutBe16(cmd.body, ivLen);
    PutBytes(cmd.body, iv, ivLen);
    // Eight zero bytes close the body whatever the IV length, so a 16-byte IV makes it 6 + 4 + 2 +
    // 16 + 8 = 36 bytes.
    cmd.body.insert(cmd.body.end(), 8, 0x00);
    KyResult r = XTransmit(cos, cmd, nullptr);
    return r == KY_OK ? r : KY_FAIL(r);
}

KyResult SessionDecryptUpdate(CxTokenCos& cos, uint64_t handle, const uint8_t* in, uint32_t len, uint8_t* out)
{
    return Decrypt(cos, 0xB0, handle, in, len, out);
}

KyResult SessionDecryptFinal(CxTokenCos& cos, uint64_t handle, const uint8_t* in, uint32_t len, uint8_t* out)
{
    // Differs from the update call in the instruction byte alone, and it too refuses empty input,
    // so the last piece of data has to be sent here.
    return Decrypt(cos, 0xB2, handle, in, len, out);
}

}  // namespace xcos
}  // namespace ViZevuDorera

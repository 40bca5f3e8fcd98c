// File-system applet operations on the card and its application: selection,
// the information record, the label, challenges, device authentication, and
// creating, deleting and opening the application.
#include <string.h>

#include "KyCommon.h"
#include "KyHash.h"
#include "KySymm.h"
#include "MiniResult.h"
#include "XCosApdu.h"
#include "XTokenConfig.h"

namespace ViZevuDorera {

namespace {

// Selects the applet, reads its information record, sets its label, answers its challenge, and
// creates, opens or deletes the application named XCOS_APP_NAME. The operations fill an XCommand,
// send it with XTransmit and check the reply's length before copying from it. GetInfo also stores
// the card's data limit in cos.maxApduData, which XEnsureMaxApdu passes on to the file operations.
// GetChallenge and CreateApplication go wrapped and need a secure channel context; the others go
// plain.
const uint8_t kAppletId[] = {0xF0, 0x00, 0x00, 0x03, 0x43, 0x4E, 0x47, 0x01};
const uint32_t kMaxLabel = 32;
// The terminating NUL is left out, so the name is sent and stored without it.
const uint32_t kAppNameLen = sizeof XCOS_APP_NAME - 1;
const uint32_t kRetryLimit = 10;

// Either status is taken to mean that the application is absent: DeleteApplication turns it into
// success, OpenApplication into KY_ERR_FILE_NOT_FOUND.
bool IsNoApplication(KyResult r)
{
    return XStatus(r) == 0x6A88 || XStatus(r) == 0x6A8B;
}

XCommand AppNameCmd(uint8_t ins)
{
    XBytes body;
    PutBytes(body, XCOS_APP_NAME, kAppNameLen);
    return XCmd(ins, 0, 0, body);
}

// The first 24 bytes of SHA-256 of a PIN into out.
void PinDigest24(const uint8_t* pin, uint32_t len, uint8_t* out)
{
    uint8_t digest[32];
    KyHash(KY_HASH_SHA256, pin, len, digest);
    memcpy(out, digest, 24);
    KySecureZero(digest, sizeof digest);
}

void PutBe32At(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

// The fields sit at fixed offsets: head at 0, name at 16, SO PIN digest at 48 with its retry limit
// at 80, user PIN digest at 84 with its limit at 116. The gaps stay zero from the memset. The name
// has to fit the 32 bytes from 16 to 47, or the SO digest would overwrite its end.
void BuildApplicationRecord(const uint8_t head[16], const uint8_t* soPin, uint32_t soLen, const uint8_t* userPin,
                            uint32_t userLen, uint8_t out[XCOS_APP_RECORD_LEN])
{
    memset(out, 0, XCOS_APP_RECORD_LEN);
    memcpy(out, head, 16);
    memcpy(out + 16, XCOS_APP_NAME, kAppNameLen);
    PinDigest24(soPin, soLen, out + 48);
    PutBe32At(out + 80, kRetryLimit);
    PinDigest24(userPin, userLen, out + 84);
    PutBe32At(out + 116, kRetryLimit);
    PutBe32At(out + 120, 17);
    out[126] = 0xFF;
    out[127] = 0xFF;
}

namespace xcos {

KyResult SelectApplet(CxTokenCos& cos)
{
    // P1 04 selects by application identifier. The eight-byte identifier makes the command 00 A4
    // 04 00 08 followed by those bytes.
    XCommand cmd{0x00, 0xA4, 0x04, 0x00, XForm::Short};
    PutBytes(cmd.body, kAppletId, sizeof kAppletId);
    KyResult r = XTransmit(cos, cmd, nullptr);
    return r == KY_OK ? r : KY_FAIL(r);
}

KyResult GetInfo(CxTokenCos& cos, XCosInfo* info)
{
    if (!info) return KY_ERR_INVALID_ARG;
    XCommand cmd{0x80, 0x04, 0x00, 0x00, XForm::Header};
    XBytes reply;
    KyResult r = XTransmit(cos, cmd, &reply);
    if (r != KY_OK) return KY_FAIL(r);
    // The length must match exactly, because the whole record is copied over the structure and
    // fields are then read at offsets up to 233.
    if (reply.size() != XCOS_INFO_LEN) {
        KY_LOG(KY_LOG_REFUSAL, "GET INFO answered %u bytes", unsigned(reply.size()));
        return KY_ERR_BAD_DATA;
    }
    memcpy(info, reply.data(), XCOS_INFO_LEN);
    // The copied integers are still in the card's big-endian order, so they are read again from
    // the reply. Bytes 04 00 at 224 give a maxApduData of 1024.
    for (int i = 0; i < 6; ++i) info->numbers[i] = GetBe32(reply.data() + 200 + 4 * i);
    info->maxApduData = GetBe16(reply.data() + 224);
    info->field226 = GetBe16(reply.data() + 226);
    info->field228 = GetBe16(reply.data() + 228);
    info->field232 = GetBe16(reply.data() + 232);
    // A reported zero is replaced here only, because zero in cos marks a limit not yet asked for
    // and would leave writes no room. info keeps the card's own value.
    cos.maxApduData = info->maxApduData ? info->maxApduData : XCOS_DEFAULT_MAX_APDU;
    return KY_OK;
}

KyResult SetLabel(CxTokenCos& cos, const char* label, uint32_t len)
{
    if (!label) return KY_ERR_INVALID_ARG;
    if (len > kMaxLabel) return KY_ERR_PARAM;
    XCommand cmd{0x80, 0x02, 0x00, 0x00, XForm::Short};
    // The label needs no NUL, since the length byte delimits it. A length of 0 is accepted and
    // sends an empty body.
    PutBytes(cmd.body, label, len);
    KyResult r = XTransmit(cos, cmd, nullptr);
    return r == KY_OK ? r : KY_FAIL(r);
}

KyResult GetChallenge(CxTokenCos& cos, uint8_t* out, uint32_t len)
{
    // The Le form carries the length in two bytes, hence the upper limit.
    if (!out || !len || len > 0xFFFF) return KY_ERR_INVALID_ARG;
    XCommand cmd{0x80, 0x50, 0x00, 0x00, XForm::Le};
    cmd.le = uint16_t(len);
    cmd.sm = true;
    XBytes reply;
    KyResult r = XTransmit(cos, cmd, &reply);
    if (r != KY_OK) return KY_FAIL(r);
    // A short challenge would leave part of the caller's buffer unset.
    if (reply.size() < len) {
        KY_LOG(KY_LOG_REFUSAL, "challenge of %u bytes, %u asked", unsigned(reply.size()), len);
        return KY_ERR_BAD_DATA;
    }
    memcpy(out, reply.data(), len);
    return KY_OK;
}

// Fetches a 32-byte challenge, encrypts it with AES-256 under the key and sends the result back as
// the proof; the status of that second command is the outcome. Both commands go plain, so no
// secure channel has to exist yet.
KyResult DeviceAuth(CxTokenCos& cos, const uint8_t key[32])
{
    if (!key) return KY_ERR_INVALID_ARG;
    XCommand challenge{0x80, 0x50, 0x00, 0x00, XForm::Le};
    challenge.le = 32;
    XBytes reply;
    KyResult r = XTransmit(cos, challenge, &reply);
    if (r != KY_OK) return KY_FAIL(r);
    if (reply.size() < 32) {
        KY_LOG(KY_LOG_REFUSAL, "challenge of %u bytes, 32 asked", unsigned(reply.size()));
        return KY_ERR_BAD_DATA;
    }
    uint8_t proof[32];
    uint32_t proofLen = sizeof proof;
    r = KySymmEncrypt(KY_SYMM_AES256, key, reply.data(), 32, proof, &proofLen);
    if (r != KY_OK) return KY_FAIL(r);
    XCommand answer = XCmd(0x10, 0x00, 0x03);
    PutBytes(answer.body, proof, sizeof proof);
    r = XTransmit(cos, answer, nullptr);
    return r == KY_OK ? r : KY_FAIL(r);
}

KyResult CreateApplication(CxTokenCos& cos, const uint8_t* soPin, uint32_t soLen, const uint8_t* userPin,
                           uint32_t userLen)
{
    if (!soPin || !soLen || !userPin || !userLen) return KY_ERR_INVALID_ARG;
    // The body gets its full size first, so that the record is built in place without another
    // buffer holding the PIN digests.
    XCommand cmd = XCmd(0x20, 0x00, 0x00, XBytes(XCOS_APP_RECORD_LEN), true);
    cmd.sensitive = true;
    BuildApplicationRecord(ActiveXTokenConfig().appRecordHead, soPin, soLen, userPin, userLen, cmd.body.data());
    KyResult r = XTransmit(cos, cmd, nullptr);
    // XTransmit takes the command as const and clears only its own APDU, so the digests in this
    // body have to be cleared here.
    cmd.body.clear();
    return r == KY_OK ? r : KY_FAIL(r);
}

// Deleting an application that does not exist succeeds, so the call can be repeated.
KyResult DeleteApplication(CxTokenCos& cos)
{
    KyResult r = XTransmit(cos, AppNameCmd(0x24), nullptr);
    if (IsNoApplication(r)) return KY_OK;
    return r == KY_OK ? r : KY_FAIL(r);
}

KyResult OpenApplication(CxTokenCos& cos, uint16_t* app)
{
    if (!app) return KY_ERR_INVALID_ARG;
    XBytes reply;
    KyResult r = XTransmit(cos, AppNameCmd(0x26), &reply);
    if (IsNoApplication(r)) return KY_ERR_FILE_NOT_FOUND;
    if (r != KY_OK) return KY_FAIL(r);
    // The handle is in bytes 8 and 9, so ten bytes are the least that can carry it; a longer reply
    // is accepted.
    if (reply.size() < 10) {
        KY_LOG(KY_LOG_REFUSAL, "OPEN APPLICATION answered %u bytes", unsigned(reply.size()));
        return KY_ERR_BAD_DATA;
    }
    *app = GetBe16(reply.data() + 8);
    return KY_OK;
}

}  // namespace xcos
}  // namespace ViZevuDorera

// PIV operations on PINs, the PUK and the management key: metadata, status,
// verification, change, unblock, management-key authentication and change,
// and logout. Every command carrying a secret is marked sensitive.
#include <string.h>

#include "KyCommon.h"
#include "KyLog.h"
#include "KySymm.h"
#include "MiniResult.h"
#include "PivApdu.h"
#include "PivTables.h"
#include "PivTlv.h"

namespace ViZevuDorera {
namespace piv {

namespace {

const uint32_t kPinWidth = 8;
const uint32_t kShortAnswer = 16;
const uint32_t kLcMax = 0xFF;  // one short APDU

struct PinRule {
    uint8_t ref;
    uint32_t minLen, maxLen;
};

const PinRule kPinRules[] = {
    {PIV_REF_PIN, 6, 8},
    {PIV_REF_PUK, 8, 8},
};

bool PinFits(uint8_t ref, const uint8_t* value, uint32_t len)
{
    for (const PinRule& rule : kPinRules)
        if (rule.ref == ref) return value && len >= rule.minLen && len <= rule.maxLen;
    return false;
}

bool IsNotVerifiedStatus(KyResult r)
{
    return ((r & 0xFFFF0000u) == KY_ERR_CARD_SW && KyIsWrongPinSw(r)) || r == (KY_ERR_CARD_SW | 0x6983);
}

// The response length of a management-key algorithm: its cipher's block;
// a byte outside the table answers with an AES block.
uint32_t ResponseLen(uint8_t alg)
{
    const PivMgmtAlg* a = PivFindMgmtAlg(alg);
    return a ? a->responseLen : 16;
}

// A command answering the card's challenge: wiped after use, but sent with no
// SELECT before it, which would void the challenge it answers (fetched from
// the PIV applet, maybe in an earlier transaction).
PivCommand Response(PivCommand c)
{
    c.sensitive = true;
    return c;
}

// The answer of a logout or of the vendor key change is this applet's own
// (a SELECT would end every verification) and fits 16 bytes.
PivCommand OwnShort(PivCommand c)
{
    c.ownAnswer = true;
    c.answerRoom = kShortAnswer;
    return c;
}

// alg, 9B, the key's length and the key: the data of 00 FF FF FF.
KyWipedBytes NewKeyData(uint8_t alg, const uint8_t* key, uint32_t keyLen)
{
    KyWipedBytes data;
    data.reserve(3 + keyLen);  // one buffer: no copy of the key left behind
    data.push_back(alg);
    data.push_back(PIV_REF_MANAGEMENT_KEY);
    data.push_back(uint8_t(keyLen));
    data.insert(data.end(), key, key + keyLen);
    return data;
}

// 82 L response inside 7C: the answer to the card's challenge.
KyResult SendResponseIn(CPivCos& cos, uint8_t alg, const uint8_t* response, uint32_t len)
{
    KyWipedBytes inner, data;
    inner.reserve(2 + len);  // one buffer each: no copy of the response left behind
    data.reserve(4 + len);
    PivTlvPut(inner, 0x82, response, len);
    PivTlvPut(data, 0x7C, inner.data(), uint32_t(inner.size()));
    KyResult r = PivExchange(cos, Response(PivCmd(0x87, alg, PIV_REF_MANAGEMENT_KEY, data)), nullptr,
                             PivSwMode::Auth);
    // Only the PIV applet knows the challenge: it is the selected one.
    if (r == KY_OK) cos.NotePivSelected();
    return r;
}

}  // namespace

KyResult GetPinMetadata(CPivCos& cos, uint8_t ref, PivPinMetadata* meta)
{
    if (!meta || (ref != PIV_REF_PIN && ref != PIV_REF_PUK && ref != PIV_REF_MANAGEMENT_KEY)) return KY_ERR_PARAM;
    KyWipedBytes answer;
    KyResult r = PivExchange(cos, PivCmd(0xF7, 0x00, ref), &answer);
    if (r != KY_OK) return r;
    PivTlv isDefault, tries;
    if (PivTlvFind(answer.data(), uint32_t(answer.size()), 0x05, &isDefault) != KY_OK || isDefault.length != 1)
        return KY_FAIL(KY_ERR_BAD_DATA);
    PivPinMetadata parsed{isDefault.value[0] == 0x01, -1, -1};
    if (ref != PIV_REF_MANAGEMENT_KEY) {
        if (PivTlvFind(answer.data(), uint32_t(answer.size()), 0x06, &tries) != KY_OK || tries.length != 2)
            return KY_FAIL(KY_ERR_BAD_DATA);
        parsed.remaining = tries.value[0];
        parsed.maximum = tries.value[1];
    }
    *meta = parsed;
    return KY_OK;
}

KyResult GetMetadataRaw(CPivCos& cos, uint8_t ref, uint8_t* out, uint32_t* outLen)
{
    if (!outLen) return KY_ERR_PARAM;
    KyWipedBytes answer;
    KyResult r = PivExchange(cos, PivCmd(0xF7, 0x00, ref), &answer);
    if (r != KY_OK) return r;
    return PivCopyOut(answer.data(), uint32_t(answer.size()), out, outLen);
}

KyResult GetPinStatus(CPivCos& cos, uint8_t ref, bool* verified)
{
    if (!verified) return KY_ERR_PARAM;
    if (ref == PIV_REF_MANAGEMENT_KEY) {
        KyWipedBytes answer;
        KyResult r = PivExchange(cos, PivCmd(0xEE, 0x01, 0x00), &answer);
        if (r != KY_OK) return r;
        if (answer.size() != 1) return KY_FAIL(KY_ERR_BAD_DATA);
        *verified = answer[0] == 0x01;
        return KY_OK;
    }
    if (ref != PIV_REF_PIN && ref != PIV_REF_PUK) return KY_ERR_PARAM;
    KyResult r = PivTransmit(cos, PivCmd(0x20, 0x00, ref), nullptr);
    *verified = r == KY_OK;
    if (IsNotVerifiedStatus(r)) return KY_OK;
    return PivMapStatus(r, PivSwMode::Normal);
}

KyResult VerifyPin(CPivCos& cos, uint8_t ref, const uint8_t* pin, uint32_t pinLen)
{
    if (!PinFits(ref, pin, pinLen)) return KY_ERR_PARAM;
    KyWipedBytes data;
    PivPutPadded(data, pin, pinLen, kPinWidth);
    KyResult r = PivExchange(cos, PivSecret(PivCmd(0x20, 0x00, ref, data)), nullptr);
    return r;
}

KyResult ChangeReference(CPivCos& cos, uint8_t ref, const uint8_t* oldValue, uint32_t oldLen,
                         const uint8_t* newValue, uint32_t newLen)
{
    if (!PinFits(ref, oldValue, oldLen) || !PinFits(ref, newValue, newLen)) return KY_ERR_PARAM;
    if (oldLen == newLen && memcmp(oldValue, newValue, oldLen) == 0) return VerifyPin(cos, ref, oldValue, oldLen);
    KyWipedBytes data;
    data.reserve(2 * kPinWidth);  // one buffer: the second value moves no copy of the first
    PivPutPadded(data, oldValue, oldLen, kPinWidth);
    PivPutPadded(data, newValue, newLen, kPinWidth);
    KyResult r = PivExchange(cos, PivSecret(PivCmd(0x24, 0x00, ref, data)), nullptr);
    return r;
}

KyResult ResetRetryCounter(CPivCos& cos, const uint8_t* puk, uint32_t pukLen, const uint8_t* newPin,
                           uint32_t newPinLen)
{
    if (!PinFits(PIV_REF_PUK, puk, pukLen) || !PinFits(PIV_REF_PIN, newPin, newPinLen)) return KY_ERR_PARAM;
    KyWipedBytes data;
    data.reserve(2 * kPinWidth);  // one buffer: the second value moves no copy of the first
    PivPutPadded(data, puk, pukLen, kPinWidth);
    PivPutPadded(data, newPin, newPinLen, kPinWidth);
    KyResult r = PivExchange(cos, PivSecret(PivCmd(0x2C, 0x00, PIV_REF_PIN, data)), nullptr);
    return r;
}

KyResult UnblockByManagementKey(CPivCos& cos, uint8_t alg, const uint8_t* response, uint32_t responseLen,
                                const uint8_t* newPin, uint32_t newPinLen)
{
    if (!PivFindMgmtAlg(alg) || !response || responseLen != ResponseLen(alg)) return KY_ERR_PARAM;
    if (!PinFits(PIV_REF_PIN, newPin, newPinLen)) return KY_ERR_PARAM;
    KyWipedBytes data, pin;
    data.reserve(2 + responseLen + 2 + kPinWidth);  // both TLVs in one buffer: no copy left behind
    PivTlvPut(data, 0x80, response, responseLen);
    PivPutPadded(pin, newPin, newPinLen, kPinWidth);
    PivTlvPut(data, 0x8F, pin.data(), uint32_t(pin.size()));
    KyResult r = PivExchange(cos, Response(PivCmd(0xEB, 0x00, 0x00, data)), nullptr, PivSwMode::Auth);
    return r;
}

KyResult GetWitness(CPivCos& cos, uint8_t alg, uint8_t* out, uint32_t* outLen, PivSwMode mode)
{
    if (!outLen) return KY_ERR_PARAM;
    const KyWipedBytes ask = {0x7C, 0x02, 0x81, 0x00};
    KyWipedBytes answer;
    // The answer to this challenge authenticates the management key: the
    // challenge comes from the PIV applet, selected before it.
    PivCommand cmd = PivCmd(0x87, alg, PIV_REF_MANAGEMENT_KEY, ask);
    cmd.selectFirst = true;
    KyResult r = PivExchange(cos, cmd, &answer, mode);
    if (r != KY_OK) return r;
    PivTlv outer, challenge;
    if (PivTlvFind(answer.data(), uint32_t(answer.size()), 0x7C, &outer) != KY_OK ||
        PivTlvFind(outer.value, outer.length, 0x81, &challenge) != KY_OK || challenge.length == 0)
        return KY_FAIL(KY_ERR_BAD_DATA);
    return PivCopyOut(challenge.value, challenge.length, out, outLen);
}

KyResult SendResponse(CPivCos& cos, uint8_t alg, const uint8_t* response, uint32_t responseLen)
{
    if (!response || responseLen != ResponseLen(alg)) return KY_ERR_PARAM;
    return SendResponseIn(cos, alg, response, responseLen);
}

KyResult AuthManagementKeyOneStep(CPivCos& cos, const uint8_t* key, uint32_t keyLen, uint8_t alg)
{
    // Any algorithm byte outside the table is taken as three-key 3DES.
    const PivMgmtAlg* a = PivMgmtAlgOrDefault(alg);
    if (!key || keyLen != a->keyLen) return KY_ERR_PARAM;
    uint8_t challenge[64];
    uint32_t challengeLen = sizeof challenge;
    KyResult r = GetWitness(cos, alg, challenge, &challengeLen, PivSwMode::Auth);
    if (r == KY_ERR_BUFFER_TOO_SMALL) return KY_FAIL(KY_ERR_BAD_DATA);
    if (r != KY_OK) return r;
    if (challengeLen % a->responseLen) return KY_FAIL(KY_ERR_BAD_DATA);
    KyWipedBytes response(challengeLen);
    uint32_t responseLen = challengeLen;
    r = KySymmEncrypt(a->symmAlgId, key, challenge, challengeLen, response.data(), &responseLen);
    if (r != KY_OK) return KY_FAIL(r);
    PivCommand cmd = PivSecret(PivCmd(0xEF, 0x01, PIV_REF_MANAGEMENT_KEY, response));
    r = PivExchange(cos, cmd, nullptr, PivSwMode::Auth);
    return r;
}

KyResult SetManagementKey(CPivCos& cos, uint8_t currentAlg, const uint8_t* response, uint32_t responseLen,
                          uint8_t alg, const uint8_t* key, uint32_t keyLen)
{
    const PivMgmtAlg* a = PivFindMgmtAlg(alg);
    if (!response || !key || !a || keyLen != a->keyLen) return KY_ERR_PARAM;
    if (responseLen != ResponseLen(currentAlg)) return KY_ERR_PARAM;
    KyResult r = SendResponseIn(cos, currentAlg, response, responseLen);
    if (r != KY_OK) return r;
    KyWipedBytes data = NewKeyData(alg, key, keyLen);
    r = PivExchange(cos, PivSecret(PivCmd(0xFF, 0xFF, 0xFF, data)), nullptr, PivSwMode::Auth);
    return r;
}

KyResult PutManagementKey(CPivCos& cos, uint8_t alg, const uint8_t* key, uint32_t keyLen)
{
    if (!key || keyLen + 3 > kLcMax) return KY_ERR_PARAM;
    KyWipedBytes data = NewKeyData(alg, key, keyLen);
    KyResult r = PivExchange(cos, OwnShort(PivSecret(PivCmd(0xFF, 0xFF, 0xFF, data))), nullptr);
    return r;
}

KyResult Logout(CPivCos& cos, uint8_t ref)
{
    if (ref != PIV_REF_PIN && ref != PIV_REF_PUK && ref != PIV_REF_MANAGEMENT_KEY) return KY_ERR_PARAM;
    // VERIFY with P1 FF for the PIN and the PUK, the vendor logout for the key.
    PivCommand cmd = ref == PIV_REF_MANAGEMENT_KEY ? PivCmd(0xEE, 0x00, 0x00) : PivCmd(0x20, 0xFF, ref);
    cmd.headerOnly = true;
    return PivExchange(cos, OwnShort(cmd), nullptr);
}

}  // namespace piv
}  // namespace ViZevuDorera

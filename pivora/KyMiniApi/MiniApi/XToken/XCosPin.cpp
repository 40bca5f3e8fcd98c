// File-system applet PIN operations: state, login state, verification by a
// 3DES cryptogram over the card's challenge, change, and logout. Every
// command carrying a PIN value or cryptogram goes wrapped and is wiped.
#include <string.h>

#include "KyCommon.h"
#include "KyHash.h"
#include "KySymm.h"
#include "MiniResult.h"
#include "XCosApdu.h"

namespace ViZevuDorera {
namespace xcos {

namespace {

// Carries out PIN commands without sending the PIN itself: a PIN is hashed, and the digest serves
// either as the 3DES key that answers a card challenge or as the new-PIN field. VerifyPin and
// ChangePin compute that answer here, while VerifyResponse and ChangePinByResponse take one
// already computed by the caller. These four finish in SendSecret, which marks the command for
// wrapping and empties its body. GetLoginState is two GetPinState reads joined.
const uint32_t kChallengeLen = 8;

// 3DES (three keys: the first 24 bytes of SHA-256 of the PIN) of a fresh
// 8-byte challenge of the card.
KyResult Cryptogram(CxTokenCos& cos, const uint8_t* pin, uint32_t len, uint8_t out[kChallengeLen])
{
    // The challenge is fetched inside this helper, so every cryptogram answers a new one and
    // callers need no separate call beforehand.
    uint8_t challenge[kChallengeLen];
    KyResult r = GetChallenge(cos, challenge, sizeof challenge);
    if (r != KY_OK) return r;
    uint8_t key[32];
    KyHash(KY_HASH_SHA256, pin, len, key);
    uint32_t outLen = kChallengeLen;
    // The challenge is exactly one 8-byte DES block, so the output fills out with no room needed
    // for padding. The digest's last 8 bytes play no part in the key.
    r = KySymmEncryptIv(KY_SYMM_3DES_3KEY, key, nullptr, challenge, sizeof challenge, out, &outLen);
    KySecureZero(key, sizeof key);
    return r == KY_OK ? r : KY_FAIL(r);
}

// The 32-byte new-PIN field: 24 bytes of SHA-256 of the PIN, 8 zero bytes.
void PutPinValue(XBytes& body, const uint8_t* pin, uint32_t len)
{
    uint8_t value[XCOS_PIN_VALUE_LEN] = {};
    KyHash(KY_HASH_SHA256, pin, len, value);
    // What remains are the same 24 digest bytes that Cryptogram uses as its key, so the two
    // derivations have to change together.
    memset(value + 24, 0, 8);
    PutBytes(body, value, sizeof value);
    KySecureZero(value, sizeof value);
}

KyResult SendSecret(CxTokenCos& cos, XCommand& cmd)
{
    // Set here and not by each caller, so a command built with the plain XCmd defaults still goes
    // out wrapped and marked sensitive.
    cmd.sm = true;
    cmd.sensitive = true;
    KyResult r = XTransmit(cos, cmd, nullptr);
    cmd.body.clear();
    return r == KY_OK ? r : KY_FAIL(r);
}

uint8_t ChangeIns(uint8_t authPin, uint8_t targetPin)
{
    // Changing a PIN under its own authority uses 0x16; changing it under another PIN, such as the
    // user PIN under the SO PIN, uses 0x1A.
    return authPin == targetPin ? 0x16 : 0x1A;
}

}  // namespace

KyResult GetPinState(CxTokenCos& cos, uint16_t app, uint8_t pin, XCosPinState* state)
{
    if (!state) return KY_ERR_INVALID_ARG;
    XCommand cmd = XCmd(0x14, 0x00, pin, {}, true);
    PutBe16(cmd.body, app);
    XBytes reply;
    KyResult r = XTransmit(cos, cmd, &reply);
    if (r != KY_OK) return KY_FAIL(r);
    // Three bytes are required and a fourth is optional. A reply of 0A 03 00 gives a limit of 10,
    // 3 tries left, no change due, and verified false because the fourth byte is absent.
    if (reply.size() < 3) {
        KY_LOG(KY_LOG_REFUSAL, "PIN state of %u bytes", unsigned(reply.size()));
        return KY_ERR_BAD_DATA;
    }
    state->retryLimit = reply[0];
    state->triesLeft = reply[1];
    state->toBeChanged = reply[2] != 0;
    state->verified = reply.size() > 3 && reply[3] != 0;
    return KY_OK;
}

KyResult GetLoginState(CxTokenCos& cos, uint16_t app, bool* soVerified, bool* userVerified)
{
    if (!soVerified || !userVerified) return KY_ERR_INVALID_ARG;
    XCosPinState so{}, user{};
    KyResult r = GetPinState(cos, app, XCOS_PIN_SO, &so);
    // Both states are read into locals first, so a failure of either read leaves both of the
    // caller's flags as they were.
    if (r == KY_OK) r = GetPinState(cos, app, XCOS_PIN_USER, &user);
    if (r != KY_OK) return r;
    *soVerified = so.verified;
    *userVerified = user.verified;
    return KY_OK;
}

KyResult VerifyPin(CxTokenCos& cos, uint16_t app, uint8_t pin, const uint8_t* value, uint32_t len)
{
    if (!value || !len) return KY_ERR_INVALID_ARG;
    uint8_t cryptogram[kChallengeLen];
    KyResult r = Cryptogram(cos, value, len, cryptogram);
    if (r != KY_OK) return r;
    XCommand cmd = XCmd(0x18, 0x00, pin);
    PutBe16(cmd.body, app);
    PutBytes(cmd.body, cryptogram, sizeof cryptogram);
    KySecureZero(cryptogram, sizeof cryptogram);
    return SendSecret(cos, cmd);
}

KyResult VerifyResponse(CxTokenCos& cos, uint16_t app, uint8_t pin, const uint8_t* response, uint32_t len)
{
    // The response is sent at whatever length the caller gives; no challenge is requested here, so
    // the caller must already have the one it answers.
    if (!response || !len) return KY_ERR_INVALID_ARG;
    XCommand cmd = XCmd(0x18, 0x00, pin);
    PutBe16(cmd.body, app);
    PutBytes(cmd.body, response, len);
    return SendSecret(cos, cmd);
}

KyResult ChangePin(CxTokenCos& cos, uint16_t app, uint8_t authPin, const uint8_t* authValue, uint32_t authLen,
                   uint8_t targetPin, const uint8_t* newValue, uint32_t newLen, uint8_t retryLimit)
{
    if (!authValue || !authLen || !newValue || !newLen) return KY_ERR_INVALID_ARG;
    uint8_t cryptogram[kChallengeLen];
    KyResult r = Cryptogram(cos, authValue, authLen, cryptogram);
    if (r != KY_OK) return r;
    // The target PIN only selects the instruction; P2 names the PIN that authorises the change.
    XCommand cmd = XCmd(ChangeIns(authPin, targetPin), 0x00, authPin);
    PutBe16(cmd.body, app);
    PutBytes(cmd.body, cryptogram, sizeof cryptogram);
    KySecureZero(cryptogram, sizeof cryptogram);
    // The field order is fixed: application, cryptogram, new value, retry limit, or 2 + 8 + 32 + 1
    // = 43 bytes.
    PutPinValue(cmd.body, newValue, newLen);
    cmd.body.push_back(retryLimit);
    return SendSecret(cos, cmd);
}

KyResult ChangePinByResponse(CxTokenCos& cos, uint16_t app, uint8_t authPin, const uint8_t* response,
                             uint32_t responseLen, uint8_t targetPin, const uint8_t newPinValue[XCOS_PIN_VALUE_LEN],
                             uint8_t retryLimit)
{
    if (!response || !responseLen || !newPinValue) return KY_ERR_INVALID_ARG;
    XCommand cmd = XCmd(ChangeIns(authPin, targetPin), 0x00, 0x00);
    PutBe16(cmd.body, app);
    PutBytes(cmd.body, response, responseLen);
    // This value is copied as given, without hashing, so the caller must supply the full 32-byte
    // field in the form PutPinValue produces.
    PutBytes(cmd.body, newPinValue, XCOS_PIN_VALUE_LEN);
    cmd.body.push_back(retryLimit);
    return SendSecret(cos, cmd);
}

KyResult Logout(CxTokenCos& cos, uint16_t app, uint8_t pin)
{
    // The body holds just the application handle and no PIN material, so this goes straight to
    // XTransmit and not through SendSecret.
    XCommand cmd = XCmd(0x1C, 0x00, pin);
    PutBe16(cmd.body, app);
    KyResult r = XTransmit(cos, cmd, nullptr);
    return r == KY_OK ? r : KY_FAIL(r);
}

}  // namespace xcos
}  // namespace ViZevuDorera

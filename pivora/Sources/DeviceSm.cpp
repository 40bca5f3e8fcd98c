// The device's half of the file-system applet's secure channel: the ECDH key
// exchange that starts a session in the shared context, and SendApdu with a
// context (wrap, send, renegotiate once when the card forgot the session,
// unwrap). Only headers and lengths are logged.
#include <string.h>

#include <vector>

#include "Device.h"
#include "KyCommon.h"
#include "KyEcc.h"
#include "MiniResult.h"
#include "SecureMessaging.h"
#include "XTokenConfig.h"

namespace ViZevuDorera {

namespace {

const char kKeyExchangeName[] = "ViZevuDorera::CDevice::KeyExchange";
// The card's status word 6FD8 as a result code: the one answer that makes SendApduSm drop its keys
// and negotiate again.
const KyResult kSessionGone = KY_ERR_CARD_SW | 0x6FD8;

// The curve object and the ephemeral secrets of one exchange, freed and wiped
// on every path.
struct Exchange {
    ~Exchange()
    {
        if (ecc) KyEccFree(&ecc);
        KySecureZero(priv, sizeof priv);
        KySecureZero(shared, sizeof shared);
    }
    KyEccKey* ecc = nullptr;
    uint8_t priv[32] = {};
    uint8_t hostPoint[KY_SM_POINT_LEN] = {};
    uint8_t shared[KY_SM_POINT_LEN] = {};
};

// Hands the result through, so that a return in KeyExchange also writes its trace line.
KyResult Logged(KyResult r)
{
    KY_LOG(KY_LOG_TRACE, "%s leave, ret = 0x%08X", kKeyExchangeName, unsigned(r));
    return r;
}

}  // namespace

// Sends a fresh P-256 point to the card, computes the shared secret from the point in the answer
// and derives both session keys from it. The caller's context is written only when every step has
// succeeded; after a failure it is as it was.
KyResult CDevice::KeyExchange(SmContext* ctx)
{
    KY_LOG(KY_LOG_TRACE, "%s enter", kKeyExchangeName);
    if (!ctx) return Logged(KY_ERR_NO_DEVICE);
    const XTokenConfig& cfg = ActiveXTokenConfig();
    Exchange ex;
    KyResult r = KyEccNew(KY_CURVE_P256, &ex.ecc);
    if (r == KY_OK) r = KyEccGenKeyPair(ex.ecc, ex.priv, ex.hostPoint);
    if (r != KY_OK) return Logged(KY_FAIL(r));

    uint8_t command[KY_SM_EXCHANGE_CMD_LEN];
    SmBuildKeyExchange(cfg.smOpenField, ex.hostPoint, command);
    std::vector<uint8_t> answer(KY_DEVICE_RECV_LEN);
    uint32_t len = uint32_t(answer.size());
    r = Transmit(command, sizeof command, answer.data(), &len);
    if (r != KY_OK) return Logged(KY_FAIL(r));
    SmExchangeAnswer parsed{};
    if (SmParseKeyExchange(answer.data(), len, &parsed) != KY_OK) {
        KY_LOG(KY_LOG_REFUSAL, "key-exchange answer of %u bytes is malformed", len);
        return Logged(KY_ERR_BAD_DATA);
    }
    r = KyEccDeriveShared(ex.ecc, ex.priv, parsed.cardPoint, ex.shared);
    if (r != KY_OK) return Logged(KY_FAIL(r));
    // The keys are built in a local context, so ctx never holds one new key without the other. The
    // local copy is cleared on success and failure alike.
    SmContext fresh{};
    r = SmDeriveKeys(ex.shared, cfg.smDerivField, ex.hostPoint, parsed.cardData, parsed.cardDataLen,
                     parsed.cardPoint, fresh.encKey, fresh.macKey);
    if (r == KY_OK) {
        fresh.keyIndex = parsed.keyIndex;
        fresh.established = 1;
        memcpy(ctx, &fresh, sizeof fresh);
        KY_LOG(KY_LOG_TRACE, "skey index: %u", parsed.keyIndex);
    }
    SmClear(&fresh);
    return Logged(r);
}

// Sends one command in the session of ctx, which is negotiated here when none is established.
// *pOutLen holds the room on entry; with a null out the room counts as 0.
KyResult CDevice::SendApduSm(SmContext* ctx, const uint8_t* apdu, uint32_t apduLen, uint8_t* out,
                             uint32_t* pOutLen)
{
    KY_LOG(KY_LOG_TRACE, "SendApduSM: SKeyCtx: 0x%08x", unsigned(reinterpret_cast<uintptr_t>(ctx)));
    KY_LOG(KY_LOG_TRACE, "%02X %02X %02X %02X", apdu[0], apdu[1], apdu[2], apdu[3]);
    const uint32_t room = out ? *pOutLen : 0;
    std::vector<uint8_t> wrapped(KY_SM_WRAP_MAX), answer(KY_DEVICE_RECV_LEN);
    KyResult r = KY_OK;
    uint32_t answerLen = 0;
    // At most two rounds: the first may learn that the card forgot the session, the second runs on
    // new keys. The command is wrapped again in each round, because the wrapping made with the old
    // keys is useless after a new exchange.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ctx->established) {
            r = KeyExchange(ctx);
            if (r != KY_OK) return r;
        }
        uint32_t wrappedLen = uint32_t(wrapped.size());
        r = SmWrap(*ctx, apdu, apduLen, wrapped.data(), &wrappedLen);
        if (r == KY_ERR_BUFFER_TOO_SMALL) *pOutLen = wrappedLen;
        if (r != KY_OK) return KY_FAIL(r);
        // The length goes in as room and comes back as the answer's size, so it is set to the full
        // buffer again in each round.
        answerLen = uint32_t(answer.size());
        r = TransmitAll(wrapped.data(), wrappedLen, answer.data(), &answerLen);
        if (r != kSessionGone) break;
        KY_LOG(KY_LOG_REFUSAL, "SW1SW2=0x6FD8, session key is invalid");
        // A second 6FD8, straight after a new key exchange, goes to the caller instead of starting
        // another round.
        if (attempt == 1) return r;
        // Clearing the context also drops its established mark, which sends the next round through
        // KeyExchange.
        SmClear(ctx);
        KY_LOG(KY_LOG_FAILED, "Clear session key and renegotiate again");
    }
    if (r != KY_OK) return KY_FAIL(r);
    uint32_t sum = room;
    r = SmUnwrap(*ctx, answer.data(), answerLen, out, &sum);
    // Only these two results end the call here. Any other result of SmUnwrap goes on to
    // CollectParts, together with the number of bytes already in out.
    if (r == KY_ERR_BAD_DATA || r == KY_ERR_BUFFER_TOO_SMALL) {
        if (r == KY_ERR_BUFFER_TOO_SMALL) *pOutLen = sum;
        return KY_FAIL(r);
    }
    r = CollectParts(r, out, room, &sum);
    *pOutLen = sum;
    if (r == KY_OK && sum) KY_LOG(KY_LOG_TRACE, "Response: %u", sum);
    return r;
}

}  // namespace ViZevuDorera

// The app interface's biometric exports on the current token: the card's
// biometric state, and fingerprint verification with its cancel from
// another thread. The session data leave only as hexadecimal text in the
// caller's buffer; every copy here is wiped.
#include <string.h>

#include "ExportGuard.h"
#include "KyCommon.h"
#include "KyString.h"
#include "MiniApi_i.h"
#include "MiniResult.h"
#include "QapiToken.h"

using namespace ViZevuDorera;

namespace {

const uint32_t kSessionRoom = 32;
const uint32_t kSessionMax = 16;  // the hexadecimal text fits the documented 33 bytes

struct SessionBuf {
    uint8_t bytes[kSessionRoom] = {};
    ~SessionBuf() { KySecureZero(bytes, sizeof bytes); }
};

}  // namespace

extern "C" PIVORA_API uint32_t Q_PivGetBiomericsAuthState(int* state)
{
    return ExportCall("Q_PivGetBiomericsAuthState", [&]() -> KyResult {
        if (!state) return KY_FAIL(KY_ERR_PARAM);
        return QapiSelectedCall([&](IMiniToken* t) { return t->GetBiomericsAuthState(state); });
    });
}

extern "C" PIVORA_API uint32_t Q_PivSetBiomericsAuthState(int state, const char* pin)
{
    return ExportCall("Q_PivSetBiomericsAuthState", [&]() -> KyResult {
        return QapiSelectedCall([&](IMiniToken* t) { return t->SetBiomericsAuthState(state, pin); });
    });
}

extern "C" PIVORA_API uint32_t Q_AuthFingerprint(char* outHex)
{
    return ExportCall("Q_AuthFingerprint", [&]() -> KyResult {
        KyRef<IMiniToken> token(QapiTakeToken());
        if (!token.get()) return KY_FAIL(KY_ERR_PARAM);
        if (!outHex) return KY_FAIL(KY_ERR_PARAM);
        // The application is selected under the token lock; the verification
        // then runs without it, since it lasts as long as the person takes.
        QapiSelectedCall([](IMiniToken*) { return KY_OK; });
        SessionBuf session;
        uint32_t len = sizeof session.bytes;
        KyResult r = token->AuthFingerprint(session.bytes, &len);
        if (r == KY_OK && len > kSessionMax) r = KY_FAIL(KY_ERR_BAD_DATA);
        if (r != KY_OK) {
            KY_LOG_RESULT(r);
            return r;
        }
        KyBinToHexRaw(session.bytes, len, outHex);
        outHex[2 * len] = '\0';
        return KY_OK;
    });
}

extern "C" PIVORA_API uint32_t Q_CancelAuthFingerprint(void)
{
    return ExportCall("Q_CancelAuthFingerprint", []() -> KyResult {
        KyRef<IMiniToken> token(QapiTakeToken());
        if (!token.get()) return KY_FAIL(KY_ERR_PARAM);
        return token->CancelAuthFingerprint();
    });
}

// CPivToken: the card's fingerprint reference (96). On-card verification
// polled until the card answers, cancelled from another thread; the session
// data a match yields, which stand in for the user PIN; the biometric state;
// and the biometric login through the external confirmation library.
//
// None of these takes the token lock: a verification polls the card for as
// long as the person takes. Each exchange holds the device lock for itself,
// so other operations of the process run between the polls.
#include <string.h>

#include <atomic>
#include <vector>

#include "CustImpCommon.h"
#include "KyCommon.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "PivApdu.h"
#include "PivToken.h"

namespace ViZevuDorera {

namespace {

const KyResult kWaiting = KY_ERR_CARD_SW | 0x9100;
const uint32_t kReplyRoom = 4096;  // the longest answer the command layer takes
const uint32_t kSessionDataLen = 16;
const uint32_t kPollPauseMs = 20;
const uint32_t kPinWaitMs = 50;
const uint32_t kStatePinMax = 8;
const uint32_t kPinAsSessionMax = 15;
const uint32_t kShortDataMax = 253;  // Lc = length + 2 stays one byte

typedef KyResult (*PFN_CONFIRM_AUTH_PIN)(void* context, const char* pin);
typedef KyResult (*PFN_CONFIRM_AUTH_BIO)(void* context);
typedef KyResult (*PFN_CONFIRM_CANCEL)(void* context);
typedef KyResult (*PFN_LOGIN_UI_CONFIRM_SHOW)(void* parent, PFN_CONFIRM_AUTH_PIN, PFN_CONFIRM_AUTH_BIO,
                                              PFN_CONFIRM_CANCEL, void* context);

std::atomic<void*> g_parentWindow{nullptr};

// A reply wiped before each use: it may hold session data.
struct Reply {
    KyWipedBytes data;
    Reply() { data.reserve(kReplyRoom); }
    KyWipedBytes* Fresh()
    {
        data.clear();
        return &data;
    }
};

// One command of the reference under the device lock (taken again when the
// caller holds it).
template <class Send>
KyResult Exchange(CPivCos& cos, Send send)
{
    IDevice* device = cos.GetDevice();
    if (!device) return KY_FAIL(KY_ERR_NO_DEVICE);
    device->AddRef();
    KyRef<IDevice> hold(device);
    CDeviceLock lock(device);
    if (lock.Result() != KY_OK) return KY_FAIL(lock.Result());
    return send();
}

}  // namespace

void SetConfirmParentWindow(void* window)
{
    g_parentWindow.store(window);
}

KyResult CPivToken::KeepSessionData(const uint8_t* data, uint32_t len)
{
    uint8_t* copy = new (std::nothrow) uint8_t[len ? len : 1];
    if (!copy) return KY_FAIL(KY_ERR_NO_MEMORY);
    if (len) memcpy(copy, data, len);
    ClearSessionData();
    m_sessionData = copy;
    m_sessionDataLen = len;
    return KY_OK;
}

KyResult CPivToken::AuthFingerprint(uint8_t* sessionData, uint32_t* len)
{
    KY_LOG(KY_LOG_FAILED, "AuthBiometrics start...");
    m_fpRunning = 1;
    Reply reply;
    KyResult r = Exchange(m_cos, [&] { return piv::BioStartVerify(m_cos, reply.Fresh()); });
    while (r == kWaiting) {
        // The card answers each poll at once; the pause leaves the device
        // to the process's other operations between two polls.
        KyOsSleep(kPollPauseMs);
        if (m_cancelFp.exchange(0)) {
            Exchange(m_cos, [&] { return piv::BioCancel(m_cos); });  // its answer changes nothing
            r = KY_FAIL(KY_ERR_CANCELLED);
            break;
        }
        r = Exchange(m_cos, [&] { return piv::BioPoll(m_cos, reply.Fresh()); });
        if (r != KY_OK && r != kWaiting) KY_LOG_RESULT(r);
    }
    if (r == KY_OK) {
        if (reply.data.size() < kSessionDataLen) r = KY_FAIL(KY_ERR_BAD_DATA);
        else r = KeepSessionData(reply.data.data(), kSessionDataLen);
    }
    if (r == KY_OK) {
        if (sessionData) memcpy(sessionData, m_sessionData, kSessionDataLen);
        if (len) *len = kSessionDataLen;
    } else if (r != KY_ERR_CANCELLED) {
        KY_LOG_RESULT(r);
    }
    KY_LOG(KY_LOG_FAILED, "AuthBiometrics leave, u4Result=%08X", unsigned(r));
    m_fpRunning = 0;
    return r;
}

KyResult CPivToken::CancelAuthFingerprint()
{
    m_cancelFp = 1;
    return KY_OK;
}

KyResult CPivToken::AuthSessionData(uint32_t, const uint8_t* data, uint32_t len)
{
    KyResult r;
    if (len <= kPinAsSessionMax) {
        r = AuthPin(KY_PIN_ID_USER, data, len);
    } else if (!data || len > kShortDataMax) {
        r = KY_FAIL(KY_ERR_INVALID_ARG);
    } else {
        r = Exchange(m_cos, [&] { return piv::BioVerifySessionData(m_cos, data, len); });
        if (r == KY_OK) Locked([&] {
            NoteLogin_InLock(KY_PIN_ID_USER);
            return KY_OK;
        });
    }
    KY_LOG(KY_LOG_FAILED, "AuthSessionData leave, u4Result=%08X", unsigned(r));
    return r;
}

bool CPivToken::IsBiometricsEnabled()
{
    ICustCommon* cust = GetCustCommon();
    const CustPivConfig* cfg = cust ? cust->GetPivConfig() : nullptr;
    if (!cfg || cfg->enableExtAuth == 0) return false;
    Reply reply;
    KyResult r = Exchange(m_cos, [&] { return piv::BioReferenceStatus(m_cos, reply.Fresh()); });
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return false;
    }
    if (reply.data.empty() || reply.data[0] == 0) return false;
    r = Exchange(m_cos, [&] { return piv::BioGetState(m_cos, reply.Fresh()); });
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return false;
    }
    return reply.data.size() >= 3 && reply.data[2] == 1;
}

KyResult CPivToken::GetBiomericsAuthState(int* state)
{
    if (!state) return KY_FAIL(KY_ERR_INVALID_ARG);
    Reply reply;
    KyResult r = Exchange(m_cos, [&] { return piv::BioReferenceStatus(m_cos, reply.Fresh()); });
    if (r != KY_OK || reply.data.empty()) {
        *state = -1;  // a card that does not tell has no known state
        return KY_OK;
    }
    if (reply.data[0] == 0) {
        *state = 2;
        return KY_OK;
    }
    r = Exchange(m_cos, [&] { return piv::BioGetState(m_cos, reply.Fresh()); });
    if (r == KY_OK && reply.data.size() < 3) r = KY_FAIL(KY_ERR_BAD_DATA);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    *state = reply.data[2];
    return KY_OK;
}

KyResult CPivToken::SetBiomericsAuthState(int state, const char* pin)
{
    if (!pin || strnlen(pin, kStatePinMax + 1) > kStatePinMax) return KY_FAIL(KY_ERR_PARAM);
    uint32_t pinLen = uint32_t(strlen(pin));
    const uint8_t* pinBytes = reinterpret_cast<const uint8_t*>(pin);
    KyResult r = Exchange(m_cos, [&] { return piv::BioSetState(m_cos, state == 1, pinBytes, pinLen); });
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}

KyResult CPivToken::AuthBiometrics(uint32_t, const uint8_t** ppSessionData, uint32_t* len)
{
    if (!ppSessionData || !len) return KY_FAIL(KY_ERR_INVALID_ARG);
    auto show = reinterpret_cast<PFN_LOGIN_UI_CONFIRM_SHOW>(UiConfirmEntry());
    if (!show) {
        KY_LOG(KY_LOG_REFUSAL, "gs_pfnUiConfirm is NULL");
        return KY_ERR_PARAM;
    }
    KyResult r = show(g_parentWindow.load(), &CPivToken::CallBackAuthPin, &CPivToken::CallBackAuthBiometircs,
                      &CPivToken::CallBackCancelAuth, this);
    if (r == KY_OK) {
        *ppSessionData = m_sessionData;
        *len = m_sessionDataLen;
    }
    KY_LOG(KY_LOG_FAILED, "CPivToken::AuthBiometrics leave, u4Result = %08X", unsigned(r));
    return r;
}

KyResult CPivToken::CallBackAuthBiometircs(void* context)
{
    KY_LOG(KY_LOG_FAILED, "CallBackAuthBiometircs enter");
    CPivToken* token = static_cast<CPivToken*>(context);
    if (!token) return KY_FAIL(KY_ERR_PARAM);
    token->m_cancelFp = 0;
    return token->AuthFingerprint(nullptr, nullptr);
}

KyResult CPivToken::CallBackAuthPin(void* context, const char* pin)
{
    KY_LOG(KY_LOG_FAILED, "CallBackAuthPin enter");
    CPivToken* token = static_cast<CPivToken*>(context);
    if (!token || !pin) return KY_FAIL(KY_ERR_PARAM);
    // A running fingerprint verification ends first: the two never talk to
    // the card at once.
    token->m_cancelFp = 1;
    while (token->m_fpRunning) KyOsSleep(kPinWaitMs);
    uint32_t pinLen = uint32_t(strlen(pin));
    KyResult r = token->AuthPin(KY_PIN_ID_USER, reinterpret_cast<const uint8_t*>(pin), pinLen);
    if (r != KY_OK) return r;
    return token->KeepSessionData(reinterpret_cast<const uint8_t*>(pin), pinLen);
}

KyResult CPivToken::CallBackCancelAuth(void* context)
{
    KY_LOG(KY_LOG_FAILED, "CallBackCancelAuth enter");
    CPivToken* token = static_cast<CPivToken*>(context);
    if (token) token->m_cancelFp = 1;
    return KY_OK;
}

}  // namespace ViZevuDorera

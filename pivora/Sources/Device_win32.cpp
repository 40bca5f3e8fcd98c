// The PC/SC device: connection, the card lock (device mutex in the process,
// PC/SC transaction across processes) and the smart-card cache.
#include "Device_win32.h"

#include <PCSC/reader.h>
#include <string.h>

#include "KyCommon.h"
#include "MiniResult.h"
#include "ScardCache.h"

namespace ViZevuDorera {

namespace {

const LONG kWinRpcServerUnavailable = 1775;

// Results of SCardBeginTransaction that still count as locked: the next card
// command reports the failure.
bool LockedAnyway(LONG rc)
{
    return rc == kWinRpcServerUnavailable || rc == SCARD_E_SERVICE_STOPPED || rc == SCARD_W_REMOVED_CARD;
}

}  // namespace

CDevice_win32::~CDevice_win32()
{
    Disconnect();
}

// Takes over ctx only on success, and Disconnect then releases it. After a failure m_ctx is not
// set and the caller still has to release ctx, as ConnectDevice does. A reader name in m_info
// marks the object as used, so a second Connect or Attach is refused.
KyResult CDevice_win32::Connect(SCARDCONTEXT ctx, const ReaderInfo* info)
{
    if (!info) return KY_ERR_PARAM;
    if (m_info.name[0]) return KY_ERR_DRV_CONNECTED;
    KyResult r = KyMutexCreate(nullptr, &m_mutex);
    if (r != KY_OK) return KY_FAIL(r);
    DWORD protocol = 0;
    SCARDHANDLE card = 0;
    LONG rc = Pcsc()->Connect(ctx, info->name, &card, &protocol);
    if (rc != SCARD_S_SUCCESS) {
        if (card) Pcsc()->Disconnect(card, SCARD_LEAVE_CARD);
        KyHandleClose(m_mutex);
        m_mutex = nullptr;
        return KY_FAIL(KyResult(rc));
    }
    m_info = *info;
    m_info.name[KY_READER_NAME_LEN - 1] = '\0';
    m_card = card;
    m_ctx = ctx;
    m_attached = false;
    return KY_OK;
}

// Borrows a card handle that its owner connected. No mutex is created, and m_attached makes Lock,
// Unlock and Disconnect leave the owner's transactions, card and context alone.
KyResult CDevice_win32::Attach(SCARDCONTEXT ctx, SCARDHANDLE card)
{
    if (m_info.name[0]) return KY_ERR_DRV_CONNECTED;
    IPcsc* pcsc = Pcsc();
    LONG rc = pcsc->IsValidContext(ctx);
    if (rc != SCARD_S_SUCCESS) return KY_FAIL(KyResult(rc));
    char name[MAX_READERNAME + 1] = {};
    uint8_t atr[MAX_ATR_SIZE];
    DWORD nameLen = sizeof name, atrLen = sizeof atr, protocol = 0;
    rc = pcsc->Status(card, name, &nameLen, &protocol, atr, &atrLen);
    // After a reset the handle keeps answering with this code until it is reconnected.
    // SCARD_LEAVE_CARD avoids another reset, and a reconnect that failed shows in the second
    // Status call.
    if (rc == SCARD_W_RESET_CARD) {
        pcsc->Reconnect(card, SCARD_LEAVE_CARD, &protocol);
        NoteReset();
        // The first Status call may have changed both lengths, so they are set back to the buffer
        // sizes.
        nameLen = sizeof name;
        atrLen = sizeof atr;
        rc = pcsc->Status(card, name, &nameLen, &protocol, atr, &atrLen);
    }
    if (rc != SCARD_S_SUCCESS) return KY_FAIL(KyResult(rc));
    KyStrCopy(m_info.name, sizeof m_info.name, name);
    // An ATR too long for the record is dropped whole: the length becomes 0 and the copy below
    // moves nothing.
    m_info.atrLen = atrLen <= KY_READER_ATR_LEN ? uint8_t(atrLen) : 0;
    memcpy(m_info.atr, atr, m_info.atrLen);
    m_card = card;
    m_ctx = ctx;
    m_attached = true;
    return KY_OK;
}

// The caller hands *pbLocked to Unlock: true means there is one level to give back, false means
// nothing. The mutex is taken before the transaction, so m_lockDepth is read and raised here only
// by the thread that holds the mutex.
KyResult CDevice_win32::Lock(uint32_t timeoutMs, bool* pbLocked)
{
    if (!pbLocked) return KY_ERR_PARAM;
    *pbLocked = false;
    // The result is KY_OK with *pbLocked still false, so the matching Unlock does nothing.
    if (m_attached && m_card) {  // the handle's owner keeps its transactions
        NoteTransaction();
        return KY_OK;
    }
    if (!m_mutex) return KY_FAIL(KY_ERR_NO_DEVICE);
    KyResult r = KyMutexWait(m_mutex, timeoutMs);
    if (r != KY_OK) return KY_FAIL(r);
    if (m_lockDepth > 0) {  // this thread holds the transaction already
        ++m_lockDepth;
        *pbLocked = true;
        return KY_OK;
    }
    r = BeginTransactionInLock(pbLocked);
    // On failure BeginTransactionInLock has already released the mutex, and the depth stays 0.
    if (*pbLocked) m_lockDepth = 1;
    return r;
}

// Runs with the device mutex held; releases it unless the card is locked.
KyResult CDevice_win32::BeginTransactionInLock(bool* pbLocked)
{
    IPcsc* pcsc = Pcsc();
    LONG rc = pcsc->BeginTransaction(m_card);
    // A transaction on a reset card is refused until the handle is reconnected, after which it is
    // tried once more. The reset is noted even if the reconnect fails, because the card has lost
    // its state either way.
    if (rc == SCARD_W_RESET_CARD) {
        DWORD protocol = 0;
        LONG rr = pcsc->Reconnect(m_card, SCARD_LEAVE_CARD, &protocol);
        NoteReset();
        if (rr != SCARD_S_SUCCESS) {
            KY_LOG(KY_LOG_FAILED, "SCardReconnect u4Result: %08X", unsigned(rr));
            KyMutexRelease(m_mutex);
            return KyResult(rr);
        }
        rc = pcsc->BeginTransaction(m_card);
    }
    // For the codes in LockedAnyway the mutex stays held without a real transaction. Unlock then
    // still calls EndTransaction, whose failure is only logged.
    if (rc == SCARD_S_SUCCESS || LockedAnyway(rc)) {
        NoteTransaction();
        *pbLocked = true;
        return KY_OK;
    }
    KyMutexRelease(m_mutex);
    KY_LOG(KY_LOG_REFUSAL, "DriverLock->Leave u4Result: %08X", unsigned(rc));
    return KyResult(rc);
}

KyResult CDevice_win32::Unlock(bool* pbLocked)
{
    if (!pbLocked || !*pbLocked || (m_attached && m_card)) return KY_OK;
    // Each level gives back one hold of the mutex, but only the last one ends the transaction.
    // With two nested locks the depth is 2; the inner Unlock makes it 1, and the outer one sets it
    // to 0 and calls EndTransaction.
    if (m_lockDepth > 1) {
        --m_lockDepth;
    } else {
        m_lockDepth = 0;
        LONG rc = Pcsc()->EndTransaction(m_card, SCARD_LEAVE_CARD);
        // The error must not end the call here: the mutex below has to be released, or other
        // threads would wait for it in Lock.
        if (rc != SCARD_S_SUCCESS)
            KY_LOG(KY_LOG_FAILED, "SCardEndTransaction error, ignore it: 0x%08x", unsigned(rc));
    }
    KyMutexRelease(m_mutex);
    *pbLocked = false;
    return KY_OK;
}

KyResult CDevice_win32::ReadCache(const uint8_t cardId[16], uint32_t freshnessCounter, const char* name,
                                  uint8_t* data, uint32_t* pLen)
{
    KY_LOG(KY_LOG_TRACE, "ReadCache: u4FreshnessCounter: %u, name: %s(%s). id: ", freshnessCounter,
           name ? name : "", m_info.name);
    if (cardId) KyLogHex(KY_LOG_TRACE, __FILE__, __LINE__, cardId, 16);
    return ScardReadCache(cardId, freshnessCounter, name, data, pLen);
}

KyResult CDevice_win32::WriteCache(const uint8_t cardId[16], uint32_t freshnessCounter, const char* name,
                                   const uint8_t* data, uint32_t len)
{
    KY_LOG(KY_LOG_TRACE, "WriteCache: u4FreshnessCounter: %u, name: %s(%s). id: ", freshnessCounter,
           name ? name : "", m_info.name);
    if (cardId) KyLogHex(KY_LOG_TRACE, __FILE__, __LINE__, cardId, 16);
    return ScardWriteCache(cardId, freshnessCounter, name, data, len);
}

// Closes what Connect opened, the card before its context; an attached device only forgets the
// handles. Since the fields are zeroed, a later call, such as the destructor's, finds nothing left
// to close.
void CDevice_win32::Disconnect()
{
    if (!m_attached && m_card) {
        KY_LOG(KY_LOG_TRACE, "%s: hScard: 0x%08x, hSCardCtx: 0x%08x", "ViZevuDorera::CDevice_win32::Disconnect",
               unsigned(m_card), unsigned(m_ctx));
        Pcsc()->Disconnect(m_card, SCARD_LEAVE_CARD);
        if (m_ctx) Pcsc()->ReleaseContext(m_ctx);
    }
    if (m_mutex) KyHandleClose(m_mutex);
    m_mutex = nullptr;
    m_lockDepth = 0;
    m_card = 0;
    m_ctx = 0;
}

}  // namespace ViZevuDorera

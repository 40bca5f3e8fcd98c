// One card in one reader (IDevice), and the exchange every device shares:
// Transmit with busy polling and warm reset, SendApdu with 61xx collection
// and, given a context, the file-system applet's secure channel.
#pragma once
#include <stdint.h>

#include <atomic>

#include "KyRefer.h"
#include "KyResult.h"
#include "Pcsc.h"

namespace ViZevuDorera {

#define KY_READER_NAME_LEN 129
#define KY_READER_ATR_LEN  33

#pragma pack(push, 1)
struct ReaderInfo {
    char name[KY_READER_NAME_LEN];
    uint8_t atr[KY_READER_ATR_LEN];
    uint8_t atrLen;  // 0 when the card's ATR is longer than 33 bytes
    uint8_t reserved[16];
};
#pragma pack(pop)

struct SmContext;  // the secure-messaging session of the file-system applet

// Room for one card answer.
#define KY_DEVICE_RECV_LEN 6144

class IDevice : public CKyRefer {
public:
    virtual KyResult Connect(SCARDCONTEXT ctx, const ReaderInfo* info) = 0;
    virtual KyResult Attach(SCARDCONTEXT ctx, SCARDHANDLE card) = 0;
    virtual const char* GetName() = 0;
    virtual const ReaderInfo* GetReaderInfo() = 0;
    virtual SCARDHANDLE GetCardHandle() = 0;
    virtual SCARDCONTEXT GetContext() = 0;
    // Device mutex and PC/SC transaction; timeoutMs 0xFFFFFFFF waits for ever.
    virtual KyResult Lock(uint32_t timeoutMs, bool* pbLocked) = 0;
    virtual KyResult Unlock(bool* pbLocked) = 0;
    // *pOutLen: room in out on entry, the answer's length on return. Without a
    // context the command goes plain; answers in parts (61xx) are collected.
    virtual KyResult SendApdu(SmContext* ctx, const uint8_t* apdu, uint32_t apduLen, uint8_t* out,
                              uint32_t* pOutLen) = 0;
    virtual KyResult ReadCache(const uint8_t cardId[16], uint32_t freshnessCounter, const char* name,
                               uint8_t* data, uint32_t* pLen) = 0;
    virtual KyResult WriteCache(const uint8_t cardId[16], uint32_t freshnessCounter, const char* name,
                                const uint8_t* data, uint32_t len) = 0;
    // Moves each time the device reconnects to a card that was reset or
    // pulled (by anyone) or resets it itself: the card lost its state then
    // (logins, selected applet, open handles), so what was kept of it is old.
    // Only compared, never read as a number of resets.
    virtual uint32_t ResetCount() = 0;
    // The reader's count of card insertions and removals as PC/SC reports
    // it; KY_ERR_NOT_SUPPORTED where the reader does not tell.
    virtual KyResult CardEventCount(uint32_t* count) = 0;
    // Moves each time another program may have used the card since the last
    // look: at every new PC/SC transaction, and at every lock of a handle
    // whose owner keeps the transactions. Only compared. A device no other
    // program shares keeps 0.
    virtual uint32_t TransactionCount() { return 0; }
};

class CDevice : public IDevice {
public:
    const char* GetName() override;
    const ReaderInfo* GetReaderInfo() override;
    KyResult SendApdu(SmContext* ctx, const uint8_t* apdu, uint32_t apduLen, uint8_t* out,
                      uint32_t* pOutLen) override;
    uint32_t ResetCount() override { return m_resetCount.load(); }
    uint32_t TransactionCount() override { return m_transactions.load(); }
    KyResult CardEventCount(uint32_t* count) override;
    // A null apdu warm-resets the card. The 8-byte FF FF FF FF <uint32 ms>
    // polls a busy card for at most that long. Command and answer data are
    // never logged.
    KyResult Transmit(const uint8_t* apdu, uint32_t apduLen, uint8_t* out, uint32_t* pOutLen);
    // A fresh ECDH session with the card, written into ctx (token lock held).
    KyResult KeyExchange(SmContext* ctx);

protected:
    // One command through Transmit with its 61xx parts appended; *pOutLen as
    // for SendApdu.
    KyResult TransmitAll(const uint8_t* apdu, uint32_t apduLen, uint8_t* out, uint32_t* pOutLen);
    // Appends what the card still holds (61xx) after sum bytes of out.
    KyResult CollectParts(KyResult result, uint8_t* out, uint32_t room, uint32_t* sum);
    KyResult SendApduSm(SmContext* ctx, const uint8_t* apdu, uint32_t apduLen, uint8_t* out, uint32_t* pOutLen);

    // Counts a reconnect or reset of the card (see ResetCount).
    void NoteReset() { ++m_resetCount; }
    // Counts a new transaction (see TransactionCount).
    void NoteTransaction() { ++m_transactions; }

    ReaderInfo m_info{};

private:
    std::atomic<uint32_t> m_resetCount{0};
    std::atomic<uint32_t> m_transactions{0};
};

// An ordinary command whose card keeps answering 9060 is given up after this.
#define KY_BUSY_POLL_LIMIT_MS 120000u
#define KY_BUSY_POLL_PAUSE_MS 10u

}  // namespace ViZevuDorera

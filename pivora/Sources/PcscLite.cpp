// The PC/SC backend of the library: pcsc-lite.
#include <PCSC/reader.h>
#include <string.h>

#include <atomic>
#include <new>

#include "KyCommon.h"
#include "Pcsc.h"
#include "kyplat_pcsc.h"

namespace ViZevuDorera {

namespace {

// Callers reach the card service through Pcsc(), whose front puts the calling thread's held log
// records into the ring and then forwards to the current backend. That backend is pcsc-lite unless
// SetPcscForTest stored another, and it is looked up again on each call, so a swap also reaches
// callers that kept the pointer from Pcsc(). The pcsc-lite backend mostly makes one SCard call and
// returns its status unchanged; listing readers, reading a reader's state and checking presence
// also reshape the result.
const DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

class PcscLite : public IPcsc {
public:
    LONG EstablishContext(SCARDCONTEXT* ctx) override
    {
        return SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, ctx);
    }
    LONG ReleaseContext(SCARDCONTEXT ctx) override { return SCardReleaseContext(ctx); }
    LONG IsValidContext(SCARDCONTEXT ctx) override { return SCardIsValidContext(ctx); }

    LONG ListReaders(SCARDCONTEXT ctx, std::vector<std::string>* readers) override
    {
        // Emptied first, so a failed call leaves no names from an earlier listing.
        readers->clear();
        char* list = nullptr;
        // With this length pcsc-lite allocates the buffer itself and stores its address through
        // the cast pointer, so the list must go back through SCardFreeMemory.
        DWORD len = SCARD_AUTOALLOCATE;
        LONG rc = SCardListReaders(ctx, nullptr, reinterpret_cast<char*>(&list), &len);
        if (rc != SCARD_S_SUCCESS) return rc;
        // The names lie end to end, each with its own terminator, and an empty name closes the
        // list. For "A\0BC\0\0" len is 6: p stands at 0, then 2, then 5, where the zero byte ends
        // the loop.
        for (const char* p = list; p && *p && p < list + len; p += strlen(p) + 1) readers->push_back(p);
        SCardFreeMemory(ctx, list);
        return SCARD_S_SUCCESS;
    }

    LONG ReaderState(SCARDCONTEXT ctx, const char* reader, DWORD* eventState, uint8_t* atr, DWORD* atrLen) override
    {
        SCARD_READERSTATE state{};
        state.szReader = reader;
        // An unaware current state together with the zero timeout makes the call report the
        // present state instead of waiting for a change.
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        LONG rc = SCardGetStatusChange(ctx, 0, &state, 1);
        if (rc != SCARD_S_SUCCESS) return rc;
        *eventState = state.dwEventState;
        // The copy stops at the caller's room, but *atrLen then gets the full length: with room
        // for 10 and an ATR of 20, 10 bytes are copied and 20 is reported.
        DWORD n = state.cbAtr < *atrLen ? state.cbAtr : *atrLen;
        memcpy(atr, state.rgbAtr, n);
        *atrLen = state.cbAtr;
        return SCARD_S_SUCCESS;
    }

    LONG Connect(SCARDCONTEXT ctx, const char* reader, SCARDHANDLE* card, DWORD* protocol) override
    {
        // Shared mode lets other programs use the card too, so a command sequence that must not be
        // interleaved needs BeginTransaction. The protocol chosen here is the one to hand to
        // Transmit.
        return SCardConnect(ctx, reader, SCARD_SHARE_SHARED, kProtocols, card, protocol);
    }

    LONG Reconnect(SCARDHANDLE card, DWORD initialization, DWORD* protocol) override
    {
        return SCardReconnect(card, SCARD_SHARE_SHARED, kProtocols, initialization, protocol);
    }

    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override { return SCardDisconnect(card, disposition); }

    LONG Status(SCARDHANDLE card, char* name, DWORD* nameLen, DWORD* protocol, uint8_t* atr, DWORD* atrLen) override
    {
        DWORD state = 0;
        return SCardStatus(card, name, nameLen, &state, protocol, atr, atrLen);
    }

    LONG CardPresence(SCARDHANDLE card) override
    {
        // Gives just two answers; SCARD_W_RESET_CARD, which the interface permits, is not returned
        // by this backend.
        return kyplat::PcscCardPresent(card) ? SCARD_S_SUCCESS : SCARD_W_REMOVED_CARD;
    }

    LONG BeginTransaction(SCARDHANDLE card) override { return SCardBeginTransaction(card); }
    LONG EndTransaction(SCARDHANDLE card, DWORD disposition) override { return SCardEndTransaction(card, disposition); }

    LONG Transmit(SCARDHANDLE card, DWORD protocol, const uint8_t* send, DWORD sendLen, uint8_t* recv,
                  DWORD* recvLen) override
    {
        // The header carries the protocol agreed at connection and no extra control bytes, so its
        // length is that of the structure alone.
        const SCARD_IO_REQUEST header = {protocol, sizeof(SCARD_IO_REQUEST)};
        return SCardTransmit(card, &header, send, sendLen, nullptr, recv, recvLen);
    }

    uint64_t Now() override { return KyGetTickCount64(); }
    void Sleep(uint32_t ms) override { KyOsSleep(ms); }
};

// Never destroyed (nor the traced front below): the library's detach
// releases the app interface's manager, whose devices end their PC/SC
// contexts through it, and where the library's code is linked into a
// program that runs after the program's static objects are gone.
// Built in place in the library's own storage, so nothing stays behind
// when a copy of the library is unloaded.
alignas(PcscLite) unsigned char g_liteStorage[sizeof(PcscLite)];

IPcsc* LiteBackend()
{
    // The local static is initialised once even when threads race here, and being a plain pointer
    // it has no destructor to run at exit.
    static PcscLite* lite = new (g_liteStorage) PcscLite;
    return lite;
}

// Null stands for pcsc-lite.
std::atomic<IPcsc*> g_backend{nullptr};

IPcsc* Backend()
{
    // Loaded once, so the null test and the returned pointer agree even if SetPcscForTest stores
    // in between.
    IPcsc* backend = g_backend.load();
    return backend ? backend : LiteBackend();
}

// Every PC/SC call may wait (for the service, another program's
// transaction, the card) or fail: the calling thread's held log records go
// into the ring first, so a call that dies or hangs there has left its trace.
class TracedPcsc : public IPcsc {
public:
    LONG EstablishContext(SCARDCONTEXT* ctx) override { return Flushed()->EstablishContext(ctx); }
    LONG ReleaseContext(SCARDCONTEXT ctx) override { return Flushed()->ReleaseContext(ctx); }
    LONG IsValidContext(SCARDCONTEXT ctx) override { return Flushed()->IsValidContext(ctx); }
    LONG ListReaders(SCARDCONTEXT ctx, std::vector<std::string>* readers) override
    {
        return Flushed()->ListReaders(ctx, readers);
    }
    LONG ReaderState(SCARDCONTEXT ctx, const char* reader, DWORD* eventState, uint8_t* atr, DWORD* atrLen) override
    {
        return Flushed()->ReaderState(ctx, reader, eventState, atr, atrLen);
    }
    LONG Connect(SCARDCONTEXT ctx, const char* reader, SCARDHANDLE* card, DWORD* protocol) override
    {
        return Flushed()->Connect(ctx, reader, card, protocol);
    }
    LONG Reconnect(SCARDHANDLE card, DWORD initialization, DWORD* protocol) override
    {
        return Flushed()->Reconnect(card, initialization, protocol);
    }
    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override { return Flushed()->Disconnect(card, disposition); }
    LONG Status(SCARDHANDLE card, char* name, DWORD* nameLen, DWORD* protocol, uint8_t* atr, DWORD* atrLen) override
    {
        return Flushed()->Status(card, name, nameLen, protocol, atr, atrLen);
    }
    LONG CardPresence(SCARDHANDLE card) override { return Flushed()->CardPresence(card); }
    LONG BeginTransaction(SCARDHANDLE card) override { return Flushed()->BeginTransaction(card); }
    LONG EndTransaction(SCARDHANDLE card, DWORD disposition) override
    {
        return Flushed()->EndTransaction(card, disposition);
    }
    LONG Transmit(SCARDHANDLE card, DWORD protocol, const uint8_t* send, DWORD sendLen, uint8_t* recv,
                  DWORD* recvLen) override
    {
        return Flushed()->Transmit(card, protocol, send, sendLen, recv, recvLen);
    }
    // Reading the clock does not wait on the card service, so it skips the flush; Sleep does wait
    // and keeps it.
    uint64_t Now() override { return Backend()->Now(); }
    void Sleep(uint32_t ms) override { Flushed()->Sleep(ms); }

private:
    static IPcsc* Flushed()
    {
        KyLogCallFlush();
        return Backend();
    }
};

// A plain byte array promises no alignment beyond one byte, so alignas is needed for placement
// new.
alignas(TracedPcsc) unsigned char g_tracedStorage[sizeof(TracedPcsc)];

}  // namespace

IPcsc* Pcsc()
{
    static TracedPcsc* traced = new (g_tracedStorage) TracedPcsc;
    return traced;
}

void SetPcscForTest(IPcsc* backend)
{
    // Only the pointer is kept: the caller still owns the backend and must keep it alive while
    // calls can reach it.
    g_backend.store(backend);
}

}  // namespace ViZevuDorera

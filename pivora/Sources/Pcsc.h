// The PC/SC calls of the device layer behind one small interface: pcsc-lite
// in the library, a scripted fake in the tests for what pcscd cannot produce
// (many readers, a stopped service, a reset or removal on demand, a busy
// card). Names and status values are the PC/SC ones.
#pragma once
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace ViZevuDorera {

class IPcsc {
public:
    virtual ~IPcsc() = default;
    virtual LONG EstablishContext(SCARDCONTEXT* ctx) = 0;  // user scope
    virtual LONG ReleaseContext(SCARDCONTEXT ctx) = 0;
    virtual LONG IsValidContext(SCARDCONTEXT ctx) = 0;
    virtual LONG ListReaders(SCARDCONTEXT ctx, std::vector<std::string>* readers) = 0;
    // One reader's state at once (no waiting): event state and ATR.
    virtual LONG ReaderState(SCARDCONTEXT ctx, const char* reader, DWORD* eventState, uint8_t* atr,
                             DWORD* atrLen) = 0;
    virtual LONG Connect(SCARDCONTEXT ctx, const char* reader, SCARDHANDLE* card, DWORD* protocol) = 0;
    virtual LONG Reconnect(SCARDHANDLE card, DWORD initialization, DWORD* protocol) = 0;
    virtual LONG Disconnect(SCARDHANDLE card, DWORD disposition) = 0;
    // Reader name, protocol and ATR of a connected card; *nameLen and
    // *atrLen are the room on entry.
    virtual LONG Status(SCARDHANDLE card, char* name, DWORD* nameLen, DWORD* protocol, uint8_t* atr,
                        DWORD* atrLen) = 0;
    // 0 or SCARD_W_RESET_CARD while the card is in its reader.
    virtual LONG CardPresence(SCARDHANDLE card) = 0;
    virtual LONG BeginTransaction(SCARDHANDLE card) = 0;
    virtual LONG EndTransaction(SCARDHANDLE card, DWORD disposition) = 0;
    virtual LONG Transmit(SCARDHANDLE card, DWORD protocol, const uint8_t* send, DWORD sendLen, uint8_t* recv,
                          DWORD* recvLen) = 0;
    // Milliseconds on the clock busy polling measures, and the pause between polls.
    virtual uint64_t Now() = 0;
    virtual void Sleep(uint32_t ms) = 0;
};

// The backend in use (pcsc-lite unless a test put another in place), behind
// a front that puts the calling thread's held log records into the ring
// before each call.
IPcsc* Pcsc();
// Tests only: null puts pcsc-lite back. Not for use while devices are open.
void SetPcscForTest(IPcsc* backend);

}  // namespace ViZevuDorera

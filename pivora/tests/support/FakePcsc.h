// A scripted PC/SC backend for what a real pcscd cannot produce on demand:
// many readers, a stopped service, a card reset or pulled by someone else, a
// card that stays busy. Installed for the life of the object.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Pcsc.h"

namespace pivtest {

using Bytes = std::vector<uint8_t>;

struct FakeCard {
    Bytes atr;
    // Answers (data and status word) given in order; when they run out, the
    // handler answers (or 6F00 without one).
    std::deque<Bytes> answers;
    std::function<Bytes(const Bytes& command)> handler;
    std::vector<Bytes> commands;  // every command received, in order
    int resets = 0;               // warm or cold resets asked for
};

class FakePcsc : public ViZevuDorera::IPcsc {
public:
    FakePcsc();
    ~FakePcsc() override;

    // A reader; with a card when atr is not empty.
    void AddReader(const std::string& name, const Bytes& atr = {});
    void RemoveCard(const std::string& reader);
    void InsertCard(const std::string& reader, const Bytes& atr);
    void RemoveReader(const std::string& reader);
    FakeCard& Card(const std::string& reader);
    // The next BeginTransaction / Status calls on cards of this reader answer rc once.
    void ResetByOtherClient(const std::string& reader);
    void FailNextBegin(LONG rc) { std::lock_guard<std::mutex> g(m_); nextBegin_.push_back(rc); }
    void SetServiceRunning(bool running);
    uint64_t now() const { return now_; }
    int contextsOpen() const { return contexts_; }
    // Card transactions begun so far (BeginTransaction calls that succeeded).
    int transactions() const { std::lock_guard<std::mutex> g(m_); return transactions_; }
    std::vector<uint32_t> sleeps() const { std::lock_guard<std::mutex> g(m_); return sleeps_; }
    int reconnects(DWORD initialization) const;

    LONG EstablishContext(SCARDCONTEXT* ctx) override;
    LONG ReleaseContext(SCARDCONTEXT ctx) override;
    LONG IsValidContext(SCARDCONTEXT ctx) override;
    LONG ListReaders(SCARDCONTEXT ctx, std::vector<std::string>* readers) override;
    LONG ReaderState(SCARDCONTEXT ctx, const char* reader, DWORD* eventState, uint8_t* atr, DWORD* atrLen) override;
    LONG Connect(SCARDCONTEXT ctx, const char* reader, SCARDHANDLE* card, DWORD* protocol) override;
    LONG Reconnect(SCARDHANDLE card, DWORD initialization, DWORD* protocol) override;
    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override;
    LONG Status(SCARDHANDLE card, char* name, DWORD* nameLen, DWORD* protocol, uint8_t* atr, DWORD* atrLen) override;
    LONG CardPresence(SCARDHANDLE card) override;
    LONG BeginTransaction(SCARDHANDLE card) override;
    LONG EndTransaction(SCARDHANDLE card, DWORD disposition) override;
    LONG Transmit(SCARDHANDLE card, DWORD protocol, const uint8_t* send, DWORD sendLen, uint8_t* recv,
                  DWORD* recvLen) override;
    uint64_t Now() override { return now_; }
    void Sleep(uint32_t ms) override;

private:
    struct Reader {
        bool present = false;
        uint32_t generation = 0;  // a new card each insertion
        FakeCard card;
    };
    struct Handle {
        std::string reader;
        uint32_t generation;
        bool resetPending = false;
    };
    LONG CheckHandle(SCARDHANDLE card, Handle** h);

    mutable std::mutex m_;
    std::vector<std::string> order_;
    std::map<std::string, Reader> readers_;
    std::map<SCARDHANDLE, Handle> handles_;
    std::vector<LONG> nextBegin_;
    std::vector<uint32_t> sleeps_;
    std::map<DWORD, int> reconnects_;
    bool running_ = true;
    int contexts_ = 0;
    int transactions_ = 0;
    SCARDCONTEXT nextContext_ = 100;
    SCARDHANDLE nextHandle_ = 1000;
    uint64_t now_ = 1000000;
};

}  // namespace pivtest

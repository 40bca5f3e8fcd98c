// The scripted PC/SC backend of pivora's tests.
#include "FakePcsc.h"

#include <PCSC/reader.h>
#include <string.h>

namespace pivtest {

FakePcsc::FakePcsc()
{
    ViZevuDorera::SetPcscForTest(this);
}

FakePcsc::~FakePcsc()
{
    ViZevuDorera::SetPcscForTest(nullptr);
}

void FakePcsc::AddReader(const std::string& name, const Bytes& atr)
{
    std::lock_guard<std::mutex> g(m_);
    order_.push_back(name);
    Reader& r = readers_[name];
    r.present = !atr.empty();
    // A fresh FakeCard also drops scripted answers, handler, command log and reset count, so
    // script the card after this call.
    r.card = FakeCard{};
    r.card.atr = atr;
}

void FakePcsc::RemoveCard(const std::string& reader)
{
    std::lock_guard<std::mutex> g(m_);
    readers_[reader].present = false;
    // Removal and insertion both advance the generation. A handle opened at 0 sees 1 after a
    // removal and 2 after the next insertion, so it never matches the new card.
    readers_[reader].generation++;
}

void FakePcsc::InsertCard(const std::string& reader, const Bytes& atr)
{
    std::lock_guard<std::mutex> g(m_);
    Reader& r = readers_[reader];
    r.present = true;
    r.generation++;
    r.card = FakeCard{};
    r.card.atr = atr;
}

void FakePcsc::RemoveReader(const std::string& reader)
{
    std::lock_guard<std::mutex> g(m_);
    readers_.erase(reader);
    for (size_t i = 0; i < order_.size(); ++i)
        if (order_[i] == reader) order_.erase(order_.begin() + long(i));
}

// The reference is used after the lock is gone. Map nodes stay in place, so it holds until
// RemoveReader erases the entry; InsertCard overwrites the same object.
FakeCard& FakePcsc::Card(const std::string& reader)
{
    std::lock_guard<std::mutex> g(m_);
    return readers_[reader].card;
}

// Marks the handles open now. Each keeps answering SCARD_W_RESET_CARD until its own Reconnect
// clears the mark.
void FakePcsc::ResetByOtherClient(const std::string& reader)
{
    std::lock_guard<std::mutex> g(m_);
    for (auto& h : handles_)
        if (h.second.reader == reader) h.second.resetPending = true;
}

// Only EstablishContext and ListReaders look at this flag; card handles already open go on
// working.
void FakePcsc::SetServiceRunning(bool running)
{
    std::lock_guard<std::mutex> g(m_);
    running_ = running;
}

int FakePcsc::reconnects(DWORD initialization) const
{
    std::lock_guard<std::mutex> g(m_);
    auto it = reconnects_.find(initialization);
    return it == reconnects_.end() ? 0 : it->second;
}

LONG FakePcsc::EstablishContext(SCARDCONTEXT* ctx)
{
    std::lock_guard<std::mutex> g(m_);
    if (!running_) return SCARD_E_NO_SERVICE;
    *ctx = nextContext_++;
    contexts_++;
    return SCARD_S_SUCCESS;
}

LONG FakePcsc::ReleaseContext(SCARDCONTEXT)
{
    std::lock_guard<std::mutex> g(m_);
    contexts_--;
    return SCARD_S_SUCCESS;
}

LONG FakePcsc::IsValidContext(SCARDCONTEXT ctx)
{
    return ctx ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG FakePcsc::ListReaders(SCARDCONTEXT, std::vector<std::string>* readers)
{
    std::lock_guard<std::mutex> g(m_);
    if (!running_) return SCARD_E_SERVICE_STOPPED;
    *readers = order_;
    return order_.empty() ? SCARD_E_NO_READERS_AVAILABLE : SCARD_S_SUCCESS;
}

LONG FakePcsc::ReaderState(SCARDCONTEXT, const char* reader, DWORD* eventState, uint8_t* atr, DWORD* atrLen)
{
    std::lock_guard<std::mutex> g(m_);
    auto it = readers_.find(reader);
    if (it == readers_.end()) return SCARD_E_UNKNOWN_READER;
    // pcsc-lite's card event counter (insertions and removals) in the high word.
    *eventState = (it->second.present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY) |
                  DWORD(it->second.generation & 0xFFFF) << 16;
    const Bytes& a = it->second.card.atr;
    // The copy is cut to the caller's buffer, while the length reported below is that of the whole
    // ATR.
    DWORD n = DWORD(a.size()) < *atrLen ? DWORD(a.size()) : *atrLen;
    if (it->second.present && n) memcpy(atr, a.data(), n);
    *atrLen = it->second.present ? DWORD(a.size()) : 0;
    return SCARD_S_SUCCESS;
}

LONG FakePcsc::Connect(SCARDCONTEXT, const char* reader, SCARDHANDLE* card, DWORD* protocol)
{
    std::lock_guard<std::mutex> g(m_);
    auto it = readers_.find(reader);
    if (it == readers_.end()) return SCARD_E_UNKNOWN_READER;
    if (!it->second.present) return SCARD_E_NO_SMARTCARD;
    *card = nextHandle_++;
    handles_[*card] = Handle{reader, it->second.generation};
    *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

// The caller must hold m_. *h is set only for SCARD_S_SUCCESS and SCARD_W_RESET_CARD; on other
// results it stays as it was and must not be used.
LONG FakePcsc::CheckHandle(SCARDHANDLE card, Handle** h)
{
    auto it = handles_.find(card);
    if (it == handles_.end()) return SCARD_E_INVALID_HANDLE;
    auto r = readers_.find(it->second.reader);
    if (r == readers_.end()) return SCARD_E_READER_UNAVAILABLE;
    if (!r->second.present || r->second.generation != it->second.generation) return SCARD_W_REMOVED_CARD;
    *h = &it->second;
    return it->second.resetPending ? SCARD_W_RESET_CARD : SCARD_S_SUCCESS;
}

LONG FakePcsc::Reconnect(SCARDHANDLE card, DWORD initialization, DWORD* protocol)
{
    std::lock_guard<std::mutex> g(m_);
    // Counted before the handle is checked, so failed attempts show up in reconnects() too.
    reconnects_[initialization]++;
    Handle* h = nullptr;
    LONG rc = CheckHandle(card, &h);
    // A pending reset must pass here, because this call is what clears it.
    if (rc != SCARD_S_SUCCESS && rc != SCARD_W_RESET_CARD) return rc;
    h->resetPending = false;
    // Any value but SCARD_LEAVE_CARD counts as a reset, which the reader's other handles then have
    // to reconnect for.
    if (initialization != SCARD_LEAVE_CARD) {
        readers_[h->reader].card.resets++;
        for (auto& other : handles_)
            if (other.first != card && other.second.reader == h->reader) other.second.resetPending = true;
    }
    *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

LONG FakePcsc::Disconnect(SCARDHANDLE card, DWORD)
{
    std::lock_guard<std::mutex> g(m_);
    return handles_.erase(card) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG FakePcsc::Status(SCARDHANDLE card, char* name, DWORD* nameLen, DWORD* protocol, uint8_t* atr, DWORD* atrLen)
{
    std::lock_guard<std::mutex> g(m_);
    Handle* h = nullptr;
    LONG rc = CheckHandle(card, &h);
    if (rc != SCARD_S_SUCCESS) return rc;
    const Bytes& a = readers_[h->reader].card.atr;
    // The name needs room for its terminating zero: 8 characters take a buffer of at least 9.
    if (*nameLen <= h->reader.size() || *atrLen < a.size()) return SCARD_E_INSUFFICIENT_BUFFER;
    memcpy(name, h->reader.c_str(), h->reader.size() + 1);
    *nameLen = DWORD(h->reader.size() + 1);
    if (!a.empty()) memcpy(atr, a.data(), a.size());
    *atrLen = DWORD(a.size());
    *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

LONG FakePcsc::CardPresence(SCARDHANDLE card)
{
    std::lock_guard<std::mutex> g(m_);
    Handle* h = nullptr;
    return CheckHandle(card, &h);
}

LONG FakePcsc::BeginTransaction(SCARDHANDLE card)
{
    std::lock_guard<std::mutex> g(m_);
    // Scripted results go out first, one per call in the order queued, without looking at the
    // handle or adding to transactions_.
    if (!nextBegin_.empty()) {
        LONG rc = nextBegin_.front();
        nextBegin_.erase(nextBegin_.begin());
        return rc;
    }
    Handle* h = nullptr;
    const LONG rc = CheckHandle(card, &h);
    if (rc == SCARD_S_SUCCESS) ++transactions_;
    return rc;
}

LONG FakePcsc::EndTransaction(SCARDHANDLE card, DWORD)
{
    std::lock_guard<std::mutex> g(m_);
    // Checks only that the handle is open, so a transaction can still be ended after the card was
    // pulled or reset.
    return handles_.count(card) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG FakePcsc::Transmit(SCARDHANDLE card, DWORD, const uint8_t* send, DWORD sendLen, uint8_t* recv, DWORD* recvLen)
{
    std::unique_lock<std::mutex> g(m_);
    Handle* h = nullptr;
    LONG rc = CheckHandle(card, &h);
    if (rc != SCARD_S_SUCCESS) return rc;
    FakeCard& c = readers_[h->reader].card;
    Bytes command(send, send + sendLen);
    // Recorded before an answer is chosen, so the log also holds commands whose answer does not
    // fit the buffer.
    c.commands.push_back(command);
    Bytes answer;
    if (!c.answers.empty()) {
        answer = c.answers.front();
        c.answers.pop_front();
    } else if (c.handler) {
        // The handler runs from a copy with m_ released, so it may call back into this object, for
        // example to pull the card in the middle of a command. The mutex is not recursive and
        // would otherwise deadlock. Past this point only the local answer is used, not h or c,
        // which the handler may have made stale.
        auto handler = c.handler;
        g.unlock();
        answer = handler(command);
        g.lock();
    } else {
        answer = {0x6F, 0x00};
    }
    if (answer.size() > *recvLen) return SCARD_E_INSUFFICIENT_BUFFER;
    if (!answer.empty()) memcpy(recv, answer.data(), answer.size());
    *recvLen = DWORD(answer.size());
    return SCARD_S_SUCCESS;
}

// Returns at once and only moves the clock: from 1000000, Sleep(250) makes Now() answer 1000250,
// so retry loops and timeouts run without real waiting.
void FakePcsc::Sleep(uint32_t ms)
{
    std::lock_guard<std::mutex> g(m_);
    sleeps_.push_back(ms);
    now_ += ms;
}

}  // namespace pivtest

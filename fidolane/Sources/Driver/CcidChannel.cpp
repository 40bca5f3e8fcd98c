/*
 * Sends a command APDU to a smart card through PC/SC and collects the whole reply, including the
 * parts a card announces with 61xx. Transmit builds a short-lived ApduExchange whose Run makes an
 * Attempt inside a transaction; Attempt sends the command and Chain fetches the rest. A card reset
 * met on the way leads to one Reconnect and one more Attempt with the same command. Connect fills
 * the DeviceRecord whose handles and protocol the exchange uses, and Disconnect releases them.
 */
#include "CcidChannel.h"

#include <string.h>

#include <vector>

#include "DevicePath.h"
#include "ExchangeLog.h"
#include "KyCommon.h"

namespace {

// Room for the reply to a single SCardTransmit; a chained reply may grow beyond it, up to
// kCcidCollectSize.
constexpr uint32_t kTransmitArea = 4096;
constexpr int kMaxGetResponse = 128;  // rounds of 61xx chaining in one exchange
constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// A PC/SC failure as the library's result: the status value, which is never 0.
uint32_t PcscError(LONG rc) { return static_cast<uint32_t>(rc); }

bool EndsWith61(const std::vector<uint8_t>& r) { return r.size() >= 2 && r[r.size() - 2] == 0x61; }

// Done means a complete reply is in collected_, Reset asks Run to reconnect and retry, and Failed
// means *code holds the result to return. Reset leaves *code unset.
enum class Step { Done, Reset, Failed };

class ApduExchange {
public:
    ApduExchange(DeviceRecord* r, uint32_t flags) : r_(r), flags_(flags) {}
    uint32_t Run(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen);

private:
    Step Attempt(const uint8_t* cmd, uint32_t cmdLen, uint32_t* code);
    Step Chain(uint32_t* code);
    LONG Send(const uint8_t* cmd, uint32_t cmdLen, std::vector<uint8_t>* reply);
    uint32_t Reconnect();
    uint32_t Deliver(uint8_t* resp, uint32_t* respLen, uint32_t capacity) const;

    DeviceRecord* r_;
    uint32_t flags_;
    bool inTransaction_ = false;
    std::vector<uint8_t> collected_;
};

// Sends one APDU and leaves exactly the bytes received in *reply, or none when the call failed, so
// callers can judge the reply by its size.
LONG ApduExchange::Send(const uint8_t* cmd, uint32_t cmdLen, std::vector<uint8_t>* reply)
{
    // The protocol header must match what the card negotiated, which is why Reconnect stores the
    // protocol again.
    const SCARD_IO_REQUEST* pci = r_->protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    reply->assign(kTransmitArea, 0);
    DWORD len = kTransmitArea;
    LONG rc = SCardTransmit(r_->card, pci, cmd, cmdLen, nullptr, reply->data(), &len);
    reply->resize(rc == SCARD_S_SUCCESS && len <= kTransmitArea ? len : 0);
    LOG_EXCHANGE(KY_LOG_FAILED, reply->data(), static_cast<uint32_t>(reply->size()), flags_, ExchangePart::Reply);
    KY_LOG(KY_LOG_FAILED, "SCardTransmit dwRet=0x%08X", static_cast<unsigned>(rc));
    return rc;
}

Step ApduExchange::Attempt(const uint8_t* cmd, uint32_t cmdLen, uint32_t* code)
{
    // A retry must not append to what the first attempt had collected before the reset.
    collected_.clear();
    LONG rc = SCardBeginTransaction(r_->card);
    if (rc != SCARD_S_SUCCESS && rc != SCARD_W_RESET_CARD) {
        *code = PcscError(rc);
        return Step::Failed;
    }
    if (rc == SCARD_W_RESET_CARD) {
        KY_LOG(KY_LOG_FAILED, "SCardBeginTransaction dwRet=0x%08X", static_cast<unsigned>(rc));
        return Step::Reset;
    }
    // Set only once the transaction is really held; Run and Reconnect end it on the strength of
    // this flag.
    inTransaction_ = true;
    rc = Send(cmd, cmdLen, &collected_);
    if (rc == SCARD_W_RESET_CARD) return Step::Reset;
    if (rc != SCARD_S_SUCCESS) {
        *code = PcscError(rc);
        return Step::Failed;
    }
    if (collected_.size() < 2) {  // not even a status word: the card did not answer
        *code = KY_FIDO_ERR_RESPONSE;
        return Step::Failed;
    }
    return Chain(code);
}

// Resolves 61xx: GET RESPONSE with Le = SW2 until another status word comes.
Step ApduExchange::Chain(uint32_t* code)
{
    for (int round = 0; EndsWith61(collected_); ++round) {
        if (round >= kMaxGetResponse) {
            *code = KY_FIDO_ERR_RESPONSE;
            return Step::Failed;
        }
        // The last byte of the reply is SW2, the number of bytes still waiting, and goes out as
        // Le; 00 stands for 256 there.
        const uint8_t getResponse[5] = {0x80, 0xC0, 0x00, 0x00, collected_.back()};
        std::vector<uint8_t> more;
        LONG rc = Send(getResponse, sizeof getResponse, &more);
        if (rc == SCARD_W_RESET_CARD) return Step::Reset;
        if (rc != SCARD_S_SUCCESS || more.size() < 2) {
            *code = rc != SCARD_S_SUCCESS ? PcscError(rc) : KY_FIDO_ERR_RESPONSE;
            return Step::Failed;  // the caller gets what was collected so far
        }
        // The 61xx pair is dropped so that the data joins up and only the last status word
        // remains. With 256 data bytes and 61 10 collected, the cut leaves 256, and a further 16
        // bytes plus 90 00 make 274.
        collected_.resize(collected_.size() - 2);
        collected_.insert(collected_.end(), more.begin(), more.end());
        // Tested after the append, so the vector may briefly exceed the limit by up to one
        // transmit area.
        if (collected_.size() > kCcidCollectSize) {
            *code = KY_FIDO_ERR_RESPONSE;
            collected_.clear();
            return Step::Failed;
        }
    }
    *code = 0;
    return Step::Done;
}

// Takes up the connection again after a reset, keeping the same card handle. Returns 0 or the
// PC/SC status.
uint32_t ApduExchange::Reconnect()
{
    if (inTransaction_) SCardEndTransaction(r_->card, SCARD_LEAVE_CARD);
    // Cleared so that Run does not end a transaction the second attempt may fail to begin.
    inTransaction_ = false;
    DWORD protocol = 0;
    LONG rc = SCardReconnect(r_->card, SCARD_SHARE_SHARED, kProtocols, SCARD_LEAVE_CARD, &protocol);
    KY_LOG(KY_LOG_FAILED, "card reset, SCardReconnect dwRet=0x%08X, protocol=0x%X", static_cast<unsigned>(rc),
           static_cast<unsigned>(protocol));
    if (rc != SCARD_S_SUCCESS) return PcscError(rc);
    r_->protocol = static_cast<uint32_t>(protocol);
    // A reset loses the card's session state, such as the selected applet, so the record keeps a
    // trace of it even when the retry succeeds.
    r_->cardReset = 1;
    return 0;
}

uint32_t ApduExchange::Deliver(uint8_t* resp, uint32_t* respLen, uint32_t capacity) const
{
    // A reply that does not fit is not cut short: nothing is copied and *respLen keeps the 0 that
    // Run stored.
    if (collected_.size() > capacity) return KY_FIDO_ERR_RESPONSE;
    if (!collected_.empty()) memcpy(resp, collected_.data(), collected_.size());
    *respLen = static_cast<uint32_t>(collected_.size());
    return 0;
}

uint32_t ApduExchange::Run(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen)
{
    // *respLen carries the capacity in and the reply size out, so the capacity is saved before it
    // is zeroed for the early returns.
    uint32_t capacity = *respLen;
    *respLen = 0;
    uint32_t code = 0;
    Step step = Attempt(cmd, cmdLen, &code);
    if (step == Step::Reset) {
        code = Reconnect();
        if (code) return code;
        step = Attempt(cmd, cmdLen, &code);
        // There is no third attempt; a second reset is reported to the caller as the PC/SC status.
        if (step == Step::Reset) code = PcscError(SCARD_W_RESET_CARD);
    }
    if (step != Step::Done) {
        // A failed GET RESPONSE still hands over what came before it.
        if (code != KY_FIDO_ERR_RESPONSE) Deliver(resp, respLen, capacity);
        // When SCardBeginTransaction itself failed there is no transaction to end.
        if (inTransaction_) SCardEndTransaction(r_->card, SCARD_LEAVE_CARD);
        return code;
    }
    code = Deliver(resp, respLen, capacity);
    SCardEndTransaction(r_->card, SCARD_LEAVE_CARD);
    return code;
}

} // namespace

// Writes to the record only once the card is connected, so a failure leaves it as it was and
// releases the context it had established.
uint32_t CcidChannel::Connect(const char* name, DeviceRecord* record, KyDevKind kind)
{
    if (!name || !record) return KY_FIDO_ERR_PARAM;
    SCARDCONTEXT context = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rc != SCARD_S_SUCCESS) return PcscError(rc);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    rc = SCardConnect(context, name, SCARD_SHARE_SHARED, kProtocols, &card, &protocol);
    if (rc != SCARD_S_SUCCESS) {
        SCardReleaseContext(context);
        return PcscError(rc);
    }
    record->devClass = kind == KY_DEVKIND_READER ? KY_DEVCLASS_READER : KY_DEVCLASS_KEY_CCID;
    if (kind != KY_DEVKIND_READER) {
        // Stays 0 when the name is the key's but carries no product id; both ids in the record
        // then become 0.
        uint32_t vidPid = 0;
        if (ParseKeyReaderName(name, ActiveDeviceConfig(), &vidPid)) {
            record->vendorId = static_cast<uint16_t>(vidPid >> 16);
            record->productId = static_cast<uint16_t>(vidPid);
        }
    }
    record->context = context;
    record->card = card;
    record->protocol = static_cast<uint32_t>(protocol);
    KyStrCopy(record->name, sizeof record->name, name);
    return 0;
}

uint32_t CcidChannel::Disconnect(DeviceRecord* record)
{
    if (!record) return KY_FIDO_ERR_PARAM;
    KY_LOG(KY_LOG_FAILED, "CcidDisConnect called");
    if (record->card) SCardDisconnect(record->card, SCARD_LEAVE_CARD);
    if (record->context) SCardReleaseContext(record->context);
    // Zeroed handles make a second Disconnect skip both PC/SC calls.
    record->card = 0;
    record->context = 0;
    return 0;
}

uint32_t CcidChannel::Transmit(DeviceRecord* record, const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp,
                               uint32_t* respLen, uint32_t flags)
{
    // A null resp is accepted only with a capacity of 0. Since a complete reply has at least its
    // two status bytes, such a call still sends the command but ends in KY_FIDO_ERR_RESPONSE.
    if (!record || !cmd || cmdLen == 0 || !respLen || (!resp && *respLen)) return KY_FIDO_ERR_PARAM;
    return ApduExchange(record, flags).Run(cmd, cmdLen, resp, respLen);
}

uint32_t CcidChannel::Reserved(DeviceRecord*, uint8_t*, uint32_t) { return KY_FIDO_ERR_NOT_SUPPORTED; }

uint32_t CcidChannel::GetChannelStatus(DeviceRecord*, uint8_t*, uint32_t*) { return KY_FIDO_ERR_NOT_SUPPORTED; }

uint32_t CcidChannel::SetFpCancleData(DeviceRecord*, const uint8_t*, uint32_t) { return KY_FIDO_ERR_NOT_SUPPORTED; }

uint32_t CcidChannel::FidoCancleSend(DeviceRecord*) { return KY_FIDO_ERR_NOT_SUPPORTED; }

// An absent card is not an error: the call returns 0 and reports it through *state.
uint32_t CcidChannel::GetAttrib(DeviceRecord* record, uint32_t* state)
{
    if (!record || !state) return KY_FIDO_ERR_PARAM;
    *state = kyplat::PcscCardPresent(record->card) ? 1 : 0;
    return 0;
}

// The exchange of every device: Transmit (busy polling, warm reset, status
// words) and SendApdu (answers collected across 61xx).
#include "Device.h"

#include <PCSC/reader.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "KyCommon.h"
#include "KyWipedBytes.h"
#include "MiniResult.h"

namespace ViZevuDorera {

namespace {

// Exchanges commands with a card and puts divided answers back together. SendApdu hands a command
// with a context to SendApduSm; without one, TransmitAll runs a first Transmit and CollectParts
// fetches the rest through further Transmit calls. Transmit checks the connection, waits out a
// busy card and folds the status word into its result, so 61xx arrives as KY_ERR_CARD_SW | 61xx,
// the value CollectParts loops on. Reconnects and resets seen on the way move the reset counter,
// which tells callers that what they remember of the card is old.
const uint8_t kGetResponse[] = {0x00, 0xC0, 0x00, 0x00, 0x00};
const uint16_t kSwOk = 0x9000;
const uint16_t kSwBusy = 0x9060;

bool IsPollingRequest(const uint8_t* apdu, uint32_t len)
{
    // The length must be exactly 8: four FF bytes and a four-byte limit, which Transmit reads from
    // offset 4.
    return len == 8 && apdu[0] == 0xFF && apdu[1] == 0xFF && apdu[2] == 0xFF && apdu[3] == 0xFF;
}

// The active protocol; a card that was reset or pulled is reconnected once
// (*reconnected set).
LONG ActiveProtocol(IPcsc* pcsc, SCARDHANDLE card, DWORD* protocol, bool* reconnected)
{
    *reconnected = false;
    char name[MAX_READERNAME + 1];
    uint8_t atr[MAX_ATR_SIZE];
    DWORD nameLen = sizeof name, atrLen = sizeof atr;
    LONG rc = pcsc->Status(card, name, &nameLen, protocol, atr, &atrLen);
    if (rc == SCARD_E_INVALID_VALUE || rc == SCARD_W_RESET_CARD || rc == SCARD_W_REMOVED_CARD) {
        KY_LOG(KY_LOG_FAILED, "Failed to call SCardStatus: 0x%08x", unsigned(rc));
        DWORD active = 0;
        // The result is not looked at, because the second Status call shows whether the card is
        // back. Both lengths are set again before it, as the first call may have overwritten them.
        pcsc->Reconnect(card, SCARD_LEAVE_CARD, &active);
        *reconnected = true;
        nameLen = sizeof name;
        atrLen = sizeof atr;
        rc = pcsc->Status(card, name, &nameLen, protocol, atr, &atrLen);
    }
    if (rc != SCARD_S_SUCCESS) KY_LOG(KY_LOG_REFUSAL, "Failed to call SCardStatus: 0x%08x", unsigned(rc));
    return rc;
}

// One exchange, one record: the command's header with its outcome (a
// record costs fresh ring pages in a short-lived process).
void LogExchange(int32_t level, const uint8_t* apdu, uint32_t len, const char* outcome, unsigned a, unsigned b)
{
    char what[96];
    // outcome is the format itself, so it may hold at most two conversions, both for unsigned: "SW
    // %04X, answer length %u" with 0x6A82 and 0 gives "SW 6A82, answer length 0".
    snprintf(what, sizeof what, outcome, a, b);
    if (len >= 4)
        KyLog(level, __FILE__, __LINE__, "Transmit %02X %02X %02X %02X, length %u: %s", apdu[0], apdu[1], apdu[2],
              apdu[3], len, what);
    else
        KyLog(level, __FILE__, __LINE__, "Transmit: %s", what);
}

}  // namespace

const char* CDevice::GetName()
{
    return m_info.name[0] ? m_info.name : nullptr;
}

const ReaderInfo* CDevice::GetReaderInfo()
{
    return m_info.name[0] ? &m_info : nullptr;
}

KyResult CDevice::CardEventCount(uint32_t* count)
{
    if (!count) return KY_ERR_PARAM;
    const char* reader = GetName();
    if (!reader) return KY_FAIL(KY_ERR_NO_DEVICE);
    DWORD state = 0;
    uint8_t atr[MAX_ATR_SIZE];
    DWORD atrLen = sizeof atr;
    LONG rc = Pcsc()->ReaderState(GetContext(), reader, &state, atr, &atrLen);
    if (rc != SCARD_S_SUCCESS) return KyResult(rc);
    *count = uint32_t(state >> 16) & 0xFFFFu;  // pcsc-lite's per-reader event counter
    return KY_OK;
}

KyResult CDevice::Transmit(const uint8_t* apdu, uint32_t apduLen, uint8_t* out, uint32_t* pOutLen)
{
    if (!pOutLen) return KY_ERR_PARAM;
    uint32_t room = out ? *pOutLen : 0;
    *pOutLen = 0;
    IPcsc* pcsc = Pcsc();
    SCARDHANDLE card = GetCardHandle();
    DWORD protocol = 0;
    bool reconnected = false;
    LONG rc = ActiveProtocol(pcsc, card, &protocol, &reconnected);
    // Noted before rc is checked, so the counter moves even when the card could not be reached
    // again.
    if (reconnected) NoteReset();
    if (rc != SCARD_S_SUCCESS) return KyResult(rc);
    // Taken after the connection check, so time spent reconnecting does not count against the busy
    // limit.
    const uint64_t start = pcsc->Now();

    if (!apdu) {  // warm reset
        DWORD reconnected = 0;
        rc = pcsc->Reconnect(card, SCARD_RESET_CARD, &reconnected);
        NoteReset();
        KY_LOG(KY_LOG_TRACE, "warm reset: 0x%08X", unsigned(rc));
        return KyResult(rc);
    }
    bool polling = IsPollingRequest(apdu, apduLen);
    uint32_t limitMs = KY_BUSY_POLL_LIMIT_MS;
    // FF FF FF FF 88 13 00 00 gives 0x1388, a limit of 5000 ms.
    if (polling) memcpy(&limitMs, apdu + 4, sizeof limitMs);  // little-endian host

    // Answers carry PINs, keys and private data, and the device cannot tell which do.
    KyWipedBytes recv(KY_DEVICE_RECV_LEN);
    // The polling request is an instruction to this method and does not go to the card; GET
    // RESPONSE is sent in its place.
    const uint8_t* send = polling ? kGetResponse : apdu;
    uint32_t sendLen = polling ? sizeof kGetResponse : apduLen;
    DWORD recvLen = 0;
    KyResult result = KY_OK;
    for (;;) {
        // Room on entry and answer length on return, so it must be set again for each round.
        recvLen = DWORD(recv.size());
        rc = pcsc->Transmit(card, protocol, send, sendLen, recv.data(), &recvLen);
        if (rc != SCARD_S_SUCCESS) {
            LogExchange(KY_LOG_FAILED, send, sendLen, "SCardTransmit: 0x%08X", unsigned(rc), 0);
            return KyResult(rc);
        }
        // Checked before the status word is read, since recvLen - 2 would wrap for a shorter
        // answer.
        if (recvLen < 2 || recvLen > recv.size()) {
            LogExchange(KY_LOG_FAILED, send, sendLen, "answer of %u bytes has no status word", unsigned(recvLen), 0);
            return KY_FAIL(KY_ERR_BAD_DATA);
        }
        uint16_t sw = uint16_t(recv[recvLen - 2] << 8 | recv[recvLen - 1]);
        recvLen -= 2;
        if (sw == kSwBusy) {
            if (pcsc->Now() - start > limitMs) return KY_FAIL(KY_ERR_BUSY_TIMEOUT);
            pcsc->Sleep(KY_BUSY_POLL_PAUSE_MS);
            // From the first busy answer on, GET RESPONSE replaces the command, so waiting does
            // not make the card run the command again.
            send = kGetResponse;
            sendLen = sizeof kGetResponse;
            continue;
        }
        result = sw == kSwOk ? KY_OK : KY_ERR_CARD_SW | sw;
        // An answer with 9000 or 61xx says nothing the "SendApdu:", "Get next
        // response" and "Response:" lines do not: only a refusal gets a record.
        if (sw != kSwOk && (sw & 0xFF00) != 0x6100)
            LogExchange(KY_LOG_TRACE, send, sendLen, "SW %04X, answer length %u", sw, unsigned(recvLen));
        break;
    }
    if (!out) return result;
    uint32_t len = room;
    // A refusal's data is copied too. If the copy fails, its error replaces the card's status and
    // *pOutLen stays 0.
    KyResult copy = KyCopyBytesOut(recv.data(), uint32_t(recvLen), out, &len);
    if (copy != KY_OK) {
        KY_LOG(KY_LOG_REFUSAL, "answer of %u bytes does not fit %u", unsigned(recvLen), room);
        return copy;
    }
    *pOutLen = len;
    return result;
}

KyResult CDevice::CollectParts(KyResult r, uint8_t* out, uint32_t room, uint32_t* sum)
{
    while ((r & 0xFFFFFF00u) == (KY_ERR_CARD_SW | 0x6100)) {
        // 6110 asks for 16 bytes; 6100 gives size 0, which stands for 256, and part has room for
        // that.
        uint8_t size = uint8_t(r & 0xFF);
        KY_LOG(KY_LOG_TRACE, "Get next response, size=%u (sum=%u)", size ? size : 256u, *sum);
        const uint8_t getResponse[] = {0x00, 0xC0, 0x00, 0x00, size};
        uint8_t part[258];
        uint32_t partLen = sizeof part;
        r = Transmit(getResponse, sizeof getResponse, part, &partLen);
        // Only failures without a status word stop here. A card refusal goes on, so data sent with
        // it is still appended, and then ends the loop.
        if (r != KY_OK && (r & 0xFFFF0000u) != KY_ERR_CARD_SW) break;
        // The subtraction cannot wrap: sum starts within room and the loop goes on only after a
        // part that fitted.
        const bool fits = partLen <= room - *sum;
        if (fits && partLen) memcpy(out + *sum, part, partLen);
        KySecureZero(part, sizeof part);
        *sum += partLen;
        if (!fits) {
            KY_LOG(KY_LOG_REFUSAL, "answer beyond %u bytes", room);
            return KY_ERR_BUFFER_TOO_SMALL;
        }
    }
    return r;
}

KyResult CDevice::TransmitAll(const uint8_t* apdu, uint32_t apduLen, uint8_t* out, uint32_t* pOutLen)
{
    uint32_t room = out ? *pOutLen : 0;
    uint32_t sum = room;
    KyResult r = Transmit(apdu, apduLen, out, &sum);
    r = CollectParts(r, out, room, &sum);
    *pOutLen = sum;
    return r;
}

KyResult CDevice::SendApdu(SmContext* ctx, const uint8_t* apdu, uint32_t apduLen, uint8_t* out, uint32_t* pOutLen)
{
    // A null apdu is refused here, so the warm reset is reachable only through Transmit; four
    // bytes are needed for the header logged below.
    if (!apdu || apduLen < 4 || !pOutLen) return KY_ERR_PARAM;
    if (ctx) return SendApduSm(ctx, apdu, apduLen, out, pOutLen);
    KY_LOG(KY_LOG_TRACE, "SendApdu: %02X %02X %02X %02X", apdu[0], apdu[1], apdu[2], apdu[3]);
    KyResult r = TransmitAll(apdu, apduLen, out, pOutLen);
    if (r == KY_OK && *pOutLen) KY_LOG(KY_LOG_TRACE, "Response: %u", *pOutLen);
    return r;
}

}  // namespace ViZevuDorera

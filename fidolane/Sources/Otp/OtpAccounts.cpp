/*
 * Lists, adds and deletes OTP accounts through the caller's transmit function, sealed when a
 * session is given and plain when it is null. A listing asks for the capacity, sends the adjusted
 * time, joins the reply chunks in a ListData and parses them only once collecting has ended. Add
 * and delete each build a record and pass it to WriteRecord, which picks the form.
 */
#include "OtpAccounts.h"

#include <string.h>

#include <vector>

#include "KyLog.h"
#include "OtpPlainWrite.h"
#include "OtpTime.h"

namespace {

constexpr int32_t kDefaultCapacity = 50;
constexpr uint8_t kMoreFlag = 0x80;

// The list data collected from the chunks, at most the list area.
struct ListData {
    OtpBytes bytes;
    bool truncated = false;
    // Appends a chunk's data with the flag bit cleared; returns "more".
    bool Take(const OtpBytes& chunk)
    {
        // An empty chunk ends the list, and a chunk that returns "more" has added at least one
        // byte, so the collecting loop always comes to an end.
        if (chunk.empty()) return false;
        const bool more = (chunk[0] & kMoreFlag) != 0;
        const size_t start = bytes.size();
        // bytes never grows past the capacity, so this cannot wrap. With 8000 of 8192 bytes used,
        // a chunk of 300 gives room 192: 192 bytes are kept, 108 dropped and the list is marked
        // truncated.
        const size_t room = kOtpListCapacity - start;
        const size_t n = chunk.size() < room ? chunk.size() : room;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
        // The flag shares its byte with list data: a first byte of 0x85 means "more" and is stored
        // as 0x05.
        if (n > 0) bytes[start] &= uint8_t(~kMoreFlag);
        // The area is full: what did not fit is dropped and the list ends here.
        if (n < chunk.size() || (more && bytes.size() == kOtpListCapacity)) {
            truncated = true;
            return false;
        }
        return more;
    }
};

// The chunk of a 9000 reply: the data itself, or the unsealed data.
uint32_t ChunkOf(const OtpSession* session, const OtpReply& reply, OtpBytes* chunk)
{
    if (!session) {
        *chunk = reply.data;
        return 0;
    }
    return session->OpenReply(reply, chunk);
}

uint32_t CollectList(const OtpTransmit& transmit, const OtpSession* session, const OtpBytes& timeBytes,
                     OtpListForm form, ListData* list, bool* empty)
{
    OtpBytes data{0x03};
    data.insert(data.end(), timeBytes.begin(), timeBytes.end());
    OtpReply reply;
    // The 9 counts the leading 03 and eight time bytes, so timeBytes must hold at least eight.
    uint32_t r = OtpExchange(transmit, OtpVendorApdu(0x05, 0x00, data.data(), 9, form.extendedCalculateAll),
                             kOtpListCapacity, &reply, true);
    if (r != 0) return r;
    // A store without accounts is a success, told apart from a list by the empty flag.
    if (reply.sw == 0x6A83) {
        KY_LOG(KY_LOG_FAILED, "NO Account found!");
        *empty = true;
        return 0;
    }
    if (reply.sw != 0x9000) return OtpSwResult(reply.sw);
    OtpBytes chunk;
    if ((r = ChunkOf(session, reply, &chunk)) != 0) return r;
    bool more = list->Take(chunk);
    while (more) {
        // The continuation repeats the same time bytes, without the 03, so the whole list is asked
        // for at one time.
        const OtpBytes next = OtpVendorApdu(0x05, 0x01, timeBytes.data(), 8, form.extendedContinuation);
        if ((r = OtpExchange(transmit, next, kOtpListCapacity, &reply, true)) != 0) return r;
        if (session) {
            // This ends the list normally: r is still 0, and the chunks taken so far go on to the
            // parser.
            if (reply.sw == 0x6985) break;  // the key has no more to give
            if ((r = session->OpenReply(reply, &chunk)) != 0) return r;
        } else {
            chunk = reply.data;  // the plain form takes the data whatever the status word
        }
        more = list->Take(chunk);
    }
    return 0;
}

uint32_t WriteRecord(const OtpTransmit& transmit, const OtpSession* session, const OtpBytes& record,
                     bool extendedLc)
{
    // extendedLc matters only to the sealed form; the plain writer does not receive it.
    if (!session) return OTPWriteRecordPlain(transmit, record.data(), uint32_t(record.size()));
    OtpBytes body;
    uint32_t r = session->SealSingle(record.data(), uint32_t(record.size()), &body);
    OtpReply reply;
    if (r == 0)
        r = OtpExchange(transmit, OtpVendorApdu(0x05, 0x02, body.data(), uint32_t(body.size()), extendedLc),
                        kOtpReplyCapacity, &reply, true);
    // A sealing or transport error is returned as it is; the status word counts only after a
    // completed exchange.
    return r == 0 ? OtpSwResult(reply.sw) : r;
}

}  // namespace

int32_t OtpQueryCapacity(const OtpTransmit& transmit)
{
    const uint8_t zero = 0;
    OtpReply reply;
    uint32_t r = OtpExchange(transmit, OtpVendorApdu(0x05, 0x03, &zero, 1, false), kOtpReplyCapacity, &reply);
    // A failed query also yields the default, so a listing goes on without a reported capacity.
    if (r != 0 || reply.sw != 0x9000 || reply.data.size() < 4) return kDefaultCapacity;
    // The capacity is big-endian in the third and fourth bytes: 00 64 gives 100.
    return reply.data[2] << 8 | reply.data[3];
}

uint32_t OtpReadAccounts(const OtpTransmit& transmit, const OtpSession* session, uint64_t now, OtpListForm form,
                         BlkEnumAccInfoTag* list, int* pnCount)
{
    if (!list) return KY_FIDO_ERR_PARAM;
    // This is written before the list is read, so it changes even when the listing then fails.
    list->m_nMax = OtpQueryCapacity(transmit);
    OtpBytes timeBytes;
    OtpAppendTimeBytes(OtpAdjustedTime(now), &timeBytes);
    ListData data;
    bool empty = false;
    uint32_t r = CollectList(transmit, session, timeBytes, form, &data, &empty);
    int32_t count = 0;
    if (r == 0 && !empty && !data.bytes.empty()) {
        // Parsed aside, so that a bad list leaves the caller's entries as they were.
        std::vector<BlkAccInfoTag> entries(list->m_accounts, list->m_accounts + kOtpMaxEntries);
        r = OtpParseAccountList(data.bytes.data(), uint32_t(data.bytes.size()), data.truncated, entries.data(),
                                &count);
        if (r == 0) {
            // The copy and the count are written together after a good parse. An empty store skips
            // this block, so m_nCount keeps its old value and the zero is reported through pnCount
            // alone.
            memcpy(list->m_accounts, entries.data(), sizeof list->m_accounts);
            list->m_nCount = count;
        }
    }
    if (r == 0 && pnCount) *pnCount = count;
    if (r != 0) KY_LOG_RESULT(r);
    KY_LOG(KY_LOG_TRACE, "OTPEnumAccount leave, u4Result=%08X", r);
    return r;
}

uint32_t OtpAddAccount(const OtpTransmit& transmit, const OtpSession* session, const OtpAccountSpec& spec,
                       const OtpBytes& secret)
{
    OtpBytes record;
    uint32_t r = OtpBuildAddRecord(spec, secret, &record);
    if (r == 0) r = WriteRecord(transmit, session, record, true);
    // The record contains the account secret, so it is wiped whether or not the write succeeded.
    // The caller's own copy in secret is left as it is.
    OtpWipe(record);
    KY_LOG(KY_LOG_TRACE, "OTPAddAccount leave, u4Result=%08X", r);
    return r;
}

uint32_t OtpDeleteAccount(const OtpTransmit& transmit, const OtpSession* session, const char* name,
                          const char* issuer)
{
    OtpBytes record;
    uint32_t r = OtpBuildDeleteRecord(name, issuer, &record);
    // The record is built from name and issuer alone, with no secret in it, so it is not wiped.
    if (r == 0) r = WriteRecord(transmit, session, record, false);
    KY_LOG(KY_LOG_TRACE, "OTPDeleteAccount leave, u4Result=%08X", r);
    return r;
}

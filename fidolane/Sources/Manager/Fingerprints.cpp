/*
 * Runs enrolment, listing, renaming, removal and verification of fingerprints in two forms: CTAP
 * requests built mostly by SendBio, and the key's own 80 57 APDUs sent through Carriage::Vendor.
 * CTAP enrolment is a loop in RunEnrollment; each form supplies its request as an EnrollStep, and
 * FpProgress carries the remaining samples out and the cancel flag in while the loop runs. CTAP
 * mode proves the token over the request's own bytes, vendor enrolment and removal over a fresh
 * challenge.
 */
#include "Fingerprints.h"

#include <stdio.h>
#include <string.h>

#include <functional>
#include <vector>

#include "FidoPin.h"
#include "KyCommon.h"
#include "KyLog.h"
#include "OtpAccess.h"
#include "PinProtocol.h"

namespace {

constexpr uint8_t kBio = 0x40;
constexpr uint8_t kEnrollNoToken = 0xB0;
constexpr uint8_t kModality = 0x01;
constexpr uint8_t kEnrollBegin = 0x01;
constexpr uint8_t kEnrollNext = 0x02;
constexpr uint8_t kCancelEnroll = 0x03;
constexpr uint8_t kEnumerate = 0x04;
constexpr uint8_t kSetName = 0x05;
constexpr uint8_t kRemove = 0x06;
constexpr uint8_t kNoFingerprints = 0x2C;
// Counted in bytes without the terminator, so an alias field must hold 33.
constexpr uint32_t kMaxName = 32;
// Both list readers stop here, which keeps their writes inside m_entries.
constexpr uint32_t kListCapacity = 30;
// timeoutMilliseconds 20000
const uint8_t kTimeout[] = {0x03, 0x19, 0x4E, 0x20};

// The key takes a fingerprint request in its vendor tunnel only with the
// extended length (00 and two bytes); the NFC binding and CTAPHID carry it as
// any other command.
uint32_t SendFp(const Carriage& carriage, const uint8_t* c, uint32_t len, Reply* reply)
{
    return carriage.Ctap(c, len, reply, 0, carriage.Kind() == CarriageKind::VendorTunnel);
}
uint32_t SendFp(const Carriage& carriage, const std::vector<uint8_t>& c, Reply* reply)
{
    return SendFp(carriage, c.data(), static_cast<uint32_t>(c.size()), reply);
}

// 40 {1: 1, 2: sub, [3: params,] 4: 1, 5: auth} with auth over 01 sub params.
uint32_t SendBio(const Carriage& carriage, uint8_t sub, const std::vector<uint8_t>& params, const uint8_t* token,
                 uint32_t tokenLen, Reply* reply)
{
    // Removing index 3, for example, authenticates 01 06 A1 01 42 00 03. The parameters go into
    // the request unchanged below; encoding them differently there would make the key reject it.
    std::vector<uint8_t> message{kModality, sub};
    message.insert(message.end(), params.begin(), params.end());
    uint8_t auth[kPinAuthLength];
    uint32_t err = TokenAuthParam(token, tokenLen, message.data(), static_cast<uint32_t>(message.size()), auth);
    if (err) return err;
    // The map header has to match the entries: four without parameters, as for listing, five when
    // key 3 is present.
    std::vector<uint8_t> c{kBio, static_cast<uint8_t>(params.empty() ? 0xA4 : 0xA5), 0x01, kModality, 0x02, sub};
    if (!params.empty()) {
        c.push_back(0x03);
        c.insert(c.end(), params.begin(), params.end());
    }
    // 50 announces a 16-byte string, which ties this line to kPinAuthLength.
    c.insert(c.end(), {0x04, 0x01, 0x05, 0x50});
    c.insert(c.end(), auth, auth + sizeof auth);
    return SendFp(carriage, c, reply);
}

// An enrolment reply {4: templateId, 5: sample status, 6: remainingSamples};
// replies after the first lack the templateId.
bool ReadEnrollReply(CborReader body, bool first, uint8_t templateId[2], uint8_t* remaining)
{
    uint32_t entries;
    if (!body.Map(&entries)) return false;
    if (first) {
        // A copy does this lookup so that the search for key 6 below still starts at the map's
        // first entry.
        CborReader id = body;
        const uint8_t* data;
        uint32_t len;
        // The ID must be two bytes long because later requests write it back behind the fixed
        // header 42.
        if (!id.FindKey(entries, 4) || !id.Bytes(&data, &len) || len != 2) return false;
        templateId[0] = data[0];
        templateId[1] = data[1];
    }
    uint64_t r;
    // A larger value is refused rather than cut: 256 stored in one byte would be 0 and end the
    // enrolment as complete.
    if (!body.FindKey(entries, 6) || !body.Uint(&r) || r > 0xFF) return false;
    *remaining = static_cast<uint8_t>(r);
    return true;
}

// Maps a refusal inside the loop: a cancelled or expired wait keeps its meaning, the rest become a
// response error.
uint32_t LoopStatus(uint8_t status)
{
    if (status == 0x2D) return KY_FIDO_ERR_CANCELLED;
    if (status == 0x2F) return KY_FIDO_ERR_TIMEOUT;
    return KY_FIDO_ERR_RESPONSE;
}

} // namespace

uint8_t FpSamplesTaken(const FpProgress& progress)
{
    // One load serves both the comparison and the subtraction, since the enrolment may change the
    // value in between. A sensor that wants more samples than assumed shows 0 taken until the
    // remainder falls below the assumption, and the subtraction can't wrap.
    uint8_t r = progress.remaining.load();
    return r >= kEnrollSamplesAssumed ? 0 : static_cast<uint8_t>(kEnrollSamplesAssumed - r);
}

uint32_t FpCancelEnrollment(const Carriage& carriage)
{
    // Cancelling takes no token, so this bypasses SendBio. The result tells whether the command
    // was sent; the key's status is not read.
    const uint8_t c[] = {kBio, 0xA2, 0x01, kModality, 0x02, kCancelEnroll};
    Reply reply;
    return SendFp(carriage, c, sizeof c, &reply);
}

namespace {

// Sends one step of an enrolment: begin (no template yet) or the next sample.
using EnrollStep = std::function<uint32_t(uint8_t sub, const std::vector<uint8_t>& params, Reply* reply)>;

// The rules that tell the enrolment forms apart.
struct EnrollForm {
    bool watchCancel; // the manager's cancel flag stops the loop between samples
    bool noToken;     // every refusal ends with 1; the flag is looked at first
};

std::vector<uint8_t> EnrollParams(bool first, uint8_t t1, uint8_t t2)
{
    std::vector<uint8_t> params;
    if (first) {
        params = {0xA1};
    } else {
        // Later samples name the template: ID 00 02 gives A2 01 42 00 02 03 19 4E 20. The first
        // request has just the timeout, A1 03 19 4E 20, because no ID exists yet.
        params = {0xA2, 0x01, 0x42, t1, t2};
    }
    params.insert(params.end(), kTimeout, kTimeout + sizeof kTimeout);
    return params;
}

uint32_t RunEnrollment(const Carriage& carriage, FpProgress* progress, EnrollForm form, const EnrollStep& step)
{
    // Drops a cancel left from an earlier operation, which would otherwise end this enrolment at
    // its first check.
    if (form.watchCancel) progress->cancel = 0;
    progress->remaining = kEnrollSamplesAssumed;
    // Reading the flag also clears it, so one cancel stops one enrolment. When the form does not
    // watch, the flag is left as it is.
    auto cancelled = [&]() -> bool { return form.watchCancel && progress->cancel.exchange(0); };
    const bool hid = carriage.Kind() == CarriageKind::CtapHid;

    Reply reply;
    uint8_t templateId[2] = {}, r = 0;
    bool first = true;
    do {
        if (!first) KY_LOG(KY_LOG_TRACE, ">>>_FidoHidFpEnroll, m_u1remainings=%08X", r);
        // The step blocks until the key has taken a sample or given up, so a raised flag is
        // noticed after it returns.
        uint32_t err =
            step(first ? kEnrollBegin : kEnrollNext, EnrollParams(first, templateId[0], templateId[1]), &reply);
        if (err) return err;
        // From the second sample on, a cancel wins over the status just received. The first reply
        // of the token form is left out here so that a refused start is reported as such, not as a
        // cancel.
        if ((form.noToken || !first) && cancelled()) return FpCancelEnrollment(carriage);
        // Without the 90 of a CBOR frame, the byte in the status position would belong to some
        // other kind of frame.
        if (form.noToken && hid && reply.At(0) != 0x90) return 1;
        if (uint8_t status = carriage.Status(reply)) {
            // A refusal to begin gives a plain 1 on card carriages, while CTAPHID and later
            // samples keep cancel and timeout apart.
            if (form.noToken || (first && !hid)) return 1;
            return LoopStatus(status);
        }
        // The key has accepted the start by now, so there is an enrolment for the cancel command
        // to end.
        if (first && !form.noToken && cancelled()) return FpCancelEnrollment(carriage);
        if (!ReadEnrollReply(carriage.Body(reply), first, templateId, &r))
            return FAIL_RESULT(KY_FIDO_ERR_RESPONSE);
        // Published after each accepted sample for FpSamplesTaken. Zero ends the loop, so the key,
        // not the assumed sample count, decides when enrolment is complete.
        progress->remaining = r;
        first = false;
    } while (r);
    return KY_FIDO_OK;
}

} // namespace

uint32_t FpEnroll(const Carriage& carriage, FpProgress* progress, bool watchCancel, const uint8_t* token,
                  uint32_t tokenLen)
{
    if (!token || !tokenLen) return FAIL_RESULT(KY_FIDO_ERR_PARAM);
    return RunEnrollment(carriage, progress, {watchCancel, false},
                         [&](uint8_t sub, const std::vector<uint8_t>& params, Reply* reply) {
                             // The captures are by reference, which holds because RunEnrollment
                             // calls the step before it returns and does not keep it.
                             return SendBio(carriage, sub, params, token, tokenLen, reply);
                         });
}

// B0 {1: 1, 2: sub, 3: params}: the key's own form, without pinUvAuthParam.
uint32_t FpEnrollNoToken(const Carriage& carriage, FpProgress* progress, bool watchCancel)
{
    return RunEnrollment(carriage, progress, {watchCancel, true},
                         [&](uint8_t sub, const std::vector<uint8_t>& params, Reply* reply) {
                             // A3 counts the modality, subcommand and parameters; the bytes end
                             // with key 03, whose value is the parameter map appended next.
                             std::vector<uint8_t> c{kEnrollNoToken, 0xA3, 0x01, kModality, 0x02, sub, 0x03};
                             c.insert(c.end(), params.begin(), params.end());
                             return SendFp(carriage, c, reply);
                         });
}

uint32_t FpEnumerate(const Carriage& carriage, BlkFpEnumInfoTag* list, const uint8_t* token, uint32_t tokenLen)
{
    if (!list) return KY_FIDO_ERR_PARAM;
    Reply reply;
    uint32_t err = SendBio(carriage, kEnumerate, {}, token, tokenLen, &reply);
    if (err) return err;
    if (carriage.Kind() == CarriageKind::CtapHid && reply.At(0) != 0x90) return 1;
    uint8_t status = carriage.Status(reply);
    // This status means an empty list here, so it is reported as success with a count of 0.
    if (status == kNoFingerprints) {
        list->m_u1Count = 0;
        return KY_FIDO_OK;
    }
    if (status) return status;
    // {7: [{1: templateId, 2: name}, ...]}; the index is the templateId's second byte.
    CborReader body = carriage.Body(reply);
    uint32_t entries, count;
    if (!body.Map(&entries) || !body.FindKey(entries, 7) || !body.Array(&count))
        return FAIL_RESULT(KY_FIDO_ERR_RESPONSE);
    uint32_t n = 0;
    for (; n < count && n < kListCapacity; ++n) {
        // entry keeps the start of this element while Skip moves body on to the next, so a field
        // search inside one element can't disturb the walk over the array.
        CborReader entry = body;
        uint32_t fields, idLen, nameLen = 0;
        const uint8_t *id, *name = nullptr;
        // A malformed element ends the walk, but those before it are kept and the call still
        // succeeds with the shorter count.
        if (!body.Skip() || !entry.Map(&fields)) break;
        CborReader field = entry;
        if (!field.FindKey(fields, 1) || !field.Bytes(&id, &idLen) || idLen != 2) break;
        field = entry;
        // A missing name is allowed and gives an empty alias; a name that is present but not text
        // ends the list.
        if (field.FindKey(fields, 2) && !field.Text(&name, &nameLen)) break;
        BlkFpEntryTag* e = &list->m_entries[n];
        // The first ID byte is dropped. FpRemove and FpRename put 00 back in its place, so the
        // index must be passed to them unchanged.
        e->m_u1Index = id[1];
        // A name over 32 bytes is cut by bytes, which may split a multi-byte character.
        uint32_t copy = nameLen < kMaxName ? nameLen : kMaxName;
        if (copy) memcpy(e->m_szAlias, name, copy);
        e->m_szAlias[copy] = 0;
    }
    list->m_u1Count = static_cast<uint8_t>(n);
    return KY_FIDO_OK;
}

uint32_t FpRemove(const Carriage& carriage, uint8_t index, const uint8_t* token, uint32_t tokenLen)
{
    Reply reply;
    // The parameters are {1: templateId}, with the two-byte ID rebuilt as 00 and the index.
    uint32_t err = SendBio(carriage, kRemove, {0xA1, 0x01, 0x42, 0x00, index}, token, tokenLen, &reply);
    if (err) return err;
    if (carriage.Kind() == CarriageKind::CtapHid && reply.At(0) != 0x90) return 1;
    return carriage.Status(reply) ? 1 : KY_FIDO_OK;
}

uint32_t FpRename(const Carriage& carriage, uint8_t index, const char* name, const uint8_t* token, uint32_t tokenLen)
{
    if (!name) return KY_FIDO_ERR_PARAM;
    // Scanning one byte past the limit tells a 32-byte name from a longer one without reading
    // further: 33 or more gives 33 and is refused.
    uint32_t n = static_cast<uint32_t>(strnlen(name, kMaxName + 1));
    if (n == 0 || n > kMaxName) return FAIL_RESULT(KY_FIDO_ERR_PARAM);
    std::vector<uint8_t> params{0xA2, 0x01, 0x42, 0x00, index, 0x02};
    // CBOR text up to 23 bytes has its length in the header: 5 bytes start with 65, while 30 bytes
    // need 78 1E.
    if (n < 24) {
        params.push_back(static_cast<uint8_t>(0x60 + n));
    } else {
        params.push_back(0x78);
        params.push_back(static_cast<uint8_t>(n));
    }
    params.insert(params.end(), name, name + n);
    Reply reply;
    uint32_t err = SendBio(carriage, kSetName, params, token, tokenLen, &reply);
    if (err) return err;
    if (carriage.Kind() == CarriageKind::CtapHid && reply.At(0) != 0x90) return 1;
    return carriage.Status(reply) ? 1 : KY_FIDO_OK;
}

uint32_t FpRetries(const Carriage& carriage, uint32_t* retries)
{
    if (!retries) return KY_FIDO_ERR_PARAM;
    // The clientPIN command asking for the remaining built-in verification tries; it needs neither
    // session nor token.
    const uint8_t c[] = {0x06, 0xA2, 0x01, 0x01, 0x02, 0x07};
    Reply reply;
    uint32_t err = SendFp(carriage, c, sizeof c, &reply);
    if (err) return err;
    // {5: uvRetries}
    CborReader body = carriage.Body(reply);
    uint32_t entries;
    uint64_t n;
    // Frame, status and structure are tested in this order, since the body means something only
    // after the first two pass. On failure *retries keeps its value.
    if (carriage.CtapFrameResult(reply) || carriage.Status(reply) || !body.Map(&entries) ||
        !body.FindKey(entries, 5) || !body.Uint(&n) || n > 0xFFFFFFFFu)
        return 1;
    *retries = static_cast<uint32_t>(n);
    return KY_FIDO_OK;
}

uint32_t FpUvToken(const Carriage& carriage, uint8_t* token, uint32_t* tokenLen, std::atomic<uint8_t>* cancel)
{
    if (!token || !tokenLen) return KY_FIDO_ERR_PARAM;
    PinSession session;
    uint32_t err = session.Open(carriage);
    if (err) return err;
    // {1: 1, 2: 6, 3: key, 9: 4}
    std::vector<uint8_t> c{0x06, 0xA4, 0x01, 0x01, 0x02, 0x06, 0x03};
    // Supplies the value for key 03, so it has to follow the bytes above directly.
    session.AppendCoseKey(c);
    c.insert(c.end(), {0x09, 0x04});
    Reply reply;
    if ((err = SendFp(carriage, c, &reply))) return err;
    // A card that is still waiting for the finger answers 91 00: ask again.
    while (carriage.Kind() == CarriageKind::NfcBinding && reply.Length() == 2 && reply.At(0) == 0x91 &&
           reply.At(1) == 0x00) {
        // The flag is consumed here. With a NULL cancel the polling goes on until the card gives
        // another answer or an exchange fails.
        if (cancel && cancel->exchange(0)) {
            const uint8_t stop[] = {0x80, 0x57, 0x05, 0x00, 0x00};
            Reply ignored;
            carriage.Raw(stop, sizeof stop, &ignored);
            return KY_FIDO_ERR_CANCELLED;
        }
        const uint8_t poll[] = {0x80, 0x11, 0x00, 0x00, 0x00};
        // The poll's answer replaces reply, so the final one, whichever poll brings it, is what
        // the checks after the loop read.
        if ((err = carriage.Raw(poll, sizeof poll, &reply))) return err;
    }
    if ((err = carriage.CtapFrameResult(reply))) return FAIL_RESULT(err);
    switch (uint8_t status = carriage.Status(reply)) {
    case 0x00: break;
    case 0x2D: return KY_FIDO_ERR_CANCELLED;
    case 0x2F: return KY_FIDO_ERR_TIMEOUT;
    // CTAP's statuses for a failed and for a blocked built-in verification share one result.
    case 0x3F:
    case 0x3C: return KY_FIDO_ERR_FP_VERIFY;
    default: return FAIL_RESULT(status ? KY_FIDO_ERR_RESPONSE : 0);
    }
    return ReadTokenField(carriage, reply, session, token, tokenLen);
}

void FpParseVendorList(const uint8_t* data, uint32_t len, BlkFpEnumInfoTag* list)
{
    // Records are a length byte, an index and a name, the length counting the index and name. 04
    // 02 61 62 63 gives index 2 with alias "abc", and the next record starts 5 bytes on.
    uint32_t at = 0;
    // Entries are appended after those already counted, so the caller sets m_u1Count to 0 for a
    // fresh list.
    while (at < len && list->m_u1Count < kListCapacity) {
        uint32_t recordLen = data[at];
        // A zero length ends the list. A record must fit whole with its length byte: length 5
        // needs 6 bytes left, and at < len keeps the subtraction from wrapping.
        if (recordLen == 0 || len - at < recordLen + 1) break;
        BlkFpEntryTag* e = &list->m_entries[list->m_u1Count++];
        e->m_u1Index = data[at + 1];
        uint32_t nameLen = recordLen - 1;
        const uint8_t* name = data + at + 2;
        // The length is tested first because an empty name at the end of the data leaves name
        // pointing past it.
        if (nameLen == 0 || name[0] == 0) {
            // Unnamed prints get a name from the last two decimal digits of the index: 7 gives
            // "Fingerprint07", 123 gives "Fingerprint23".
            snprintf(e->m_szAlias, sizeof e->m_szAlias, "Fingerprint%u%u", e->m_u1Index / 10u % 10u,
                     e->m_u1Index % 10u);
        } else {
            uint32_t copy = nameLen < kMaxName ? nameLen : kMaxName;
            memcpy(e->m_szAlias, name, copy);
            e->m_szAlias[copy] = 0;
        }
        at += recordLen + 1;
    }
}

uint32_t FpVendorList(const Carriage& carriage, BlkFpEnumInfoTag* list)
{
    if (!list) return KY_FIDO_ERR_PARAM;
    const uint8_t apdu[] = {0x80, 0x57, 0x00, 0x80, 0x02, 0x00, 0x00};
    Reply reply;
    uint32_t err = carriage.Vendor(apdu, sizeof apdu, &reply);
    if (err) return err;
    uint32_t sw = Carriage::SwResult(reply);
    // Status word 6A83, record not found, is accepted as a list with no entries.
    if (sw && sw != (KY_FIDO_ERR_SW | 0x6A83)) return FAIL_RESULT(sw);
    uint32_t at = carriage.VendorDataAt();
    // The last two bytes are the status word and must not be parsed as a record; the length test
    // keeps the subtraction from wrapping on a short reply.
    if (reply.Length() >= at + 2) FpParseVendorList(reply.Data() + at, reply.Length() - at - 2, list);
    return KY_FIDO_OK;
}

namespace {

constexpr uint32_t kVendorName = 16;
// The index a vendor-mode enrolment refuses: no free place is left.
constexpr uint8_t kIndexFull = 0xFF;

// Data bytes of a vendor reply that ended with 90 00; at least n of them.
uint32_t VendorData(const Carriage& carriage, const Reply& reply, uint32_t n, const uint8_t** data)
{
    uint32_t sw = Carriage::SwResult(reply);
    if (sw) return FAIL_RESULT(sw);
    uint32_t at = carriage.VendorDataAt();
    // The two extra bytes are the status word, so a caller asking for 5 data bytes needs 7 from
    // the data offset on. Callers index *data without further checks.
    if (reply.Length() < at + n + 2) return FAIL_RESULT(KY_FIDO_ERR_RESPONSE);
    *data = reply.Data() + at;
    return KY_FIDO_OK;
}

} // namespace

uint32_t GetChallenge(const Carriage& carriage, bool fromHost, uint8_t out[32])
{
    // The host's own random bytes need no exchange; otherwise the key is asked for the 32 bytes
    // over the same carriage.
    if (fromHost) return KyGenRandom(out, 32);
    return OtpGetChallenge(OtpTransmitOver(carriage), 32, out, true);
}

uint32_t FpVendorSensorInfo(const Carriage& carriage, uint32_t* a, uint32_t* b, int* c)
{
    if (!a || !b || !c) return KY_FIDO_ERR_PARAM;
    const uint8_t apdu[] = {0x80, 0x57, 0x01, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00};
    Reply reply;
    uint32_t err = carriage.Vendor(apdu, sizeof apdu, &reply);
    if (err) return err;
    KY_LOG(KY_LOG_TRACE, ">>>FidoFpGetInfo Recv:");
    const uint8_t* d;
    // Five bytes: two big-endian 16-bit numbers and a flag. 01 2C in the first pair gives *a =
    // 300.
    if ((err = VendorData(carriage, reply, 5, &d))) return err;
    *a = uint32_t(d[0]) << 8 | d[1];
    *b = uint32_t(d[2]) << 8 | d[3];
    *c = d[4] ? 1 : 0;
    return KY_FIDO_OK;
}

uint32_t FpVendorVerify(const Carriage& carriage, uint32_t* extra)
{
    const uint8_t apdu[] = {0x80, 0x57, 0x03, 0x00, 0x03, 0x00, 0x00, 0x01};
    Reply reply;
    uint32_t err = carriage.Vendor(apdu, sizeof apdu, &reply);
    if (err) return err;
    const uint8_t* d;
    if ((err = VendorData(carriage, reply, 3, &d))) return err;
    // The third byte is handed out before the verdict, so the caller gets it on a mismatch too. A
    // nonzero first byte means the finger was not accepted.
    if (extra) *extra = d[2];
    return d[0] ? KY_FIDO_ERR_FP_VERIFY : KY_FIDO_OK;
}

uint32_t FpVendorRename(const Carriage& carriage, uint8_t index, const char* name)
{
    if (!name) return KY_FIDO_ERR_PARAM;
    uint32_t n = static_cast<uint32_t>(strnlen(name, kVendorName + 1));
    if (n == 0 || n > kVendorName) return FAIL_RESULT(KY_FIDO_ERR_PARAM);
    // The name field has a fixed width: length 14 (decimal 20) is 4 leading bytes plus 16 for the
    // name, and the array's zero fill pads a shorter one.
    uint8_t apdu[9 + kVendorName] = {0x80, 0x57, 0x0B, 0x01, 0x14, 0x00, 0x00, 0x01, index};
    memcpy(apdu + 9, name, n);
    Reply reply;
    uint32_t err = carriage.Vendor(apdu, sizeof apdu, &reply);
    return err ? err : Carriage::SwResult(reply);
}

namespace {

// Appends the block that proves the caller's token and adds its 16 bytes to Lc.
uint32_t AppendVendorAuth(const Carriage& carriage, const uint8_t* token, uint32_t tokenLen, bool hostChallenge,
                          std::vector<uint8_t>* apdu)
{
    // Without a token the command stays as built and goes out with no proof; whether to accept it
    // is left to the key.
    if (!token || !tokenLen) return KY_FIDO_OK;
    // The proof uses the first 16 bytes of the token, so a 32-byte one is cut and a shorter one
    // refused.
    if (tokenLen < 16) return FAIL_RESULT(KY_FIDO_ERR_PARAM);
    uint8_t challenge[32];
    // When the key supplies the challenge this is an exchange of its own, so it has to finish
    // before the command in apdu is sent.
    uint32_t err = GetChallenge(carriage, hostChallenge, challenge);
    if (err) return err;
    uint8_t block[kPinAuthLength];
    if ((err = TokenAuthParam(token, 16, challenge, sizeof challenge, block))) return err;
    (*apdu)[4] = static_cast<uint8_t>((*apdu)[4] + sizeof block);
    // The block goes at the end while the length byte grows by 16: a removal's 04 becomes 14 and
    // an enrolment's 1A becomes 2A. Data added after this call would not be counted.
    apdu->insert(apdu->end(), block, block + sizeof block);
    return KY_FIDO_OK;
}

} // namespace

uint32_t FpVendorDelete(const Carriage& carriage, uint8_t index, const uint8_t* token, uint32_t tokenLen,
                        bool hostChallenge)
{
    std::vector<uint8_t> apdu{0x80, 0x57, 0x04, 0x01, 0x04, 0x00, 0x00, 0x01, index};
    uint32_t err = AppendVendorAuth(carriage, token, tokenLen, hostChallenge, &apdu);
    if (err) return err;
    Reply reply;
    err = carriage.Vendor(apdu, &reply);
    // A carriage failure takes precedence, since the reply has a meaningful status word only after
    // a completed exchange.
    return err ? err : Carriage::SwResult(reply);
}

uint32_t FpVendorEnroll(const Carriage& carriage, uint8_t index, const char* alias, const uint8_t* token,
                        uint32_t tokenLen, bool hostChallenge)
{
    if (index == kIndexFull) return FAIL_RESULT(KY_FIDO_ERR_FP_FULL);
    // Length 1A (decimal 26) covers the 4 bytes shown after it, the 16-byte alias and the 6 bytes
    // that follow the alias.
    std::vector<uint8_t> apdu{0x80, 0x57, 0x02, 0x00, 0x1A, 0x00, 0x00, 0x01, index};
    uint8_t alias16[kVendorName] = {};
    // An alias over 16 bytes is cut without an error, unlike in FpVendorRename. A full one has no
    // terminator, and NULL sends sixteen zeros.
    if (alias) memcpy(alias16, alias, strnlen(alias, kVendorName));
    apdu.insert(apdu.end(), alias16, alias16 + sizeof alias16);
    apdu.insert(apdu.end(), {0x00, 0x96, 0x00, 0x1E, 0x00, 0x1E});
    uint32_t err = AppendVendorAuth(carriage, token, tokenLen, hostChallenge, &apdu);
    if (err) return err;
    // The key takes every sample within this one command; its progress
    // arrives in the channel's keep-alive or busy answers meanwhile.
    Reply reply;
    // This call blocks for the whole enrolment, and FpProgress is not involved.
    err = carriage.Vendor(apdu, &reply);
    return err ? err : Carriage::SwResult(reply);
}

/*
 * Lists and deletes the credentials held on the key with command 41, after trading the PIN for a
 * token. A CredSession holds that token, signs requests with it and wipes it when it goes out of
 * scope. Listing asks for the metadata, then collects the relying parties, then fetches each
 * party's credentials into the caller's list. The order matters: a "next" request carries no
 * parameters and relies on the key's position from the "begin" before it, so one enumeration is
 * finished before another starts.
 */
#include "Credentials.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "FidoPin.h"
#include "KyCommon.h"
#include "KyLog.h"
#include "PinProtocol.h"

namespace {

constexpr uint8_t kCredMgmt = 0x41;
constexpr uint8_t kGetCredsMetadata = 0x01;
constexpr uint8_t kEnumerateRpsBegin = 0x02;
constexpr uint8_t kEnumerateRpsNext = 0x03;
constexpr uint8_t kEnumerateCredsBegin = 0x04;
constexpr uint8_t kEnumerateCredsNext = 0x05;
constexpr uint8_t kDeleteCredential = 0x06;
// Caps both the relying parties asked for and the credentials stored in the list.
constexpr uint32_t kMaxEntries = 300;
constexpr uint32_t kMaxIdLength = 255;

// The hash names the party when its credentials are requested; the rpId text is copied into each
// of its entries.
struct RpEntry {
    std::vector<uint8_t> rpId;
    uint8_t rpIdHash[32] = {};
    uint32_t totalRps = 0;
};

// Data longer than the field is cut without an error, and m_u4Len then holds the stored length,
// not the original one. No terminator is added.
void Store(BlkDataTag* field, const uint8_t* p, uint32_t n)
{
    if (n > sizeof field->m_u1Data) n = sizeof field->m_u1Data;
    memcpy(field->m_u1Data, p, n);
    field->m_u4Len = n;
}

// The key's reply to one request, from the token's session.
class CredSession {
public:
    // Only a reference is kept, so the carriage must outlive the session.
    CredSession(const Carriage& carriage) : carriage_(carriage) {}
    ~CredSession() { KySecureZero(token_, sizeof token_); }

    uint32_t Open(const uint8_t* pin, uint32_t pinLen)
    {
        // The result of GetInfo is not checked; starting from 0 means that a type left unfilled
        // requests a token without a named permission.
        uint8_t fidoType = 0;
        uint32_t n = 1;
        carriage_.Driver()->GetInfo(carriage_.Record(), kInfoFidoType, &fidoType, &n);
        return FidoPinToken(carriage_, pin, pinLen, fidoType == 1 ? kPermCredMgmt : 0, true, token_, &tokenLen_);
    }

    // 41 {1: sub, [2: params,] 3: 1, 4: auth} or, without auth, 41 {1: sub}.
    uint32_t Send(uint8_t sub, const std::vector<uint8_t>& params, bool authenticated, Reply* reply) const
    {
        std::vector<uint8_t> c{kCredMgmt};
        if (!authenticated) {
            c.insert(c.end(), {0xA1, 0x01, sub});
        } else {
            // The authentication covers the subcommand byte followed by the raw parameter map, so
            // params must be the same bytes that go into the request below. With no parameters the
            // message is the single subcommand byte.
            std::vector<uint8_t> message{sub};
            message.insert(message.end(), params.begin(), params.end());
            uint8_t auth[kPinAuthLength];
            uint32_t err = TokenAuthParam(token_, tokenLen_, message.data(), static_cast<uint32_t>(message.size()),
                                          auth);
            if (err) return err;
            // The map header counts the entries: three for subcommand, protocol and auth, four
            // when parameters are present.
            c.insert(c.end(), {static_cast<uint8_t>(params.empty() ? 0xA3 : 0xA4), 0x01, sub});
            if (!params.empty()) {
                c.push_back(0x02);
                c.insert(c.end(), params.begin(), params.end());
            }
            // Key 3 gives PIN protocol 1. The 50 after key 4 heads a string of exactly 16 bytes,
            // so kPinAuthLength must match it.
            c.insert(c.end(), {0x03, 0x01, 0x04, 0x50});
            c.insert(c.end(), auth, auth + sizeof auth);
        }
        // The return value covers only the exchange; a refusal by the key shows in the reply's
        // status byte, which callers check separately.
        return carriage_.Ctap(c, reply);
    }

    uint8_t Status(const Reply& r) const { return carriage_.Status(r); }
    CborReader Body(const Reply& r) const { return carriage_.Body(r); }

private:
    const Carriage& carriage_;
    uint8_t token_[kMaxTokenLength] = {};
    uint32_t tokenLen_ = kMaxTokenLength;  // the capacity of token_ until a token arrives
};

// {3: {"id": rpId, ...}, 4: rpIdHash, 5: totalRPs}; totalRPs only in the
// first reply.
bool ParseRpReply(CborReader body, RpEntry* out)
{
    uint32_t entries, rpEntries, len;
    const uint8_t* data;
    if (!body.Map(&entries)) return false;
    // Each field is searched from its own copy taken just after the map header, so the order of
    // the reply's keys does not matter.
    CborReader rp = body;
    if (!rp.FindKey(entries, 3) || !rp.Map(&rpEntries) || !rp.FindKey(rpEntries, "id") || !rp.Text(&data, &len))
        return false;
    out->rpId.assign(data, data + len);
    CborReader hash = body;
    // The length must be exactly 32, because the copy goes into a fixed array.
    if (!hash.FindKey(entries, 4) || !hash.Bytes(&data, &len) || len != sizeof out->rpIdHash) return false;
    memcpy(out->rpIdHash, data, len);
    uint64_t total = 0;
    // A missing total is not a failure and leaves totalRps at 0. The cap limits how many "next"
    // requests a reply can cause.
    if (body.FindKey(entries, 5) && body.Uint(&total))
        out->totalRps = static_cast<uint32_t>(std::min<uint64_t>(total, kMaxEntries));
    return true;
}

// Returns the new count. The entry is counted and given its rpId whatever the parser returns, and
// n must be below kMaxEntries on entry.
uint32_t FillEntry(BlkEnumCredentialsTag* list, uint32_t n, const RpEntry& rp, const CredSession& s, const Reply& r)
{
    BlkCredentialTag* entry = &list->m_credentials[n];
    ParseCredentialReply(entry, s.Body(r));
    Store(&entry->m_rpId, rp.rpId.data(), static_cast<uint32_t>(rp.rpId.size()));
    return n + 1;
}

} // namespace

// False means the reply is no map or has no user map under key 6. Other missing parts, even the
// credential ID, still give true and leave their fields in the entry as they were.
bool ParseCredentialReply(BlkCredentialTag* entry, CborReader body)
{
    uint32_t entries, userEntries;
    if (!body.Map(&entries)) return false;
    CborReader user = body;
    if (!user.FindKey(entries, 6) || !user.Map(&userEntries)) return false;
    const struct {
        const char* key;
        BlkDataTag* field;
    } fields[] = {{"id", &entry->m_userId},
                  {"icon", &entry->m_userIcon},
                  {"name", &entry->m_userName},
                  {"displayName", &entry->m_userDisplayName}};
    // Every lookup starts again from the head of the user map, so an absent icon does not spoil
    // the search for the name.
    for (const auto& f : fields) {
        CborReader at = user;
        const uint8_t* data;
        uint32_t len;
        // String takes both kinds because the user ID is a byte string while the names are text.
        if (at.FindKey(userEntries, f.key) && at.String(&data, &len)) Store(f.field, data, len);
    }
    // {7: {"id": credentialId, "type": "public-key"}}
    uint32_t credEntries, len;
    const uint8_t* data;
    if (body.FindKey(entries, 7) && body.Map(&credEntries) && body.FindKey(credEntries, "id") &&
        body.Bytes(&data, &len))
        Store(&entry->m_credentialId, data, len);
    return true;
}

uint32_t EnumerateCredentials(const Carriage& carriage, const uint8_t* pin, uint32_t pinLen,
                              BlkEnumCredentialsTag* list)
{
    if (!list) return KY_FIDO_ERR_PARAM;
    CredSession session(carriage);
    uint32_t err = session.Open(pin, pinLen);
    if (err) return err;

    Reply reply;
    // Only a failed exchange ends the listing here. If the key refuses the metadata, m_u4Remaining
    // stays untouched and the enumeration goes on.
    if ((err = session.Send(kGetCredsMetadata, {}, true, &reply))) return err;
    // {1: existing count, 2: remaining room}
    CborReader metadata = session.Body(reply);
    uint32_t entries;
    uint64_t remaining = 0;
    if (session.Status(reply) == 0 && metadata.Map(&entries) && metadata.FindKey(entries, 2) &&
        metadata.Uint(&remaining) && remaining <= 0xFFFFFFFFu)
        list->m_u4Remaining = static_cast<uint32_t>(remaining);

    std::vector<std::unique_ptr<RpEntry>> rps;
    if ((err = session.Send(kEnumerateRpsBegin, {}, true, &reply))) return err;
    auto first = std::make_unique<RpEntry>();
    // A refusal or unreadable first reply is not an error: rps stays empty and the list ends with
    // 0 existing entries.
    if (session.Status(reply) == 0 && ParseRpReply(session.Body(reply), first.get())) {
        uint32_t total = first->totalRps;
        rps.push_back(std::move(first));
        // The first party came with the "begin" reply, so a total of 3 needs two more requests.
        // With a total of 0 the first party is still kept.
        for (uint32_t i = 1; i < total; ++i) {
            if ((err = session.Send(kEnumerateRpsNext, {}, false, &reply))) return err;
            auto next = std::make_unique<RpEntry>();
            // An unreadable party is dropped, but the remaining ones are still requested.
            if (session.Status(reply) == 0 && ParseRpReply(session.Body(reply), next.get()))
                rps.push_back(std::move(next));
        }
    }
    KY_LOG(KY_LOG_TRACE, ">>>>>>>>> accountNum=%d", static_cast<int>(rps.size()));

    uint32_t n = 0;
    for (const auto& rp : rps) {
        if (n >= kMaxEntries) break;
        // The parameters are {1: rpIdHash}: a map of one entry, key 1, and 58 20 for a string of
        // 32 bytes.
        std::vector<uint8_t> params{0xA1, 0x01, 0x58, 0x20};
        params.insert(params.end(), rp->rpIdHash, rp->rpIdHash + 32);
        if ((err = session.Send(kEnumerateCredsBegin, params, true, &reply))) return err;
        // A party whose credentials are refused is passed over without giving up the others.
        if (session.Status(reply) != 0) continue;
        n = FillEntry(list, n, *rp, session, reply);
        // The key's own credential count is not used: requests go on until the status is no longer
        // 0 or the list is full.
        while (n < kMaxEntries) {
            if ((err = session.Send(kEnumerateCredsNext, {}, false, &reply))) return err;
            if (session.Status(reply) != 0) break;
            n = FillEntry(list, n, *rp, session, reply);
        }
    }
    // Set only when the whole listing succeeds; after an earlier return, entries may be filled
    // although this count was not written.
    list->m_u4Existing = n;
    return KY_FIDO_OK;
}

uint32_t RemoveCredential(const Carriage& carriage, const uint8_t* pin, uint32_t pinLen, const uint8_t* credId,
                          uint32_t credIdLen)
{
    // The upper limit of 255 is the longest string that the one-byte length form below can
    // describe.
    if (!credId || credIdLen == 0 || credIdLen > kMaxIdLength) return FAIL_RESULT(KY_FIDO_ERR_PARAM);
    CredSession session(carriage);
    uint32_t err = session.Open(pin, pinLen);
    if (err) return err;
    // {2: {"id": credId, "type": "public-key"}}
    std::vector<uint8_t> params{0xA1, 0x02, 0xA2, 0x62, 0x69, 0x64};
    // Up to 23 the length fits in the head byte itself: 16 bytes give 50, while 64 bytes give 58
    // 40.
    if (credIdLen <= 23) {
        params.push_back(static_cast<uint8_t>(0x40 | credIdLen));
    } else {
        params.push_back(0x58);
        params.push_back(static_cast<uint8_t>(credIdLen));
    }
    params.insert(params.end(), credId, credId + credIdLen);
    // 64 and 6A head the text strings "type" and "public-key", 4 and 10 characters long.
    params.insert(params.end(), {0x64, 't', 'y', 'p', 'e', 0x6A, 'p', 'u', 'b', 'l', 'i', 'c', '-', 'k', 'e', 'y'});
    Reply reply;
    if ((err = session.Send(kDeleteCredential, params, true, &reply))) return err;
    // Any refusal by the key becomes 1; the status byte itself is not passed on.
    return session.Status(reply) == 0 ? KY_FIDO_OK : 1;
}

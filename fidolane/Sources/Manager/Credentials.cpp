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
constexpr uint32_t kMaxEntries = 300;
constexpr uint32_t kMaxIdLength = 255;

struct RpEntry {
    std::vector<uint8_t> rpId;
    uint8_t rpIdHash[32] = {};
    uint32_t totalRps = 0;
};

const uint8_t* Find(const uint8_t* begin, const uint8_t* end, std::initializer_list<uint8_t> pattern)
{
    const uint8_t* at = std::search(begin, end, pattern.begin(), pattern.end());
    return at == end ? nullptr : at;
}

// A value's length from its header: the low five bits, or the next byte when
// they exceed 23. *p moves past the header.
bool ValueLength(const uint8_t*& p, const uint8_t* end, uint32_t* n)
{
    if (p >= end) return false;
    uint8_t h = *p++ & 0x1F;
    if (h > 23) {
        if (p >= end) return false;
        h = *p++;
    }
    *n = h;
    return static_cast<uint32_t>(end - p) >= *n;
}

void Store(BlkDataTag* field, const uint8_t* p, uint32_t n)
{
    if (n > sizeof field->m_u1Data) n = sizeof field->m_u1Data;
    memcpy(field->m_u1Data, p, n);
    field->m_u4Len = n;
}

// The key's reply to one request, from the token's session.
class CredSession {
public:
    CredSession(const Carriage& carriage) : carriage_(carriage) {}
    ~CredSession() { KySecureZero(token_, sizeof token_); }

    uint32_t Open(const uint8_t* pin, uint32_t pinLen)
    {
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
            std::vector<uint8_t> message{sub};
            message.insert(message.end(), params.begin(), params.end());
            uint8_t auth[kPinAuthLength];
            uint32_t err = TokenAuthParam(token_, tokenLen_, message.data(), static_cast<uint32_t>(message.size()),
                                          auth);
            if (err) return err;
            c.insert(c.end(), {static_cast<uint8_t>(params.empty() ? 0xA3 : 0xA4), 0x01, sub});
            if (!params.empty()) {
                c.push_back(0x02);
                c.insert(c.end(), params.begin(), params.end());
            }
            c.insert(c.end(), {0x03, 0x01, 0x04, 0x50});
            c.insert(c.end(), auth, auth + sizeof auth);
        }
        return carriage_.Ctap(c, reply);
    }

    uint8_t Status(const Reply& r) const { return carriage_.Status(r); }
    // The first map key of a reply: after the status and the map header.
    const uint8_t* FirstKey(const Reply& r) const { return r.Data() + carriage_.CborAt() + 1; }
    const uint8_t* End(const Reply& r) const { return r.Data() + r.Length(); }

private:
    const Carriage& carriage_;
    uint8_t token_[kMaxTokenLength] = {};
    uint32_t tokenLen_ = 0;
};

bool ParseRpReply(const uint8_t* r, const uint8_t* end, RpEntry* out)
{
    const uint8_t* id = Find(r, end, {0x69, 0x64});
    if (!id) return false;
    const uint8_t* p = id + 2;
    uint32_t n;
    if (!ValueLength(p, end, &n)) return false;
    out->rpId.assign(p, p + n);
    const uint8_t* hash = Find(r, end, {0x04, 0x58, 0x20});
    if (!hash || end - hash < 35) return false;
    memcpy(out->rpIdHash, hash + 3, 32);
    const uint8_t* total = std::find(hash + 35, end, uint8_t{0x05});
    if (total != end) FindUintByKey(total, end, 0x05, &out->totalRps);
    return true;
}

uint32_t FillEntry(BlkEnumCredentialsTag* list, uint32_t n, const RpEntry& rp, const CredSession& s, const Reply& r)
{
    BlkCredentialTag* entry = &list->m_credentials[n];
    const uint8_t* first = s.FirstKey(r);
    if (first < s.End(r)) ParseCredentialReply(entry, first, s.End(r));
    Store(&entry->m_rpId, rp.rpId.data(), static_cast<uint32_t>(rp.rpId.size()));
    return n + 1;
}

} // namespace

bool FindUintByKey(const uint8_t* p, const uint8_t* end, uint8_t key, uint32_t* value)
{
    while (p + 1 < end) {
        uint8_t k = p[0];
        if (k == 0) return false;
        uint8_t h = p[1];
        uint32_t v, step;
        if (h < 0x18) {
            v = h, step = 2;
        } else if (h == 0x18 && end - p >= 3) {
            v = p[2], step = 3;
        } else if (h == 0x19 && end - p >= 4) {
            v = uint32_t(p[2]) << 8 | p[3], step = 4;
        } else if (h == 0x1A && end - p >= 6) {
            v = uint32_t(p[2]) << 24 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 8 | p[5], step = 6;
        } else {
            return false;
        }
        if (k == key) {
            *value = v;
            return true;
        }
        p += step;
    }
    return false;
}

bool ParseCredentialReply(BlkCredentialTag* entry, const uint8_t* d, const uint8_t* end)
{
    if (end - d < 2 || d[0] != 0x06) return false;
    uint32_t entries = d[1] & 0x0F;
    const uint8_t* p = d + 2;
    for (uint32_t i = 0; i < entries && p < end; ++i) {
        uint32_t keyLen = *p & 0x0F;
        const uint8_t* keyText = p + 1;
        if (static_cast<uint32_t>(end - keyText) < keyLen) return true;
        p = keyText + keyLen;
        uint32_t n;
        if (!ValueLength(p, end, &n)) return true;
        BlkDataTag* field = nullptr;
        if (keyLen == 2 && !memcmp(keyText, "id", 2)) field = &entry->m_userId;
        if (keyLen == 4 && !memcmp(keyText, "icon", 4)) field = &entry->m_userIcon;
        if (keyLen == 4 && !memcmp(keyText, "name", 4)) field = &entry->m_userName;
        if (keyLen == 11 && !memcmp(keyText, "displayName", 11)) field = &entry->m_userDisplayName;
        if (field) Store(field, p, n);
        p += n;
    }
    const uint8_t* cred = p < end ? Find(p, end, {0xA2, 0x62, 0x69, 0x64}) : nullptr;
    if (cred) {
        const uint8_t* v = cred + 4;
        uint32_t n;
        if (ValueLength(v, end, &n)) Store(&entry->m_credentialId, v, n);
    }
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
    if ((err = session.Send(kGetCredsMetadata, {}, true, &reply))) return err;
    uint32_t remaining = 0;
    if (session.Status(reply) == 0 && FindUintByKey(session.FirstKey(reply), session.End(reply), 0x02, &remaining))
        list->m_u4Remaining = remaining;

    std::vector<std::unique_ptr<RpEntry>> rps;
    if ((err = session.Send(kEnumerateRpsBegin, {}, true, &reply))) return err;
    auto first = std::make_unique<RpEntry>();
    if (session.Status(reply) == 0 && ParseRpReply(reply.Data(), session.End(reply), first.get())) {
        uint32_t total = std::min(first->totalRps, kMaxEntries);
        rps.push_back(std::move(first));
        for (uint32_t i = 1; i < total; ++i) {
            if ((err = session.Send(kEnumerateRpsNext, {}, false, &reply))) return err;
            auto next = std::make_unique<RpEntry>();
            if (session.Status(reply) == 0 && ParseRpReply(reply.Data(), session.End(reply), next.get()))
                rps.push_back(std::move(next));
        }
    }
    KY_LOG(KY_LOG_TRACE, ">>>>>>>>> accountNum=%d", static_cast<int>(rps.size()));

    uint32_t n = 0;
    for (const auto& rp : rps) {
        if (n >= kMaxEntries) break;
        std::vector<uint8_t> params{0xA1, 0x01, 0x58, 0x20};
        params.insert(params.end(), rp->rpIdHash, rp->rpIdHash + 32);
        if ((err = session.Send(kEnumerateCredsBegin, params, true, &reply))) return err;
        if (session.Status(reply) != 0) continue;
        n = FillEntry(list, n, *rp, session, reply);
        while (n < kMaxEntries) {
            if ((err = session.Send(kEnumerateCredsNext, {}, false, &reply))) return err;
            if (session.Status(reply) != 0) break;
            n = FillEntry(list, n, *rp, session, reply);
        }
    }
    list->m_u4Existing = n;
    return KY_FIDO_OK;
}

uint32_t RemoveCredential(const Carriage& carriage, const uint8_t* pin, uint32_t pinLen, const uint8_t* credId,
                          uint32_t credIdLen)
{
    if (!credId || credIdLen == 0 || credIdLen > kMaxIdLength) return FAIL_RESULT(KY_FIDO_ERR_PARAM);
    CredSession session(carriage);
    uint32_t err = session.Open(pin, pinLen);
    if (err) return err;
    // {2: {"id": credId, "type": "public-key"}}
    std::vector<uint8_t> params{0xA1, 0x02, 0xA2, 0x62, 0x69, 0x64};
    if (credIdLen <= 23) {
        params.push_back(static_cast<uint8_t>(0x40 | credIdLen));
    } else {
        params.push_back(0x58);
        params.push_back(static_cast<uint8_t>(credIdLen));
    }
    params.insert(params.end(), credId, credId + credIdLen);
    params.insert(params.end(), {0x64, 't', 'y', 'p', 'e', 0x6A, 'p', 'u', 'b', 'l', 'i', 'c', '-', 'k', 'e', 'y'});
    Reply reply;
    if ((err = session.Send(kDeleteCredential, params, true, &reply))) return err;
    return session.Status(reply) == 0 ? KY_FIDO_OK : 1;
}

/*
 * Converts between account fields and the byte records exchanged with the key. Outgoing records
 * hold six header bytes, then issuer, name and secret, each behind a length byte; incoming ones
 * follow the same order with an optional code in place of the secret. ParseAccountRecord reads a
 * single record and returns its size, which OtpParseAccountList adds to its position to find the
 * next one.
 */
#include "OtpRecord.h"

#include <string.h>

#include "Driver/Base32.h"
#include "Driver/HexText.h"

namespace {

// At most 65 characters are examined, enough to tell that a text is too long. Null counts as
// fitting and is written as an empty text.
bool TextFits(const char* text) { return !text || strnlen(text, kOtpMaxText + 1) <= kOtpMaxText; }

void AppendText(const char* text, OtpBytes* out)
{
    // The length goes out as one byte, so callers check the text with TextFits first.
    const uint32_t n = text ? uint32_t(strlen(text)) : 0;
    out->push_back(uint8_t(n));
    if (n > 0) out->insert(out->end(), text, text + n);
}

// Copies n bytes of text into a field of fieldSize with its NUL; false when it does not fit.
bool CopyText(char* field, uint32_t fieldSize, const uint8_t* src, uint32_t n)
{
    if (n >= fieldSize) return false;
    memcpy(field, src, n);
    field[n] = '\0';
    return true;
}

}  // namespace

uint32_t OtpCheckAccountSpec(const OtpAccountSpec& s)
{
    // The period must fit the record's two bytes, hence 65535. A period of 0 is refused for TOTP
    // only, since HOTP does not count time.
    const bool ok = s.name && s.name[0] != '\0' && (s.alg == 1 || s.alg == 2) && s.period >= 0 &&
                    s.period <= 65535 && !(s.type == 1 && s.period == 0) && s.digits >= 4 && s.digits <= 10 &&
                    (s.needTouch == 0 || s.needTouch == 1) && TextFits(s.name) && TextFits(s.issuer);
    return ok ? 0 : KY_FIDO_ERR_PARAM;
}

uint32_t OtpDecodeBase32Secret(const char* text, OtpBytes* secret)
{
    if (!text) return KY_FIDO_ERR_PARAM;
    OtpBytes buf(4096, 0);
    // count goes in as the room available and comes back as the decoded size. The 64-byte limit is
    // applied after decoding, and secret is changed only on success.
    uint32_t count = uint32_t(buf.size() - 1);
    const bool whole = Base32Decode(text, uint32_t(strlen(text)), buf.data(), &count);
    uint32_t r = whole && count >= 1 && count <= kOtpMaxSecret ? 0 : KY_FIDO_ERR_PARAM;
    if (r == 0) secret->assign(buf.begin(), buf.begin() + count);
    OtpWipe(buf);
    return r;
}

uint32_t OtpDecodeHexSecret(const char* text, OtpBytes* secret)
{
    if (!text) return KY_FIDO_ERR_PARAM;
    // A last odd digit would be half a byte: refused, as the seed's is.
    const uint32_t digits = uint32_t(strnlen(text, 2 * kOtpMaxSecret + 2));
    const uint32_t n = digits / 2;
    if (digits % 2 != 0 || n == 0 || n > kOtpMaxSecret) return KY_FIDO_ERR_PARAM;
    OtpBytes buf(n, 0);
    uint32_t r = HexTextToBytes(buf.data(), text, n) == 0 ? 0 : KY_FIDO_ERR_PARAM;
    if (r == 0) *secret = buf;
    OtpWipe(buf);
    return r;
}

// The period is stored high byte first, so 300 becomes 01 2C. An account "bob" without issuer and
// with a 20-byte secret takes 6 + 1 + 4 + 21 = 32 bytes.
uint32_t OtpBuildAddRecord(const OtpAccountSpec& s, const OtpBytes& secret, OtpBytes* record)
{
    uint32_t r = OtpCheckAccountSpec(s);
    if (r == 0 && (secret.empty() || secret.size() > kOtpMaxSecret)) r = KY_FIDO_ERR_PARAM;
    if (r != 0) return r;
    *record = {uint8_t(s.type == 1 ? 1 : 0), uint8_t(s.alg == 1 ? 0xC1 : 0xC2), uint8_t(s.period >> 8),
               uint8_t(s.period), uint8_t(s.digits), uint8_t(s.needTouch)};
    AppendText(s.issuer, record);
    AppendText(s.name, record);
    record->push_back(uint8_t(secret.size()));
    record->insert(record->end(), secret.begin(), secret.end());
    return 0;
}

uint32_t OtpBuildDeleteRecord(const char* name, const char* issuer, OtpBytes* record)
{
    record->assign(6, 0);
    uint32_t r = OtpAppendAccountRef(name, issuer, record);
    // The closing zero is the length of an empty secret, which keeps the layout of an add record.
    if (r == 0) record->push_back(0);
    return r;
}

uint32_t OtpAppendAccountRef(const char* name, const char* issuer, OtpBytes* out)
{
    // Both texts are checked before either is appended, so a refusal leaves out unchanged. An
    // empty name passes here, though OtpCheckAccountSpec refuses it.
    if (!name || !TextFits(name) || !TextFits(issuer)) return KY_FIDO_ERR_PARAM;
    AppendText(issuer, out);
    AppendText(name, out);
    return 0;
}

uint32_t ParseAccountRecord(BlkAccInfoTag* work, const uint8_t* p, uint32_t avail, bool withCode)
{
    // Seven bytes are the six header bytes and the issuer's length byte. On this early return work
    // is not cleared.
    if (!work || !p || avail < 7) return 0;
    memset(work, 0, sizeof *work);
    work->m_nType = p[0] == 1 ? 1 : 0;
    work->m_nAlgorithm = p[1] == 0xC1 ? 1 : 2;
    work->m_nStep = p[2] * 256 + p[3];
    work->m_nDigits = p[4];
    work->m_nNeedTouch = p[5];
    uint32_t pos = 6;
    // Each text: a length byte, then the bytes, which must lie inside avail and fit the field.
    auto readText = [&](char* field, uint32_t fieldSize) {
        if (pos >= avail) return false;
        const uint32_t n = p[pos];
        // pos is below avail here, so the subtraction cannot wrap. With avail 10 and pos 6, a text
        // may have at most 3 bytes.
        if (n > avail - pos - 1 || !CopyText(field, fieldSize, p + pos + 1, n)) return false;
        pos += 1 + n;
        return true;
    };
    if (!readText(work->m_szIssuer, sizeof work->m_szIssuer)) return 0;
    if (!readText(work->m_szName, sizeof work->m_szName)) return 0;
    // A wrong choice here would shift the start of the next record, because the returned size
    // includes the code only when it is read.
    const bool hasCode = withCode || (work->m_nNeedTouch != 1 && work->m_nType == 1);
    if (hasCode && !readText(work->m_szOtp, sizeof work->m_szOtp)) return 0;
    return pos;
}

void StoreAccountEntry(BlkAccInfoTag* entry, const BlkAccInfoTag& work)
{
    memcpy(entry->m_szName, work.m_szName, sizeof entry->m_szName);
    memcpy(entry->m_szIssuer, work.m_szIssuer, sizeof entry->m_szIssuer);
    memcpy(entry->m_szOtp, work.m_szOtp, sizeof entry->m_szOtp);
    entry->m_nType = work.m_nType;
    entry->m_nAlgorithm = work.m_nAlgorithm;
    entry->m_nStep = work.m_nStep;
    entry->m_nDigits = work.m_nDigits;
    entry->m_nNeedTouch = work.m_nNeedTouch;
}

uint32_t OtpParseAccountList(const uint8_t* data, uint32_t len, bool truncated, BlkAccInfoTag* entries,
                             int32_t* count)
{
    uint32_t pos = 0;
    int32_t c = 0;
    BlkAccInfoTag work;
    // Records beyond the room in entries are ignored without an error, and an empty list succeeds
    // with a count of 0.
    while (pos < len && uint32_t(c) < kOtpMaxEntries) {
        const uint32_t n = ParseAccountRecord(&work, data + pos, len - pos);
        if (n == 0) {
            // On this return *count is not written, though entries parsed earlier are already
            // filled.
            if (!truncated) return KY_FIDO_ERR_RESPONSE;
            break;
        }
        StoreAccountEntry(&entries[c++], work);
        pos += n;
    }
    *count = c;
    return 0;
}

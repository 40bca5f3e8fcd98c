// Public keys in card answers (the contents of 7F49 or of metadata tag 04)
// into the public-key record and from the record into a key blob.
#include <string.h>

#include "KyLog.h"
#include "MiniResult.h"
#include "PivCos.h"
#include "PivTables.h"
#include "PivTlv.h"

namespace ViZevuDorera {

namespace {

// Converts a card's public-key TLVs into a fixed record, and that record into a key blob.
// PivParsePublicKey picks the RSA or curve parser from the algorithm table, and the parsers check
// lengths against the table row before copying. Since only one RSA exponent is accepted, the
// record does not store it and PubKeyRecordToBlob writes it back as a constant.
const uint8_t kRsaExponent[] = {0x01, 0x00, 0x01};

KyResult ParseRsa(const PivKeyAlg& a, const uint8_t* data, uint32_t len, PivPubKeyRecord* record)
{
    PivTlv n, e;
    if (PivTlvFind(data, len, 0x81, &n) != KY_OK || PivTlvFind(data, len, 0x82, &e) != KY_OK)
        return KY_FAIL(KY_ERR_BAD_DATA);
    if (n.length != a.size) return KY_FAIL(KY_ERR_BAD_DATA);
    // Leading zeros are dropped before comparing, so 00 01 00 01 passes as 01 00 01. An empty or
    // all-zero exponent leaves no bytes and fails the length test.
    uint32_t skip = 0;
    while (skip < e.length && e.value[skip] == 0) ++skip;
    if (e.length - skip != sizeof kRsaExponent || memcmp(e.value + skip, kRsaExponent, sizeof kRsaExponent))
        return KY_FAIL(KY_ERR_BAD_DATA);  // only 65537 is accepted
    memcpy(record->key, n.value, n.length);
    record->keyBytes = n.length;
    return KY_OK;
}

KyResult ParseEcc(const PivKeyAlg& a, const uint8_t* data, uint32_t len, PivPubKeyRecord* record)
{
    PivTlv point;
    if (PivTlvFind(data, len, 0x86, &point) != KY_OK) return KY_FAIL(KY_ERR_BAD_DATA);
    // The length test comes first, so the format byte is read only from a point of full size, 65
    // bytes for P-256.
    if (point.length != 2 * a.size + 1 || point.value[0] != 0x04) return KY_FAIL(KY_ERR_BAD_DATA);
    memcpy(record->key, point.value + 1, 2 * a.size);
    record->keyBytes = 2 * a.size;
    return KY_OK;
}

}  // namespace

KyResult PivParsePublicKey(uint8_t alg, const uint8_t* data, uint32_t len, PivPubKeyRecord* record)
{
    const PivKeyAlg* a = PivFindKeyAlg(alg);
    if (!a || !record) return KY_ERR_PARAM;
    PivPubKeyRecord parsed{};
    parsed.alg = alg;
    parsed.keyType = a->keyType;
    parsed.keyLen = a->size;
    KyResult r = PivIsRsa(a) ? ParseRsa(*a, data, len, &parsed) : ParseEcc(*a, data, len, &parsed);
    // Parsing fills a local record, so a failure leaves the caller's untouched.
    if (r == KY_OK) *record = parsed;
    return r;
}

void PubKeyRecordToBlob(const PivPubKeyRecord& record, KyKeyBlob* blob)
{
    memset(blob, 0, sizeof *blob);
    blob->keyType = record.keyType;
    blob->keyLen = record.keyLen;
    // Capped so that an oversized keyBytes cannot make the copies read past record.key.
    uint32_t count = record.keyBytes <= sizeof record.key ? record.keyBytes : sizeof record.key;
    if (record.keyType == KY_KEYTYPE_RSA) {
        memcpy(blob->u.rsa.n, record.key, count);
        static const uint8_t e[4] = {0x00, 0x01, 0x00, 0x01};
        blob->u.rsa.exponentLen = sizeof e;
        memcpy(blob->u.rsa.e, e, sizeof e);
        return;
    }
    uint32_t half = count / 2;
    memcpy(blob->u.ecc.X, record.key, half);
    memcpy(blob->u.ecc.Y, record.key + half, half);
}

uint8_t PinPolicyFromMetadata(uint8_t policy, uint8_t slot)
{
    // A nonzero policy wins over the slot: 2 stays 2 even in 9C, while 0 there becomes 3.
    if (policy != 0) return policy;
    if (slot == 0x9C) return 3;
    if (slot == 0x9E) return 1;
    return 0;
}

}  // namespace ViZevuDorera

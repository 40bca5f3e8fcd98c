// The container map of a PIV card: one record synthesised per key slot that
// holds a key, merged with the map stored in 5FFF04 so that containers keep
// their names and default flag. Runs with the token lock held.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "KyCommon.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "PivTables.h"
#include "PivVFile.h"

namespace ViZevuDorera {

namespace {

const uint8_t kMapSlots[] = {0x9C, 0x9A, 0x9D, 0x9E};
const uint32_t kCertRoom = 8192;

// Key size in bits of a PIV algorithm, 0 when it has none.
uint16_t KeyBits(uint8_t alg)
{
    const PivKeyAlg* a = PivFindKeyAlg(alg);
    return a ? uint16_t(PivKeyBits(a)) : 0;
}

bool HasKey(const KeyInfo& k)
{
    return (k.flags & (KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY)) != 0;
}

KyResult MakeName(uint8_t keyRef, bool hasCert, uint32_t certObject, char16_t name[40])
{
    uint8_t r[4];
    KyResult res = KyGenRandomNonZeroChecked(r, sizeof r);
    if (res != KY_OK) return KY_FAIL(res);
    char text[40];
    snprintf(text, sizeof text, "88D89BA2-C6B5-%02X%02X-%02X%02X-%02X%02X%08X", r[0], r[1], r[2], r[3], keyRef,
             hasCert ? 1 : 0, unsigned(certObject));
    for (size_t i = 0; i < 40; ++i) name[i] = char16_t(uint8_t(text[i]));  // ASCII, NUL included
    name[39] = 0;
    return KY_OK;
}

// The stored descriptor takes the card's and the synthesised record gives
// its key up. Sizes come from the card's algorithm. Which halves of the key
// are objects stays the map's: a half deleted while the other still needs the
// card's key does not come back.
bool MergeKeyInfo(ContainerRecord& stored, KeyInfo& storedKey, uint16_t& storedBits,
                  std::vector<ContainerRecord>& synth)
{
    for (ContainerRecord& s : synth) {
        if (!(s.flags & CONTAINER_VALID) || !HasKey(s.exKey) || s.exKey.keyRef != storedKey.keyRef) continue;
        uint16_t bits = KeyBits(s.exKey.alg);
        if (!bits) {
            KY_LOG(KY_LOG_FAILED, "%s: unknown alg id: %u. KeyId is: %u", "MergeKeyInfo", s.exKey.alg,
                   s.exKey.keyRef);
            return false;
        }
        const uint8_t halves = storedKey.flags & (KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY);
        storedKey = s.exKey;
        storedKey.flags = uint8_t((storedKey.flags & ~(KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY)) | halves);
        memset(&s.exKey, 0, sizeof s.exKey);
        s.flags &= ~CONTAINER_VALID;
        if (stored.flags & CONTAINER_VALID) storedBits = bits;
        return true;
    }
    return false;
}

// The merged map as few records as the record's text allows: the heading,
// then each container record in hex on a line of its own (a record costs
// fresh ring pages in a short-lived process).
void LogMergedMap(const ContainerRecord* records, uint32_t n)
{
    constexpr size_t kText = 4096;  // a log record's text
    constexpr size_t kLine = 2 * sizeof(ContainerRecord);
    static_assert(kLine + 1 < kText, "a container record fits a log record");
    char text[kText + 1];
    size_t len = size_t(snprintf(text, sizeof text, "%s container info after merged:",
                                 "ViZevuDorera::CPivVFile::ReadCntMapFile"));
    for (uint32_t i = 0; i < n; ++i) {
        if (len + 1 + kLine > kText) {
            KyLog(KY_LOG_TRACE, __FILE__, __LINE__, "%s", text);
            len = 0;
        }
        if (len) text[len++] = '\n';
        KyBinToHexRaw(reinterpret_cast<const uint8_t*>(&records[i]), sizeof records[i], text + len);
        len += kLine;
        text[len] = 0;
    }
    KyLog(KY_LOG_TRACE, __FILE__, __LINE__, "%s", text);
}

}  // namespace

KyResult CPivVFile::BuildSlotContainer(uint8_t keyRef, ContainerRecord* record, PivSlotRead* read)
{
    if (!record) return KY_ERR_PARAM;
    memset(record, 0, sizeof *record);
    if (read) *read = PivSlotRead{};
    PivKeyMetadata meta;
    KyResult r = piv::GetKeyMetadata(*this, keyRef, &meta);
    if (r == KY_ERR_FILE_NOT_FOUND) return KY_OK;
    if (r != KY_OK) return KY_FAIL(r);
    ContainerRecord c{};
    c.exKey.keyRef = keyRef;
    c.exKey.alg = meta.alg;
    c.exKey.flags = KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY;
    c.exKeySize = KeyBits(meta.alg) ? KeyBits(meta.alg) : 384;  // any other algorithm counts as 384
    uint32_t certObject = CertObjectOfKey(keyRef);
    std::vector<uint8_t> cert(kCertRoom);
    uint32_t certLen = uint32_t(cert.size());
    r = ReadCertObject(certObject, cert.data(), &certLen);
    if (r != KY_OK) return KY_FAIL(r);
    if (certLen) {
        c.exKey.flags |= KEYINFO_CERT_OBJECT;
        c.exKey.certObject = certObject;
    }
    r = MakeName(keyRef, certLen != 0, certLen ? certObject : 0, c.name);
    if (r != KY_OK) return r;
    c.flags = CONTAINER_VALID;
    *record = c;
    if (read) {
        read->keyRef = keyRef;
        read->hasKey = true;
        read->publicKey = meta.publicKey;
        read->certObject = certObject;
        read->cert.assign(cert.begin(), cert.begin() + (certLen <= cert.size() ? certLen : 0));
    }
    return KY_OK;
}

uint64_t CPivVFile::MapDigest(const uint8_t* data, uint32_t len)
{
    uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
    for (uint32_t i = 0; i < len; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
    return h ^ len;
}

KyResult CPivVFile::ReadCntMapFile(ContainerRecord* records, uint32_t* count)
{
    return ReadCntMapFile(records, count, nullptr);
}

KyResult CPivVFile::ReadCntMapFile(ContainerRecord* records, uint32_t* count, uint64_t* storedDigest)
{
    return ReadCntMapFile(records, count, storedDigest, nullptr);
}

KyResult CPivVFile::ReadCntMapFile(ContainerRecord* records, uint32_t* count, uint64_t* storedDigest,
                                   std::vector<PivSlotRead>* slots)
{
    if (!count) return KY_ERR_PARAM;
    const uint32_t capacity = records ? *count : 0;
    std::vector<ContainerRecord> synth(sizeof kMapSlots);
    std::vector<PivSlotRead> reads(slots ? sizeof kMapSlots : 0);
    int firstValid = -1;
    for (size_t i = 0; i < sizeof kMapSlots; ++i) {
        KyResult r = BuildSlotContainer(kMapSlots[i], &synth[i], slots ? &reads[i] : nullptr);
        if (r != KY_OK) return KY_FAIL(r);
        synth[i].keyRef = kMapSlots[i];
        if (firstValid < 0 && (synth[i].flags & CONTAINER_VALID)) firstValid = int(i);
    }
    std::vector<uint8_t> content(PIV_CERT_OBJECT_MAX);
    uint32_t len = uint32_t(content.size());
    KyResult r = piv::GetWrappedObject(*this, PIV_CNT_MAP_OBJECT, content.data(), &len);
    if (r == KY_ERR_FILE_NOT_FOUND) len = 0;
    else if (r != KY_OK) return KY_FAIL(r);
    if (storedDigest) *storedDigest = MapDigest(content.data(), len);
    std::vector<ContainerRecord> stored(len / sizeof(ContainerRecord));
    if (!stored.empty()) memcpy(stored.data(), content.data(), stored.size() * sizeof(ContainerRecord));

    bool anyDefault = false;
    for (ContainerRecord& s : stored) {
        anyDefault = anyDefault || (s.flags & CONTAINER_DEFAULT);
        if (HasKey(s.sigKey)) {
            s.keyRef = s.sigKey.keyRef;
            MergeKeyInfo(s, s.sigKey, s.sigKeySize, synth);
        }
        if (HasKey(s.exKey)) {
            s.keyRef = s.exKey.keyRef;
            MergeKeyInfo(s, s.exKey, s.exKeySize, synth);
        }
    }
    uint32_t total = uint32_t(stored.size());
    for (const ContainerRecord& s : synth) total += (s.flags & CONTAINER_VALID) ? 1 : 0;
    if (total > capacity) {
        *count = total;
        return KY_ERR_MORE_DATA;
    }
    if (!anyDefault && firstValid >= 0 && (synth[firstValid].flags & CONTAINER_VALID))
        synth[firstValid].flags |= CONTAINER_DEFAULT;
    uint32_t n = 0;
    for (const ContainerRecord& s : stored) records[n++] = s;
    for (const ContainerRecord& s : synth)
        if (s.flags & CONTAINER_VALID) records[n++] = s;
    LogMergedMap(records, n);
    *count = total;
    if (slots) slots->swap(reads);
    return KY_OK;
}

}  // namespace ViZevuDorera

// Self-issued v3 certificates: the TBSCertificate and the complete DER around
// a signature that the key made.
#include "KyCert.h"
#include "KyBer.h"
#include "KyCommon.h"
#include "KyDerBuild.h"
#include "KyDerKey.h"
#include "KyDerKeyInfo.h"
#include "KyDerSignature.h"
#include "KyEcc.h"
#include "KyHash.h"
#include "KyKeyBlob.h"
#include "KyLasting.h"
#include "KyTime.h"

#include <stdio.h>
#include <string.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

#define KY_CERT_YEARS          30
#define KY_CERT_NOT_AFTER_MAX  47u
#define KY_CERT_SIGNATURE_MAX  4096u

const char kOidKeyUsage[] = "2.5.29.15";
const char kOidSubjectKeyId[] = "2.5.29.14";

// The signatureAlgorithm of the self-issued certificate.
const char* SignatureOid(uint32_t keyType)
{
    // Each OID names a hash as well as a key type: SHA-256 for RSA and ECDSA, SM3 for SM2.
    // SignatureHash has to give the same pairing, or RecallTbs would check signatures with the
    // wrong digest. A null result means the key type is not supported, and BuildTbs refuses it.
    if (keyType == KY_KEYTYPE_RSA) return "1.2.840.113549.1.1.11";
    if (keyType == KY_KEYTYPE_SM2) return "1.2.156.10197.1.501";
    if ((keyType & KY_CURVE_ECC_BIT) && KyDerKeyCoordLen(keyType)) return "1.2.840.10045.4.3.2";
    return nullptr;
}


bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// notBefore now, notAfter 30 years on (February 29 becomes March 1).
KyResult ValidityTexts(const char* notAfterText, std::string& before, std::string& after, bool& generalized)
{
    KyTime now;
    KyResult r = KyTimeGetCurrent(&now);
    if (r != KY_OK) return r;
    KyTime later = now;
    later.year = uint16_t(now.year + KY_CERT_YEARS);
    // Keeps the date valid: 2024-02-29 plus 30 years falls in 2054, which has no February 29, so
    // it becomes 2054-03-01.
    if (later.month == 2 && later.day == 29 && !IsLeap(later.year)) {
        later.month = 3;
        later.day = 1;
    }
    // X.509 uses UTCTime through 2049 and GeneralizedTime from 2050, as a two-digit year cannot go
    // further. One flag serves both times: a start in 2025 ends in 2055, so both are generated
    // with four-digit years.
    generalized = now.year >= 2050 || later.year >= 2050;
    auto format = [generalized](const KyTime& t) {
        char text[32];
        if (generalized)
            snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02uZ", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
        else
            snprintf(text, sizeof text, "%02u%02u%02u%02u%02u%02uZ", t.year % 100u, t.month, t.day,
                     t.hour, t.minute, t.second);
        return std::string(text);
    };
    before = format(now);
    after = notAfterText ? std::string(notAfterText) : format(later);
    return KY_OK;
}

KyResult NewTime(const std::string& text, bool generalized, KyBerNode** node)
{
    return generalized ? KyDerNewGeneralizedTime(text.c_str(), node) : KyDerNewUtcTime(text.c_str(), node);
}

// Appends each built node to parent; stops at the first failure.
class Builder {
public:
    // The parent is borrowed, not owned, and must outlive the chain. Nodes are appended in call
    // order, which becomes their order in the encoding.
    explicit Builder(KyBerNode* parent) : parent_(parent) {}
    Builder& Add(const std::function<KyResult(KyBerNode**)>& make)
    {
        // After a failure the later makers are not even run, so result() reports the first error
        // and no further nodes are created.
        if (result_ != KY_OK) return *this;
        KyBerNode* node = nullptr;
        result_ = make(&node);
        if (result_ == KY_OK) result_ = KyDerAppend(parent_, &node);
        return *this;
    }
    // Appends a node made before (taken in every case).
    Builder& Take(KyBerNode* node)
    {
        // This node exists before the chain runs, so when an earlier step has failed it must be
        // freed here or it would leak.
        if (result_ == KY_OK) result_ = KyDerAppend(parent_, &node);
        else KyBerDeleteTree(node);
        return *this;
    }
    KyResult result() const { return result_; }

private:
    KyBerNode* parent_;
    KyResult result_ = KY_OK;
};

// Moves the raw pointer into the owner at once, so callers can return early on later errors
// without freeing the sequence themselves.
KyResult NewSequence(KyBerNodePtr& seq)
{
    KyBerNode* raw = nullptr;
    KyResult r = KyDerNewSequence(&raw);
    seq.reset(raw);
    return r;
}

// serialNumber: the first four bytes of MD5(name) as a little-endian number.
KyResult NewSerial(const uint8_t* nameDer, uint32_t nameLen, KyBerNode** node)
{
    uint8_t md5[16];
    // KyHash returns the digest length, so anything but 16 means there is no complete MD5 to read
    // from.
    if (KyHash(KY_HASH_MD5, nameDer, nameLen, md5) != 16) return KYR_BAD_PARAM;
    // A digest starting 01 02 03 04 gives 0x04030201. The serial depends on the name alone, so
    // certificates for the same name share it.
    uint32_t v = uint32_t(md5[0]) | uint32_t(md5[1]) << 8 | uint32_t(md5[2]) << 16 | uint32_t(md5[3]) << 24;
    return KyDerNewIntegerU32(v, node);
}

KyResult NewName(const uint8_t* nameDer, uint32_t nameLen, KyBerNode** node)
{
    // Decodes a fresh tree on each call. Issuer and subject hold equal content but need separate
    // nodes, since each is linked into the TBS and freed with it.
    return KyBerDecode(nameDer, nameLen, node);
}

KyResult NewValidity(const char* notAfterText, KyBerNode** node)
{
    std::string before, after;
    bool generalized = false;
    KyResult r = ValidityTexts(notAfterText, before, after, generalized);
    if (r != KY_OK) return r;
    KyBerNode* a = nullptr;
    KyBerNode* b = nullptr;
    r = NewTime(before, generalized, &a);
    if (r == KY_OK) r = NewTime(after, generalized, &b);
    // On success a points to the new SEQUENCE that holds both times, which is why a is what gets
    // returned.
    if (r == KY_OK) r = KyDerWrap2(0x30, &a, &b);
    // One cleanup for a failure at any of the three steps; the caller receives no node then, so
    // both must be released here.
    if (r != KY_OK) {
        KyBerDeleteTree(a);
        KyBerDeleteTree(b);
        return r;
    }
    *node = a;
    return KY_OK;
}

// SEQUENCE { OID, OCTET STRING { inner } }
KyResult NewExtension(const char* oid, const std::vector<uint8_t>& inner, KyBerNode** node)
{
    KyBerNode* id = nullptr;
    KyBerNode* value = nullptr;
    // inner is already the complete DER of the extension's value; the OCTET STRING only carries
    // it. No critical flag is written, which means FALSE by the X.509 default.
    KyResult r = KyDerNewOid(oid, &id);
    if (r == KY_OK) r = KyDerNewOctetString(inner.data(), uint32_t(inner.size()), &value);
    if (r == KY_OK) r = KyDerWrap2(0x30, &id, &value);
    if (r != KY_OK) {
        KyBerDeleteTree(id);
        KyBerDeleteTree(value);
        return r;
    }
    *node = id;
    return KY_OK;
}

// Each result is a whole BIT STRING: tag, length 2, count of unused bits, then the usage bits from
// the top down. 0x38 is 0011 1000, so bits 2, 3 and 4 are set: keyEncipherment, dataEncipherment
// and keyAgreement. 0xC0 sets bits 0 and 1, and 0xF8 is the union of the two.
std::vector<uint8_t> KeyUsageDer(uint32_t kind)
{
    switch (kind) {
    case KY_CERT_KU_ENCRYPTION: return {0x03, 0x02, 0x03, 0x38};
    case KY_CERT_KU_SIGNATURE: return {0x03, 0x02, 0x04, 0xC0};
    case KY_CERT_KU_BOTH: return {0x03, 0x02, 0x03, 0xF8};
    default: return {0x03, 0x02, 0x00, 0xF8};
    }
}

// [3] { SEQUENCE { keyUsage, subjectKeyIdentifier } }
KyResult NewExtensions(uint32_t kind, const KyBerNode* keyBits, KyBerNode** node)
{
    // The key identifier is SHA-1 of the subjectPublicKey bits after the unused-bits byte.
    std::vector<uint8_t> ski = {0x04, 0x14};
    // 04 14 is the header of a 20-byte OCTET STRING; the resize makes room for the SHA-1 digest,
    // written from offset 2.
    ski.resize(2 + 20);
    if (!keyBits->value || keyBits->length < 1 ||
        KyHash(KY_HASH_SHA1, keyBits->value + 1, keyBits->length - 1, ski.data() + 2) != 20)
        return KYR_BAD_PARAM;
    KyBerNodePtr list;
    KyResult r = NewSequence(list);
    if (r != KY_OK) return r;
    r = Builder(list.get())
            .Add([&](KyBerNode** n) { return NewExtension(kOidKeyUsage, KeyUsageDer(kind), n); })
            .Add([&](KyBerNode** n) { return NewExtension(kOidSubjectKeyId, ski, n); })
            .result();
    if (r != KY_OK) return r;
    // Ownership leaves the smart pointer because KyDerWrap replaces the pointer it is given. From
    // here on, a failure has to free the node by hand.
    KyBerNode* wrapped = list.release();
    r = KyDerWrap(0xA3, &wrapped);
    if (r != KY_OK) {
        KyBerDeleteTree(wrapped);
        return r;
    }
    *node = wrapped;
    return KY_OK;
}

KyResult NewSignatureAlgId(uint32_t keyType, KyBerNode** node)
{
    // Serves both the signature field inside the TBS and the outer signatureAlgorithm; X.509
    // requires the two to be identical, so keep them coming from here.
    const char* oid = SignatureOid(keyType);
    if (!oid) return KYR_BAD_PARAM;
    return KyDerNewAlgId(oid, nullptr, node);
}

KyResult NewVersion(KyBerNode** node)
{
    // Version numbers count from zero, so 2 means v3. It sits in an explicit [0] tag, giving A0 03
    // 02 01 02.
    KyResult r = KyDerNewIntegerU32(2, node);
    if (r == KY_OK) r = KyDerWrap(0xA0, node);
    return r;
}

KyResult BuildTbs(const KyKeyBlob* key, const uint8_t* nameDer, uint32_t nameLen, uint32_t kind,
                  const char* notAfterText, std::vector<uint8_t>& der)
{
    // Refuses unsupported key types before any node is built.
    if (!SignatureOid(key->keyType)) return KYR_BAD_PARAM;
    if (notAfterText && strlen(notAfterText) > KY_CERT_NOT_AFTER_MAX) return KYR_BAD_PARAM;
    KyBerNode* raw = nullptr;
    KyResult r = KyDerBuildPublicKeyInfo(key, &raw);
    if (r != KY_OK) return r;
    KyBerNodePtr spki(raw);
    KyBerNodePtr tbs;
    r = NewSequence(tbs);
    if (r != KY_OK) return r;
    KyBerNode* ext = nullptr;
    // Has to happen before the chain below: the key identifier is hashed from the second child of
    // the public key info, the subjectPublicKey bits, and Take later hands that tree to the TBS.
    r = NewExtensions(kind, KyBerChildAt(spki.get(), 1), &ext);
    if (r != KY_OK) return r;
    // The order is fixed by X.509: version, serialNumber, signature, issuer, validity, subject,
    // subjectPublicKeyInfo, extensions. Swapping calls would give a structure that parsers reject
    // or misread.
    r = Builder(tbs.get())
            .Add(NewVersion)
            .Add([&](KyBerNode** n) { return NewSerial(nameDer, nameLen, n); })
            .Add([&](KyBerNode** n) { return NewSignatureAlgId(key->keyType, n); })
            .Add([&](KyBerNode** n) { return NewName(nameDer, nameLen, n); })
            .Add([&](KyBerNode** n) { return NewValidity(notAfterText, n); })
            .Add([&](KyBerNode** n) { return NewName(nameDer, nameLen, n); })
            .Take(spki.release())
            .Take(ext)
            .result();
    if (r != KY_OK) return r;
    return KyDerEncodeToVector(tbs.get(), der);
}

// TBSes handed out by KyCertGenTbs, each with what it was built from. The key
// signs its TBS between the two calls; rebuilding it would take a later time
// and leave the signature not matching, so KyCertGenSelfSigned takes the one
// that was handed out. Each generation keeps its own entry, so generations
// that run at once (several tokens, several threads) each find theirs; the
// oldest entries make room for new ones.
struct HandedOutTbs {
    // Serialized arguments from TbsInputs, compared byte for byte as the lookup key.
    std::vector<uint8_t> inputs;
    std::vector<uint8_t> tbs;
};

struct HandedOutTable {
    // Guards entries; RememberTbs and RecallTbs both hold it whenever they touch the deque.
    std::mutex lock;
    std::deque<HandedOutTbs> entries;  // oldest first
};

// Bounds the memory held. The 33rd distinct entry pushes out the oldest, and a generation whose
// entry is gone falls back to a rebuild in KyCertGenSelfSigned.
constexpr size_t kMaxHandedOut = 32;

// Never destroyed: a host may still call in from its exit handlers.
HandedOutTable& HandedOut()
{
    static KyLasting<HandedOutTable> table;
    return table.get();
}

// Flattens the arguments into one byte string: three header fields, the encoded public key, the
// name, then the optional text. Both public functions must pass the same arguments, as a
// difference in any of these means the lookup misses.
std::vector<uint8_t> TbsInputs(const KyKeyBlob* key, const uint8_t* nameDer, uint32_t nameLen, uint32_t kind,
                               const char* notAfterText)
{
    std::vector<uint8_t> in;
    uint32_t n = 0;
    // The first call has no buffer and only asks for the size; the second fills the bytes.
    if (KyDerEncodePublicKey(key, nullptr, &n) == KY_OK) {
        in.resize(n);
        KyDerEncodePublicKey(key, in.data(), &n);
    }
    // The third field tells a missing notAfterText from an empty one. The fields are copied in
    // host byte order, which is enough because the result is only compared within this process.
    const uint32_t fields[3] = {key->keyType, kind, notAfterText ? 1u : 0u};
    const uint8_t* header = reinterpret_cast<const uint8_t*>(fields);
    in.insert(in.begin(), header, header + sizeof fields);
    in.insert(in.end(), nameDer, nameDer + nameLen);
    if (notAfterText) in.insert(in.end(), notAfterText, notAfterText + strlen(notAfterText) + 1);
    return in;
}

void RememberTbs(std::vector<uint8_t> inputs, std::vector<uint8_t> tbs)
{
    HandedOutTable& handedOut = HandedOut();
    std::lock_guard<std::mutex> guard(handedOut.lock);
    // A TBS has one-second resolution, so two calls within a second can yield equal bytes. Keeping
    // one copy stops repeats from pushing out other generations' entries.
    for (const HandedOutTbs& e : handedOut.entries)
        if (e.inputs == inputs && e.tbs == tbs) return;  // the same second handed out twice
    // Evicting before the push keeps the deque at kMaxHandedOut entries or fewer.
    if (handedOut.entries.size() == kMaxHandedOut) handedOut.entries.pop_front();
    handedOut.entries.push_back(HandedOutTbs{std::move(inputs), std::move(tbs)});
}

// The hash the self-issued certificate is signed with.
uint32_t SignatureHash(uint32_t keyType) { return keyType == KY_KEYTYPE_SM2 ? KY_HASH_SM3 : KY_HASH_SHA256; }

bool SignatureFits(const KyKeyBlob* key, const std::vector<uint8_t>& tbs, const uint8_t* signature,
                   uint32_t sigLen)
{
    uint32_t hash = SignatureHash(key->keyType);
    // An SM2 signature may be made over a digest with or without the Z value, so both are tried;
    // other key types get a single attempt.
    for (uint32_t useZ : {1u, 0u}) {
        if (KyPubKeyVerifyData(key, useZ, hash, tbs.data(), uint32_t(tbs.size()), signature, sigLen) == KY_OK)
            return true;
        if (key->keyType != KY_KEYTYPE_SM2) break;  // only SM2 digests differ with Z
    }
    return false;
}

// The TBS handed out for these inputs. When the same key and name were given
// out more than once (a later second each time), the one the signature was
// made over; failing that, the newest.
bool RecallTbs(const std::vector<uint8_t>& inputs, const KyKeyBlob* key, const uint8_t* signature,
               uint32_t sigLen, std::vector<uint8_t>& tbs)
{
    // Matches are copied out so that the lock is released before the signature checks below, which
    // would otherwise hold up other threads.
    std::vector<std::vector<uint8_t>> candidates;  // newest first
    {
        HandedOutTable& handedOut = HandedOut();
        std::lock_guard<std::mutex> guard(handedOut.lock);
        for (auto e = handedOut.entries.rbegin(); e != handedOut.entries.rend(); ++e)
            if (e->inputs == inputs) candidates.push_back(e->tbs);
    }
    if (candidates.empty()) return false;
    // The newest match is the default and stays in place when no candidate fits the signature.
    tbs = candidates.front();
    // Verification is spent only on choosing between several matches; a lone one is returned
    // without checking the signature against it.
    if (candidates.size() == 1) return true;
    for (const auto& candidate : candidates) {
        if (SignatureFits(key, candidate, signature, sigLen)) {
            tbs = candidate;
            break;
        }
    }
    return true;
}

KyResult SignatureBits(const KyKeyBlob* key, const uint8_t* signature, uint32_t sigLen,
                       std::vector<uint8_t>& bits)
{
    // An RSA signature goes into the BIT STRING as it stands, while the other key types need r and
    // s wrapped in DER.
    if (key->keyType == KY_KEYTYPE_RSA) {
        bits.assign(signature, signature + sigLen);
        return KY_OK;
    }
    // r and s are equal halves of the input, so an odd length cannot be split.
    if (sigLen % 2 || sigLen > KY_CERT_SIGNATURE_MAX) return KYR_BAD_PARAM;
    uint32_t n = 0;
    KyResult r = KyDerEncodeEccSignature(signature, sigLen, nullptr, &n);
    if (r != KY_OK) return r;
    // n is the size reported by the first call, which had no output buffer; the second call
    // encodes into exactly that room.
    bits.resize(n);
    return KyDerEncodeEccSignature(signature, sigLen, bits.data(), &n);
}

// With a short buffer nothing is copied, and *outLen tells the size needed. out is not checked for
// null here; both public callers do that first.
KyResult HandOut(const std::vector<uint8_t>& der, uint8_t* out, uint32_t* outLen)
{
    if (der.size() > *outLen) {
        *outLen = uint32_t(der.size());
        return KYR_BUFFER_TOO_SMALL;
    }
    memcpy(out, der.data(), der.size());
    *outLen = uint32_t(der.size());
    return KY_OK;
}

} // namespace

KyResult KyCertGenTbs(const KyKeyBlob* key, const uint8_t* nameDer, uint32_t nameLen, uint32_t kind,
                      const char* notAfterText, uint8_t* out, uint32_t* outLen)
{
    if (!key || !nameDer || nameLen == 0 || !out || !outLen) return KYR_BAD_PARAM;
    std::vector<uint8_t> tbs;
    KyResult r = BuildTbs(key, nameDer, nameLen, kind, notAfterText, tbs);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    r = HandOut(tbs, out, outLen);
    // Remembered only once the caller really has the bytes. After KYR_BUFFER_TOO_SMALL the next
    // call builds a new TBS with its own time, and that one is what gets signed.
    if (r == KY_OK) RememberTbs(TbsInputs(key, nameDer, nameLen, kind, notAfterText), std::move(tbs));
    return r;
}

KyResult KyCertGenSelfSigned(const KyKeyBlob* key, const uint8_t* nameDer, uint32_t nameLen,
                             uint32_t kind, const char* notAfterText, const uint8_t* signature,
                             uint32_t sigLen, uint8_t* out, uint32_t* outLen)
{
    if (!key || !nameDer || nameLen == 0 || !signature || sigLen == 0 || !out || !outLen)
        return KYR_BAD_PARAM;
    std::vector<uint8_t> tbsDer, sigBits, certDer;
    KyResult r = KY_OK;
    // Without a remembered TBS a new one is built with the current time, so the signature matches
    // only if those bytes come out the same as the signed ones.
    if (!RecallTbs(TbsInputs(key, nameDer, nameLen, kind, notAfterText), key, signature, sigLen, tbsDer))
        r = BuildTbs(key, nameDer, nameLen, kind, notAfterText, tbsDer);
    if (r == KY_OK) r = SignatureBits(key, signature, sigLen, sigBits);
    KyBerNodePtr cert;
    if (r == KY_OK) r = NewSequence(cert);
    // The TBS is decoded into nodes and encoded again as part of the certificate. This must
    // reproduce the signed bytes exactly, or the signature no longer verifies.
    if (r == KY_OK)
        r = Builder(cert.get())
                .Add([&](KyBerNode** n) { return KyBerDecode(tbsDer.data(), uint32_t(tbsDer.size()), n); })
                .Add([&](KyBerNode** n) { return NewSignatureAlgId(key->keyType, n); })
                .Add([&](KyBerNode** n) {
                    return KyDerNewBitString(sigBits.data(), uint32_t(sigBits.size()), n);
                })
                .result();
    if (r == KY_OK) r = KyDerEncodeToVector(cert.get(), certDer);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    // The remembered TBS is not removed, so a caller told that the buffer is too small can repeat
    // the call and still find it while it remains in the table.
    return HandOut(certDer, out, outLen);
}

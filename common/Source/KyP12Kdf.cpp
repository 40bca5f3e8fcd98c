// The PKCS#12 key derivation (RFC 7292 appendix B.2) and the PBE on top of it.
#include "KyBer.h"
#include "KyCommon.h"
#include "KyHash.h"
#include "KyOid.h"
#include "KyP12.h"
#include "KyP5.h"
#include "KySymm.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

// Data repeated to v * ceil(n / v) bytes.
void Stretch(const uint8_t* p, uint32_t n, uint32_t v, std::vector<uint8_t>& out)
{
    if (n == 0) return;
    // The length is rounded up to whole blocks of v. With v = 64, an 8-byte salt gives 64 bytes,
    // the salt eight times over, and a 66-byte BMP password gives 128.
    size_t total = size_t(v) * ((n + v - 1) / v);
    for (size_t i = 0; i < total; ++i) out.push_back(p[i % n]);
}

// Ij = (Ij + B + 1) mod 2^(8v), big-endian.
void AddBlock(uint8_t* ij, const uint8_t* b, uint32_t v)
{
    // The starting carry of 1 is the + 1 of the formula. Bytes 00 FF plus 00 01 give 01 01: FF +
    // 01 + 1 is 0x101, so 01 stays and 1 carries. A carry out of the first byte is dropped, which
    // is the mod 2^(8v).
    unsigned carry = 1;
    for (uint32_t k = v; k-- > 0;) {
        unsigned sum = unsigned(ij[k]) + b[k] + carry;
        ij[k] = uint8_t(sum);
        carry = sum >> 8;
    }
}

} // namespace

KyResult KyP12Kdf(const char* password, uint32_t passwordLen, const uint8_t* salt, uint32_t saltLen,
                  uint8_t id, uint32_t iterations, uint32_t hashAlgId, uint8_t* out, uint32_t outLen)
{
    if (!out || outLen == 0 || (!salt && saltLen)) return KYR_BAD_PARAM;
    uint32_t v = 0, u = 0;
    // b below holds 128 bytes, so a hash with a larger block is refused here.
    if (KyHashGetAlgInfo(hashAlgId, &v, nullptr, &u) != KY_OK || u == 0 || u > 64 || v > 128)
        return KYR_ALG_UNAVAILABLE;
    if (iterations == 0) iterations = 1;
    // The count is checked before any hashing, so a refused one costs no work.
    KyResult limit = KyPbeCheckIterations(iterations);
    if (limit != KY_OK) return limit;
    uint8_t* bmp = nullptr;
    uint32_t bmpLen = 0;
    if (password && !KyP12PasswordToBmp(int32_t(passwordLen), password, &bmp, &bmpLen)) return KYR_NO_MEMORY;
    std::vector<uint8_t> d(v, id), i;
    Stretch(salt, saltLen, v, i);
    Stretch(bmp, bmpLen, v, i);
    if (bmp) {
        KySecureZero(bmp, bmpLen);
        free(bmp);
    }
    std::vector<uint8_t> di(d);
    uint8_t a[KY_HASH_MAX_DIGEST];
    uint8_t b[128];
    KyResult r = KY_OK;
    for (uint32_t done = 0; done < outLen;) {
        di.resize(v);
        di.insert(di.end(), i.begin(), i.end());
        if (KyHash(hashAlgId, di.data(), uint32_t(di.size()), a) != u) r = KYR_ALG_UNAVAILABLE;
        for (uint32_t k = 1; r == KY_OK && k < iterations; ++k)
            if (KyHash(hashAlgId, a, u, a) != u) r = KYR_ALG_UNAVAILABLE;
        if (r != KY_OK) break;
        // A 24-byte key from SHA-1 takes two rounds, 20 bytes and then 4.
        uint32_t take = outLen - done < u ? outLen - done : u;
        memcpy(out + done, a, take);
        done += take;
        if (done == outLen) break;
        // Repeats the digest over a block: for v = 64 and u = 20, three copies and its first 4
        // bytes.
        for (uint32_t k = 0; k < v; ++k) b[k] = a[k % u];
        // Stretch made i a multiple of v long, so each AddBlock call stays inside it.
        for (size_t j = 0; j < i.size(); j += v) AddBlock(&i[j], b, v);
    }
    KySecureZero(a, sizeof a);
    KySecureZero(b, sizeof b);
    KySecureZero(i.data(), uint32_t(i.size()));
    KySecureZero(di.data(), uint32_t(di.size()));
    return r;
}

KyResult KyP12PbeDeriveKey(const KyBerNode* algId, const char* password, uint32_t* symmAlgId,
                           uint32_t* mode, uint8_t* key, uint32_t* keyLen, uint8_t* iv, uint32_t* ivLen)
{
    if (!algId || !symmAlgId || !mode || !keyLen || !ivLen) return KYR_BAD_PARAM;
    const KyBerNode* oid = KyBerChildAt(algId, 0);
    if (algId->tag != 0x30 || !oid) return KYR_BAD_DATA;
    uint32_t hash = 0, symm = 0, m = 0, block = 0, klen = 0;
    KyResult r = KyDerOidToCipher(oid, &hash, &symm, &m);
    if (r != KY_OK) return r;
    if (hash == 0) return KYR_BAD_DATA;  // a bare cipher, not a PBE identifier
    r = KySymmGetInfo(symm, &block, &klen);
    if (r != KY_OK) return r;
    // Both needed lengths are reported even if just one buffer is short. This comes before the
    // parameters are parsed, so a size query needs only a known identifier.
    if (!key || *keyLen < klen || !iv || *ivLen < block) {
        *keyLen = klen;
        *ivLen = block;
        return KYR_BUFFER_TOO_SMALL;
    }
    // pkcs-12PbeParams ::= SEQUENCE { salt OCTET STRING, iterations INTEGER }
    const KyBerNode* params = oid->next;
    const KyBerNode* salt = KyBerChildAt(params, 0);
    if (!params || params->tag != 0x30 || !salt || salt->tag != 0x04 || salt->length == 0)
        return KYR_BAD_DATA;
    // The first INTEGER after the salt is the count. Without one, or with a value below 1, one
    // iteration is used.
    int32_t count = 1;
    for (const KyBerNode* n = salt->next; n; n = n->next) {
        if (n->tag != 0x02) continue;
        if (KyBerGetInt(n, &count) != KY_OK || count < 1) count = 1;
        break;
    }
    uint32_t pwLen = password ? uint32_t(strlen(password)) : 0;
    // Key and IV share password, salt and count. Only the id byte that fills D keeps them
    // different.
    r = KyP12Kdf(password, pwLen, salt->value, salt->length, KY_P12_ID_KEY, uint32_t(count), hash, key, klen);
    if (r == KY_OK)
        r = KyP12Kdf(password, pwLen, salt->value, salt->length, KY_P12_ID_IV, uint32_t(count), hash, iv, block);
    if (r != KY_OK) return r;
    *keyLen = klen;
    *ivLen = block;
    *symmAlgId = symm;
    *mode = m;
    return KY_OK;
}

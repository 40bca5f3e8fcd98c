// PIV operations on asymmetric keys: generation, import, deletion, metadata,
// and the private-key operations (sign or decrypt, ECDH).
#include <string.h>

#include "KyCommon.h"
#include "KyDerSignature.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "PivApdu.h"
#include "PivTables.h"
#include "PivTlv.h"

namespace ViZevuDorera {
namespace piv {

namespace {

// Builds the card commands for asymmetric keys and turns the answers into records, metadata or raw
// output. Each public function checks its slot, and the algorithm where it takes one, against the
// constant tables before anything is sent, so a bad argument never reaches the card. Generate and
// Import serve both the default-policy and the explicit-policy entry points; signing, decryption
// and key agreement go through Authenticate. Nothing is remembered between calls: the card session
// lives in the cos object that is passed along.
const uint8_t kDefaultPolicy = 0x02;  // AA 01 02: the fixed policy when the caller names none

// Both pointers refer to rows of constant tables, so nothing here is owned, and they are usable
// only after CheckKeyArgs has returned true.
struct KeyArgs {
    const PivKeySlot* slot;
    const PivKeyAlg* alg;
};

// Slot and algorithm are looked up independently: any listed algorithm passes with any listed
// slot. On false either member may be null, so callers return at once.
bool CheckKeyArgs(uint8_t slot, uint8_t alg, KeyArgs* args)
{
    args->slot = PivFindKeySlot(slot);
    args->alg = PivFindKeyAlg(alg);
    return args->slot && args->alg;
}

// AA 01 pinPolicy, and B0 01 bioPolicy when one is given.
void PutPolicy(KyWipedBytes& out, uint8_t pinPolicy, const uint8_t* bioPolicy)
{
    PivTlvPut(out, 0xAA, &pinPolicy, 1);
    // A null bioPolicy leaves tag B0 out altogether, which differs from a policy of zero, sent as
    // B0 01 00.
    if (bioPolicy) PivTlvPut(out, 0xB0, bioPolicy, 1);
}

KyResult Generate(CPivCos& cos, uint8_t slot, uint8_t alg, uint8_t pinPolicy, const uint8_t* bioPolicy,
                  PivPubKeyRecord* record)
{
    KeyArgs a;
    if (!record || !CheckKeyArgs(slot, alg, &a)) return KY_ERR_PARAM;
    static const uint8_t kExponent[] = {0x01, 0x00, 0x01};
    KyWipedBytes inner, data;
    PivTlvPut(inner, 0x80, &alg, 1);
    // Tag 81 is present for curves too, but empty. For algorithm 0x11 with policy 2 the data is AC
    // 08 80 01 11 81 00 AA 01 02; an RSA request carries 81 03 01 00 01 instead.
    if (PivIsRsa(a.alg))
        PivTlvPut(inner, 0x81, kExponent, sizeof kExponent);
    else
        PivTlvPut(inner, 0x81, nullptr, 0);
    PutPolicy(inner, pinPolicy, bioPolicy);
    PivTlvPut(data, 0xAC, inner.data(), uint32_t(inner.size()));
    KyWipedBytes answer;
    KyResult r = PivExchange(cos, PivCmd(0x47, 0x00, slot, data), &answer);
    if (r != KY_OK) return r;
    PivTlv key;
    // PivParsePublicKey expects the contents of 7F49 without that wrapper, so an answer lacking it
    // is rejected here.
    if (PivTlvFind(answer.data(), uint32_t(answer.size()), 0x7F49, &key) != KY_OK) return KY_FAIL(KY_ERR_BAD_DATA);
    return PivParsePublicKey(alg, key.value, key.length, record);
}

// The private key's TLVs: RSA 01-05 and 07 n, curve 06 d and 07 04 X Y.
KyResult PutPrivateKey(KyWipedBytes& out, const PivKeyAlg& a, const KyKeyBlob& key)
{
    // The copies below take their lengths from the table row, so the blob must match it in type
    // and size first.
    if (key.keyType != a.keyType || key.keyLen != a.size) return KY_ERR_PARAM;
    // Room for every TLV (values under 4 * size, six headers of at most four
    // bytes) and the policies after them, taken once.
    out.reserve(out.size() + 4 * a.size + 32);
    // The five RSA CRT parts are each half the modulus length: 128 bytes for a 256-byte modulus.
    uint32_t half = a.size / 2;
    if (PivIsRsa(&a)) {
        const KyRsaKeyMaterial& k = key.u.rsa;
        const uint8_t* parts[] = {k.p, k.q, k.dp, k.dq, k.qinv};
        // The array order fixes the tags, p as 01 through qinv as 05, so reordering parts would
        // mislabel the key.
        for (uint8_t i = 0; i < 5; ++i) PivTlvPut(out, uint8_t(0x01 + i), parts[i], half);
        PivTlvPut(out, 0x07, k.n, a.size);
        return KY_OK;
    }
    const KyEccKeyMaterial& k = key.u.ecc;
    PivTlvPut(out, 0x06, k.d, a.size);
    // The leading 04 marks an uncompressed point; with 32-byte coordinates the value is 65 bytes.
    KyWipedBytes point{0x04};
    point.insert(point.end(), k.X, k.X + a.size);
    point.insert(point.end(), k.Y, k.Y + a.size);
    PivTlvPut(out, 0x07, point.data(), uint32_t(point.size()));
    return KY_OK;
}

KyResult Import(CPivCos& cos, uint8_t slot, uint8_t alg, const KyKeyBlob* key, uint8_t pinPolicy,
                const uint8_t* bioPolicy)
{
    KeyArgs a;
    if (!key || !CheckKeyArgs(slot, alg, &a)) return KY_ERR_PARAM;
    KyWipedBytes data;
    KyResult r = PutPrivateKey(data, *a.alg, *key);
    if (r != KY_OK) return r;
    // Appended after the key TLVs, within the room PutPrivateKey reserved, so the buffer holding
    // the private key need not be reallocated.
    PutPolicy(data, pinPolicy, bioPolicy);
    // DeleteKey uses the same instruction with 00 in the algorithm's place. No table row has
    // algorithm 00, so an import cannot turn into a deletion.
    PivCommand cmd = PivCmd(0xFE, alg, slot, data);
    cmd.sensitive = true;
    cmd.selectFirst = true;
    r = PivExchange(cos, cmd, nullptr);
    return r;
}

// 7C { 82 00, tag value }: asks the card for its answer in 82. A secret
// answer (a decryption, a key agreement) is wiped in the exchange as well;
// the command itself carries no secret, so it goes out as any other.
KyResult Authenticate(CPivCos& cos, uint8_t slot, uint8_t alg, uint8_t tag, const uint8_t* value, uint32_t len,
                      bool secretAnswer, PivTlv* result, KyWipedBytes* answer)
{
    KyWipedBytes inner, data;
    // The empty 82 requests the result and the caller's tag carries the input. A 32-byte digest
    // under tag 81 gives 7C 24 82 00 81 20 and then the digest.
    PivTlvPut(inner, 0x82, nullptr, 0);
    PivTlvPut(inner, tag, value, len);
    PivTlvPut(data, 0x7C, inner.data(), uint32_t(inner.size()));
    PivCommand cmd = PivCmd(0x87, alg, slot, data);
    cmd.sensitive = secretAnswer;
    KyResult r = PivExchange(cos, cmd, answer);
    if (r != KY_OK) return r;
    PivTlv outer;
    // The search for 82 is confined to the contents of 7C. The result lies within answer, so
    // callers keep that buffer until they have copied the value out.
    if (PivTlvFind(answer->data(), uint32_t(answer->size()), 0x7C, &outer) != KY_OK ||
        PivTlvFind(outer.value, outer.length, 0x82, result) != KY_OK)
        return KY_FAIL(KY_ERR_BAD_DATA);
    return KY_OK;
}

}  // namespace

KyResult GenerateKey(CPivCos& cos, uint8_t slot, uint8_t alg, PivPubKeyRecord* record)
{
    return Generate(cos, slot, alg, kDefaultPolicy, nullptr, record);
}

// Passing the address of bioPolicy means B0 is sent whatever its value, zero included.
KyResult GenerateKeyWithPolicy(CPivCos& cos, uint8_t slot, uint8_t alg, uint8_t pinPolicy, uint8_t bioPolicy,
                               PivPubKeyRecord* record)
{
    return Generate(cos, slot, alg, pinPolicy, &bioPolicy, record);
}

KyResult DeleteKey(CPivCos& cos, uint8_t slot)
{
    if (!PivFindKeySlot(slot)) return KY_ERR_PARAM;
    return PivExchange(cos, PivCmd(0xFE, 0x00, slot), nullptr);
}

KyResult ImportKey(CPivCos& cos, uint8_t slot, uint8_t alg, const KyKeyBlob* key)
{
    return Import(cos, slot, alg, key, kDefaultPolicy, nullptr);
}

KyResult ImportKeyWithPolicy(CPivCos& cos, uint8_t slot, uint8_t alg, const KyKeyBlob* key, uint8_t pinPolicy,
                             uint8_t bioPolicy)
{
    return Import(cos, slot, alg, key, pinPolicy, &bioPolicy);
}

KyResult GetKeyMetadata(CPivCos& cos, uint8_t slot, PivKeyMetadata* meta)
{
    if (!meta || !PivFindKeySlot(slot)) return KY_ERR_PARAM;
    KyWipedBytes answer;
    KyResult r = PivExchange(cos, PivCmd(0xF7, 0x00, slot), &answer);
    if (r != KY_OK) return r;
    const uint8_t* data = answer.data();
    uint32_t len = uint32_t(answer.size());
    PivTlv alg, policy, origin, key;
    r = PivTlvFind(data, len, 0x01, &alg);
    if (r == KY_OK) r = PivTlvFind(data, len, 0x04, &key);
    // A missing algorithm or public key is reported as no key in the slot, whereas a missing
    // policy or origin below counts as malformed data.
    if (r == KY_ERR_NOT_FOUND) return KY_FAIL(KY_ERR_FILE_NOT_FOUND);
    if (r != KY_OK || alg.length != 1) return KY_FAIL(KY_ERR_BAD_DATA);
    if (PivTlvFind(data, len, 0x02, &policy) != KY_OK || policy.length != 2 ||
        PivTlvFind(data, len, 0x03, &origin) != KY_OK || origin.length != 1)
        return KY_FAIL(KY_ERR_BAD_DATA);
    PivKeyMetadata parsed{};
    parsed.alg = alg.value[0];
    parsed.pinPolicy = policy.value[0];
    parsed.touchPolicy = policy.value[1];
    parsed.origin = origin.value[0];
    // Checked here so that an unknown algorithm from the card is reported as bad data;
    // PivParsePublicKey would call it a parameter error.
    if (!PivFindKeyAlg(parsed.alg)) return KY_FAIL(KY_ERR_BAD_DATA);
    r = PivParsePublicKey(parsed.alg, key.value, key.length, &parsed.publicKey);
    if (r != KY_OK) return r;
    *meta = parsed;
    return KY_OK;
}

KyResult PrivateKeyOperation(CPivCos& cos, uint8_t slot, uint8_t alg, const uint8_t* in, uint32_t inLen,
                             uint8_t* out, uint32_t* outLen)
{
    KeyArgs a;
    // The input must be exactly one modulus or one curve field long, so padding or hashing is done
    // by the caller.
    if (!in || !outLen || !CheckKeyArgs(slot, alg, &a) || inLen != a.alg->size) return KY_ERR_PARAM;
    // A raw RSA answer may be a decrypted block: kept secret (a signature
    // with it, which this layer cannot tell apart).
    KyWipedBytes answer;  // a decrypted block or a shared secret
    PivTlv result;
    KyResult r = Authenticate(cos, slot, alg, 0x81, in, inLen, PivIsRsa(a.alg), &result, &answer);
    if (r != KY_OK) return r;
    if (PivIsRsa(a.alg)) {
        if (result.length != a.alg->size) return KY_FAIL(KY_ERR_BAD_DATA);
        return PivCopyOut(result.value, result.length, out, outLen);
    }
    // Room for r and s on the largest curve in the table, 48 bytes each.
    uint8_t rs[2 * 48];
    uint32_t rsLen = sizeof rs;
    r = KyDerDecodeEccSignature(result.value, result.length, a.alg->size, rs, &rsLen);
    // The card's DER signature leaves here as fixed-width r and s, for instance 64 bytes on P-256.
    if (r != KY_OK || rsLen != 2 * a.alg->size) return KY_FAIL(KY_ERR_BAD_DATA);
    return PivCopyOut(rs, rsLen, out, outLen);
}

// Takes the peer's point as bare X and Y, 64 bytes for P-256, and is refused for RSA algorithms.
// Tag 85 is what makes Authenticate request a key agreement rather than a signature.
KyResult Ecdh(CPivCos& cos, uint8_t slot, uint8_t alg, const uint8_t* point, uint32_t pointLen, uint8_t* out,
              uint32_t* outLen)
{
    KeyArgs a;
    if (!point || !outLen || !CheckKeyArgs(slot, alg, &a) || PivIsRsa(a.alg) || pointLen != 2 * a.alg->size)
        return KY_ERR_PARAM;
    KyWipedBytes full{0x04};
    full.insert(full.end(), point, point + pointLen);
    KyWipedBytes answer;  // a decrypted block or a shared secret
    PivTlv secret;
    KyResult r = Authenticate(cos, slot, alg, 0x85, full.data(), uint32_t(full.size()), true, &secret, &answer);
    if (r != KY_OK) return r;
    return PivCopyOut(secret.value, secret.length, out, outLen);
}

}  // namespace piv
}  // namespace ViZevuDorera

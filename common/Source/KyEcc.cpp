// Curve objects over OpenSSL's EC groups: construction from the table or from
// explicit parameters, key pairs, ECDH, the digest a signature covers, and
// verification (ECDSA by OpenSSL, SM2 by our own code on its point arithmetic).
#include "KyEccInternal.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include "KyCommon.h"
#include "KyHash.h"
#include "KySm2.h"

namespace {

// calloc leaves every pointer null, so KyEccFree can release an object that is only half built.
KyResult NewObject(KyEccKey** out) {
    KyEccKey* ecc = (KyEccKey*)calloc(1, sizeof(KyEccKey));
    if (!ecc) return KYR_NO_MEMORY;
    ecc->bnCtx = BN_CTX_new();
    ecc->key = EC_KEY_new();
    if (!ecc->bnCtx || !ecc->key) {
        KyEccFree(&ecc);
        return KYR_NO_MEMORY;
    }
    *out = ecc;
    return KY_OK;
}

// Takes ownership of group and fills the curve fields from it.
KyResult AttachGroup(KyEccKey* ecc, EC_GROUP* group, uint32_t curveId, const char* name) {
    // The group is stored before anything can fail. From here KyEccFree releases it, which is why
    // the callers free it themselves only while the object's group is still null. EC_KEY_set_group
    // makes its own copy, so the two are freed separately.
    ecc->group = group;
    if (EC_KEY_set_group(ecc->key, group) != 1) return KYR_NO_MEMORY;
    const int bits = EC_GROUP_get_degree(group);
    ecc->curveId = curveId;
    ecc->fieldBits = (uint16_t)bits;
    // Rounded up to whole bytes: 256 bits give 32 and 521 bits give 66.
    ecc->coordLen = (uint16_t)((bits + 7) / 8);
    strncpy(ecc->curveName, name, sizeof(ecc->curveName) - 1);
    ecc->curveName[sizeof(ecc->curveName) - 1] = '\0';
    return KY_OK;
}

const char kHexDigits[] = "0123456789ABCDEF";

void BytesToHex(const uint8_t* bytes, uint32_t len, char* out) {
    for (uint32_t i = 0; i < len; ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
    }
    out[2 * len] = '\0';
}

// Writes bn as upper-case hex of exactly len bytes into a field of fieldSize characters.
bool NumberToHex(const BIGNUM* bn, uint32_t len, char* out, size_t fieldSize) {
    // Two characters per byte plus the NUL: a 32-byte number needs a field of 65.
    if (2 * (size_t)len + 1 > fieldSize) return false;
    uint8_t buf[256];
    if (len > sizeof(buf) || !KyEccWriteNumber(bn, buf, len)) return false;
    BytesToHex(buf, len, out);
    return true;
}

// A hex text field: non-empty, hex digits only, terminated inside the field.
KyBnPtr HexFieldToBn(const char* field, size_t fieldSize) {
    const size_t n = strnlen(field, fieldSize);
    // A length equal to the field size means that no NUL was found inside it.
    if (n == 0 || n == fieldSize) return nullptr;
    for (size_t i = 0; i < n; ++i) {
        if (!isxdigit((unsigned char)field[i])) return nullptr;
    }
    BIGNUM* bn = nullptr;
    // BN_hex2bn returns the number of digits it used, so a shorter count is a failure. The loop
    // above has already ruled out a leading minus sign, which it would accept.
    if (BN_hex2bn(&bn, field) != (int)n) {
        BN_free(bn);
        return nullptr;
    }
    return KyBnPtr(bn);
}

// The field must be a char array, because sizeof supplies the bound for the search for its NUL.
#define KY_HEX_FIELD(params, f) HexFieldToBn((params)->f, sizeof((params)->f))

// Builds the prime-field group the parameters describe; NULL when they do not make one.
EC_GROUP* GroupFromParams(const KyEccParams* params, BN_CTX* ctx) {
    // A field that is empty, unterminated or not hex gives a null pointer, and the test below
    // catches all of them together.
    KyBnPtr p = KY_HEX_FIELD(params, p), a = KY_HEX_FIELD(params, a), b = KY_HEX_FIELD(params, b);
    KyBnPtr gx = KY_HEX_FIELD(params, gx), gy = KY_HEX_FIELD(params, gy), n = KY_HEX_FIELD(params, n);
    KyBnPtr h(BN_new());
    if (!p || !a || !b || !gx || !gy || !n || !h || !BN_set_word(h.get(), params->cofactor)) {
        return nullptr;
    }
    EC_GROUP* group = EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx);
    if (!group) return nullptr;
    const uint32_t c = params->bytes;
    // Large enough only because ParamsShapeValid, which runs first, limits bytes to 256.
    uint8_t encoded[1 + 2 * 256];
    encoded[0] = 0x04;
    EC_POINT* g = EC_POINT_new(group);
    // The curve is accepted only if the prime really has the declared number of bits and the base
    // point decodes. EC_POINT_oct2point refuses a point that does not satisfy the curve equation.
    const bool ok = g && EC_GROUP_get_degree(group) == params->bits &&
                    KyEccWriteNumber(gx.get(), encoded + 1, c) &&
                    KyEccWriteNumber(gy.get(), encoded + 1 + c, c) &&
                    EC_POINT_oct2point(group, g, encoded, 1 + 2 * (size_t)c, ctx) == 1 &&
                    EC_GROUP_set_generator(group, g, n.get(), h.get()) == 1;
    // EC_GROUP_set_generator has copied the point, so this one is released on success as well.
    EC_POINT_free(g);
    if (!ok) {
        EC_GROUP_free(group);
        return nullptr;
    }
    return group;
}

#undef KY_HEX_FIELD

// bytes must follow from bits, since it sets the coordinate width used to encode the base point,
// and the upper limit protects the fixed 256-byte buffers.
bool ParamsShapeValid(const KyEccParams* params) {
    return params->reserved == 0 && params->bytes == (params->bits + 7) / 8 && params->bytes <= 256 &&
           params->bytes > 0 && params->fieldType == KY_ECC_FIELD_PRIME;
}

// The digest covered by a signature on a curve of fieldBits (see KyEccHashForSign).
KyResult HashForSign(uint32_t curveId, uint32_t fieldBits, uint32_t hashAlgId, const uint8_t* pubX,
                     const uint8_t* pubY, const uint8_t* data, uint32_t len, uint8_t* out) {
    // SM2 with SM3 signs the hash of Z followed by the data, where Z binds the public key. Without
    // the key coordinates the result is the plain SM3 of the data. Both cases write 32 bytes.
    if (curveId == KY_CURVE_SM2 && hashAlgId == KY_HASH_SM3) {
        if (!pubX || !pubY) return KyHash(KY_HASH_SM3, data, len, out) == 32 ? KY_OK : KYR_BAD_PARAM;
        uint8_t z[32];
        KyResult r = KySm2ComputeZ(pubX, pubY, z);
        if (r != KY_OK) return r;
        KyHashCtx* ctx = nullptr;
        // Each step runs only if the one before succeeded, and the context is released on every
        // path.
        r = KyHashInit(&ctx, nullptr, KY_HASH_SM3);
        if (r == KY_OK) r = KyHashUpdate(ctx, z, sizeof(z));
        if (r == KY_OK) r = KyHashUpdate(ctx, data, len);
        if (r == KY_OK) r = KyHashFinal(ctx, out);
        if (ctx) KyHashFree(ctx);
        return r;
    }
    uint32_t digestSize = 0;
    uint8_t digest[KY_HASH_MAX_DIGEST];
    if (KyHashGetAlgInfo(hashAlgId, nullptr, nullptr, &digestSize) != KY_OK || digestSize == 0 ||
        KyHash(hashAlgId, data, len, digest) != digestSize) {
        return KYR_BAD_PARAM;
    }
    // The leftmost fieldBits bits of the digest, written at the coordinate length.
    const uint32_t c = (fieldBits + 7) / 8;
    // A digest wider than the field is cut to c bytes, a shorter one is used whole. SHA-384 on a
    // 256-bit field keeps the first 32 of its 48 bytes; SHA-512 on a 521-bit field keeps all 64
    // and gets two leading zero bytes in the 66-byte output.
    KyBnPtr e(BN_bin2bn(digest, (int)(digestSize * 8 > fieldBits ? c : digestSize), nullptr));
    if (!e) return KYR_NO_MEMORY;
    if (digestSize * 8 > fieldBits && fieldBits % 8) {
        // Drops the surplus bits of the last byte kept. With a 239-bit field and SHA-256, c is 30
        // bytes or 240 bits, so the number moves right by one.
        if (!BN_rshift(e.get(), e.get(), (int)(8 - fieldBits % 8))) return KYR_NO_MEMORY;
    }
    return KyEccWriteNumber(e.get(), out, c) ? KY_OK : KYR_BAD_DATA;
}

KyResult EcdsaVerify(KyEccKey* ecc, const EC_POINT* pub, const uint8_t* digest, uint32_t digestLen,
                     const uint8_t* sigRS) {
    KyEcKeyPtr key(EC_KEY_new());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(sigRS, ecc->coordLen, nullptr);
    BIGNUM* s = BN_bin2bn(sigRS + ecc->coordLen, ecc->coordLen, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. It stands last in the chain, so on
    // any failure both numbers are still ours to free.
    if (!key || !sig || !r || !s || EC_KEY_set_group(key.get(), ecc->group) != 1 ||
        EC_KEY_set_public_key(key.get(), pub) != 1 || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return KYR_NO_MEMORY;
    }
    const int ok = ECDSA_do_verify(digest, (int)digestLen, sig, key.get());
    ECDSA_SIG_free(sig);
    // ECDSA_do_verify returns 0 for a wrong signature and -1 for an error; both count as not
    // verified.
    return ok == 1 ? KY_OK : KYR_VERIFY_FAILED;
}

}  // namespace

// BN_bn2binpad pads with zeros on the left and returns -1 when the number is too long, so a value
// is never cut short.
bool KyEccWriteNumber(const BIGNUM* bn, uint8_t* out, uint32_t len) {
    return BN_bn2binpad(bn, out, (int)len) == (int)len;
}

// Reads coordLen bytes of x and then of y. *point is set only when the whole check passes.
KyResult KyEccReadPoint(const KyEccKey* ecc, const uint8_t* xy, KyPointPtr* point) {
    const size_t c = ecc->coordLen;
    uint8_t encoded[1 + 2 * 256];
    encoded[0] = 0x04;
    memcpy(encoded + 1, xy, 2 * c);
    KyPointPtr p(EC_POINT_new(ecc->group));
    if (!p) return KYR_NO_MEMORY;
    // The curve check returns -1 on an error, hence the comparison with 1. Multiplying a point
    // that is off the curve by a private scalar would leave the intended group.
    if (EC_POINT_oct2point(ecc->group, p.get(), encoded, 1 + 2 * c, ecc->bnCtx) != 1 ||
        EC_POINT_is_on_curve(ecc->group, p.get(), ecc->bnCtx) != 1) {
        return KYR_BAD_DATA;
    }
    *point = std::move(p);
    return KY_OK;
}

KyResult KyEccWritePoint(const KyEccKey* ecc, const EC_POINT* point, uint8_t* xy) {
    const size_t c = ecc->coordLen;
    uint8_t encoded[1 + 2 * 256];
    const size_t n = EC_POINT_point2oct(ecc->group, point, POINT_CONVERSION_UNCOMPRESSED, encoded,
                                        sizeof(encoded), ecc->bnCtx);
    // The point at infinity encodes as the single byte 00. Its length of 1 is odd and passes the
    // parity test, so the check of the first byte is what rejects it.
    if (n == 0 || n % 2 == 0 || n > 2 * c + 1 || encoded[0] != 0x04) return KYR_BAD_DATA;
    // Right-align each coordinate in its field.
    const size_t half = (n - 1) / 2;
    memset(xy, 0, 2 * c);
    memcpy(xy + (c - half), encoded + 1, half);
    memcpy(xy + c + (c - half), encoded + 1 + half, half);
    return KY_OK;
}

KyResult KyEccNew(uint32_t curveId, KyEccKey** ecc) {
    if (!ecc) return KYR_BAD_PARAM;
    *ecc = nullptr;
    // row is used only after prepared is known to be non-null.
    const KyEccCurveRow* row = KyEccFindCurve(curveId);
    const EC_GROUP* prepared = KyEccCurveGroup(row);
    if (!prepared) return KYR_BAD_PARAM;
    KyEccKey* fresh = nullptr;
    if (NewObject(&fresh) != KY_OK) return KYR_BAD_PARAM;
    // The object frees its group in KyEccFree, so it needs its own copy and must not hold the
    // prepared one.
    EC_GROUP* group = EC_GROUP_dup(prepared);
    if (!group || AttachGroup(fresh, group, row->curveId, row->text) != KY_OK) {
        // A copy that was never attached is unknown to KyEccFree and is released here; an attached
        // one must not be freed twice.
        if (!fresh->group) EC_GROUP_free(group);
        KyEccFree(&fresh);
        return KYR_BAD_PARAM;
    }
    *ecc = fresh;
    return KY_OK;
}

KyResult KyEccNewFromParams(const KyEccParams* params, KyEccKey** ecc) {
    if (!ecc) return KYR_BAD_PARAM;
    *ecc = nullptr;
    if (!params || !ParamsShapeValid(params)) return KYR_BAD_PARAM;
    KyEccKey* fresh = nullptr;
    KyResult r = NewObject(&fresh);
    if (r != KY_OK) return r;
    // The object comes first because building the group borrows its BN_CTX.
    EC_GROUP* group = GroupFromParams(params, fresh->bnCtx);
    if (!group) {
        KyEccFree(&fresh);
        return KYR_BAD_PARAM;
    }
    // A named curve of the table takes its id, text and prepared group.
    const KyEccCurveRow* row = KyEccFindCurveByNid(EC_GROUP_check_named_curve(group, 0, fresh->bnCtx));
    const EC_GROUP* prepared = KyEccCurveGroup(row);
    if (prepared) {
        EC_GROUP_free(group);
        group = EC_GROUP_dup(prepared);
        r = group ? AttachGroup(fresh, group, row->curveId, row->text) : KYR_NO_MEMORY;
    } else {
        // One byte longer than the source field, so the copy is terminated even when the name
        // fills that field.
        char name[sizeof(params->name) + 1] = {0};
        memcpy(name, params->name, sizeof(params->name));
        r = AttachGroup(fresh, group, KY_CURVE_EXPLICIT, name);
    }
    if (r != KY_OK) {
        if (!fresh->group) EC_GROUP_free(group);
        KyEccFree(&fresh);
        return KYR_BAD_PARAM;
    }
    *ecc = fresh;
    return KY_OK;
}

// With out null this just reports the curve id. After a failure out may be partly filled and
// should not be used.
KyResult KyEccGetParams(const KyEccKey* ecc, uint32_t* curveId, KyEccParams* out) {
    if (!ecc) return KYR_BAD_PARAM;
    if (curveId) *curveId = ecc->curveId;
    if (!out) return KY_OK;
    memset(out, 0, sizeof(*out));
    KyBnPtr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
    const EC_POINT* g = EC_GROUP_get0_generator(ecc->group);
    const BIGNUM* n = EC_GROUP_get0_order(ecc->group);
    const BIGNUM* h = EC_GROUP_get0_cofactor(ecc->group);
    if (!p || !a || !b || !gx || !gy || !g || !n || !h) return KYR_BAD_DATA;
    if (EC_GROUP_get_curve(ecc->group, p.get(), a.get(), b.get(), ecc->bnCtx) != 1) return KYR_BAD_DATA;
    if (EC_POINT_get_affine_coordinates(ecc->group, g, gx.get(), gy.get(), ecc->bnCtx) != 1) {
        return KYR_BAD_DATA;
    }
    const uint32_t c = ecc->coordLen;
    // An order longer than a coordinate (secp224k1) keeps its own length.
    const uint32_t nLen = (uint32_t)BN_num_bytes(n) > c ? (uint32_t)BN_num_bytes(n) : c;
    // The cofactor field is written as one byte, so a larger cofactor is refused and not
    // truncated.
    if (BN_num_bits(h) > 8) return KYR_BAD_DATA;
    if (!NumberToHex(p.get(), c, out->p, sizeof(out->p)) ||
        !NumberToHex(a.get(), c, out->a, sizeof(out->a)) ||
        !NumberToHex(b.get(), c, out->b, sizeof(out->b)) ||
        !NumberToHex(gx.get(), c, out->gx, sizeof(out->gx)) ||
        !NumberToHex(gy.get(), c, out->gy, sizeof(out->gy)) ||
        !NumberToHex(n, nLen, out->n, sizeof(out->n))) {
        return KYR_BAD_DATA;
    }
    out->reserved = 0;
    out->bits = ecc->fieldBits;
    out->bytes = ecc->coordLen;
    // The value KyEccNewFromParams accepts, so the parameters round-trip.
    out->fieldType = KY_ECC_FIELD_PRIME;
    out->cofactor = (uint8_t)BN_get_word(h);
    memcpy(out->name, ecc->curveName, sizeof(out->name));
    out->name[sizeof(out->name) - 1] = '\0';
    return KY_OK;
}

// A null handle is accepted, and the caller's pointer is cleared, so a second call does nothing.
// The members go first, because wiping the structure destroys the pointers to them.
KyResult KyEccFree(KyEccKey** ecc) {
    if (!ecc || !*ecc) return KY_OK;
    KyEccKey* obj = *ecc;
    EC_KEY_free(obj->key);      // clears the private scalar
    EC_GROUP_free(obj->group);
    BN_CTX_free(obj->bnCtx);
    KySecureZero(obj, sizeof(*obj));
    free(obj);
    *ecc = nullptr;
    return KY_OK;
}

uint32_t KyEccGetCurveId(const KyEccKey* ecc) { return ecc ? ecc->curveId : 0; }
uint16_t KyEccGetCoordLen(const KyEccKey* ecc) { return ecc ? ecc->coordLen : 0; }
uint16_t KyEccGetFieldBits(const KyEccKey* ecc) { return ecc ? ecc->fieldBits : 0; }
const char* KyEccGetCurveName(const KyEccKey* ecc) { return ecc ? ecc->curveName : nullptr; }

// Writes the scalar as coordLen bytes and the public point as twice that. The new pair also stays
// in ecc->key and replaces the one before it.
KyResult KyEccGenKeyPair(KyEccKey* ecc, uint8_t* privOut, uint8_t* pubXYOut) {
    if (!ecc || !privOut || !pubXYOut) return KYR_BAD_PARAM;
    if (EC_KEY_generate_key(ecc->key) != 1) {
        KY_LOG_RESULT(KYR_BAD_DATA);
        return KYR_BAD_DATA;
    }
    // The scalar is left-padded to the coordinate length; one longer than that
    // (possible only where the order outgrows the field) cannot be written.
    if (!KyEccWriteNumber(EC_KEY_get0_private_key(ecc->key), privOut, ecc->coordLen)) {
        KY_LOG_RESULT(KYR_BAD_DATA);
        return KYR_BAD_DATA;
    }
    const KyResult r = KyEccWritePoint(ecc, EC_KEY_get0_public_key(ecc->key), pubXYOut);
    if (r != KY_OK) {
        // The scalar has already been written, so it is wiped to leave no private key behind
        // without its public half.
        KySecureZero(privOut, ecc->coordLen);
        KY_LOG_RESULT(r);
    }
    return r;
}

// Computes d times the base point without touching ecc->key. A scalar of zero, or a multiple of
// the order, gives the point at infinity, which KyEccWritePoint refuses.
KyResult KyEccGetPublicKey(KyEccKey* ecc, const uint8_t* priv, uint8_t* pubXYOut) {
    if (!ecc || !priv || !pubXYOut) return KYR_BAD_PARAM;
    KyBnPtr d(BN_bin2bn(priv, ecc->coordLen, nullptr));
    KyPointPtr pub(EC_POINT_new(ecc->group));
    if (!d || !pub || EC_POINT_mul(ecc->group, pub.get(), d.get(), nullptr, nullptr, ecc->bnCtx) != 1) {
        KY_LOG_RESULT(KYR_BAD_DATA);
        return KYR_BAD_DATA;
    }
    const KyResult r = KyEccWritePoint(ecc, pub.get(), pubXYOut);
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}

// Returns both coordinates of the shared point as they are; no key derivation is applied to them
// here.
KyResult KyEccDeriveShared(KyEccKey* ecc, const uint8_t* priv, const uint8_t* peerXY, uint8_t* sharedXYOut) {
    if (!ecc || !priv || !peerXY || !sharedXYOut) return KYR_BAD_PARAM;
    KyPointPtr peer;
    // The peer's point is checked to be on the curve before the private scalar is used with it.
    KyResult r = KyEccReadPoint(ecc, peerXY, &peer);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    KyBnPtr d(BN_bin2bn(priv, ecc->coordLen, nullptr));
    KyPointPtr shared(EC_POINT_new(ecc->group));
    if (!d || !shared) {
        KY_LOG_RESULT(KYR_NO_MEMORY);
        return KYR_NO_MEMORY;
    }
    // The base point scalar is null, so the result is d times the peer's point alone.
    if (EC_POINT_mul(ecc->group, shared.get(), nullptr, peer.get(), d.get(), ecc->bnCtx) != 1) {
        KY_LOG_RESULT(KYR_BAD_DATA);
        return KYR_BAD_DATA;
    }
    r = KyEccWritePoint(ecc, shared.get(), sharedXYOut);
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}

// digest must be exactly coordLen bytes, the width HashForSign writes, and sigRS must hold r and s
// of coordLen bytes each.
KyResult KyEccVerify(KyEccKey* ecc, const uint8_t* pubXY, const uint8_t* digest, const uint8_t* sigRS) {
    if (!ecc || !pubXY || !digest || !sigRS) return KYR_BAD_PARAM;
    KyPointPtr pub;
    KyResult r = KyEccReadPoint(ecc, pubXY, &pub);
    if (r != KY_OK) {
        // A public key that is not a valid point is the caller's bad argument, and is thus told
        // apart from a signature that does not match.
        r = r == KYR_BAD_DATA ? KYR_BAD_PARAM : r;
        KY_LOG_RESULT(r);
        return r;
    }
    // Leading zero bytes are skipped so OpenSSL does not truncate a digest
    // that was already cut to the field size (P-521).
    uint32_t skip = 0;
    while (skip + 1 < ecc->coordLen && digest[skip] == 0) ++skip;
    const uint8_t* e = digest + skip;
    // At least one byte remains, even for an all-zero digest. On P-521 a SHA-512 digest comes as
    // 66 bytes with two zeros in front, so normally 64 are passed; all 66 would be 528 bits, and
    // OpenSSL would shift them down to 521.
    const uint32_t eLen = ecc->coordLen - skip;
    if (ecc->curveId == KY_CURVE_SM2) {
        r = KySm2VerifyPoint(ecc, pub.get(), e, eLen, sigRS, sigRS + ecc->coordLen);
    } else {
        r = EcdsaVerify(ecc, pub.get(), e, eLen, sigRS);
    }
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}

// Takes the field size from the curve table, so it serves table curves only. out needs room for
// the curve's coordinate length, or 32 bytes for SM2 with SM3.
KyResult KyEccHashForSign(uint32_t curveId, uint32_t hashAlgId, const uint8_t* pubX, const uint8_t* pubY,
                          const uint8_t* data, uint32_t len, uint8_t* out) {
    if (!data || len == 0 || !out) return KYR_BAD_PARAM;
    const KyEccCurveRow* row = KyEccFindCurve(curveId);
    if (!row) {
        KY_LOG_RESULT(KYR_NO_MEMORY);
        return KYR_NO_MEMORY;
    }
    const KyResult r = HashForSign(curveId, row->fieldBits, hashAlgId, pubX, pubY, data, len, out);
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}

KyResult KyEccHashAndVerify(KyEccKey* ecc, const uint8_t* pubXY, uint32_t hashAlgId, const uint8_t* data,
                            uint32_t len, const uint8_t* sigRS) {
    if (!ecc || !pubXY || !data || len == 0 || !sigRS) return KYR_BAD_PARAM;
    // Holds the widest coordinate that ParamsShapeValid lets through, as the digest is written at
    // coordinate length and not at its own size.
    uint8_t digest[256];
    // The object's own field size, so curves from explicit parameters work too.
    KyResult r = HashForSign(ecc->curveId, ecc->fieldBits, hashAlgId, pubXY, pubXY + ecc->coordLen, data,
                             len, digest);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    // The same pubXY goes into both steps, so for SM2 with SM3 the key bound into Z is the one the
    // signature is checked against.
    r = KyEccVerify(ecc, pubXY, digest, sigRS);
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}

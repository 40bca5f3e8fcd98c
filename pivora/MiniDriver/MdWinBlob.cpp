// Windows key blobs: the key-spec table's rows, public keys of the token as
// Windows public-key blobs (little-endian RSA, BCRYPT ECC), and private-key
// blobs of an import as the token's big-endian KyKeyBlob.
#include <string.h>

#include "KyCommon.h"
#include "KyEcc.h"
#include "MdKeyOps.h"

namespace kymd::pivora {

namespace {

// Converts keys between the token's KyKeyBlob and Windows blobs. MDPubKeyToWinBlob sizes,
// allocates and fills a public blob; for imports, MDPrivateBlobSize gives the length that a key
// spec and algorithm call for, and MDWinPrivateBlobToKey reads that many bytes. The latter takes
// no length, so its caller must make sure the blob is that long. RSA numbers are reversed on the
// way, while ECC numbers are big-endian on both sides.
const uint32_t kRsaHeaderLen = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
const uint32_t kEccHeaderLen = sizeof(BCRYPT_ECCKEY_BLOB);

// The private-blob magic of a curve row: "ECS1" → "ECS2", "ECK3" → "ECK4", ...
uint32_t PrivateMagic(const MDKeySpecRow& row)
{
    // The magic is stored little-endian, so its fourth character is the top byte: 0x31534345
    // ("ECS1") becomes 0x32534345 ("ECS2").
    return row.blobMagic + 0x01000000u;
}

uint32_t GetLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The key's public exponent as a 32-bit value; false when it does not fit.
bool ExponentOf(const KyKeyBlob& key, uint32_t* e)
{
    const uint32_t n = key.u.rsa.exponentLen;
    if (n == 0 || n > sizeof key.u.rsa.e) return false;
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // A nonzero top byte would be lost by the next shift. The bytes 01 00 01 give 0x1, 0x100
        // and 0x10001, while leading zero bytes do no harm.
        if (value >> 24) return false;
        value = value << 8 | key.u.rsa.e[i];
    }
    *e = value;
    return value != 0;
}

}  // namespace

uint32_t MDPubKeyToWinBlob(CARD_DATA* pCardData, uint32_t tokenKeySpec, const KyKeyBlob* key, PBYTE* blob,
                           DWORD* blobLen)
{
    if (!pCardData || !key || !blob || !blobLen) return scard::E_INVALID_PARAMETER;
    const MDKeySpecRow* row = MDKeySpecRowOfKey(tokenKeySpec, key->keyType);
    if (!row) return MD_FAIL(scard::E_INVALID_PARAMETER);
    const uint32_t n = key->keyLen;
    const bool rsa = key->keyType == KY_KEYTYPE_RSA;
    // n is the byte length of the modulus or of one coordinate; the bound keeps the copies below
    // inside the key's arrays.
    if (n == 0 || n > (rsa ? sizeof key->u.rsa.n : sizeof key->u.ecc.X)) return MD_FAIL(scard::E_INVALID_PARAMETER);
    uint32_t exponent = 0;
    // The key's own exponent travels in the blob; one wider than 32 bits has no place there.
    if (rsa && !ExponentOf(*key, &exponent)) return MD_FAIL(scard::E_INVALID_PARAMETER);
    // A 2048-bit RSA key takes 20 + 256 = 276 bytes, a P-256 key 8 + 2 * 32 = 72.
    const uint32_t size = rsa ? kRsaHeaderLen + n : kEccHeaderLen + 2 * n;
    // The blob belongs to the caller once *blob is set; nothing after this allocation can fail, so
    // no path has to free it.
    uint8_t* out = static_cast<uint8_t*>(pCardData->pfnCspAlloc(size));
    if (!out) return MD_FAIL(ERROR_NOT_ENOUGH_MEMORY);
    if (rsa) {
        out[0] = PUBLICKEYBLOB;
        out[1] = CUR_BLOB_VERSION;
        out[2] = out[3] = 0;
        PutLe32(out + 4, tokenKeySpec == KY_KEYSPEC_EXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN);
        PutLe32(out + 8, RSA1_MAGIC);
        PutLe32(out + 12, n * 8);
        PutLe32(out + 16, exponent);
        KyReverseCopy(key->u.rsa.n, out + kRsaHeaderLen, n);
    } else {
        PutLe32(out, row->blobMagic);
        PutLe32(out + 4, n);
        memcpy(out + kEccHeaderLen, key->u.ecc.X, n);
        memcpy(out + kEccHeaderLen + n, key->u.ecc.Y, n);
    }
    *blob = out;
    *blobLen = size;
    return 0;
}

uint32_t MDPrivateBlobSize(DWORD dwKeySpec, uint32_t u4AlgSpec)
{
    const MDKeySpecRow* row = MDKeySpecRowOf(dwKeySpec);
    if (!row) return 0;
    // For RSA the upper half of u4AlgSpec is the key size in bits. With 2048, the modulus and
    // private exponent take 256 bytes each and the five CRT numbers 128 each: 20 + 512 + 640 =
    // 1172.
    const uint32_t bits = u4AlgSpec >> 16;
    if (row->u4KeyType == KY_KEYTYPE_RSA) return kRsaHeaderLen + (bits / 8) * 2 + (bits / 16) * 5;
    // X, Y and d follow the header, each as long as one coordinate.
    return kEccHeaderLen + 3 * KyEccGetKeyLen(row->u4KeyType);
}

uint32_t MDWinPrivateBlobToKey(DWORD dwKeySpec, uint32_t u4AlgSpec, const uint8_t* blob, KyKeyBlob* key)
{
    const MDKeySpecRow* row = MDKeySpecRowOf(dwKeySpec);
    if (!row || !blob || !key) return scard::E_INVALID_PARAMETER;
    // Leaves unused fields and the tails of the arrays zero, and an empty key when the header is
    // refused below.
    memset(key, 0, sizeof *key);
    // This bit selects the ECC layout, where the low half of u4AlgSpec becomes the key type.
    if (u4AlgSpec & 0x100) {
        const uint32_t c = KyEccGetKeyLen(row->u4KeyType);
        // Both the magic and the coordinate length must fit the key spec's row, so a blob for
        // another curve is refused before anything is copied.
        if (GetLe32(blob) != PrivateMagic(*row) || GetLe32(blob + 4) != c) {
            KY_LOG(KY_LOG_FAILED, "ECC blob header 0x%08X/%u does not match key spec %u", GetLe32(blob),
                   GetLe32(blob + 4), dwKeySpec);
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        }
        key->keyType = u4AlgSpec & 0xFFFF;
        key->keyLen = c;
        memcpy(key->u.ecc.X, blob + kEccHeaderLen, c);
        memcpy(key->u.ecc.Y, blob + kEccHeaderLen + c, c);
        memcpy(key->u.ecc.d, blob + kEccHeaderLen + 2 * c, c);
        return 0;
    }
    const uint32_t bits = u4AlgSpec >> 16;
    // The size must be a multiple of 16 bits because the CRT numbers are half the modulus long, in
    // whole bytes.
    if (blob[0] != PRIVATEKEYBLOB || blob[1] != CUR_BLOB_VERSION || GetLe32(blob + 8) != RSA2_MAGIC ||
        GetLe32(blob + 12) != bits || bits == 0 || bits % 16 || bits / 8 > sizeof key->u.rsa.n) {
        KY_LOG(KY_LOG_FAILED, "PRIVATEKEYBLOB header (type %u, magic 0x%08X, %u bits) does not match %u bits",
               blob[0], GetLe32(blob + 8), GetLe32(blob + 12), bits);
        return MD_FAIL(scard::E_INVALID_PARAMETER);
    }
    const uint32_t n = bits / 8, h = n / 2;
    key->keyType = KY_KEYTYPE_RSA;
    key->keyLen = n;
    KyRsaKeyMaterial& k = key->u.rsa;
    // The exponent field is always four bytes wide, so 65537 arrives as 01 00 01 00 and is kept as
    // 00 01 00 01, leading zero included.
    k.exponentLen = 4;
    KyReverseCopy(blob + 16, k.e, 4);
    const uint8_t* p = blob + kRsaHeaderLen;
    struct Part {
        uint8_t* to;
        uint32_t len;
    } const parts[] = {{k.n, n}, {k.p, h}, {k.q, h}, {k.dp, h}, {k.dq, h}, {k.qinv, h}, {k.d, n}};
    // The numbers have no tags or lengths of their own, so the order of parts is the blob's layout
    // and must not change. For 2048 bits the loop consumes 256 + 5 * 128 + 256 = 1152 bytes.
    for (const Part& part : parts) {
        KyReverseCopy(p, part.to, part.len);
        p += part.len;
    }
    return 0;
}

}  // namespace kymd::pivora

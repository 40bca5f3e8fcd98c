// Wrapping and unwrapping of the file-system applet's secure channel, its key
// exchange messages and key derivation. Keys and plaintexts are wiped before
// each function returns and never logged.
#include "SecureMessaging.h"

#include <string.h>

#include <vector>

#include "KyCommon.h"
#include "KyWipedBytes.h"
#include "KyHash.h"
#include "KySymm.h"
#include "MiniResult.h"

namespace ViZevuDorera {

namespace {

const uint8_t kBlock = 16;
const uint8_t kMacLen = 4;
// Offset of the ciphertext in a wrapped command. The length field LL LL counts what follows it:
// the last 4 header bytes, the ciphertext and the MAC.
const uint32_t kWrapHeader = 11;  // 80 31 01 00 00 LL LL 00 00 index pad
// The last byte is the length of what follows: 0x47 = 71 = 5 (field) + 2 (kCurveP256) + 64
// (point).
const uint8_t kExchangeHead[] = {0x80, 0x31, 0x00, 0x00, 0x00, 0x00, 0x47};
const uint8_t kCurveP256[] = {0x01, 0x11};
const uint8_t kZero[kBlock] = {};

// Differences are collected over all n bytes with no early exit, so the running time does not tell
// where the first mismatch lies.
bool SameInConstantTime(const uint8_t* a, const uint8_t* b, uint32_t n)
{
    volatile uint8_t diff = 0;
    for (uint32_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

// SmWrap and SmUnwrap both go through here, so the two directions share key, start value and MAC
// length.
KyResult Mac(const SmContext& ctx, const uint8_t* data, uint32_t len, uint8_t mac[kMacLen])
{
    uint32_t macLen = kMacLen;
    return KyCalcMac(KY_SYMM_AES256, ctx.macKey, kZero, data, len, mac, &macLen);
}

// Most significant byte first: counter 1 is written as 00 00 00 01, the form SmDeriveKeys hashes.
void PutBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

// The established flag is part of the block, so wiping it also marks the session as not
// established.
void SmClear(SmContext* ctx)
{
    KySecureZero(ctx, sizeof *ctx);
}

// Fills out completely: 7 + 5 + 2 + 64 = 78 bytes. The array sizes in the signature are not
// enforced by the language, so the caller must supply them.
void SmBuildKeyExchange(const uint8_t openField[KY_SM_FIELD_LEN], const uint8_t hostPoint[KY_SM_POINT_LEN],
                        uint8_t out[KY_SM_EXCHANGE_CMD_LEN])
{
    uint8_t* p = out;
    memcpy(p, kExchangeHead, sizeof kExchangeHead);
    p += sizeof kExchangeHead;
    memcpy(p, openField, KY_SM_FIELD_LEN);
    p += KY_SM_FIELD_LEN;
    memcpy(p, kCurveP256, sizeof kCurveP256);
    p += sizeof kCurveP256;
    memcpy(p, hostPoint, KY_SM_POINT_LEN);
}

// Nothing is copied but the two single bytes: cardData and cardPoint point into answer, which must
// outlive parsed.
KyResult SmParseKeyExchange(const uint8_t* answer, uint32_t len, SmExchangeAnswer* parsed)
{
    if (!answer || len <= KY_SM_POINT_LEN + 2) return KY_ERR_BAD_DATA;
    uint8_t n = answer[0];
    // The count from the card is bounded first, then has to explain the length exactly. With n =
    // 16 the answer must be 82 bytes: the point starts at offset 17 and the key index is byte 81.
    if (n > KY_SM_CARD_DATA_MAX || len != n + KY_SM_POINT_LEN + 2u) return KY_ERR_BAD_DATA;
    parsed->cardDataLen = n;
    parsed->cardData = answer + 1;
    parsed->cardPoint = answer + 1 + n;
    parsed->keyIndex = answer[len - 1];
    return KY_OK;
}

// Both keys come from one buffer that differs only in its leading counter. A failure in the second
// round leaves encKey already written, so the keys may be used only after KY_OK.
KyResult SmDeriveKeys(const uint8_t z[32], const uint8_t derivField[KY_SM_FIELD_LEN],
                      const uint8_t hostPoint[KY_SM_POINT_LEN], const uint8_t* cardData, uint32_t cardDataLen,
                      const uint8_t cardPoint[KY_SM_POINT_LEN], uint8_t encKey[32], uint8_t macKey[32])
{
    if (cardDataLen > KY_SM_CARD_DATA_MAX) return KY_ERR_BAD_DATA;
    const uint32_t len = 4 + 32 + KY_SM_FIELD_LEN + KY_SM_POINT_LEN + cardDataLen + KY_SM_POINT_LEN;
    KyWipedBytes input(len);
    // The first 4 bytes stay free for the counter, which the loop below writes anew in each round.
    uint8_t* p = input.data() + 4;
    memcpy(p, z, 32);
    p += 32;
    memcpy(p, derivField, KY_SM_FIELD_LEN);
    p += KY_SM_FIELD_LEN;
    memcpy(p, hostPoint, KY_SM_POINT_LEN);
    p += KY_SM_POINT_LEN;
    // cardData may be null when its length is 0.
    if (cardDataLen) memcpy(p, cardData, cardDataLen);
    p += cardDataLen;
    memcpy(p, cardPoint, KY_SM_POINT_LEN);
    uint8_t* keys[] = {encKey, macKey};
    for (uint32_t counter = 1; counter <= 2; ++counter) {
        PutBe32(input.data(), counter);
        // KyHash's return value is compared with the digest length of 32; another value ends the
        // derivation.
        if (KyHash(KY_HASH_SHA256, input.data(), len, keys[counter - 1]) != 32) return KY_FAIL(KY_ERR_BAD_DATA);
    }
    return KY_OK;
}

KyResult SmWrap(const SmContext& ctx, const uint8_t* apdu, uint32_t apduLen, uint8_t* out, uint32_t* outLen)
{
    if (!apdu || !apduLen || !out || !outLen) return KY_ERR_PARAM;
    // 5 bytes pad to 16, while 16 bytes pad to 32.
    const uint32_t padded = (apduLen / kBlock + 1) * kBlock;  // ISO padding always adds 1 to 16 bytes
    const uint32_t need = kWrapHeader + padded + kMacLen;
    // Checked before the first write, so out is untouched here. The fixed limit applies even to a
    // larger buffer: 6127 bytes are the longest APDU that passes, as 11 + 6128 + 4 = 6143.
    if (need > *outLen || need > KY_SM_WRAP_MAX) {
        *outLen = need;
        return KY_ERR_BUFFER_TOO_SMALL;
    }
    // 80 and zeros; a whole block when the APDU fills its last one (the
    // common padding helper adds nothing then, which the card would misread).
    KyWipedBytes plain(padded);
    memcpy(plain.data(), apdu, apduLen);
    plain.data()[apduLen] = 0x80;
    // The 8 are the 4 bytes 00 00, index and padding count, plus the 4-byte MAC. An APDU of 5
    // bytes gives 16 + 8 = 24, sent as 00 18, with a padding count of 11.
    const uint32_t dataLen = padded + 8;
    const uint8_t head[] = {0x80, 0x31, 0x01, 0x00, 0x00, uint8_t(dataLen >> 8), uint8_t(dataLen),
                            0x00, 0x00, ctx.keyIndex, uint8_t(padded - apduLen)};
    memcpy(out, head, sizeof head);
    uint32_t cipherLen = padded;
    KyResult r = KySymmEncrypt(KY_SYMM_AES256, ctx.encKey, plain.data(), padded, out + kWrapHeader, &cipherLen);
    if (r != KY_OK) return KY_FAIL(r);
    // The MAC covers 00 00, the index, the padding count and the ciphertext.
    r = Mac(ctx, out + 7, 4 + padded, out + kWrapHeader + padded);
    if (r != KY_OK) return KY_FAIL(r);
    *outLen = need;
    return KY_OK;
}

// The MAC is checked over the ciphertext first, so an answer that does not match is never
// decrypted.
KyResult SmUnwrap(const SmContext& ctx, const uint8_t* answer, uint32_t len, uint8_t* out, uint32_t* outLen)
{
    if (!answer || !outLen) return KY_ERR_PARAM;
    // The least is one block and the MAC, 20 bytes. 36 bytes pass as two blocks; 30 are refused,
    // since 26 is no multiple of 16.
    if (len < kBlock + kMacLen || (len - kMacLen) % kBlock) {
        KY_LOG(KY_LOG_REFUSAL, "wrapped answer of %u bytes is no whole number of blocks", len);
        return KY_ERR_BAD_DATA;
    }
    const uint32_t cipherLen = len - kMacLen;
    uint8_t mac[kMacLen];
    KyResult r = Mac(ctx, answer, cipherLen, mac);
    if (r != KY_OK) return KY_FAIL(r);
    if (!SameInConstantTime(mac, answer + cipherLen, kMacLen)) {
        KY_LOG(KY_LOG_REFUSAL, "wrapped answer: MAC mismatch");
        return KY_ERR_BAD_DATA;
    }
    KyWipedBytes plain(cipherLen);
    uint32_t plainLen = cipherLen;
    r = KySymmDecrypt(KY_SYMM_AES256, ctx.encKey, answer, cipherLen, plain.data(), &plainLen);
    if (r != KY_OK) return KY_FAIL(r);
    // The plaintext is laid out as padding count, data, two status bytes, padding. The 3 below
    // stands for the count byte and the status bytes.
    const uint8_t pad = plain.data()[0];
    // Keeps the subtraction below from wrapping. With 16 bytes, a count of 13 leaves no data and
    // 14 is refused.
    if (plainLen < pad + 3u) {
        KY_LOG(KY_LOG_REFUSAL, "wrapped answer: %u bytes cannot hold padding of %u", plainLen, pad);
        return KY_ERR_BAD_DATA;
    }
    const uint32_t dataLen = plainLen - pad - 3;
    // A null out counts as no room, so it asks for the length; it is accepted when the answer has
    // a status word only.
    if (dataLen > (out ? *outLen : 0)) {
        *outLen = dataLen;
        return KY_ERR_BUFFER_TOO_SMALL;
    }
    if (dataLen) memcpy(out, plain.data() + 1, dataLen);
    *outLen = dataLen;
    // The status word follows the data, high byte first: 6A 82 gives KY_ERR_CARD_SW | 0x6A82.
    const uint16_t sw = uint16_t(plain.data()[1 + dataLen] << 8 | plain.data()[2 + dataLen]);
    return sw == 0x9000 ? KY_OK : KY_ERR_CARD_SW | sw;
}

}  // namespace ViZevuDorera

/*
 * Builds and sends the commands that set, change, remove and prove the OTP password, lock or open
 * the applet, and read or change the fingerprint settings. Password operations shape their
 * plaintext into whole AES blocks, seal it under the caller's session and pass the body to
 * SendSealed, which maps the status word. Set uses the session's single sealed form, change and
 * removal the paired form with a tag, and the proof the untagged form. A proof fetches its own
 * challenge first, because its value depends on it.
 */
#include "OtpProtection.h"

#include <string.h>

#include "KyAlg.h"
#include "KyCommon.h"
#include "fidolane_abi.h"

namespace {

// One size serves as AES block, IV, challenge and shortened digest, which is why those pieces can
// be sealed without padding.
constexpr uint32_t kBlock = 16;
constexpr uint8_t kPasswordAlg = 0x07;
constexpr uint8_t kPasswordRecordTag = 0x64;
// Serves both as the query's Lc and as the least reply size: 0x29 is 41, that is 9 leading bytes,
// a 16-byte IV and 16 bytes of ciphertext.
constexpr uint8_t kChallengeQueryLen = 0x29;
constexpr uint16_t kWaitingForFinger = 0x9100;

// Sends a command that carries secret material and maps its status word.
uint32_t SendSealed(const OtpTransmit& transmit, uint8_t p1, uint8_t p2, const OtpBytes& body)
{
    OtpReply reply;
    uint32_t r = OtpExchange(transmit, OtpVendorApdu(p1, p2, body.data(), uint32_t(body.size()), false),
                             kOtpReplyCapacity, &reply, true);
    return r ? r : OtpSwResult(reply.sw);
}

// The status query 80 C5 05 04 with lc zero bytes.
uint32_t StatusQuery(const OtpTransmit& transmit, uint8_t lc, OtpReply* reply)
{
    // The data is all zeros; callers select the reply by its length alone: 0 for presence and
    // retry limit, 5 for the protection state, 0x29 for a challenge.
    const OtpBytes zeros(lc, 0);
    return OtpExchange(transmit, OtpVendorApdu(0x05, 0x04, zeros.data(), lc, false), kOtpReplyCapacity, reply);
}

// The key's challenge for a password proof, decrypted under the session key.
uint32_t FetchProofChallenge(const OtpTransmit& transmit, const OtpSession& session, uint8_t ch[16])
{
    OtpReply reply;
    uint32_t r = StatusQuery(transmit, kChallengeQueryLen, &reply);
    if (r == 0) r = OtpSwResult(reply.sw);
    if (r == 0 && reply.data.size() < kChallengeQueryLen) r = KY_FIDO_ERR_RESPONSE;
    if (r != 0) return r;
    // The IV lies in bytes 9 to 24 and the encrypted challenge in bytes 25 to 40, so the size
    // check above must come first.
    return session.DecryptRun(reply.data.data() + 9, reply.data.data() + 25, kBlock, ch);
}

uint32_t SealPairedWithDigest(const OtpSession& session, const OtpBytes& firstPadded, const uint8_t* oldPw,
                              uint32_t oldLen, OtpBytes* body)
{
    // The digest is exactly one block, so it goes in as the second part unpadded.
    OtpBytes digest(kBlock);
    uint32_t r = OtpOldPasswordDigest(oldPw, oldLen, digest.data());
    if (r == 0) r = OtpSealPaired(session, firstPadded, digest, body);
    OtpWipe(digest);
    return r;
}

} // namespace

OtpBytes OtpPasswordRecord(const uint8_t* password, uint32_t len)
{
    // A four-byte password gives seven bytes: 07 64 04 and the password. The length is a single
    // byte, which the callers' limits of 60 and 188 respect.
    OtpBytes record(3 + len);
    record[0] = kPasswordAlg;
    record[1] = kPasswordRecordTag;
    record[2] = uint8_t(len);
    if (len > 0) memcpy(record.data() + 3, password, len);
    return record;
}

OtpBytes OtpRemovalRecord()
{
    // The three zero bytes are the record, and the other 13 bytes of 0x0D are its PKCS#7 padding,
    // 16 - 3 = 13. Passing this through OtpPad16 would add a second padding block.
    OtpBytes record(kBlock, 0x0D);
    record[0] = record[1] = record[2] = 0;
    return record;
}

uint32_t OtpOldPasswordDigest(const uint8_t* password, uint32_t len, uint8_t digest[16])
{
    uint8_t h[32];
    if (KyHash(KY_HASH_SHA256, password, len, h) != sizeof h) return KYR_BAD_DATA;
    memcpy(digest, h, kBlock);
    KySecureZero(h, sizeof h);
    return 0;
}

uint32_t OtpPasswordProof(const uint8_t ch[16], const uint8_t* password, uint32_t len, uint8_t e1[16])
{
    uint8_t h1[32], h2[32];
    uint32_t r = 0;
    if (KyHash(KY_HASH_SHA256, ch, kBlock, h1) != sizeof h1) r = KYR_BAD_DATA;
    if (r == 0 && KyHash(KY_HASH_SHA256, password, len, h2) != sizeof h2) r = KYR_BAD_DATA;
    uint32_t outLen = kBlock;
    // Only the first 16 bytes of h1 act as the IV, while all 32 of h2 are the key. The challenge
    // is one whole block, so e1 receives exactly 16 bytes.
    if (r == 0) r = KySymmEncryptIv(KY_SYMM_AES256, h2, h1, ch, kBlock, e1, &outLen);
    KySecureZero(h2, sizeof h2);
    return r;
}

uint32_t OtpPad16(const uint8_t* data, uint32_t len, OtpBytes* padded)
{
    // An extra block covers the largest padding: 63 bytes become 64, but 64 become 80. The vector
    // is then cut to the real size, or emptied on failure.
    padded->assign(len + kBlock, 0);
    uint32_t outLen = uint32_t(padded->size());
    uint32_t r = KyPadData(data, len, KY_PAD_PKCS5, kBlock, padded->data(), &outLen);
    padded->resize(r == 0 ? outLen : 0);
    return r;
}

uint32_t OtpSealPaired(const OtpSession& session, const OtpBytes& first, const OtpBytes& second, OtpBytes* body)
{
    OtpBytes untagged;
    uint32_t r = OtpSealUntagged(session, first, second, &untagged);
    if (r != 0) return r;
    // IV || C1 || C2 becomes IV || C1 || tag(C1 || C2) || C2.
    uint8_t tag[16];
    const uint8_t* c1 = untagged.data() + kBlock;
    // The tag is taken while C1 and C2 still lie next to each other, because it covers both as one
    // run; only afterwards is it placed between them.
    r = session.Tag(c1, uint32_t(first.size() + second.size()), tag);
    if (r != 0) return r;
    body->assign(untagged.begin(), untagged.begin() + kBlock + first.size());
    body->insert(body->end(), tag, tag + sizeof tag);
    body->insert(body->end(), untagged.begin() + kBlock + first.size(), untagged.end());
    return 0;
}

uint32_t OtpSealUntagged(const OtpSession& session, const OtpBytes& first, const OtpBytes& second, OtpBytes* body)
{
    // An empty second part passes, since 0 is a multiple of 16, and leaves C2 out. An empty first
    // part is refused.
    if (first.empty() || first.size() % kBlock || second.size() % kBlock) return KY_FIDO_ERR_PARAM;
    body->assign(kBlock + first.size() + second.size(), 0);
    uint8_t* iv = body->data();
    // The random IV is written straight into the first block of the body, so it is already in
    // place for sending.
    uint32_t r = KyGenRandom(iv, kBlock);
    // Each ciphertext is its own CBC run from the same IV.
    if (r == 0) r = session.EncryptRun(iv, first.data(), uint32_t(first.size()), iv + kBlock);
    if (r == 0 && !second.empty())
        r = session.EncryptRun(iv, second.data(), uint32_t(second.size()), iv + kBlock + first.size());
    if (r != 0) body->clear();
    return r;
}

uint32_t OTPSetPassword(const OtpTransmit& transmit, const OtpSession& session, const uint8_t* password,
                        uint32_t len)
{
    if (!password || len == 0) return KY_FIDO_ERR_PARAM;
    // With the three header bytes, 60 make 63 and pad to 64, while 61 make 64 and pad to 80. Too
    // long a password has its own error code, distinct from a missing one.
    if (len > kOtpMaxSetPasswordLen) return KYR_BUFFER_TOO_SMALL;
    OtpBytes record = OtpPasswordRecord(password, len);
    OtpBytes body;
    uint32_t r = session.SealSingle(record.data(), uint32_t(record.size()), &body);
    OtpWipe(record);
    return r ? r : SendSealed(transmit, 0x05, 0x05, body);
}

uint32_t OTPChangePassword(const OtpTransmit& transmit, const OtpSession& session, const uint8_t* oldPw,
                           uint32_t oldLen, const uint8_t* newPw, uint32_t newLen)
{
    // An old password of length 0 may come with a null pointer. The new one stops at 188: 191
    // record bytes pad to 192, and IV, tag and digest block bring the body to 240. At 189 the
    // padded record would be 208 and the body 256, past a one-byte length.
    if ((!oldPw && oldLen) || !newPw || newLen == 0 || newLen > kOtpMaxNewPasswordLen) return KY_FIDO_ERR_PARAM;
    OtpBytes record = OtpPasswordRecord(newPw, newLen);
    OtpBytes padded, body;
    uint32_t r = OtpPad16(record.data(), uint32_t(record.size()), &padded);
    OtpWipe(record);
    if (r == 0) r = SealPairedWithDigest(session, padded, oldPw, oldLen, &body);
    OtpWipe(padded);
    return r ? r : SendSealed(transmit, 0x05, 0x08, body);
}

uint32_t OTPRemovePassword(const OtpTransmit& transmit, const OtpSession& session, const uint8_t* oldPw,
                           uint32_t oldLen)
{
    if (!oldPw && oldLen) return KY_FIDO_ERR_PARAM;
    OtpBytes body;
    // The removal record is already padded, so unlike the new record in OTPChangePassword it goes
    // in directly.
    uint32_t r = SealPairedWithDigest(session, OtpRemovalRecord(), oldPw, oldLen, &body);
    return r ? r : SendSealed(transmit, 0x05, 0x08, body);
}

uint32_t OTPProvePassword(const OtpTransmit& transmit, const OtpSession& session, const uint8_t* password,
                          uint32_t len, const uint8_t* enable)
{
    if (!password && len) return KY_FIDO_ERR_PARAM;
    uint8_t ch[16];
    OtpBytes e1(kBlock), second, body;
    uint32_t r = FetchProofChallenge(transmit, session, ch);
    if (r == 0) r = OtpPasswordProof(ch, password, len, e1.data());
    // Without enable the second part stays empty and the body is 32 bytes, IV and proof. With it,
    // the single byte pads to a block and the body is 48.
    if (r == 0 && enable) r = OtpPad16(enable, 1, &second);
    if (r == 0) r = OtpSealUntagged(session, e1, second, &body);
    KySecureZero(ch, sizeof ch);
    OtpWipe(e1);
    return r ? r : SendSealed(transmit, 0x05, 0x06, body);
}

uint32_t OTPLockApplet(const OtpTransmit& transmit)
{
    const uint8_t lock = 0x00;
    OtpReply reply;
    // The command is the one that carries a password proof, but with a single unsealed byte: 00
    // here, 01 in OTPOpenByFinger.
    uint32_t r = OtpExchange(transmit, OtpVendorApdu(0x05, 0x06, &lock, 1, false), kOtpReplyCapacity, &reply);
    return r ? r : OtpSwResult(reply.sw);
}

// The key keeps answering 9100 while it waits for a finger and ends the wait
// itself; each poll is a separate exchange.
uint32_t OTPOpenByFinger(const OtpTransmit& transmit)
{
    const uint8_t open = 0x01;
    OtpReply reply;
    uint32_t r = OtpExchange(transmit, OtpVendorApdu(0x05, 0x06, &open, 1, false), kOtpReplyCapacity, &reply);
    // The loop reuses reply, so it ends on a transport error or the first status other than 9100,
    // and that last status becomes the result.
    const OtpBytes poll{0x80, 0x11, 0x00, 0x00, 0x00};
    while (r == 0 && reply.sw == kWaitingForFinger) r = OtpExchange(transmit, poll, kOtpReplyCapacity, &reply);
    return r ? r : OtpSwResult(reply.sw);
}

uint32_t OTPFingerState(const OtpTransmit& transmit, uint8_t* presence, uint32_t* retryLimit)
{
    if (!presence || !retryLimit) return KY_FIDO_ERR_PARAM;
    OtpReply reply;
    uint32_t r = StatusQuery(transmit, 0, &reply);
    if (r == 0) r = OtpSwResult(reply.sw);
    if (r == 0 && reply.data.size() < 2) r = KY_FIDO_ERR_RESPONSE;
    if (r != 0) return r;
    *presence = reply.data[0];
    *retryLimit = reply.data[1];
    return 0;
}

uint32_t OTPFingerAuthState(const OtpTransmit& transmit, uint8_t* state)
{
    if (!state) return KY_FIDO_ERR_PARAM;
    OtpReply reply;
    uint32_t r = StatusQuery(transmit, 5, &reply);
    if (r == 0) r = OtpSwResult(reply.sw);
    // The state is the fifth byte, so a shorter reply is refused before it is read.
    if (r == 0 && reply.data.size() < 5) r = KY_FIDO_ERR_RESPONSE;
    if (r != 0) return r;
    *state = reply.data[4];
    return 0;
}

uint32_t OTPFingerVerifySetting(const OtpTransmit& transmit, const uint8_t* token, uint32_t tokenLen, int state)
{
    if (!token || tokenLen == 0) return KY_FIDO_ERR_PARAM;
    uint8_t challenge[kBlock];
    uint32_t r = OtpGetChallenge(transmit, kBlock, challenge, false);
    if (r == KY_FIDO_ERR_RESPONSE) return 1;  // too short to hold the challenge
    if (r != 0) return r;
    uint8_t h[32], key[32], iv[16] = {};
    if (KyHash(KY_HASH_SHA256, token, tokenLen, h) != sizeof h) return 1;
    // The AES-256 key is the first half of the digest written twice; the second half of h goes
    // unused.
    memcpy(key, h, kBlock);
    memcpy(key + kBlock, h, kBlock);
    // Sixteen bytes take the encrypted challenge and the last one the state. outLen covers only
    // the ciphertext, and any nonzero state is sent as 1.
    OtpBytes data(kBlock + 1);
    uint32_t outLen = kBlock;
    r = KySymmEncryptIv(KY_SYMM_AES256, key, iv, challenge, kBlock, data.data(), &outLen);
    KySecureZero(h, sizeof h);
    KySecureZero(key, sizeof key);
    if (r != 0) return r;
    data[kBlock] = state != 0 ? 0x01 : 0x00;
    return SendSealed(transmit, 0x02, 0x07, data);
}

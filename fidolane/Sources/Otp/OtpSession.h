// The host's half of the OTP session: the signed key exchange with the key,
// the two session keys derived from it, and the single sealed form of
// commands and the sealed form of replies.
#pragma once
#include <stdint.h>

#include "OtpTransport.h"

// What tells that a key is genuine: the P-521 verification key (X || Y,
// 66 bytes each) and the key identifier that a version-1 key reports.
struct OtpTrustAnchor {
    uint8_t verificationKey[132] = {};
    uint16_t keyId = 0;
};

class OtpSession {
public:
    OtpSession() = default;
    ~OtpSession() { Drop(); }
    OtpSession(const OtpSession&) = delete;
    OtpSession& operator=(const OtpSession&) = delete;

    // Both keys hold a byte other than 0.
    bool Established() const;
    // Zeroes both keys: the next Ensure runs the full exchange.
    void Drop();

    // Keeps an established session; otherwise runs the status query and the
    // key exchange, checks the key's signature over hostKey || keyKey with the
    // anchor and derives both keys. Any failure leaves the keys unchanged.
    uint32_t Ensure(const OtpTransmit& transmit, const OtpTrustAnchor& anchor);

    // IV || C || tag(C), C the padded payload under the session AES key.
    uint32_t SealSingle(const uint8_t* payload, uint32_t len, OtpBytes* body) const;
    // A sealed reply: status word first, then the tag (before any decryption),
    // then decryption and padding. data receives the reply data.
    uint32_t OpenReply(const OtpReply& reply, OtpBytes* data) const;

    // Pieces of the other sealed forms: one CBC run from iv over whole
    // blocks, and the 16-byte tag over some bytes.
    uint32_t EncryptRun(const uint8_t* iv, const uint8_t* in, uint32_t len, uint8_t* out) const;
    uint32_t DecryptRun(const uint8_t* iv, const uint8_t* in, uint32_t len, uint8_t* out) const;
    uint32_t Tag(const uint8_t* data, uint32_t len, uint8_t tag[16]) const;

private:
    uint32_t Handshake(const OtpTransmit& transmit, const OtpTrustAnchor& anchor, uint8_t keys[64]);

    uint8_t m_u1OtpHmacKey[32] = {};
    uint8_t m_u1OtpAesKey[32] = {};
};

// Equal in time independent of where the bytes differ.
bool OtpEqualConstTime(const uint8_t* a, const uint8_t* b, uint32_t len);

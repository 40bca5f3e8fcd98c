// PIN/UV auth protocol one, host side: one key agreement per operation,
// the shared secret and what is computed with it. A PinSession lives for one
// operation; its destructor wipes every secret it held.
#pragma once
#include <stdint.h>

#include <vector>

#include "Carriage.h"

constexpr uint32_t kPinBlock = 64;       // the padded new-PIN block
constexpr uint32_t kMaxTokenLength = 32;  // the largest token a key hands out
constexpr uint32_t kPinAuthLength = 16;

class PinSession {
public:
    PinSession() = default;
    ~PinSession();
    PinSession(const PinSession&) = delete;
    PinSession& operator=(const PinSession&) = delete;

    // getKeyAgreement, a fresh platform key pair and the shared secret.
    // 1 when the key refuses or its reply is malformed, SW when a card
    // answers with a status word other than 90 00, else the transport's or
    // the algorithm layer's code.
    uint32_t Open(const Carriage& carriage);

    // The first 16 bytes of SHA-256(PIN), encrypted.
    uint32_t PinHashEnc(const uint8_t* pin, uint32_t len, uint8_t out[16]) const;
    // The new PIN in a zero-padded 64-byte block, encrypted. A PIN of 64
    // bytes or more does not fit and is refused (KY_FIDO_ERR_PARAM).
    uint32_t NewPinEnc(const uint8_t* pin, uint32_t len, uint8_t out[kPinBlock]) const;
    // The first 16 bytes of HMAC-SHA-256 under the shared secret.
    uint32_t Authenticate(const uint8_t* data, uint32_t len, uint8_t out[kPinAuthLength]) const;
    // The token field of a reply, decrypted; at most 32 bytes.
    uint32_t DecryptToken(const uint8_t* enc, uint32_t len, uint8_t* out) const;

    // The platform key as a COSE map: keys 1, 3, -1, -2, -3, or in the
    // credential-management order -2, -3, -1, 1, 3.
    void AppendCoseKey(std::vector<uint8_t>& out, bool credMgmtOrder = false) const;

private:
    uint8_t shared_[32] = {};
    uint8_t platformXY_[64] = {};
    bool open_ = false;
};

// pinUvAuthParam of a request that carries a caller's token: the first 16
// bytes of HMAC-SHA-256 keyed with the token.
uint32_t TokenAuthParam(const uint8_t* token, uint32_t tokenLen, const uint8_t* data, uint32_t len,
                        uint8_t out[kPinAuthLength]);

// authenticatorConfig's pinUvAuthParam: over 32 bytes FF, 0D, the
// subcommand and its parameters.
uint32_t ConfigAuthParam(const uint8_t* token, uint32_t tokenLen, uint8_t subCommand, const uint8_t* params,
                         uint32_t paramsLen, uint8_t out[kPinAuthLength]);

// A CTAP status byte of a PIN-token request as the library reports it:
// 0x3003 for a wrong PIN, 0x3004 for a blocked one, otherwise the status.
uint32_t MapTokenStatus(uint8_t status);

// A CBOR unsigned integer head (major type 0) for v, in its shortest form.
void AppendCborUint(std::vector<uint8_t>& out, uint32_t v);

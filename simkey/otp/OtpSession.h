// The key's half of the OTP session: the signed ECDH exchange, the two keys
// derived from it, and the sealed forms of commands and replies.
#pragma once

#include <optional>
#include <utility>

#include "../core/Bytes.h"

namespace simkey::otp {

class OtpSession {
public:
    ~OtpSession() { drop(); }

    bool established() const { return established_; }
    void drop();

    // Answers the host's ephemeral P-256 key (X || Y): the key's ephemeral
    // key, then the P-521 signature r || s over SHA-512(host key || key's key).
    // Replaces any earlier session. nullopt when the host key is no point of
    // the curve or the signing key is unusable.
    std::optional<Bytes> exchange(const Bytes& hostPublic, const Bytes& signingKey);

    // Single form IV || C || tag(C): the unpadded payload; nullopt on a bad
    // length, tag or padding.
    std::optional<Bytes> openSingle(const Bytes& body) const;
    // Paired form IV || C1 || tag(C1 || C2) || C2 with a 16-byte C2: both
    // plaintexts as decrypted (not unpadded).
    std::optional<std::pair<Bytes, Bytes>> openPaired(const Bytes& body) const;
    // One CBC run under the session's AES key (a multiple of 16 bytes); the
    // untagged forms run each ciphertext from the same IV.
    std::optional<Bytes> decryptRun(const Bytes& iv, const Bytes& cipher) const;
    std::optional<Bytes> encryptRun(const Bytes& iv, const Bytes& plain) const;

    // Sealed reply IV || C || tag(C) over the padded data.
    std::optional<Bytes> sealReply(const Bytes& data) const;

    const Bytes& hmacKey() const { return hmacKey_; }
    const Bytes& aesKey() const { return aesKey_; }

private:
    Bytes tag(const Bytes& data) const;

    bool established_ = false;
    Bytes hmacKey_;
    Bytes aesKey_;
};

}  // namespace simkey::otp

// The host's side of the OTP applet for the tests, written on OpenSSL alone:
// the session handshake, the sealed forms and the plain record write.
#pragma once

#include <optional>
#include <string>

#include "core/SimKey.h"

namespace simkey::test {

struct OtpReply {
    Bytes data;
    uint16_t sw = 0;
};

// Account record fields as the host writes them.
struct OtpRecordSpec {
    uint8_t type = 1;
    uint8_t alg = 0xC1;
    uint16_t period = 30;
    uint8_t digits = 6;
    uint8_t touch = 0;
    std::string issuer;
    std::string name;
    Bytes secret;  // empty: a delete record
};

Bytes encodeOtpRecord(const OtpRecordSpec& r);
Bytes textBytes(const std::string& s);

namespace ossl {
Bytes sha256(const Bytes& data);
Bytes hmacSha256(const Bytes& key, const Bytes& data);
// AES-256-CBC; with pad, PKCS#7 padding is added (encrypt) or checked and removed (decrypt).
std::optional<Bytes> aesCbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data, bool pad);
Bytes random(size_t n);
// HKDF-SHA-256 with a 32-byte zero salt, 32 bytes out (OpenSSL's own KDF).
Bytes hkdf(const Bytes& ikm, const std::string& info);
// ECDSA P-521 / SHA-512 check of r || s against the public key X || Y.
bool verifyP521(const Bytes& publicXY, const Bytes& message, const Bytes& rs);
}  // namespace ossl

class OtpTestHost {
public:
    explicit OtpTestHost(SimKey& key, Interface iface = Interface::VendorHid) : key_(key), iface_(iface) {}

    OtpReply send(const Bytes& apdu);
    // 80 C5 p1 p2 with a one-byte Lc (or none for empty data).
    OtpReply vendor(uint8_t p1, uint8_t p2, const Bytes& data);
    // The same with the extended length form.
    OtpReply vendorExtended(uint8_t p1, uint8_t p2, const Bytes& data);

    // Status query with Lc 09, key exchange, signature check with the
    // configured verification key, HKDF of both keys. Fails the test on error.
    // Returns the raw exchange reply.
    Bytes handshake();
    bool hasSession() const { return !hmacKey_.empty(); }
    void forgetSession() {
        hmacKey_.clear();
        aesKey_.clear();
    }

    // Sealed forms under the session keys.
    Bytes sealSingle(const Bytes& payload);
    Bytes sealPaired(const Bytes& firstPadded, const Bytes& secondBlock);
    // Unseals a 9000 reply (tag checked first); nullopt on a bad tag or padding.
    std::optional<Bytes> unseal(const OtpReply& r) const;

    // The plain record write: host key || C under SHA-256 of the ECDH secret.
    Bytes plainBody(const Bytes& payload, const Bytes& iv);
    OtpReply writeRecordPlain(const OtpRecordSpec& r);
    OtpReply writeRecordSealed(const OtpRecordSpec& r);

    // Password operations of the session form.
    OtpReply setPassword(const std::string& pw);
    OtpReply verifyPassword(const std::string& pw);
    OtpReply changePassword(const std::string& oldPw, const std::string& newPw);
    OtpReply removePassword(const std::string& oldPw);
    OtpReply switchFingerprint(const std::string& pw, uint8_t enable);

    // Time bytes: four zero bytes and the low 32 bits (or the whole 64-bit value).
    static Bytes timeBytes(uint64_t t);

    const Bytes& hmacKey() const { return hmacKey_; }
    const Bytes& aesKey() const { return aesKey_; }

private:
    // E1 of a password proof and the IV || C1 it travels in.
    std::optional<Bytes> proof(const std::string& pw, Bytes* ivOut);

    SimKey& key_;
    Interface iface_;
    Bytes hmacKey_;
    Bytes aesKey_;
};

}  // namespace simkey::test

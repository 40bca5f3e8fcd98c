// The card's side of the file-system applet's secure messaging: the P-256
// key exchange (80 31 00 00) that makes an AES-256 encryption key and MAC
// key, and the wrapped commands (80 31 01 00) and answers. Commands and
// answers are AES-256-ECB with ISO padding and a 4-byte AES CBC-MAC.
#pragma once

#include <cstdint>
#include <optional>

#include "../core/Bytes.h"

namespace simkey::fssm {

// The 4-byte CBC-MAC (AES-256, zero IV) of data padded with 80 00...
Bytes mac(const Bytes& macKey, const Bytes& data);
// SHA-256 of counter || Z || derivation field || host key || card data || card key,
// with counter 1 for the encryption key and 2 for the MAC key.
Bytes deriveKey(uint32_t counter, const Bytes& z, const Bytes& derivationField, const Bytes& hostPublic,
                const Bytes& cardData, const Bytes& cardPublic);

struct Keys {
    Bytes enc, mac;
    uint8_t index = 0;
};

// The data of a wrapped command (00 00, key index, padding count, ciphertext,
// MAC): the plain APDU, or the status word that refuses it (6700 bad length,
// 6FD8 no session or another key index, 6988 a wrong MAC or padding).
struct Unwrapped {
    Bytes apdu;
    uint16_t sw = 0x9000;
};
Unwrapped unwrapCommand(const Keys* session, const Bytes& data);
// An answer (data and status word) as the wrapped answer's data:
// ECB(p || data || SW || 80 00...) followed by the MAC of the ciphertext alone.
Bytes wrapAnswer(const Keys& session, const Bytes& answer);

// The session of one card: opened by a key exchange, ended by a reset.
class Channel {
public:
    Channel(Bytes openField, Bytes derivationField)
        : openField_(std::move(openField)), derivationField_(std::move(derivationField)) {}
    ~Channel() { end(); }

    // The key exchange's data (71 bytes); the answer with its status word.
    Bytes exchange(const Bytes& data);
    const Keys* session() const { return keys_ ? &*keys_ : nullptr; }
    void end();

private:
    Bytes openField_;
    Bytes derivationField_;
    std::optional<Keys> keys_;
    uint8_t lastIndex_ = 0;
};

}  // namespace simkey::fssm

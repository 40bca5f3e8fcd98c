// The card's side of the file-system applet's secure channel, written with
// OpenSSL alone (no code of the library under test): it answers the key
// exchange, checks and opens wrapped commands, hands the inner APDU to
// `inner` and wraps its answer. Used as a FakePcsc card handler.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <string.h>

#include <functional>
#include <vector>

namespace pivtest {

// Plays the card end of an encrypted channel, so a test can check the host against a separate
// implementation. A key exchange derives an encryption key, a MAC key and an index byte; later
// wrapped commands must carry that index and a matching MAC before they are decrypted and passed
// to inner. The reply is padded, encrypted and authenticated under the same keys. A new exchange
// replaces the session, so at most one is live. Through the public members a test can count
// exchanges, drop the session or spoil an answer.
class SmCard {
public:
    using Bytes = std::vector<uint8_t>;
    // The open field must be five bytes: Exchange compares it from offset 7, and the fixed bytes
    // checked next start at offset 12. The derivation field is only hashed.
    SmCard(Bytes openField, Bytes derivField) : open_(std::move(openField)), deriv_(std::move(derivField)) {}

    // Inner answer (data ‖ SW) for a plain APDU.
    std::function<Bytes(const Bytes& apdu)> inner = [](const Bytes&) { return Bytes{0x90, 0x00}; };
    int exchanges = 0;
    // Counted down by wrapped commands alone, before any check; the session stays established, so
    // the same keys work again at zero.
    int forcedSessionGone = 0;  // answers 6FD8 this many times before looking
    bool corruptMac = false;    // the next answer's MAC has one bit flipped
    // Raised after each exchange (0x21, then 0x22), so a command wrapped for the previous session
    // fails the index check.
    uint8_t nextIndex = 0x21;
    // Set once the MAC has matched, with the padding removed; commands sent in the clear leave it
    // unchanged.
    Bytes lastInner;
    void Forget() { established_ = false; }

    Bytes operator()(const Bytes& cmd)
    {
        if (cmd.size() >= 4 && cmd[0] == 0x80 && cmd[1] == 0x31 && cmd[2] == 0x00) return Exchange(cmd);
        if (cmd.size() >= 4 && cmd[0] == 0x80 && cmd[1] == 0x31 && cmd[2] == 0x01) return Wrapped(cmd);
        return inner(cmd);
    }

private:
    static Bytes Sw(uint16_t sw) { return Bytes{uint8_t(sw >> 8), uint8_t(sw)}; }

    Bytes Exchange(const Bytes& cmd)
    {
        // 78 bytes are 7 of header and length, 5 of the open field, 2 fixed ones and a 64-byte
        // point without its 0x04 prefix.
        if (cmd.size() != 78 || !std::equal(open_.begin(), open_.end(), cmd.begin() + 7) || cmd[12] != 0x01 ||
            cmd[13] != 0x11)
            return Sw(0x6A80);
        Bytes host(cmd.begin() + 14, cmd.end());
        EVP_PKEY* mine = EVP_EC_gen("P-256");
        Bytes point(65);
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(mine, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len);
        Bytes cardPoint(point.begin() + 1, point.end());
        Bytes z = Agree(mine, host);
        EVP_PKEY_free(mine);
        Bytes cardData(7);
        RAND_bytes(cardData.data(), int(cardData.size()));
        // Both keys hash a four-byte counter followed by the same parts in this order, which the
        // host must match; changing the last counter byte from 1 to 2 turns the encryption key
        // into the MAC key.
        Bytes input = Bytes{0, 0, 0, 1};
        for (const Bytes* part : {&z, &deriv_, &host, &cardData, &cardPoint})
            input.insert(input.end(), part->begin(), part->end());
        SHA256(input.data(), input.size(), enc_);
        input[3] = 2;
        SHA256(input.data(), input.size(), mac_);
        index_ = nextIndex++;
        established_ = true;
        ++exchanges;
        Bytes answer{uint8_t(cardData.size())};
        answer.insert(answer.end(), cardData.begin(), cardData.end());
        answer.insert(answer.end(), cardPoint.begin(), cardPoint.end());
        answer.push_back(index_);
        answer.insert(answer.end(), {0x90, 0x00});
        return answer;
    }

    Bytes Wrapped(const Bytes& cmd)
    {
        if (forcedSessionGone > 0) {
            --forcedSessionGone;
            return Sw(0x6FD8);
        }
        // The shortest command has 11 bytes up to the pad count, one cipher block and 4 MAC bytes:
        // 31 in all, with 24 in its length field.
        if (!established_ || cmd.size() < 11 + 16 + 4 || cmd[9] != index_) return Sw(0x6FD8);
        size_t dataLen = size_t(cmd[5]) << 8 | cmd[6];
        if (dataLen + 7 != cmd.size()) return Sw(0x6700);
        Bytes cipher(cmd.begin() + 11, cmd.end() - 4);
        // The MAC input starts at offset 7, so it covers the index and the pad count but not the
        // header or the length.
        Bytes macInput(cmd.begin() + 7, cmd.end() - 4);
        Bytes mac = Mac(macInput);
        if (!std::equal(mac.begin(), mac.begin() + 4, cmd.end() - 4)) return Sw(0x6988);
        Bytes plain = Ecb(cipher, false);
        plain.resize(plain.size() - cmd[10]);
        lastInner = plain;
        Bytes reply = inner(plain);
        Bytes answer{0};
        answer.insert(answer.end(), reply.begin(), reply.end());
        // The count includes the leading pad byte itself: a bare 90 00 makes 3 bytes, so pad is
        // 13, sent as 0x80 and 12 zeros. A length already a multiple of 16 gets a whole extra
        // block.
        uint8_t pad = uint8_t(16 - answer.size() % 16);
        answer[0] = pad;
        answer.push_back(0x80);
        answer.insert(answer.end(), pad - 1, 0x00);
        Bytes out = Ecb(answer, true);
        Bytes tag = Mac(out);
        if (corruptMac) {
            tag[3] ^= 0x01;
            corruptMac = false;
        }
        out.insert(out.end(), tag.begin(), tag.begin() + 4);
        // The outer status is 9000 even when inner reports an error, because the inner status
        // travels encrypted.
        out.insert(out.end(), {0x90, 0x00});
        return out;
    }

    Bytes Ecb(const Bytes& in, bool encrypt)
    {
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex(c, EVP_aes_256_ecb(), nullptr, enc_, nullptr, encrypt ? 1 : 0);
        // The callers handle padding themselves, so OpenSSL must neither add nor strip any.
        EVP_CIPHER_CTX_set_padding(c, 0);
        Bytes out(in.size() + 16);
        int len = 0, fin = 0;
        EVP_CipherUpdate(c, out.data(), &len, in.data(), int(in.size()));
        EVP_CipherFinal_ex(c, out.data() + len, &fin);
        EVP_CIPHER_CTX_free(c);
        out.resize(size_t(len + fin));
        return out;
    }

    // CBC-MAC under the MAC key, zero IV, ISO padding: the last block.
    Bytes Mac(Bytes data)
    {
        // The 0x80 byte is added even to full blocks, so 16 bytes of input become 32.
        data.push_back(0x80);
        while (data.size() % 16) data.push_back(0x00);
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        uint8_t iv[16] = {};
        EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, mac_, iv);
        EVP_CIPHER_CTX_set_padding(c, 0);
        Bytes out(data.size() + 16);
        int len = 0;
        EVP_EncryptUpdate(c, out.data(), &len, data.data(), int(data.size()));
        EVP_CIPHER_CTX_free(c);
        return Bytes(out.begin() + len - 16, out.begin() + len);
    }

    static Bytes Agree(EVP_PKEY* mine, const Bytes& peerXY)
    {
        // Peers send bare X and Y; OpenSSL needs the 0x04 mark of an uncompressed point in front.
        Bytes point{0x04};
        point.insert(point.end(), peerXY.begin(), peerXY.end());
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
            OSSL_PARAM_construct_end()};
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY* peer = nullptr;
        if (EVP_PKEY_fromdata_init(pc) != 1 || EVP_PKEY_fromdata(pc, &peer, EVP_PKEY_PUBLIC_KEY, params) != 1)
            peer = nullptr;
        EVP_PKEY_CTX_free(pc);
        Bytes secret(32);
        size_t len = secret.size();
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
        if (!peer || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1 ||
            EVP_PKEY_derive(ctx, secret.data(), &len) != 1)
            secret.clear();
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(peer);
        return secret;
    }

    Bytes open_, deriv_;
    uint8_t enc_[32] = {}, mac_[32] = {};
    uint8_t index_ = 0;
    bool established_ = false;
};

}  // namespace pivtest

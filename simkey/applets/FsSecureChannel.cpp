#include "FsSecureChannel.h"

#include <openssl/evp.h>

#include "../apdu/Apdu.h"
#include "../core/Crypto.h"

namespace simkey::fssm {

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kMacSize = 4;
constexpr size_t kHeader = 4;  // 00 00, key index, padding count
constexpr size_t kPoint = 64;
constexpr size_t kCardData = 16;
constexpr uint8_t kCurveP256 = 0x11;

constexpr uint16_t kSessionInvalid = 0x6FD8;
constexpr uint16_t kSmDataWrong = 0x6988;
constexpr uint16_t kWrongData = 0x6A80;

std::optional<Bytes> aes256Ecb(const Bytes& key, const Bytes& data, bool encrypt) {
    if (key.size() != 32 || data.size() % kBlock != 0) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + kBlock);
    int n = 0, tail = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, data.data(), int(data.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(size_t(n + tail));
    return out;
}

// ISO 7816-4 padding: 80, then zeros to a whole block (always at least one byte).
void isoPad(Bytes& b) {
    b.push_back(0x80);
    while (b.size() % kBlock) b.push_back(0x00);
}

}  // namespace

Bytes mac(const Bytes& macKey, const Bytes& data) {
    Bytes padded = data;
    isoPad(padded);
    auto chain = crypto::aes256CbcEncrypt(macKey, Bytes(kBlock, 0), padded);
    if (!chain) return Bytes(kMacSize, 0);
    return Bytes(chain->end() - kBlock, chain->end() - kBlock + kMacSize);
}

Bytes deriveKey(uint32_t counter, const Bytes& z, const Bytes& derivationField, const Bytes& hostPublic,
                const Bytes& cardData, const Bytes& cardPublic) {
    Bytes input;
    appendU32(input, counter);
    for (const Bytes* part : {&z, &derivationField, &hostPublic, &cardData, &cardPublic}) append(input, *part);
    Bytes key = crypto::sha256(input);
    wipe(input);
    return key;
}

Unwrapped unwrapCommand(const Keys* session, const Bytes& data) {
    if (data.size() < kHeader + kBlock + kMacSize || (data.size() - kHeader - kMacSize) % kBlock != 0)
        return {{}, sw::kWrongLength};
    if (data[0] != 0 || data[1] != 0) return {{}, kWrongData};
    if (!session || data[2] != session->index) return {{}, kSessionInvalid};
    const size_t c = data.size() - kHeader - kMacSize;
    const Bytes covered(data.begin(), data.begin() + long(kHeader + c));
    const Bytes received(data.end() - kMacSize, data.end());
    if (!crypto::equal(mac(session->mac, covered), received)) return {{}, kSmDataWrong};
    auto plain = aes256Ecb(session->enc, Bytes(data.begin() + kHeader, data.begin() + long(kHeader + c)), false);
    const size_t pad = data[3];
    if (!plain || pad < 1 || pad > kBlock || pad > c) return {{}, kSmDataWrong};
    bool padOk = (*plain)[c - pad] == 0x80;
    for (size_t i = c - pad + 1; i < c; ++i) padOk = padOk && (*plain)[i] == 0;
    if (!padOk) {
        wipe(*plain);
        return {{}, kSmDataWrong};
    }
    plain->resize(c - pad);
    return {std::move(*plain), sw::kOk};
}

Bytes wrapAnswer(const Keys& session, const Bytes& answer) {
    const size_t body = 1 + answer.size();  // padding count, data and SW
    const size_t pad = kBlock - body % kBlock;
    Bytes plain{uint8_t(pad)};
    append(plain, answer);
    isoPad(plain);
    auto cipher = aes256Ecb(session.enc, plain, true);
    wipe(plain);
    if (!cipher) return {};
    Bytes out = *cipher;
    append(out, mac(session.mac, *cipher));
    return out;
}

Bytes Channel::exchange(const Bytes& data) {
    constexpr size_t kFieldSize = 5;
    if (data.size() != kFieldSize + 2 + kPoint) return swOnly(sw::kWrongLength);
    if (!crypto::equal(Bytes(data.begin(), data.begin() + kFieldSize), openField_) || data[5] != 0x01 ||
        data[6] != kCurveP256)
        return swOnly(kWrongData);
    const Bytes hostX(data.begin() + 7, data.begin() + 39), hostY(data.begin() + 39, data.end());
    auto card = crypto::EcKey::generate();
    auto cardData = crypto::random(kCardData);
    if (!card || !cardData) return swOnly(sw::kConditionsNotSatisfied);
    auto z = card->agree(hostX, hostY);
    if (!z) return swOnly(kWrongData);  // not a point of the curve
    end();
    Bytes hostPublic(data.begin() + 7, data.end());
    Bytes cardPublic = card->publicX();
    append(cardPublic, card->publicY());
    Keys keys;
    keys.enc = deriveKey(1, *z, derivationField_, hostPublic, *cardData, cardPublic);
    keys.mac = deriveKey(2, *z, derivationField_, hostPublic, *cardData, cardPublic);
    wipe(*z);
    // A new index for every session, so a host still holding the old keys gets 6FD8.
    lastIndex_ = uint8_t(lastIndex_ == 0xFF ? 1 : lastIndex_ + 1);
    keys.index = lastIndex_;
    keys_ = std::move(keys);

    Bytes reply{uint8_t(cardData->size())};
    append(reply, *cardData);
    append(reply, cardPublic);
    reply.push_back(keys_->index);
    return withSw(std::move(reply), sw::kOk);
}

void Channel::end() {
    if (!keys_) return;
    wipe(keys_->enc);
    wipe(keys_->mac);
    keys_.reset();
}

}  // namespace simkey::fssm

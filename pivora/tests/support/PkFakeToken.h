// A token whose container keys live in OpenSSL, for the RSA and EC handlers'
// tests: it signs and decrypts as a card does (block, PKCS#1 v1.5 with the
// DigestInfo added, PSS, ECDSA r || s, raw RSA), hands out the public keys,
// generates key pairs into containers and keeps the attribute files, and
// records what reached it. Object ids: type << 24 | spec << 8 | index.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

#include "TokenBase.h"

namespace pivtest {

struct PkKeyCall {
    std::string op;
    uint32_t flags = 0, saltLen = 0, hashId = 0, algSpec = 0, spec = 0;
    std::vector<uint8_t> data;
};

class PkFakeToken : public ViZevuDorera::CTokenBase {
public:
    // Container 0: RSA-2048 (exchange); 1: P-256 (signature); 2: P-521 (signature).
    PkFakeToken();
    ~PkFakeToken() override;

    static uint32_t Id(uint8_t type, uint32_t spec, uint8_t index) { return uint32_t(type) << 24 | spec << 8 | index; }
    EVP_PKEY* Key(uint8_t index) const { return keys_.at(index); }

    std::vector<PkKeyCall> calls;
    bool refuseP521 = false;  // as a PIV card
    std::map<uint32_t, std::vector<uint8_t>> objects;
    std::map<std::string, uint8_t> containers;

    KyResult Pkcs11ParseObjectId(uint32_t id, uint8_t* index, uint32_t* spec, uint8_t* type, bool* container) override;
    KyResult CntReadPubKey(uint8_t index, uint32_t spec, KyKeyBlob* pubKey) override;
    KyResult CntRsaSign(uint8_t index, uint32_t spec, uint32_t flags, uint32_t saltLen, uint32_t hashId,
                        const uint8_t* data, uint32_t dataLen, uint8_t* sig, uint32_t* sigLen) override;
    KyResult CntEccSign(uint8_t index, uint32_t spec, const uint8_t* hash, uint32_t hashLen, uint8_t* sig,
                        uint32_t* sigLen) override;
    KyResult CntRsaDec(uint8_t index, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    KyResult CntGenKeyPair(uint8_t index, uint32_t spec, uint32_t algSpec, KyKeyBlob* pubKey) override;
    KyResult CntFind(const char* name, bool* found, uint8_t* index) override;
    KyResult CntCreate(const char* name, uint8_t* index, uint8_t keyId) override;
    KyResult CntDelete(uint8_t index, uint32_t flags) override;
    KyResult Pkcs11CreateObject(uint8_t index, uint32_t spec, uint8_t type, uint32_t len, uint32_t* id) override;
    KyResult Pkcs11WriteObject(uint32_t id, const uint8_t* attr, uint32_t len) override;
    KyResult Pkcs11DeleteObject(uint32_t id) override;
    // A container's key with or without its attribute file, as the store reads it.
    KyResult Pkcs11CheckCntObject(uint8_t index, uint32_t spec, uint8_t type, bool* keyPresent,
                                  bool* objectPresent) override;
    KyResult Pkcs11ReadObject(uint32_t id, uint8_t* attr, uint32_t* len) override;
    KyResult CntGetInfo(uint8_t index, BlkCntInfoTag* info) override;
    using ViZevuDorera::CTokenBase::Pkcs11CheckCntObject;
    using ViZevuDorera::CTokenBase::Pkcs11CreateObject;
    using ViZevuDorera::CTokenBase::CntReadPubKey;

private:
    std::map<uint8_t, EVP_PKEY*> keys_;
};

}  // namespace pivtest

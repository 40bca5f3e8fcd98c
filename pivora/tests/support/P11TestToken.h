// A token for the PKCS#11 frame's tests: the test token type with scripted
// answers for the PIN, information, format and random operations, and a
// record of what reached it (PIN bytes included, for the tests to check).
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "TestToken.h"

namespace pivtest {

struct TokenCall {
    std::string op;       // "AuthPin", "ChangePin", "UnblockPin", "DeAuth", "FormatDev", "Random"...
    uint32_t pinId = 0;
    std::string first;    // PIN, old PIN, SO PIN or label
    std::string second;   // new PIN
    bool nullLabel = false;
    uint32_t length = 0;  // GetPinInfo: 1 when it asked the card
};

// What every P11TestToken answers; reset by the fixture.
struct TokenScript {
    KyResult auth = 0;
    KyResult change = 0;
    KyResult unblock = 0;
    KyResult format = 0;
    KyResult random = 0;
    KyResult devInfo = 0;
    KyResult pinQuery = 0;  // GetPinInfo asking the card
    BlkPivDevInfoTag info{};
    BlkPinInfoTag pin{};
    std::vector<TokenCall> calls;
    // Free PKCS#11 objects (data and secret keys) by id: type << 24 | tag.
    std::map<uint32_t, std::vector<uint8_t>> objects;
    std::mutex lock;

    void Reset();
    std::vector<TokenCall> Calls();
    bool Any(const std::string& op);
};
TokenScript& Script();

class P11TestToken : public TestToken {
public:
    static ViZevuDorera::CTokenBase* Make();

    KyResult AuthPin(uint32_t id, const uint8_t* pin, uint32_t len) override;
    KyResult ChangePin(uint32_t id, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen,
                       uint32_t retries, uint8_t alg) override;
    KyResult UnblockPin(uint32_t id, const uint8_t* puk, uint32_t pukLen, const uint8_t* pin, uint32_t len,
                        uint32_t retries) override;
    KyResult DeAuth(uint32_t ids) override;
    KyResult FormatDev(const char* label, const uint8_t* adminPin, uint32_t adminLen, const uint8_t* userPin,
                       uint32_t userLen) override;
    KyResult GetDevInfo(BlkPivDevInfoTag* info) override;
    KyResult GetPinInfo(uint32_t id, BlkPinInfoTag* info, bool query) override;
    KyResult GetProperty(uint32_t prop, void* data, uint32_t* len, uint32_t flags) override;
    // Free objects only: the test token has no key containers.
    KyResult Pkcs11ListCntObject(bool bEnumPrivate, uint32_t* ids, uint32_t* count) override;
    KyResult Pkcs11ListNonCntObject(bool bEnumPrivate, uint32_t* ids, uint32_t* count) override;
    KyResult Pkcs11ReadObject(uint32_t id, uint8_t* attr, uint32_t* len) override;
    KyResult Pkcs11WriteObject(uint32_t id, const uint8_t* attr, uint32_t len) override;
    KyResult Pkcs11CreateObject(uint8_t type, uint32_t len, uint32_t* id) override;
    KyResult Pkcs11DeleteObject(uint32_t id) override;
    KyResult Pkcs11ParseObjectId(uint32_t id, uint8_t* index, uint32_t* spec, uint8_t* type, bool* container) override;
};

// Puts P11TestToken into the factory for the PIV type for the life of the object.
class P11TestTokenType {
public:
    P11TestTokenType();
    ~P11TestTokenType();
};

}  // namespace pivtest

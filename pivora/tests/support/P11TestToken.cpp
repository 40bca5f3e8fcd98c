// The PKCS#11 frame's test token.
#include "P11TestToken.h"

#include <string.h>

#include "MiniFactory.h"
#include "MiniResult.h"

namespace pivtest {

using namespace ViZevuDorera;

namespace {

std::string Text(const uint8_t* p, uint32_t len)
{
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

KyResult Record(TokenCall call, KyResult result)
{
    std::lock_guard<std::mutex> hold(Script().lock);
    Script().calls.push_back(std::move(call));
    return result;
}

}  // namespace

TokenScript& Script()
{
    static TokenScript script;
    return script;
}

void TokenScript::Reset()
{
    std::lock_guard<std::mutex> hold(lock);
    auth = change = unblock = format = random = devInfo = 0;
    memset(&info, 0, sizeof info);
    memset(&pin, 0, sizeof pin);
    calls.clear();
}

std::vector<TokenCall> TokenScript::Calls()
{
    std::lock_guard<std::mutex> hold(lock);
    return calls;
}

bool TokenScript::Any(const std::string& op)
{
    for (const TokenCall& c : Calls())
        if (c.op == op) return true;
    return false;
}

CTokenBase* P11TestToken::Make()
{
    return new P11TestToken;
}

KyResult P11TestToken::AuthPin(uint32_t id, const uint8_t* pin, uint32_t len)
{
    return Record({"AuthPin", id, Text(pin, len), "", false, len}, Script().auth);
}

KyResult P11TestToken::ChangePin(uint32_t id, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin,
                                 uint32_t newLen, uint32_t, uint8_t)
{
    return Record({"ChangePin", id, Text(oldPin, oldLen), Text(newPin, newLen), false, 0}, Script().change);
}

KyResult P11TestToken::UnblockPin(uint32_t id, const uint8_t* puk, uint32_t pukLen, const uint8_t* pin,
                                  uint32_t len, uint32_t)
{
    return Record({"UnblockPin", id, Text(puk, pukLen), Text(pin, len), false, 0}, Script().unblock);
}

KyResult P11TestToken::DeAuth(uint32_t ids)
{
    return Record({"DeAuth", ids, "", "", false, 0}, 0);
}

KyResult P11TestToken::FormatDev(const char* label, const uint8_t* adminPin, uint32_t adminLen, const uint8_t*,
                                 uint32_t userLen)
{
    return Record({"FormatDev", 0, label ? label : "", Text(adminPin, adminLen), label == nullptr, userLen},
                  Script().format);
}

KyResult P11TestToken::GetDevInfo(BlkPivDevInfoTag* info)
{
    if (Script().devInfo) return Script().devInfo;
    *info = Script().info;
    return 0;
}

KyResult P11TestToken::GetPinInfo(uint32_t, BlkPinInfoTag* info, bool)
{
    *info = Script().pin;
    return 0;
}

KyResult P11TestToken::GetProperty(uint32_t prop, void* data, uint32_t* len, uint32_t)
{
    if (prop != KY_GETPROP_RANDOM) return KY_ERR_NOT_SUPPORTED;
    Record({"Random", 0, "", "", false, *len}, 0);
    if (Script().random) return Script().random;
    for (uint32_t i = 0; i < *len; ++i) static_cast<uint8_t*>(data)[i] = uint8_t(0xA5 ^ i);
    return 0;
}

P11TestTokenType::P11TestTokenType()
{
    SetTokenConstructorForTest(2, P11TestToken::Make);
}

P11TestTokenType::~P11TestTokenType()
{
    SetTokenConstructorForTest(2, nullptr);
}

}  // namespace pivtest

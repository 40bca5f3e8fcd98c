// The PKCS#11 frame's test token.
#include "P11TestToken.h"

#include <string.h>

#include "MiniFactory.h"
#include "MiniResult.h"

namespace pivtest {

using namespace ViZevuDorera;

namespace {

// Answers the token calls of the PKCS#11 frame from one shared script instead of a card. The PIN
// and format methods log their arguments through Record and return the result code a test has put
// into the script. The object methods work on a map in the same script, so an object made through
// one token is visible through another. A P11TestTokenType must be alive while the factory is to
// build these tokens, and the script is reset between tests to drop old answers, calls and
// objects.
std::string Text(const uint8_t* p, uint32_t len)
{
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

// Logs the call and hands back the caller's result unchanged, so a scripted failure is recorded
// just like a success. It takes the script's lock itself, so a caller must not already hold it.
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
    // Zero codes mean success, so after a reset every scripted operation succeeds until a test
    // says otherwise.
    std::lock_guard<std::mutex> hold(lock);
    auth = change = unblock = format = random = devInfo = pinQuery = 0;
    memset(&info, 0, sizeof info);
    memset(&pin, 0, sizeof pin);
    calls.clear();
    objects.clear();
}

std::vector<TokenCall> TokenScript::Calls()
{
    // The copy is made under the lock, so a test can walk it while another thread is still
    // logging.
    std::lock_guard<std::mutex> hold(lock);
    return calls;
}

bool TokenScript::Any(const std::string& op)
{
    // Calls() takes the lock. Holding it here as well would deadlock, as std::mutex is not
    // recursive.
    for (const TokenCall& c : Calls())
        if (c.op == op) return true;
    return false;
}

namespace {

bool IsPrivateType(uint32_t id)
{
    // The type is the top byte of the id: 0x025FFF68 gives 2, a private data object.
    const uint32_t type = id >> 24;
    return type == 2 || type == 5 || type == 7;
}

}  // namespace

KyResult P11TestToken::Pkcs11ListCntObject(bool, uint32_t*, uint32_t* count)
{
    *count = 0;
    return 0;
}

KyResult P11TestToken::Pkcs11ListNonCntObject(bool bEnumPrivate, uint32_t* ids, uint32_t* count)
{
    std::lock_guard<std::mutex> hold(Script().lock);
    std::vector<uint32_t> listed;
    for (const auto& entry : Script().objects)
        if (bEnumPrivate || !IsPrivateType(entry.first)) listed.push_back(entry.first);
    // On entry *count is the room in ids. With three objects and room for two, nothing is copied
    // and *count becomes 3 for the next try.
    if (*count < listed.size()) {
        *count = uint32_t(listed.size());
        return KY_ERR_MORE_DATA;
    }
    for (size_t i = 0; i < listed.size(); ++i) ids[i] = listed[i];
    *count = uint32_t(listed.size());
    return 0;
}

KyResult P11TestToken::Pkcs11ReadObject(uint32_t id, uint8_t* attr, uint32_t* len)
{
    std::lock_guard<std::mutex> hold(Script().lock);
    auto found = Script().objects.find(id);
    if (found == Script().objects.end()) return KY_ERR_INVALID_ARG;
    const uint32_t need = uint32_t(found->second.size());
    // A null attr asks for the size only. A buffer that is too small leaves *len as it was.
    if (attr && *len < need) return KY_ERR_BUFFER_TOO_SMALL;
    // A newly created object is empty and its data() may be null, which memcpy must not get even
    // for zero bytes.
    if (attr && need) memcpy(attr, found->second.data(), need);
    *len = need;
    return 0;
}

KyResult P11TestToken::Pkcs11WriteObject(uint32_t id, const uint8_t* attr, uint32_t len)
{
    if (!attr || !len) return KY_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> hold(Script().lock);
    auto found = Script().objects.find(id);
    if (found == Script().objects.end()) return KY_ERR_INVALID_ARG;
    // A write replaces the whole content, whatever its old length.
    found->second.assign(attr, attr + len);
    return 0;
}

// Tags as the PIV card's free objects: 5FFF40 public data, 5FFF68 private
// data, 5FFF48 public and 5FFF70 private secret keys.
KyResult P11TestToken::Pkcs11CreateObject(uint8_t type, uint32_t, uint32_t* id)
{
    // Each type maps to its first tag and the number of tags it may use.
    const std::map<uint8_t, std::pair<uint32_t, uint32_t>> ranges = {
        {1, {0x5FFF40, 8}}, {2, {0x5FFF68, 8}}, {6, {0x5FFF48, 4}}, {7, {0x5FFF70, 4}}};
    auto range = ranges.find(type);
    if (range == ranges.end()) return KY_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> hold(Script().lock);
    for (uint32_t i = 0; i < range->second.second; ++i) {
        const uint32_t candidate = uint32_t(type) << 24 | (range->second.first + i);
        // The lowest free tag wins, so a deleted object's tag is used again. With 0x065FFF48
        // taken, the next type 6 object gets 0x065FFF49.
        if (Script().objects.count(candidate)) continue;
        // Indexing the map inserts an empty entry, which reserves the id until the content is
        // written.
        Script().objects[candidate];
        *id = candidate;
        return 0;
    }
    return KY_ERR_NO_KEY_SLOT;
}

KyResult P11TestToken::Pkcs11DeleteObject(uint32_t id)
{
    std::lock_guard<std::mutex> hold(Script().lock);
    return Script().objects.erase(id) ? 0 : KY_ERR_INVALID_ARG;
}

KyResult P11TestToken::Pkcs11ParseObjectId(uint32_t id, uint8_t* index, uint32_t* spec, uint8_t* type, bool* container)
{
    *index = 0;
    *spec = 0;
    *container = false;
    *type = uint8_t(id >> 24);
    if (*type == 1 || *type == 2 || *type == 6 || *type == 7) return 0;
    return KY_ERR_INVALID_ARG;
}

CTokenBase* P11TestToken::Make()
{
    return new P11TestToken;
}

KyResult P11TestToken::AuthPin(uint32_t id, const uint8_t* pin, uint32_t len)
{
    // The length is logged on its own because Text turns a null PIN into an empty string.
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
    // A null label and an empty one log the same text, so the flag tells them apart. Of the user
    // PIN only the length is kept.
    return Record({"FormatDev", 0, label ? label : "", Text(adminPin, adminLen), label == nullptr, userLen},
                  Script().format);
}

KyResult P11TestToken::GetDevInfo(BlkPivDevInfoTag* info)
{
    if (Script().devInfo) return Script().devInfo;
    *info = Script().info;
    return 0;
}

KyResult P11TestToken::GetPinInfo(uint32_t id, BlkPinInfoTag* info, bool query)
{
    // The scripted failure applies only when the card is asked; a cached query succeeds.
    const KyResult r = Record({"GetPinInfo", id, "", "", false, query ? 1u : 0u}, query ? Script().pinQuery : 0);
    if (r == 0) *info = Script().pin;
    return r;
}

KyResult P11TestToken::GetProperty(uint32_t prop, void* data, uint32_t* len, uint32_t)
{
    if (prop != KY_GETPROP_RANDOM) return KY_ERR_NOT_SUPPORTED;
    // Logged before the scripted failure is looked at, so a refused request still counts.
    Record({"Random", 0, "", "", false, *len}, 0);
    if (Script().random) return Script().random;
    // A predictable pattern, starting A5 A4 A7 A6 and repeating after 256 bytes.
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

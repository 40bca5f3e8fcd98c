// A device whose card answers come from a script: every APDU sent is
// recorded, and each gets the next scripted answer (data and status word).
#pragma once

#include <string.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Device.h"
#include "KyCommon.h"
#include "MiniResult.h"

namespace pivtest {

// "00 A4 04 00" and "00A40400" alike.
inline std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

struct ScriptedReply {
    std::vector<uint8_t> data;
    uint16_t sw = 0x9000;
};

class ScriptedDevice : public ViZevuDorera::IDevice {
public:
    KyResult Connect(SCARDCONTEXT, const ViZevuDorera::ReaderInfo*) override { return 0; }
    KyResult Attach(SCARDCONTEXT, SCARDHANDLE) override { return 0; }
    const char* GetName() override { return "scripted"; }
    const ViZevuDorera::ReaderInfo* GetReaderInfo() override { return nullptr; }
    SCARDHANDLE GetCardHandle() override { return 1; }
    SCARDCONTEXT GetContext() override { return 1; }
    KyResult Lock(uint32_t, bool* pbLocked) override { *pbLocked = true; return 0; }
    KyResult Unlock(bool* pbLocked) override { *pbLocked = false; return 0; }
    uint32_t ResetCount() override { return 0; }
    KyResult CardEventCount(uint32_t*) override { return KY_ERR_NOT_SUPPORTED; }
    // The smart-card cache in memory: an item of another card or freshness,
    // or a missing one, reads as length 0; null data asks the size.
    KyResult ReadCache(const uint8_t* cardId, uint32_t freshness, const char* name, uint8_t* data,
                       uint32_t* pLen) override
    {
        uint32_t room = *pLen;
        *pLen = 0;
        auto it = cache.find(CacheKey(cardId, name));
        if (it == cache.end() || it->second.first != freshness) return 0;
        const std::vector<uint8_t>& item = it->second.second;
        if (data && room < item.size()) {
            *pLen = uint32_t(item.size());
            return KY_ERR_BUFFER_TOO_SMALL;
        }
        if (data && !item.empty()) memcpy(data, item.data(), item.size());
        *pLen = uint32_t(item.size());
        return 0;
    }
    KyResult WriteCache(const uint8_t* cardId, uint32_t freshness, const char* name, const uint8_t* data,
                        uint32_t len) override
    {
        cache[CacheKey(cardId, name)] = {freshness, std::vector<uint8_t>(data, data + len)};
        return 0;
    }
    static std::string CacheKey(const uint8_t* cardId, const char* name)
    {
        return std::string(reinterpret_cast<const char*>(cardId), 16) + name;
    }

    // Answers as the device layer does: data into out, status words other
    // than 9000 as 0xE0610000 | SW. Without a script line the card says 9000.
    KyResult SendApdu(ViZevuDorera::SmContext* ctx, const uint8_t* apdu, uint32_t apduLen, uint8_t* out,
                      uint32_t* pOutLen) override
    {
        sent.emplace_back(apdu, apdu + apduLen);
        wrapped.push_back(ctx != nullptr);
        ScriptedReply reply;
        if (!replies.empty()) {
            reply = std::move(replies.front());
            replies.pop_front();
        }
        KyResult r = reply.sw == 0x9000 ? KY_OK : KY_ERR_CARD_SW | reply.sw;
        if (reply.data.size() > *pOutLen) r = KY_ERR_BUFFER_TOO_SMALL;
        else if (!reply.data.empty()) memcpy(out, reply.data.data(), reply.data.size());
        *pOutLen = uint32_t(reply.data.size());
        // The card's own copy goes wiped: a test watching freed blocks for a
        // secret answer sees only the code under test.
        KySecureZero(reply.data.data(), uint32_t(reply.data.size()));
        return r;
    }

    void Script(const std::string& hexData, uint16_t sw = 0x9000) { replies.push_back({Hex(hexData), sw}); }
    void Script(const std::vector<uint8_t>& data, uint16_t sw = 0x9000) { replies.push_back({data, sw}); }

    std::deque<ScriptedReply> replies;
    std::map<std::string, std::pair<uint32_t, std::vector<uint8_t>>> cache;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<bool> wrapped;  // per command sent: with a secure-messaging context
};

}  // namespace pivtest

// A PIV card whose answers come from the fuzzer's input, for the harnesses of
// the PIV token's parsers. Each APDU takes the next piece of the input: one
// byte (odd: the card refuses with 6A82 and no data), a two-byte length and
// that many bytes (fewer at the end). With the input spent the card answers
// 6A82. The smart-card cache is a map the harness fills.
#pragma once
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "Device.h"
#include "FuzzCheck.h"
#include "MiniResult.h"

class PivFuzzCard : public ViZevuDorera::IDevice {
public:
    PivFuzzCard(const uint8_t* data, size_t size) : m_data(data), m_left(size) {}

    KyResult Connect(SCARDCONTEXT, const ViZevuDorera::ReaderInfo*) override { return 0; }
    KyResult Attach(SCARDCONTEXT, SCARDHANDLE) override { return 0; }
    const char* GetName() override { return "fuzz"; }
    const ViZevuDorera::ReaderInfo* GetReaderInfo() override { return nullptr; }
    SCARDHANDLE GetCardHandle() override { return 1; }
    SCARDCONTEXT GetContext() override { return 1; }
    KyResult Lock(uint32_t, bool* pbLocked) override { return *pbLocked = true, 0; }
    KyResult Unlock(bool* pbLocked) override { return *pbLocked = false, 0; }
    uint32_t ResetCount() override { return 0; }
    KyResult CardEventCount(uint32_t*) override { return KY_ERR_NOT_SUPPORTED; }

    KyResult SendApdu(ViZevuDorera::SmContext*, const uint8_t* apdu, uint32_t apduLen, uint8_t* out,
                      uint32_t* pOutLen) override
    {
        KY_FUZZ_CHECK(apdu && apduLen >= 4 && pOutLen);
        if (m_left < 3) return KY_ERR_CARD_SW | 0x6A82;
        bool refused = m_data[0] & 1;
        size_t len = size_t(m_data[1]) << 8 | m_data[2];
        m_data += 3;
        m_left -= 3;
        if (len > m_left) len = m_left;
        const uint8_t* piece = m_data;
        m_data += len;
        m_left -= len;
        if (refused) return KY_ERR_CARD_SW | 0x6A82;
        if (len > *pOutLen) {
            *pOutLen = uint32_t(len);
            return KY_ERR_BUFFER_TOO_SMALL;
        }
        if (len) memcpy(out, piece, len);
        *pOutLen = uint32_t(len);
        return KY_OK;
    }

    // Missing items read as length 0; null data asks the size.
    KyResult ReadCache(const uint8_t*, uint32_t, const char* name, uint8_t* data, uint32_t* pLen) override
    {
        uint32_t room = *pLen;
        *pLen = 0;
        auto it = cache.find(name);
        if (it == cache.end()) return 0;
        *pLen = uint32_t(it->second.size());
        if (data && room < it->second.size()) return KY_ERR_BUFFER_TOO_SMALL;
        if (data && !it->second.empty()) memcpy(data, it->second.data(), it->second.size());
        return 0;
    }
    KyResult WriteCache(const uint8_t*, uint32_t, const char* name, const uint8_t* data, uint32_t len) override
    {
        cache[name].assign(data, data + len);
        return 0;
    }

    std::map<std::string, std::vector<uint8_t>> cache;

private:
    const uint8_t* m_data;
    size_t m_left;
};

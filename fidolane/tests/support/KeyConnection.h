// One simulated key per test and a handle on it through one of the four
// device kinds, for the tests that run an export on every kind.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "SimkeyFixture.h"
#include "core/Config.h"
#include "fidolane_abi.h"

namespace keytest {

using Bytes = std::vector<uint8_t>;

enum class Way { VendorHid, FidoHid, KeyCcid, NfcReader };

struct WayCase {
    Way way;
    const char* name;
    KyDevKind kind;
};

inline const WayCase kWays[] = {
    {Way::VendorHid, "VendorHid", KY_DEVKIND_VENDOR_HID},
    {Way::FidoHid, "FidoHid", KY_DEVKIND_FIDO_HID},
    {Way::KeyCcid, "KeyCcid", KY_DEVKIND_KEY_CCID},
    {Way::NfcReader, "NfcReader", KY_DEVKIND_READER},
};

inline std::string WayName(const ::testing::TestParamInfo<WayCase>& info) { return info.param.name; }

inline uint32_t AcceptAll(uint32_t) { return 0; }
inline uint32_t AcceptAllCards(const uint8_t*, uint32_t) { return 0; }

class KeyConnectionTest : public ::testing::TestWithParam<WayCase> {
protected:
    void SetUp() override
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.autoTouch = true;
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        ASSERT_TRUE(simkey::loadDeviceConfig(key_->configPath(), config_, &error)) << error;
        KyFidoInit(AcceptAll, AcceptAllCards);
        std::string name = NameOf(way());
        ASSERT_FALSE(name.empty());
        ASSERT_EQ(KyFidoConnect(name.c_str(), &h_), 0u) << name;
    }
    void TearDown() override
    {
        if (h_) KyFidoDisconnect(h_);
        key_.reset();
    }

    Way way() const { return GetParam().way; }

    std::string NameOf(Way w)
    {
        if (w == Way::KeyCcid) return key_->keyReader();
        if (w == Way::NfcReader) return key_->nfcReader();
        std::vector<char> names(8320);
        uint32_t len = static_cast<uint32_t>(names.size());
        EXPECT_EQ(KyFidoEnumDev(names.data(), &len), 0u);
        const char* marker = w == Way::VendorHid ? "mi_00" : "mi_01";
        for (uint32_t i = 0; i < len && names[i];) {
            std::string n(names.data() + i);
            if (n.find(marker) != std::string::npos) return n;
            i += static_cast<uint32_t>(n.size()) + 1;
        }
        return "";
    }

    // The key's settings as the test's handle reports them; over an external
    // reader, which fills some fields with defaults, through the vendor HID
    // interface instead.
    BlkDevInfoTag KeySettings() { return DevInfo(way() != Way::NfcReader); }
    // The OTP password state (m_u1PinAlg to m_u1PinMaxRetry); the FIDO HID
    // interface does not report it, the vendor HID interface does.
    BlkDevInfoTag PasswordState() { return DevInfo(way() != Way::FidoHid); }

    BlkDevInfoTag DevInfo(bool ownHandle)
    {
        BlkDevInfoTag info;
        memset(&info, 0, sizeof info);
        if (ownHandle) {
            EXPECT_EQ(KyFidoGetDevInfo(h_, &info), 0u);
            return info;
        }
        void* h = nullptr;
        std::string name = NameOf(Way::VendorHid);
        EXPECT_EQ(KyFidoConnect(name.c_str(), &h), 0u);
        if (h) {
            EXPECT_EQ(KyFidoGetDevInfo(h, &info), 0u);
            KyFidoDisconnect(h);
        }
        return info;
    }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    simkey::DeviceConfig config_;
    void* h_ = nullptr;
};

}  // namespace keytest

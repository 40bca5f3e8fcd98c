// One simulated key per test and a handle on it through one of the four
// device kinds, for the tests that run an export on every kind.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DeviceWays.h"
#include "SimkeyFixture.h"
#include "core/Config.h"
#include "fidolane_abi.h"

namespace keytest {

using Bytes = std::vector<uint8_t>;

class KeyConnectionTest : public ::testing::TestWithParam<WayCase> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartAndConnect(way(), key_, &h_));
        std::string error;
        ASSERT_TRUE(simkey::loadDeviceConfig(key_->configPath(), key_->keyConfigPath(), config_, &error)) << error;
    }
    void TearDown() override
    {
        if (h_) KyFidoDisconnect(h_);
        key_.reset();
    }

    Way way() const { return GetParam().way; }

    std::string NameOf(Way w) { return DeviceNameOf(*key_, w); }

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

// The commands that reached the key since the last log-clear: APDUs and HID
// frames, not the readers' one-byte frames that pcscd sends on its own.
inline std::vector<std::string> CommandsSent(const kytest::SimkeyFixture& key)
{
    std::istringstream lines(key.control("log"));
    std::vector<std::string> out;
    std::string line;
    std::getline(lines, line);  // "OK n"
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string seq, channel, dir, hex;
        if (words >> seq >> channel >> dir >> hex && dir == ">" && channel.rfind("vpcd-", 0) != 0)
            out.push_back(channel + " " + hex);
    }
    return out;
}

// The commands as one text for a failure message.
inline std::string Listed(const std::vector<std::string>& commands)
{
    std::string seen;
    for (const std::string& command : commands) seen += "\n  " + command;
    return seen;
}

}  // namespace keytest

// The four ways a test reaches the simulated key (its vendor HID interface,
// its FIDO HID interface, its own smart-card reader and the external NFC
// reader), the device name the library knows each one by, and a handle on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "SimkeyFixture.h"
#include "fidolane_abi.h"

namespace keytest {

enum class Way { VendorHid, FidoHid, KeyCcid, NfcReader };

struct WayCase {
    Way way;
    const char* name;
    KyDevKind kind;
    const char* channel;  // the interface's name in the key's wire log
};

inline const WayCase kWays[] = {
    {Way::VendorHid, "VendorHid", KY_DEVKIND_VENDOR_HID, "vendor-hid"},
    {Way::FidoHid, "FidoHid", KY_DEVKIND_FIDO_HID, "fido-hid"},
    {Way::KeyCcid, "KeyCcid", KY_DEVKIND_KEY_CCID, "key-ccid"},
    {Way::NfcReader, "NfcReader", KY_DEVKIND_READER, "nfc"},
};

inline const WayCase& CaseOf(Way way) { return kWays[static_cast<int>(way)]; }

inline void PrintTo(const WayCase& c, std::ostream* os) { *os << c.name; }

// Test name suffixes, for suites parameterised by a WayCase or by a bare Way.
inline std::string WayName(const ::testing::TestParamInfo<WayCase>& info) { return info.param.name; }
inline std::string BareWayName(const ::testing::TestParamInfo<Way>& info) { return CaseOf(info.param).name; }

// Permission callbacks for KyFidoInit that let every device through.
inline uint32_t AcceptAll(uint32_t) { return 0; }
inline uint32_t AcceptAllCards(const uint8_t*, uint32_t) { return 0; }

// The name the library lists the key under for this way: the readers by their
// own names, the HID interfaces by the interface marker in the enumeration.
// Empty when the key is not listed.
inline std::string DeviceNameOf(kytest::SimkeyFixture& key, Way way)
{
    if (way == Way::KeyCcid) return key.keyReader();
    if (way == Way::NfcReader) return key.nfcReader();
    std::vector<char> names(8320);
    uint32_t len = static_cast<uint32_t>(names.size());
    EXPECT_EQ(KyFidoEnumDev(names.data(), &len), 0u);
    const char* marker = way == Way::VendorHid ? "mi_00" : "mi_01";
    for (uint32_t i = 0; i < len && names[i];) {
        std::string n(names.data() + i);
        if (n.find(marker) != std::string::npos) return n;
        i += static_cast<uint32_t>(n.size()) + 1;
    }
    return "";
}

// Opens *h on the key through this way. Call it inside
// ASSERT_NO_FATAL_FAILURE so that a failure ends the caller too.
inline void ConnectThrough(kytest::SimkeyFixture& key, Way way, void** h)
{
    std::string name = DeviceNameOf(key, way);
    ASSERT_FALSE(name.empty());
    ASSERT_EQ(KyFidoConnect(name.c_str(), h), 0u) << name;
}

// Starts a simulated key that touches itself, lets every device through and
// opens *h on the key through this way. Call it inside ASSERT_NO_FATAL_FAILURE.
inline void StartAndConnect(Way way, std::unique_ptr<kytest::SimkeyFixture>& key, void** h)
{
    std::string error;
    kytest::SimkeyOptions options;
    options.autoTouch = true;
    key = kytest::SimkeyFixture::start(options, &error);
    ASSERT_TRUE(key) << error;
    KyFidoInit(AcceptAll, AcceptAllCards);
    ASSERT_NO_FATAL_FAILURE(ConnectThrough(*key, way, h));
}

}  // namespace keytest

// Shared pieces of the tests that drive the HID channel against FakeHidServer.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "Driver/Driver.h"
#include "FakeHidServer.h"
#include "kyplat_hid.h"

constexpr uint16_t kTestVid = 0x7A6B;
constexpr uint16_t kTestPid = 0x0A10;  // by interface in the shipped table

inline std::string FidoPath(uint32_t instance = 1)
{
    return kyplat::HidMakePath(kTestVid, kTestPid, 1, "simkey&" + std::to_string(instance));
}

inline std::string VendorPath(uint32_t instance = 1)
{
    return kyplat::HidMakePath(kTestVid, kTestPid, 0, "simkey&" + std::to_string(instance));
}

// getInfo as the vendor frame carries it: status 00, a map whose versions
// hold "FIDO_2_1" (when fido21), status word 90 00.
Bytes ProbeReply(bool fido21);

// Answers the connect probe and echoes CBOR messages back.
void ServeProbeAndEcho(FakeHidServer::Link& link, const FakeHidServer::Request& r, bool fido21 = true);

// A channel on a fake key: connects through the driver as the given kind.
class FakeKeyTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    DeviceRecord* Connect(const std::string& path, KyDevKind kind);
    // One exchange through the driver with a reply area of `capacity`.
    uint32_t Exchange(DeviceRecord* r, const Bytes& cmd, Bytes* reply, uint32_t capacity = 8192,
                      uint32_t flags = 0);

    FakeHidServer server_;
    Driver driver_;
    std::vector<DeviceRecord*> open_;
};

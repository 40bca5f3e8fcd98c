// The simulated HID bus as the host's platform layer sees it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "HidClient.h"
#include "TestKey.h"
#include "hid/HidSocketServer.h"

namespace simkey::test {
namespace {

class HidSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        key = makeKey();
        path = dir.path() + "/hid.sock";
        server = std::make_unique<HidSocketServer>(*key, path);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
    }
    std::unique_ptr<HidClient> opened(uint8_t iface) {
        auto c = std::make_unique<HidClient>();
        EXPECT_TRUE(c->connect(path));
        EXPECT_EQ(c->open(key->config().hidInstance, iface), SIMKEY_HID_OK);
        return c;
    }
    static std::vector<uint8_t> featureChunk(const std::vector<uint8_t>& apdu) {
        std::vector<uint8_t> r(SIMKEY_HID_REPORT_SIZE, 0);
        r[1] = 0x21;
        r[2] = 0x00;
        r[3] = uint8_t(apdu.size());
        std::memcpy(r.data() + 4, apdu.data(), apdu.size());
        return r;
    }

    TempDir dir;
    std::string path;
    std::unique_ptr<SimKey> key;
    std::unique_ptr<HidSocketServer> server;
};

TEST_F(HidSocketTest, EnumerationDescribesBothInterfaces) {
    HidClient c;
    ASSERT_TRUE(c.connect(path));
    auto list = c.enumerate();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    const DeviceConfig& cfg = key->config();
    const simkey_hid_device_info& vendor = (*list)[0];
    const simkey_hid_device_info& fido = (*list)[1];
    for (const auto* d : {&vendor, &fido}) {
        EXPECT_EQ(d->vendor_id, cfg.vendorId);
        EXPECT_EQ(d->product_id, cfg.productId);
        EXPECT_EQ(d->instance, cfg.hidInstance);
        EXPECT_EQ(std::string(d->serial, strnlen(d->serial, sizeof d->serial)), cfg.serial);
        ASSERT_LE(d->descriptor_length, SIMKEY_HID_DESCRIPTOR_MAX);
    }
    EXPECT_EQ(vendor.interface_number, SIMKEY_HID_IFACE_VENDOR);
    EXPECT_EQ(vendor.feature_report_length, SIMKEY_HID_REPORT_SIZE);
    EXPECT_EQ(fido.interface_number, SIMKEY_HID_IFACE_FIDO);
    EXPECT_EQ(fido.usage_page, 0xF1D0);
    EXPECT_EQ(fido.input_report_length, SIMKEY_HID_REPORT_SIZE);
    // The FIDO report descriptor starts with the FIDO usage page item.
    EXPECT_EQ(fido.descriptor[0], 0x06);
    EXPECT_EQ(fido.descriptor[1], 0xD0);
    EXPECT_EQ(fido.descriptor[2], 0xF1);
}

TEST_F(HidSocketTest, OpenAndRequestErrors) {
    HidClient c;
    ASSERT_TRUE(c.connect(path));
    EXPECT_EQ(c.open(key->config().hidInstance + 1, SIMKEY_HID_IFACE_FIDO), SIMKEY_HID_ERR_NO_DEVICE);
    EXPECT_EQ(c.open(key->config().hidInstance, 7), SIMKEY_HID_ERR_NO_DEVICE);
    std::vector<uint8_t> r;
    EXPECT_EQ(c.getFeature(r), SIMKEY_HID_ERR_NOT_OPEN);
    auto fido = opened(SIMKEY_HID_IFACE_FIDO);
    std::vector<uint8_t> report(SIMKEY_HID_REPORT_SIZE, 0);
    EXPECT_EQ(fido->setFeature(report.data()), SIMKEY_HID_ERR_UNSUPPORTED);
}

TEST_F(HidSocketTest, FeatureExchangeAndInjectedFailures) {
    auto vendor = opened(SIMKEY_HID_IFACE_VENDOR);
    auto req = featureChunk({0x80, 0xC5, 0x03, 0x00, 0x01, 0x04});
    ASSERT_EQ(vendor->setFeature(req.data()), SIMKEY_HID_OK);
    key->faults().inject(TransportFault::FeatureTimeout, 1);
    key->faults().inject(TransportFault::FeatureIoError, 1);
    std::vector<uint8_t> r;
    EXPECT_EQ(vendor->getFeature(r), SIMKEY_HID_ERR_TIMEOUT);
    EXPECT_EQ(vendor->getFeature(r), SIMKEY_HID_ERR_IO);
    std::vector<uint8_t> reply;
    for (int polls = 0; polls < 1000; ++polls) {
        ASSERT_EQ(vendor->getFeature(r), SIMKEY_HID_OK);
        ASSERT_EQ(r.size(), SIMKEY_HID_REPORT_SIZE);
        if (r[2] == 0xC3) continue;
        reply.insert(reply.end(), r.begin() + 4, r.begin() + 4 + r[3]);
        if (!(r[2] & 0x20)) break;
    }
    ASSERT_GT(reply.size(), 100u);
    EXPECT_EQ(reply[0], 0x00);
    EXPECT_EQ(reply[reply.size() - 2], 0x90);
}

TEST_F(HidSocketTest, RemovalClosesOpenHandles) {
    auto fido = opened(SIMKEY_HID_IFACE_FIDO);
    key->setPresent(false);
    EXPECT_FALSE(fido->readReport(5000));
    EXPECT_TRUE(fido->closedByPeer());
    HidClient c;
    ASSERT_TRUE(c.connect(path));
    auto list = c.enumerate();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(c.open(key->config().hidInstance, SIMKEY_HID_IFACE_FIDO), SIMKEY_HID_ERR_NO_DEVICE);
    key->setPresent(true);
    HidClient d;
    ASSERT_TRUE(d.connect(path));
    EXPECT_EQ(d.enumerate()->size(), 2u);
}

TEST_F(HidSocketTest, GarbageClosesOnlyThatConnection) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_GT(::send(fd, junk, sizeof junk, MSG_NOSIGNAL), 0);
    char buf[16];
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);  // closed
    ::close(fd);
    // A CTAPHID exchange on another connection still works.
    auto fido = opened(SIMKEY_HID_IFACE_FIDO);
    uint8_t init[SIMKEY_HID_REPORT_SIZE] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(fido->writeReport(init, sizeof init));
    auto r = fido->readReport(5000);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[4], 0x86);
    EXPECT_EQ(std::memcmp(r->data() + 7, init + 8, 8), 0);
}

}  // namespace
}  // namespace simkey::test

// Test fixture: the simulated key's two HID interfaces as hidraw nodes, so the
// library reaches them through its hidraw backend as it reaches a real key.
//
//   auto key = kytest::SimkeyFixture::start(options, &error);
//   auto hidraw = kytest::HidrawFixture::start(*key, &error);  // ASSERT_TRUE(hidraw) << error;
//   ... the library lists /dev/hidraw<n> nodes, not the simulated bus ...
//   hidraw->remove(); hidraw->insert();                       // unplug, plug in again
//
// It writes a sysfs tree laid out as the kernel's (class links into a USB
// interface folder with the HID device, its uevent and report descriptor),
// points KY_HIDRAW_SYSFS at it and takes KY_SIMKEY_SOCKET away while it lives.
// The nodes themselves are served by the preloaded hidraw shim
// (libkyhidrawshim.so, see HidrawShim.cpp); loaded() says whether it is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kytest {

class SimkeyFixture;

class HidrawFixture {
public:
    static std::unique_ptr<HidrawFixture> start(SimkeyFixture& key, std::string* error = nullptr);
    ~HidrawFixture();

    // Whether the hidraw shim is preloaded into this process.
    static bool loaded();

    // "/dev/hidraw<n>" of an interface (0 vendor, 1 FIDO); empty while removed.
    std::string node(uint8_t interfaceNumber) const;
    // Sets the permission bits of an interface's node.
    bool setMode(uint8_t interfaceNumber, mode_t mode) const;
    // Unplugs the key: the key leaves the bus, then its nodes go.
    bool remove(std::string* error = nullptr);
    // Plugs it in again: it comes back under new node numbers, as after a
    // re-plug the kernel hands out the next free ones.
    bool insert(std::string* error = nullptr);

private:
    struct Interface {
        uint8_t number = 0;
        unsigned hidraw = 0;
    };

    explicit HidrawFixture(SimkeyFixture& key);
    bool publish(std::string* error);
    void unpublish();

    SimkeyFixture& key_;
    std::string root_;
    unsigned nextNode_ = 3;  // not 0: nothing may assume the first node
    unsigned nextHidDevice_ = 1;
    std::vector<Interface> interfaces_;
};

}  // namespace kytest

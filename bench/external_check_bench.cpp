// CPU of the program's once-a-second external-device check over a fake sysfs
// tree of 64 HID interfaces (keyboards, so the probe reads every descriptor)
// and 64 USB devices: the probe's walk plus the hardware ids of the present
// devices. The budget is 1% of one core, i.e. 10 ms per check.
//
// Run by hand: build/bench/external_check_bench
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "FidoProbe.h"
#ifdef KY_BENCH_WITH_PROGRAM
#include "presentdevices.h"
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kDevices = 64;
const unsigned char kKeyboard[] = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07,
                                   0x19, 0xE0, 0x29, 0xE7, 0x81, 0x02, 0xC0};

class FakeTree
{
public:
    FakeTree()
    {
        char pattern[] = "/tmp/external-check-bench-XXXXXX";
        root_ = mkdtemp(pattern);
        for (int n = 0; n < kDevices; ++n) {
            char name[64];
            snprintf(name, sizeof name, "0003:%04X:0001.%04X", 0x1000 + n, n + 1);
            const std::string device = root_ + "/devices/usb1/1-" + std::to_string(n) + "/" + name;
            fs::create_directories(device);
            std::ofstream(device + "/uevent") << "HID_ID=0003:0000" << std::hex << 0x1000 + n << ":00000001\n";
            std::ofstream(device + "/report_descriptor", std::ios::binary)
                .write(reinterpret_cast<const char*>(kKeyboard), sizeof kKeyboard);
            const std::string node = root_ + "/class/hidraw/hidraw" + std::to_string(n);
            fs::create_directories(node);
            fs::create_directory_symlink(device, node + "/device");
            const std::string usb = root_ + "/bus/usb/devices/1-" + std::to_string(n);
            fs::create_directories(usb);
            std::ofstream(usb + "/idVendor") << std::hex << 0x1000 + n << "\n";
            std::ofstream(usb + "/idProduct") << "0001\n";
        }
    }
    ~FakeTree() { fs::remove_all(root_); }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

void BM_ExternalCheck(benchmark::State& state)
{
    FakeTree tree;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fidoprobe::isFidoDeviceUnder(tree.root(), fidoprobe::makerVendors()));
#ifdef KY_BENCH_WITH_PROGRAM
        benchmark::DoNotOptimize(PresentDevices::sysfsHardwareIds(QString::fromStdString(tree.root())));
#endif
    }
}
BENCHMARK(BM_ExternalCheck)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

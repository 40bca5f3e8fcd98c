// One APDU round trip through fidolane's driver, beside the same APDU sent
// straight to the simulated key: over its HID socket (CTAPHID vendor frame)
// and through pcsc-lite to its own reader. The library's overhead per
// exchange is the difference; the goal is under 10% of the raw round trip.
//
// Each exchange through the driver writes the three log records its
// transport steps require. The interleaved comparison runs twice: first in a
// log ring of its own that nothing has written yet (each record's slot lands
// on pages the kernel has to make, as in a short-lived process that is the
// ring's only user), then after the ring was written round once (a
// long-lived process, or a ring another process keeps). The goal holds for
// the second; the first shows the price of the ring's first pass.
//
// Starts the simulated key on a private pcscd (as the tests do); run by hand:
//   build/bench/fidolane_bench
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BenchTable.h"
#include "Driver/Driver.h"
#include "KyCommon.h"
#include "Log/KyLogRecord.h"
#include "SimkeyFixture.h"
#include "kyplat_hid.h"
#include "simkey_hid_protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

// SELECT of the key's OTP applet: answered 90 00 on every interface.
const Bytes kApdu = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x00, 0x00, 0x01, 0x4F, 0x74, 0x70, 0x01};

Bytes VendorFrame()
{
    Bytes frame(3 + kApdu.size());
    frame[0] = 0xC1;
    frame[2] = static_cast<uint8_t>(kApdu.size());
    std::copy(kApdu.begin(), kApdu.end(), frame.begin() + 3);
    return frame;
}

kytest::SimkeyFixture& Key()
{
    static std::unique_ptr<kytest::SimkeyFixture> key = [] {
        std::string error;
        auto f = kytest::SimkeyFixture::start({}, &error);
        if (!f) {
            fprintf(stderr, "cannot start the simulated key: %s\n", error.c_str());
            exit(1);
        }
        return f;
    }();
    return *key;
}

// ---- A bare CTAPHID client on the simulated HID socket ----

class RawHid {
public:
    RawHid()
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, Key().hidSocket().c_str(), sizeof addr.sun_path - 1);
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && Open() && Init();
    }
    ~RawHid() { close(fd_); }
    bool ok() const { return ok_; }

    // One vendor-frame exchange; true when the reply came back on our channel.
    bool Exchange(const Bytes& frame)
    {
        uint8_t report[65] = {};
        Put32(report + 1, cid_);
        report[5] = frame[0];
        memcpy(report + 6, frame.data() + 1, frame.size() - 1);
        if (!Send(SIMKEY_HID_OUTPUT_REPORT, report, sizeof report)) return false;
        Bytes in;
        for (;;) {
            uint16_t type = 0;
            if (!Receive(&type, &in)) return false;
            if (type == SIMKEY_HID_INPUT_REPORT && in.size() == 65 && Get32(&in[1]) == cid_ && in[5] == frame[0])
                return true;
        }
    }

private:
    static void Put32(uint8_t* p, uint32_t v)
    {
        p[0] = uint8_t(v >> 24);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 8);
        p[3] = uint8_t(v);
    }
    static uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

    bool Send(uint16_t type, const void* payload, size_t len)
    {
        std::vector<uint8_t> msg(sizeof(simkey_hid_header) + len);
        simkey_hid_header h{SIMKEY_HID_MAGIC, type, static_cast<uint16_t>(len)};
        memcpy(msg.data(), &h, sizeof h);
        memcpy(msg.data() + sizeof h, payload, len);
        return send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size());
    }
    bool ReadAll(void* buf, size_t len)
    {
        auto* p = static_cast<uint8_t*>(buf);
        while (len) {
            ssize_t n = recv(fd_, p, len, 0);
            if (n <= 0) return false;
            p += n;
            len -= size_t(n);
        }
        return true;
    }
    bool Receive(uint16_t* type, Bytes* payload)
    {
        simkey_hid_header h{};
        if (!ReadAll(&h, sizeof h) || h.magic != SIMKEY_HID_MAGIC) return false;
        payload->resize(h.length);
        *type = h.type;
        return h.length == 0 || ReadAll(payload->data(), h.length);
    }
    bool Open()
    {
        simkey_hid_open o{1, SIMKEY_HID_IFACE_FIDO, {0, 0, 0}};
        uint16_t type = 0;
        Bytes reply;
        return Send(SIMKEY_HID_OPEN, &o, sizeof o) && Receive(&type, &reply) && type == SIMKEY_HID_STATUS &&
               reply.size() == 4 && reply[0] == 0;
    }
    bool Init()
    {
        uint8_t report[65] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
        if (!Send(SIMKEY_HID_OUTPUT_REPORT, report, sizeof report)) return false;
        Bytes in;
        uint16_t type = 0;
        while (Receive(&type, &in)) {
            if (type == SIMKEY_HID_INPUT_REPORT && in.size() == 65 && in[5] == 0x86) {
                cid_ = Get32(&in[16]);
                return true;
            }
        }
        return false;
    }

    int fd_ = -1;
    bool ok_ = false;
    uint32_t cid_ = 0;
};

void BM_RawHidSocket(benchmark::State& state)
{
    RawHid hid;
    if (!hid.ok()) return state.SkipWithError("no HID connection");
    Bytes frame = VendorFrame();
    for (auto _ : state)
        if (!hid.Exchange(frame)) return state.SkipWithError("exchange failed");
}
BENCHMARK(BM_RawHidSocket)->UseRealTime();

void BM_DriverHid(benchmark::State& state)
{
    Key();
    Driver driver;
    DeviceRecord* record = nullptr;
    std::string path = kyplat::HidMakePath(0, 0, 1, "simkey&1");
    std::vector<kyplat::HidDeviceInfo> devices;
    kyplat::HidEnumerate(&devices);
    for (const auto& d : devices)
        if (d.interfaceNumber == 1) path = d.path;
    if (driver.Connect(path.c_str(), &record, KY_DEVKIND_FIDO_HID) != 0) return state.SkipWithError("no connect");
    Bytes frame = VendorFrame();
    uint8_t reply[512];
    for (auto _ : state) {
        uint32_t len = sizeof reply;
        if (driver.Transmit(record, frame.data(), uint32_t(frame.size()), reply, &len, 0) != 0)
            return state.SkipWithError("exchange failed");
    }
    driver.Disconnect(record);
}
BENCHMARK(BM_DriverHid)->UseRealTime();

// ---- PC/SC ----

void RawPcsc(benchmark::State& state, bool transaction)
{
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
        SCardConnect(context, Key().keyReader().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                     &card, &protocol) != SCARD_S_SUCCESS)
        return state.SkipWithError("no reader");
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    uint8_t reply[512];
    for (auto _ : state) {
        DWORD len = sizeof reply;
        if (transaction) SCardBeginTransaction(card);
        LONG rc = SCardTransmit(card, pci, kApdu.data(), kApdu.size(), nullptr, reply, &len);
        if (transaction) SCardEndTransaction(card, SCARD_LEAVE_CARD);
        if (rc != SCARD_S_SUCCESS) return state.SkipWithError("transmit failed");
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
}

void BM_RawPcscTransmit(benchmark::State& state) { RawPcsc(state, false); }
BENCHMARK(BM_RawPcscTransmit)->UseRealTime();

// The library holds one PC/SC transaction per exchange: this is the raw
// round trip with the same three calls.
void BM_RawPcscTransaction(benchmark::State& state) { RawPcsc(state, true); }
BENCHMARK(BM_RawPcscTransaction)->UseRealTime();

void BM_DriverCcid(benchmark::State& state)
{
    Driver driver;
    DeviceRecord* record = nullptr;
    if (driver.Connect(Key().keyReader().c_str(), &record, KY_DEVKIND_KEY_CCID) != 0)
        return state.SkipWithError("no connect");
    uint8_t reply[512];
    for (auto _ : state) {
        uint32_t len = sizeof reply;
        if (driver.Transmit(record, kApdu.data(), uint32_t(kApdu.size()), reply, &len, 0) != 0)
            return state.SkipWithError("exchange failed");
    }
    driver.Disconnect(record);
}
BENCHMARK(BM_DriverCcid)->UseRealTime();

// ---- Both sides interleaved, for the ratio ----

// One side of a comparison: open runs untimed before each of its blocks,
// close after it (either may be empty).
struct Side {
    std::function<bool()> once = nullptr;
    std::function<bool()> open = nullptr;
    std::function<void()> close = nullptr;
};

// Microseconds per exchange of each side over alternating blocks; medians.
bool Interleaved(const std::string& work, const std::string& ring, const Side& ours, const Side& raw)
{
    const int rounds = 21, perBlock = 200;
    std::vector<double> o, r, oCpu, rCpu;
    // This thread's CPU time: both sides run here (the driver on its
    // caller's thread), and it does not count waiting for the key.
    auto cpuMicros = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
    };
    auto block = [&](const Side& side, std::vector<double>* out, std::vector<double>* cpu) {
        if (side.open && !side.open()) return false;
        const double cpuStart = cpuMicros();
        const auto start = std::chrono::steady_clock::now();
        bool ok = true;
        for (int i = 0; ok && i < perBlock; ++i) ok = side.once();
        out->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                       perBlock);
        cpu->push_back((cpuMicros() - cpuStart) / perBlock);
        if (side.close) side.close();
        return ok;
    };
    if (!block(ours, &o, &oCpu) || !block(raw, &r, &rCpu)) return false;  // warm
    o.clear();
    r.clear();
    oCpu.clear();
    rCpu.clear();
    for (int i = 0; i < rounds; ++i)
        if (!block(ours, &o, &oCpu) || !block(raw, &r, &rCpu)) return false;
    const double mo = kybench::Median(o), mr = kybench::Median(r);
    const double co = kybench::Median(oCpu), cr = kybench::Median(rCpu);
    printf("%s, %s log ring: driver %.1f us, raw %.1f us per exchange (medians of %d interleaved blocks of %d): "
           "%.3fx; this thread's CPU: driver %.1f us, raw %.1f us\n",
           work.c_str(), ring.c_str(), mo, mr, rounds, perBlock, mo / mr, co, cr);
    kybench::TableRow("fidolane " + work + ", us per APDU, " + ring + " log ring", kybench::Fmt("%.1f", mo),
                      "raw " + kybench::Fmt("%.1f", mr), mo / mr,
                      ring == "steady" ? "<= 1.10x" : "(reported: the ring's first pass)");
    return true;
}

void CompareInterleaved(const std::string& ring)
{
    Key();  // before any HID or PC/SC call: it points both at the simulated key
    {
        // The key hands every input report to each open handle: with both
        // sides open, each reply also goes to the other side's handle, ahead
        // of or behind this side's copy, and the driver pauses 50 ms at a
        // packet of another channel (a transport step). So each side holds
        // its handle only for its own blocks, and opens it with one untimed
        // exchange (the driver's first one also allocates its channel).
        std::string path = kyplat::HidMakePath(0, 0, 1, "simkey&1");
        std::vector<kyplat::HidDeviceInfo> devices;
        kyplat::HidEnumerate(&devices);
        for (const auto& d : devices)
            if (d.interfaceNumber == 1) path = d.path;
        const Bytes frame = VendorFrame();
        uint8_t reply[512];
        Driver driver;
        DeviceRecord* record = nullptr;
        auto transmit = [&] {
            uint32_t len = sizeof reply;
            return driver.Transmit(record, frame.data(), uint32_t(frame.size()), reply, &len, 0) == 0;
        };
        std::unique_ptr<RawHid> hid;
        Side ours{transmit,
                  [&] { return driver.Connect(path.c_str(), &record, KY_DEVKIND_FIDO_HID) == 0 && transmit(); },
                  [&] {
                      if (record) driver.Disconnect(record);
                      record = nullptr;
                  }};
        Side raw{[&] { return hid->Exchange(frame); },
                 [&] {
                     hid.reset(new RawHid);
                     return hid->ok() && hid->Exchange(frame);
                 },
                 [&] { hid.reset(); }};
        if (!Interleaved("HID", ring, ours, raw)) fprintf(stderr, "HID comparison failed\n");
    }
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    Driver driver;
    DeviceRecord* record = nullptr;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
        SCardConnect(context, Key().keyReader().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                     &card, &protocol) != SCARD_S_SUCCESS ||
        driver.Connect(Key().keyReader().c_str(), &record, KY_DEVKIND_KEY_CCID) != 0) {
        fprintf(stderr, "CCID comparison failed: no reader\n");
        return;
    }
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    uint8_t reply[512];
    // The raw side holds a transaction around each exchange, as the driver does.
    const Side ours{[&] {
        uint32_t len = sizeof reply;
        return driver.Transmit(record, kApdu.data(), uint32_t(kApdu.size()), reply, &len, 0) == 0;
    }};
    const Side raw{[&] {
        DWORD len = sizeof reply;
        SCardBeginTransaction(card);
        LONG rc = SCardTransmit(card, pci, kApdu.data(), kApdu.size(), nullptr, reply, &len);
        SCardEndTransaction(card, SCARD_LEAVE_CARD);
        return rc == SCARD_S_SUCCESS;
    }};
    if (!Interleaved("CCID", ring, ours, raw))
        fprintf(stderr, "CCID comparison failed\n");
    driver.Disconnect(record);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
}

} // namespace

// Google Benchmark's runs of each side, then both sides interleaved for the ratio.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The library's start made the ring under the default prefix, which
    // other processes may share: this run takes a ring of its own.
    KyCommonFinal();
    setenv("KY_OBJECT_PREFIX", ("kybench-" + std::to_string(getpid()) + "-fidolane-").c_str(), 1);
    KyCommonInit();
    CompareInterleaved("fresh");
    // Round once more than the comparison wrote, so every slot was used.
    for (uint32_t i = 0; i < kKyLogRingCapacity; ++i)
        KyLog(KY_LOG_TRACE, __FILE__, __LINE__, "ring filler %u", i);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CompareInterleaved("steady");
    return 0;
}

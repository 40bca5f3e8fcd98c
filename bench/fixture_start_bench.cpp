// The simulated-key fixture's start (private pcscd, simkey, until pcscd shows
// the cards) and stop, with simkey's own reader driver and with Debian's vpcd,
// interleaved round by round so both sides share the machine's load.
//
//   build/bench/fixture_start_bench [rounds]      (default 20)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SimkeyFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Times {
    std::vector<double> start, stop;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool round(bool vpcd, Times& t) {
    kytest::SimkeyOptions options;
    options.vpcdReaders = vpcd;
    std::string error;
    const auto begin = Clock::now();
    auto fixture = kytest::SimkeyFixture::start(options, &error);
    const auto started = Clock::now();
    if (!fixture) {
        std::fprintf(stderr, "%s fixture did not start: %s\n", vpcd ? "vpcd" : "simkey-driver", error.c_str());
        return false;
    }
    fixture.reset();
    t.start.push_back(ms(started - begin));
    t.stop.push_back(ms(Clock::now() - started));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    Times own, vpcd;
    for (int i = 0; i < rounds; ++i)
        if (!round(true, vpcd) || !round(false, own)) return 1;
    std::printf("%d rounds, median ms    start   stop\n", rounds);
    std::printf("vpcd (polled)          %7.1f %6.1f\n", median(vpcd.start), median(vpcd.stop));
    std::printf("simkey driver (events) %7.1f %6.1f\n", median(own.start), median(own.stop));
    std::printf("start ratio vpcd/simkey driver: %.2f\n", median(vpcd.start) / median(own.start));
    return 0;
}

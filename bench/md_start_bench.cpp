// The smart-card providers' start sequence through the minidriver, as the
// host harness drives libpivora.so: acquire a context, "Card Identifier",
// "cardcf", "mscp/cmapfile", PIN information of roles 1 to 3, delete. Against
// it: the same PIV data objects read by raw APDUs through pcsc-lite (connect,
// transaction, SELECT, the GET DATA commands the sequence sent, disconnect).
// Counters: APDUs per iteration from simkey's wire log. The goal: the
// minidriver's sequence within 2x of the raw reads.
//
// Starts the simulated key on a private pcscd, as the tests do; run by hand:
//   build/bench/md_start_bench
#include <benchmark/benchmark.h>

#include <PCSC/winscard.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MdHost.h"
#include "SimkeyFixture.h"
#include "WireLog.h"

namespace mdtest {
namespace {

using namespace kymd;

void KeepLoaded();

kytest::SimkeyFixture& Key()
{
    static std::unique_ptr<kytest::SimkeyFixture> key;
    if (!key) {
        std::string error;
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        options.hid = false;
        key = kytest::SimkeyFixture::start(options, &error);
        if (!key) {
            fprintf(stderr, "cannot start the simulated key: %s\n", error.c_str());
            exit(1);
        }
        KeepLoaded();
        // As Windows meets it: personalised, then reset so no login lingers.
        if (!PersonalisePivCard(key->keyReader(), &error) || !key->resetCard(key->keyReader())) {
            fprintf(stderr, "cannot personalise the PIV card: %s\n", error.c_str());
            exit(1);
        }
    }
    return *key;
}

// The library stays loaded for the whole run, as in a host process: each
// iteration's MdHost::Load then only takes another reference.
void KeepLoaded()
{
    static MdHost keeper;
    static bool loaded = false;
    std::string error;
    if (!loaded && !(loaded = keeper.Load(&error))) {
        fprintf(stderr, "%s\n", error.c_str());
        exit(1);
    }
}

void Check(const char* step, DWORD r)
{
    if (r == 0) return;
    fprintf(stderr, "%s failed: %s\n", step, CodeText(r).c_str());
    exit(1);
}

// One start sequence on a fresh context.
void StartSequence(const std::string& reader)
{
    MdHost host;
    std::string error;
    if (!host.Load(&error) || !host.Connect(reader, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        exit(1);
    }
    host.Fill();
    Check("CardAcquireContext", host.Acquire());
    std::vector<uint8_t> out;
    Check("Card Identifier", host.GetProperty(CP_CARD_GUID, &out));
    Check("cardcf", host.ReadFile(nullptr, szCACHE_FILE, &out));
    Check("cmapfile", host.ReadFile(szBASE_CSP_DIR, szCONTAINER_MAP_FILE, &out));
    for (PIN_ID role : {ROLE_USER, ROLE_ADMIN, ROLE_PUK}) Check("PIN Information", host.GetProperty(CP_CARD_PIN_INFO, &out, role));
    Check("CardDeleteContext", host.Delete());
}

// Acquire and delete only: the share of the context itself.
void MinidriverAcquireDelete(benchmark::State& state)
{
    kytest::SimkeyFixture& key = Key();
    for (auto _ : state) {
        MdHost host;
        std::string error;
        if (!host.Load(&error) || !host.Connect(key.keyReader(), &error)) exit(1);
        host.Fill();
        Check("CardAcquireContext", host.Acquire());
        Check("CardDeleteContext", host.Delete());
    }
}

void MinidriverStart(benchmark::State& state)
{
    kytest::SimkeyFixture& key = Key();
    StartSequence(key.keyReader());  // the card's caches warm, as after the first logon
    key.control("log-clear");
    StartSequence(key.keyReader());
    state.counters["apdus"] = double(pivtest::TakeSentApdus(key).size());
    for (auto _ : state) StartSequence(key.keyReader());
}

// The GET DATA commands one start sequence sends (first time: the card cold).
std::vector<std::vector<uint8_t>> DataObjectReads(kytest::SimkeyFixture& key)
{
    key.control("log-clear");
    StartSequence(key.keyReader());
    std::set<std::string> seen;
    std::vector<std::vector<uint8_t>> out;
    for (const std::string& hex : pivtest::TakeSentApdus(key)) {
        if (hex.compare(0, 4, "00CB") != 0 || !seen.insert(hex).second) continue;
        std::vector<uint8_t> apdu;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) apdu.push_back(uint8_t(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        out.push_back(apdu);
    }
    return out;
}

// Sends one APDU and its 61xx continuations; false on a PC/SC failure.
bool Exchange(SCARDHANDLE card, std::vector<uint8_t> apdu)
{
    for (;;) {
        uint8_t reply[4096];
        ::DWORD len = sizeof reply;
        if (SCardTransmit(card, SCARD_PCI_T1, apdu.data(), ::DWORD(apdu.size()), nullptr, reply, &len) !=
                SCARD_S_SUCCESS ||
            len < 2)
            return false;
        if (reply[len - 2] != 0x61) return true;
        apdu = {0x00, 0xC0, 0x00, 0x00, reply[len - 1]};
    }
}

void RawDataObjects(benchmark::State& state)
{
    kytest::SimkeyFixture& key = Key();
    const std::vector<std::vector<uint8_t>> reads = DataObjectReads(key);
    const std::vector<uint8_t> select = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00,
                                         0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x00};
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) exit(1);
    bool counted = false;
    key.control("log-clear");
    for (auto _ : state) {
        SCARDHANDLE card = 0;
        ::DWORD protocol = 0;
        if (SCardConnect(ctx, key.keyReader().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
            SCARD_S_SUCCESS)
            exit(1);
        SCardBeginTransaction(card);
        bool ok = Exchange(card, select);
        for (const auto& apdu : reads) ok = ok && Exchange(card, apdu);
        SCardEndTransaction(card, SCARD_LEAVE_CARD);
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        if (!ok) exit(1);
        if (!counted) {
            state.counters["apdus"] = double(pivtest::TakeSentApdus(key).size());
            counted = true;
        }
    }
    state.counters["objects"] = double(reads.size());
    SCardReleaseContext(ctx);
}

BENCHMARK(MinidriverAcquireDelete)->Unit(benchmark::kMillisecond);
BENCHMARK(MinidriverStart)->Unit(benchmark::kMillisecond);
BENCHMARK(RawDataObjects)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mdtest

BENCHMARK_MAIN();

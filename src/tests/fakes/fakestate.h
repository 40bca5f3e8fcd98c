// State shared by the fake library's source files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fidolane_abi.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace fakefido {

struct FakeDevice
{
    std::string name;
    bool reader = false;
    uint32_t vidPid = 0;
    std::vector<uint8_t> atr;
};

struct FakeState
{
    std::mutex mutex;
    KyHidFilterProc hidFilter = nullptr;
    KyAtrFilterProc atrFilter = nullptr;
    std::vector<FakeDevice> devices;
    std::map<std::string, uint32_t> forced;
    std::map<std::string, int> calls;
    std::string lastCall;
    std::string connectedPath;
    int openHandles = 0;
    bool present = true;
    BlkDevInfoTag info{};
    int devType = KY_DEVKIND_FIDO_HID;
    uint8_t piv = 0;
    uint8_t pgp = 0;
    uint8_t appletSwitchable = 1;
    int setting[3] = {0, 0, 0};
    uint32_t credentialsExisting = 0;
    uint32_t credentialsRemaining = 0;
    // Scripted FIDO, fingerprint and OTP answers.
    std::condition_variable wake;
    std::set<std::string> blocking;
    int blockedNow = 0;
    bool cancelRequested = false;
    int lastCancelMode = 0;
    std::map<std::string, std::map<int, std::string>> args;
    std::map<std::string, std::string> outputs;
    std::string fidoPin;
    // With strictTokens the fingerprint calls that take a token accept only
    // the one the latest PIN verification issued, as a CTAP 2.1 key does: a
    // finger verification issues a token of its own that replaces it.
    bool strictTokens = false;
    std::string pinToken;
    std::vector<std::pair<uint8_t, std::string>> fingerprints;
    uint8_t enrollSamples = 0;
    int minPinLen = 4;
    uint8_t complexPin = 0;
    std::vector<BlkCredentialTag> credentials;
    std::vector<BlkAccInfoTag> accounts;
    int accountMax = 32;
    int lastQrFileMode = -1;
};

FakeState& state();
bool validHandle(void* handle);
// Records the call; true with `result` set when the test forced a result.
bool recordCall(const char* name, uint32_t& result);
uint32_t genericCall(const char* name);
void copyText(const std::string& text, char* out, uint32_t capacity);

} // namespace fakefido

#define FAKE_GENERIC(name, params)                                                                                    \
    FAKE_EXPORT uint32_t name params                                                                                   \
    {                                                                                                                  \
        return fakefido::genericCall(#name);                                                                           \
    }

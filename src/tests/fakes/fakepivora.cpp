// A stand-in for libpivora.so's app interface: records each call, answers
// what the test set, and delivers queued device events to the callback while
// Q_MiniDetectChange runs, as the middleware does. Built in variants without
// an optional (Q_PivUnblock) or a needed (Q_FormatDev) export.
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "fakepivora_control.h"
#include "pivora_qapi.h"

// C linkage keeps each exported name unmangled, so it can be looked up by its plain name, and
// default visibility keeps it exported even when the build hides symbols by default.
#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

// Everything the controls and the app interface share; each access to a field is made with mutex
// held. The three gates (acquire, detect, fingerprint) work alike: a test sets the Blocking flag,
// the entry point sets the Held flag while it is parked, and all of them share the one condition
// variable, so each wait has to test its own flag.
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, uint32_t> forced;
    std::map<std::string, int> calls;
    std::map<std::string, std::string> lastArgs;
    // Tokens are passed through to the callback as opaque pointers and never dereferenced or freed
    // here.
    std::deque<std::pair<void*, uint32_t>> events;
    std::map<int, BlkPinInfoTag> pins;
    PFN_MINI_EVENT_CALLBACK callback = nullptr;
    uint64_t detectThread = 0;
    bool acquireBlocking = false;
    bool acquireHeld = false;
    bool detectBlocking = false;
    bool detectHeld = false;
    std::map<std::string, std::string> outputs;
    std::map<uint8_t, BlkCntCertInfoTag> containers;
    uint32_t devFlags = 0;
    uint8_t vendor6 = 0;
    uint8_t vendor7 = 0;
    bool fingerprintBlocking = false;
    bool fingerprintHeld = false;
    bool fingerprintCancelled = false;
};

// The mutex is not recursive, and record() and writeOutput() take it themselves, so an entry point
// must let go of its own lock before calling either one.
State& state()
{
    static State s;
    return s;
}

// Records the call and answers the forced result (0 by default).
uint32_t record(const char* name, const std::string& args)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.calls[name];
    s.lastArgs[name] = args;
    auto forced = s.forced.find(name);
    return forced == s.forced.end() ? 0 : forced->second;
}

// Building a std::string from a null pointer is undefined, so null becomes a visible marker in the
// recorded arguments.
std::string text(const char* value)
{
    return value == nullptr ? "(null)" : value;
}

// The attribute has the compiler check the arguments against the format string; it sits on a
// separate declaration because GCC rejects it in this position on a definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // Longer text is cut to 1023 characters plus the terminator, so a very long path or subject
    // may be recorded incomplete.
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

} // namespace

// ---- Controls ----

FAKE_API void FakePiv_Reset()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.forced.clear();
    s.calls.clear();
    s.lastArgs.clear();
    s.events.clear();
    s.pins.clear();
    s.callback = nullptr;
    s.detectThread = 0;
    s.acquireBlocking = false;
    s.detectBlocking = false;
    s.outputs.clear();
    s.containers.clear();
    s.devFlags = 0;
    s.vendor6 = 0;
    s.vendor7 = 0;
    s.fingerprintBlocking = false;
    s.fingerprintCancelled = false;
}

FAKE_API void FakePiv_ForceResult(const char* exportName, uint32_t result)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().forced[exportName] = result;
}

FAKE_API int FakePiv_CallCount(const char* exportName)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    auto found = state().calls.find(exportName);
    return found == state().calls.end() ? 0 : found->second;
}

FAKE_API void FakePiv_LastArgs(const char* exportName, char* out, uint32_t capacity)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    auto found = state().lastArgs.find(exportName);
    snprintf(out, capacity, "%s", found == state().lastArgs.end() ? "<none>" : found->second.c_str());
}

// Events keep their order and wait for a Q_MiniDetectChange call to collect them; one queued after
// that call has emptied the queue goes to the next call.
FAKE_API void FakePiv_QueueEvent(void* token, uint32_t event)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().events.emplace_back(token, event);
}

FAKE_API void FakePiv_SetPinInfo(int pinId, uint32_t maxRetry, uint32_t remaining, uint8_t isDefault)
{
    BlkPinInfoTag info{};
    info.m_u4MaxRetry = maxRetry;
    info.m_u4Remaining = remaining;
    info.m_u1IsDefault = isDefault;
    std::lock_guard<std::mutex> lock(state().mutex);
    state().pins[pinId] = info;
}

// Stays 0 until a Q_MiniDetectChange call has passed its gate, because the thread is noted only
// after the wait.
FAKE_API uint64_t FakePiv_DetectThread()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().detectThread;
}

// Set the gate before the call it should stop. Passing 0 opens it, and the notify makes a parked
// Q_MiniAcquireContext test the flag again.
FAKE_API void FakePiv_SetAcquireBlocking(int block)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().acquireBlocking = block != 0;
    state().changed.notify_all();
}

// Returns 1 once a call is parked at the gate and 0 on timeout. The wait releases the mutex while
// sleeping, which lets the entry point get in to set the flag, and returns at once if it is
// already set.
FAKE_API int FakePiv_WaitAcquireHeld(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(state().mutex);
    return state().changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return state().acquireHeld; })
               ? 1
               : 0;
}

FAKE_API void FakePiv_SetDetectBlocking(int block)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().detectBlocking = block != 0;
    state().changed.notify_all();
}

FAKE_API int FakePiv_WaitDetectHeld(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(state().mutex);
    return state().changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return state().detectHeld; })
               ? 1
               : 0;
}

// The length is explicit, so the bytes may contain zeros. No terminator is added later: for a
// caller that reads a C string, pass "ABCD" with length 5 so its zero byte is copied too.
FAKE_API void FakePiv_SetOutput(const char* exportName, const char* bytes, uint32_t len)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().outputs[exportName] = std::string(bytes, len);
}

FAKE_API void FakePiv_SetContainer(uint8_t slot, uint32_t keyFlags, uint32_t algId, uint32_t keyLen, uint32_t certLen)
{
    BlkCntCertInfoTag info{};
    info.m_u1KeyId = slot;
    info.m_u4KeyFlags = keyFlags;
    info.m_u4AlgId = algId;
    info.m_u4KeyLen = keyLen;
    info.m_u4CertLen = certLen;
    std::lock_guard<std::mutex> lock(state().mutex);
    state().containers[slot] = info;
}

FAKE_API void FakePiv_SetDevInfo(uint32_t flags, uint8_t vendor6, uint8_t vendor7)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().devFlags = flags;
    state().vendor6 = vendor6;
    state().vendor7 = vendor7;
}

// Opening the gate with 0 lets a parked Q_AuthFingerprint finish normally, while
// Q_CancelAuthFingerprint ends the same wait with the cancel code.
FAKE_API void FakePiv_SetFingerprintBlocking(int block)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().fingerprintBlocking = block != 0;
    state().changed.notify_all();
}

FAKE_API int FakePiv_WaitFingerprintHeld(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(state().mutex);
    return state().changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [] { return state().fingerprintHeld; })
               ? 1
               : 0;
}

namespace {

// Copies the output set for the export into out when the call succeeded.
void writeOutput(const char* name, uint32_t result, char* out)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    auto found = state().outputs.find(name);
    if (result == 0 && out != nullptr && found != state().outputs.end())
        memcpy(out, found->second.data(), found->second.size());
}

} // namespace

// ---- The app interface ----

FAKE_API uint32_t Q_MiniAcquireContext(uint32_t version, bool devDetect, PFN_MINI_EVENT_CALLBACK pfnCallback)
{
    {
        std::unique_lock<std::mutex> lock(state().mutex);
        state().callback = pfnCallback;
        // Held copies Blocking, so with the gate open it stays false and a test waiting for it
        // runs into its timeout.
        state().acquireHeld = state().acquireBlocking;
        state().changed.notify_all();
        state().changed.wait(lock, [] { return !state().acquireBlocking; });
        state().acquireHeld = false;
    }
    // Recorded only after the gate opens, so a call that is still parked does not show up in
    // FakePiv_CallCount yet.
    return record("Q_MiniAcquireContext",
                  format("%08X %d %s", version, devDetect ? 1 : 0, pfnCallback != nullptr ? "callback" : "null"));
}

FAKE_API uint32_t Q_MiniDetectChange()
{
    std::deque<std::pair<void*, uint32_t>> events;
    PFN_MINI_EVENT_CALLBACK callback;
    {
        std::unique_lock<std::mutex> lock(state().mutex);
        state().detectHeld = state().detectBlocking;
        state().changed.notify_all();
        state().changed.wait(lock, [] { return !state().detectBlocking; });
        state().detectHeld = false;
        state().detectThread = static_cast<uint64_t>(pthread_self());
        // Swapping under the lock empties the queue in one step, so each event is taken by one
        // call only. Delivery then runs on local copies without the lock, which lets the callback
        // call other exports without deadlocking.
        events.swap(state().events);
        callback = state().callback;
    }
    // The call is counted before the first callback runs, and a forced failure changes only the
    // return value: the events are still delivered.
    const uint32_t result = record("Q_MiniDetectChange", "");
    for (const auto& [token, event] : events) {
        // With no callback registered, the events already taken from the queue are dropped.
        if (callback != nullptr)
            callback(static_cast<ViZevuDorera::IMiniToken*>(token), event);
    }
    return result;
}

FAKE_API uint32_t Q_MiniListDevice(ViZevuDorera::IMiniToken** list, uint32_t& count)
{
    // The incoming count is recorded before it is overwritten with 0; list itself is never written
    // to.
    const uint32_t result = record("Q_MiniListDevice", format("%s %u", list != nullptr ? "list" : "null", count));
    count = 0;
    return result;
}

FAKE_API uint32_t Q_SetMiniToken(ViZevuDorera::IMiniToken* token)
{
    // The return value of record() is ignored, so FakePiv_ForceResult has no effect on this
    // export.
    record("Q_SetMiniToken", format("%p", static_cast<void*>(token)));
    return 0x1234; // the client answers 0 whatever this says
}

FAKE_API uint32_t Q_CertParse(const uint8_t* cert, uint32_t certLen, BlkEasyCertInfoTag* out)
{
    // The fields are filled whatever result was forced, so a test of the failure path still finds
    // data in out.
    if (out != nullptr) {
        snprintf(out->m_szNotBefore, sizeof out->m_szNotBefore, "20240102030405");
        snprintf(out->m_szNotAfter, sizeof out->m_szNotAfter, "20340102030405");
        snprintf(out->m_szIssuer, sizeof out->m_szIssuer, "CN=fake issuer");
        snprintf(out->m_szSubject, sizeof out->m_szSubject, "CN=fake");
    }
    return record("Q_CertParse", format("%s %u", cert != nullptr ? "cert" : "null", certLen));
}

FAKE_API uint32_t Q_HandlePivDevChange(bool present)
{
    return record("Q_HandlePivDevChange", format("%d", present ? 1 : 0));
}

// Writes only the serial, the flags and two vendor bytes; the rest of info keeps what the caller
// put there.
FAKE_API uint32_t Q_GetDevInfo(BlkPivDevInfoTag& info)
{
    snprintf(info.m_szSerial, sizeof info.m_szSerial, "FAKE0001");
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        info.m_u4Flags = state().devFlags;
        info.m_u1VendorInfo[6] = state().vendor6;
        info.m_u1VendorInfo[7] = state().vendor7;
    }
    return record("Q_GetDevInfo", "");
}

FAKE_API uint32_t Q_CntGetInfoExt(uint8_t u1Slot, BlkCntCertInfoTag& info)
{
    // For a slot that was not set up, this is the only field written. Otherwise the whole struct
    // is replaced by the stored one, which carries the same slot number.
    info.m_u1KeyId = u1Slot;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        auto found = state().containers.find(u1Slot);
        if (found != state().containers.end())
            info = found->second;
    }
    return record("Q_CntGetInfoExt", format("%02X", u1Slot));
}

FAKE_API uint32_t Q_PivGetPinInfo(int pinId, BlkPinInfoTag& info)
{
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        auto found = state().pins.find(pinId);
        // An unknown pinId leaves info as the caller passed it, and the call still answers 0
        // unless a result was forced.
        if (found != state().pins.end())
            info = found->second;
    }
    return record("Q_PivGetPinInfo", format("%d", pinId));
}

FAKE_API uint32_t Q_PivGetDefaultPin(int pinId, int* len, char* out)
{
    const uint32_t result = record("Q_PivGetDefaultPin", format("%d %s %s", pinId, len != nullptr ? "len" : "null",
                                                                out != nullptr ? "out" : "null"));
    writeOutput("Q_PivGetDefaultPin", result, out);
    // Locked only now, because record() and writeOutput() have each taken and released the mutex
    // by this point. If no output was set, the lookup adds an empty entry and the length becomes
    // 0.
    std::lock_guard<std::mutex> lock(state().mutex);
    if (result == 0 && len != nullptr)
        *len = int(state().outputs["Q_PivGetDefaultPin"].size());
    return result;
}

// PIN values are not recorded: the tests only see that one was passed.
FAKE_API uint32_t Q_PivAuthPin(int pinId, const char* pin)
{
    // Only the length is kept: id 1 with a six-character PIN is recorded as "1 6". A null PIN and
    // an empty one both give 0.
    return record("Q_PivAuthPin", format("%d %zu", pinId, pin != nullptr ? strlen(pin) : 0));
}

FAKE_API uint32_t Q_PivChangePin(int pinId, const char* oldPin, const char* newPin, uint8_t u1AuthAlgId)
{
    return record("Q_PivChangePin", format("%d %zu %zu %u", pinId, oldPin != nullptr ? strlen(oldPin) : 0,
                                           newPin != nullptr ? strlen(newPin) : 0, u1AuthAlgId));
}

#ifndef FAKE_WITHOUT_PIVUNBLOCK
FAKE_API uint32_t Q_PivUnblock(int pinId, const uint8_t* puk, uint32_t pukLen, const uint8_t* newPin,
                               uint32_t newPinLen)
{
    // Both values come with explicit lengths, so no terminator is assumed; an 8-byte PUK and a
    // 6-byte PIN for id 1 give "1 puk 8 pin 6".
    return record("Q_PivUnblock", format("%d %s %u %s %u", pinId, puk != nullptr ? "puk" : "null", pukLen,
                                         newPin != nullptr ? "pin" : "null", newPinLen));
}
#endif

#ifndef FAKE_WITHOUT_FORMATDEV
FAKE_API uint32_t Q_FormatDev()
{
    return record("Q_FormatDev", "");
}
#endif

FAKE_API uint32_t Q_PivGetBiomericsAuthState(int* stateOut)
{
    if (stateOut != nullptr)
        *stateOut = 1;
    return record("Q_PivGetBiomericsAuthState", "");
}

FAKE_API uint32_t Q_PivSetBiomericsAuthState(int value, const char* pin)
{
    return record("Q_PivSetBiomericsAuthState", format("%d %s", value, pin != nullptr ? "pin" : "null"));
}

// Parks at the gate until it is opened or the wait is cancelled. A cancel takes priority over a
// forced result and leaves outHex untouched.
FAKE_API uint32_t Q_AuthFingerprint(char* outHex)
{
    bool cancelled = false;
    {
        std::unique_lock<std::mutex> lock(state().mutex);
        // Clears any earlier cancel, so only one that arrives during this wait counts. A test
        // should see FakePiv_WaitFingerprintHeld return 1 before it cancels.
        state().fingerprintCancelled = false;
        state().fingerprintHeld = state().fingerprintBlocking;
        state().changed.notify_all();
        state().changed.wait(lock, [] { return !state().fingerprintBlocking || state().fingerprintCancelled; });
        state().fingerprintHeld = false;
        // Copied while the lock is still held, since another call could change the shared flag
        // once it is released.
        cancelled = state().fingerprintCancelled;
    }
    // Recorded before the cancel check, so cancelled calls are counted too.
    const uint32_t result = record("Q_AuthFingerprint", outHex != nullptr ? "out" : "null");
    if (cancelled)
        return 0xE0616FF8; // the sensor's wait ended by the cancel
    writeOutput("Q_AuthFingerprint", result, outHex);
    return result;
}

FAKE_API uint32_t Q_CancelAuthFingerprint()
{
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().fingerprintCancelled = true;
        state().changed.notify_all();
    }
    // Outside the block above because record() locks the same mutex.
    return record("Q_CancelAuthFingerprint", "");
}

FAKE_API uint32_t Q_DeletePivCert(uint8_t u1Slot, int type)
{
    // Slots are recorded as two upper-case hex digits: slot 0x9A with type 1 gives "9A 1".
    return record("Q_DeletePivCert", format("%02X %d", u1Slot, type));
}

FAKE_API uint32_t Q_PivImportPfx(uint8_t u1Slot, const char* pfxPath, const char* password, int nBioPolicy,
                                 int nPinPolicy)
{
    // The path is recorded in full but the password only as present or null. The temporary string
    // from text() lives until the whole expression ends, so its c_str() stays valid inside
    // format().
    return record("Q_PivImportPfx", format("%02X %s %s %d %d", u1Slot, text(pfxPath).c_str(),
                                           password != nullptr ? "password" : "null", nBioPolicy, nPinPolicy));
}

FAKE_API uint32_t Q_PivImportOtherCert(uint8_t u1Slot, const uint8_t* cert, uint32_t certLen, const uint8_t* key,
                                       uint32_t keyLen, int nBioPolicy, int nPinPolicy)
{
    return record("Q_PivImportOtherCert", format("%02X %s %u %s %u %d %d", u1Slot, cert != nullptr ? "cert" : "null",
                                                 certLen, key != nullptr ? "key" : "null", keyLen, nBioPolicy,
                                                 nPinPolicy));
}

FAKE_API uint32_t Q_PivGenerateKey(uint8_t u1Slot, int type, int algType, const char* subject, const char* endDate,
                                   char* out, int nBioPolicy, int nPinPolicy, const char* pin)
{
    // A null subject or end date shows up as "(null)", while out and pin are recorded only as
    // present or null.
    const uint32_t result =
        record("Q_PivGenerateKey", format("%02X %d %d %s %s %s %d %d %s", u1Slot, type, algType, text(subject).c_str(),
                                          text(endDate).c_str(), out != nullptr ? "out" : "null", nBioPolicy,
                                          nPinPolicy, pin != nullptr ? "pin" : "null"));
    writeOutput("Q_PivGenerateKey", result, out);
    return result;
}

FAKE_API uint32_t Q_PivReadCert(uint8_t u1Slot, int type, char* out)
{
    const uint32_t result =
        record("Q_PivReadCert", format("%02X %d %s", u1Slot, type, out != nullptr ? "out" : "null"));
    // Passing the result on means a forced failure leaves out unwritten.
    writeOutput("Q_PivReadCert", result, out);
    return result;
}

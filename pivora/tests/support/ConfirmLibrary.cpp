// A stand-in for the external confirmation library. Its "window" is the
// environment variable PIVORA_TEST_CONFIRM:
//   pin:VALUE  the person types VALUE (the PIN callback),
//   finger     the person puts a finger on the sensor (the fingerprint callback),
//   cancel     a fingerprint verification runs until the test calls
//              ConfirmTestCancel, which presses the window's cancel button.
// Anything else: the person closes the window (result 0xE0603007).
// Each show leaves the owner window it was given in PIVORA_TEST_CONFIRM_PARENT
// (printed with %p).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>

typedef uint32_t (*AuthPinFn)(void* context, const char* pin);
typedef uint32_t (*AuthBioFn)(void* context);
typedef uint32_t (*CancelFn)(void* context);

namespace {

const uint32_t kClosed = 0xE0603007u;

std::mutex g_lock;
std::condition_variable g_cv;
bool g_cancelPressed = false;

}  // namespace

extern "C" __attribute__((visibility("default"))) void ConfirmTestCancel()
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_cancelPressed = true;
    g_cv.notify_all();
}

extern "C" __attribute__((visibility("default"))) uint32_t LoginUiConfirmShow(void* parent, AuthPinFn authPin,
                                                                              AuthBioFn authBio, CancelFn cancel,
                                                                              void* context)
{
    char shownOver[32];
    snprintf(shownOver, sizeof shownOver, "%p", parent);
    setenv("PIVORA_TEST_CONFIRM_PARENT", shownOver, 1);
    const char* mode = getenv("PIVORA_TEST_CONFIRM");
    if (!mode) return kClosed;
    if (strncmp(mode, "pin:", 4) == 0) return authPin(context, mode + 4);
    if (strcmp(mode, "finger") == 0) return authBio(context);
    if (strcmp(mode, "cancel") != 0) return kClosed;
    uint32_t result = 0;
    std::thread sensor([&] { result = authBio(context); });
    {
        std::unique_lock<std::mutex> hold(g_lock);
        g_cv.wait(hold, [] { return g_cancelPressed; });
        g_cancelPressed = false;
    }
    cancel(context);
    sensor.join();
    return result;
}

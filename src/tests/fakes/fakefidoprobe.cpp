// A stand-in for libfidoprobe.so: IsFidoDevice answers what the test set.
// Built once with and once without the export.
#include <atomic>

namespace {
std::atomic<int> g_answer{0};
std::atomic<int> g_calls{0};
} // namespace

extern "C" {

#ifndef FAKE_WITHOUT_ISFIDODEVICE
__attribute__((visibility("default"))) int IsFidoDevice()
{
    ++g_calls;
    return g_answer;
}
#endif

__attribute__((visibility("default"))) void FakeProbe_SetAnswer(int answer)
{
    g_answer = answer;
}

__attribute__((visibility("default"))) int FakeProbe_Calls()
{
    return g_calls;
}

} // extern "C"

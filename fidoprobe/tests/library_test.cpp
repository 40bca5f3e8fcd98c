// The built library on this machine: it exports IsFidoDevice and answers as
// the probe's own walk over /sys does.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "FidoProbe.h"

namespace {

TEST(FidoProbeLibrary, AnswersThroughDlopenAsTheWalkOverSys)
{
    void* library = dlopen(KY_PROBE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using IsFidoDeviceFn = int (*)();
    auto isFidoDevice = reinterpret_cast<IsFidoDeviceFn>(dlsym(library, "IsFidoDevice"));
    ASSERT_NE(isFidoDevice, nullptr) << dlerror();
    const int answer = isFidoDevice();
    EXPECT_TRUE(answer == 0 || answer == 1);
    EXPECT_EQ(answer, fidoprobe::isFidoDeviceUnder("/sys", fidoprobe::makerVendors()));
    EXPECT_EQ(dlclose(library), 0);
}

} // namespace

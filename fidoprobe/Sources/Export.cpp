// The library's one export. Linux has no thread-attach notifications to
// switch off, so the library needs no entry routine.
#include "FidoProbe.h"

namespace {
const char kSysRoot[] = "/sys";
}

extern "C" __attribute__((visibility("default"))) int IsFidoDevice()
{
    // Nothing may leave through the C interface.
    try {
        return fidoprobe::isFidoDeviceUnder(kSysRoot, fidoprobe::makerVendors());
    } catch (...) {
        return 0;
    }
}

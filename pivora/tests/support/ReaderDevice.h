// The device of one reader, as a change detection on the driver reports it
// (the first detection after the driver opens reports every reader).
#pragma once
#include <string>

#include "Driver.h"

namespace pivtest {

// The inserted device whose name is reader, with the caller's reference;
// every other device reported is released. Null when it is not reported.
inline ViZevuDorera::IDevice* TakeReaderDevice(ViZevuDorera::DriverContext* driver, const std::string& reader)
{
    using ViZevuDorera::IDevice;
    IDevice* removed[32];
    IDevice* inserted[32];
    uint32_t nr = 0, ni = 0;
    if (ViZevuDorera::DriverDetectChange(driver, removed, &nr, inserted, &ni) != KY_OK) return nullptr;
    IDevice* found = nullptr;
    for (uint32_t i = 0; i < nr; ++i) removed[i]->Release();
    for (uint32_t i = 0; i < ni; ++i) {
        if (!found && reader == inserted[i]->GetName()) {
            found = inserted[i];
            continue;
        }
        inserted[i]->Release();
    }
    return found;
}

}  // namespace pivtest

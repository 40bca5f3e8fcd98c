// Finding the simulated key's card among the devices the driver detects.
#include "PivCard.h"

#include "MiniResult.h"
#include "TestFiles.h"

namespace pivtest {

// Opens the driver, asks it once for device changes and keeps the first inserted device whose name
// equals the reader's. References to removed devices, and to inserted ones that are not kept, are
// released here.
KyResult OpenReaderDevice(const std::string& atrHex, const std::string& reader, ViZevuDorera::DriverContext** driver,
                          ViZevuDorera::IDevice** device)
{
    *device = nullptr;
    KyResult r = OpenDriverForAtr(atrHex, driver);
    if (r != KY_OK) return r;
    ViZevuDorera::IDevice* removed[32];
    ViZevuDorera::IDevice* inserted[32];
    uint32_t nr = 0, ni = 0;
    r = ViZevuDorera::DriverDetectChange(*driver, removed, &nr, inserted, &ni);
    if (r != KY_OK) return r;
    for (uint32_t i = 0; i < nr; ++i) removed[i]->Release();
    for (uint32_t i = 0; i < ni; ++i) {
        if (!*device && reader == inserted[i]->GetName()) *device = inserted[i];
        else inserted[i]->Release();
    }
    // With no match the driver stays open and in the caller's hands.
    return *device ? KY_OK : KY_ERR_NO_DEVICE;
}

}  // namespace pivtest

// Formats the simulated file-system card as its owner would before the
// minidriver sees it: a program of its own, so the test process holds only
// the library it drives. Arguments: ATR (hex), reader name, configuration
// file, SO PIN, user PIN. Exit code 0 on success.
#include <stdio.h>
#include <string.h>

#include "CustImpCommon.h"
#include "KyCommon.h"
#include "PivCard.h"
#include "XToken/XToken.h"

using namespace ViZevuDorera;

int main(int argc, char** argv)
{
    if (argc != 6) return 2;
    KyCommonInit();
    DeleteCustCommon();
    SetCustConfigPathForTest(argv[3]);
    DriverContext* driver = nullptr;
    IDevice* device = nullptr;
    KyResult r = pivtest::OpenReaderDevice(argv[1], argv[2], &driver, &device);
    if (r == KY_OK) {
        CxToken* token = new CxToken;
        token->AddRef();
        r = token->Connect(device, nullptr);
        const uint8_t* so = reinterpret_cast<const uint8_t*>(argv[4]);
        const uint8_t* user = reinterpret_cast<const uint8_t*>(argv[5]);
        if (r == KY_OK)
            r = token->FormatDev("minidriver", so, uint32_t(strlen(argv[4])), user, uint32_t(strlen(argv[5])));
        token->Release();
        device->Release();
    }
    if (driver) DriverClose(&driver);
    printf("%08X\n", unsigned(r));
    return r == KY_OK ? 0 : 1;
}

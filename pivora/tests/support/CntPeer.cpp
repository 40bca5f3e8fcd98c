// A second program over the simulated key's card: it connects a PIV token
// (sharing the token block of the test that starts it) and creates one
// container. Arguments: ATR (hex), reader name, configuration file,
// container name. Prints the container's index; the exit code is 0 on success.
#include <stdio.h>

#include "CustImpCommon.h"
#include "KyCommon.h"
#include "PivCard.h"
#include "PivToken/PivToken.h"

using namespace ViZevuDorera;

int main(int argc, char** argv)
{
    if (argc != 5) return 2;
    KyCommonInit();
    DeleteCustCommon();
    SetCustConfigPathForTest(argv[3]);
    DriverContext* driver = nullptr;
    IDevice* device = nullptr;
    KyResult r = pivtest::OpenReaderDevice(argv[1], argv[2], &driver, &device);
    uint8_t index = 0xFF;
    if (r == KY_OK) {
        CPivToken* token = new CPivToken;
        token->AddRef();
        r = token->Connect(device, nullptr);
        if (r == KY_OK) r = token->CntCreate(argv[4], &index, 0);
        token->Release();
        device->Release();
    }
    if (driver) DriverClose(&driver);
    printf("%08X %u\n", unsigned(r), unsigned(index));
    return r == KY_OK ? 0 : 1;
}

// Puts one of the simulated key's cards into the state a card has when it
// reaches Windows: the file-system card formatted with the given PINs, the
// PIV card personalised with its factory management key (which makes cardcf,
// cardapps and the container map). Runs as a program of its own so the
// test's process keeps only the module it loaded.
//
//   pivora_md_prepare fs|piv ATR-HEX READER CONFIG [SO-PIN USER-PIN]
//
// Prints the token's result; the exit code is 0 on success.
#include <stdio.h>
#include <string.h>

#include <string>

#include "CustImpCommon.h"
#include "KyCommon.h"
#include "PivCard.h"
#include "PivToken/PivToken.h"
#include "XToken/XToken.h"

using namespace ViZevuDorera;

int main(int argc, char** argv)
{
    const bool fs = argc == 7 && strcmp(argv[1], "fs") == 0;
    const bool piv = argc == 5 && strcmp(argv[1], "piv") == 0;
    if (!fs && !piv) {
        fprintf(stderr, "usage: pivora_md_prepare fs|piv ATR READER CONFIG [SO-PIN USER-PIN]\n");
        return 2;
    }
    KyCommonInit();
    DeleteCustCommon();
    SetCustConfigPathForTest(argv[4]);
    DriverContext* driver = nullptr;
    IDevice* device = nullptr;
    KyResult r = pivtest::OpenReaderDevice(argv[2], argv[3], &driver, &device);
    if (r == KY_OK) {
        IMiniToken* token = fs ? static_cast<IMiniToken*>(new CxToken) : new CPivToken;
        token->AddRef();
        r = fs ? static_cast<CxToken*>(token)->Connect(device, nullptr)
               : static_cast<CPivToken*>(token)->Connect(device, nullptr);
        if (r == KY_OK && fs) {
            const std::string so = argv[5], user = argv[6];
            r = token->FormatDev(nullptr, reinterpret_cast<const uint8_t*>(so.data()), uint32_t(so.size()),
                                 reinterpret_cast<const uint8_t*>(user.data()), uint32_t(user.size()));
        } else if (r == KY_OK) {
            r = token->Personalize(nullptr, 0);
        }
        token->Release();
        device->Release();
    }
    if (driver) DriverClose(&driver);
    DeleteCustCommon();
    KyCommonFinal();
    printf("%08X\n", unsigned(r));
    return r == KY_OK ? 0 : 1;
}

// Waits on the key through the library as the desktop program does: a reset
// on the FIDO interface, which the key holds until the person touches it.
// Run by bench/fido_wait_cpu.sh under /usr/bin/time; prints the result code.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fidolane_abi.h"

namespace {
uint32_t AcceptAll(uint32_t) { return 0; }
uint32_t RefuseCards(const uint8_t*, uint32_t) { return 1; }
} // namespace

int main()
{
    KyFidoInit(AcceptAll, RefuseCards);
    std::vector<char> names(8320);
    uint32_t len = static_cast<uint32_t>(names.size());
    if (KyFidoEnumDev(names.data(), &len)) return 2;
    std::string fido;
    for (uint32_t i = 0; i < len && names[i];) {
        std::string n(names.data() + i);
        if (n.find("mi_01") != std::string::npos) fido = n;
        i += static_cast<uint32_t>(n.size()) + 1;
    }
    void* h = nullptr;
    if (fido.empty() || KyFidoConnect(fido.c_str(), &h)) return 3;
    uint32_t result = KyFidoReset(h);
    printf("reset result %08X\n", result);
    KyFidoDisconnect(h);
    return result ? 1 : 0;
}

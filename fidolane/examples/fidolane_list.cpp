// Lists the devices libfidolane.so sees and opens each one: a small check by
// hand that the library reaches a key (for instance simkey, with
// KY_SIMKEY_SOCKET and PCSCLITE_CSOCK_NAME pointing at its bus and pcscd).
//
//   fidolane-list [path/to/libfidolane.so]
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fidolane_abi.h"

namespace {

// A filter that returns 0 lets the device through. Both filters have to be set, or the enumeration
// answers with a parameter error.
uint32_t AcceptAll(uint32_t) { return 0; }
uint32_t AcceptAllCards(const uint8_t*, uint32_t) { return 0; }

const char* KindName(int kind)
{
    switch (kind) {
    case KY_DEVKIND_VENDOR_HID: return "vendor HID";
    case KY_DEVKIND_FIDO_HID: return "FIDO HID";
    case KY_DEVKIND_KEY_CCID: return "key smart card";
    case KY_DEVKIND_READER: return "external reader";
    default: return "?";
    }
}

template <typename F>
F Bind(void* lib, const char* name)
{
    // The cast is unchecked: F has to match the export's real signature, which is why the callers
    // take it from the header with decltype. A missing symbol gives null.
    return reinterpret_cast<F>(dlsym(lib, name));
}

std::string DefaultLibrary(const char* argv0)
{
    // "bin/fidolane-list" gives "bin/libfidolane.so"; a name without a slash gives
    // "./libfidolane.so", in the current directory.
    std::string self = argv0;
    size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/libfidolane.so";
}

} // namespace

int main(int argc, char** argv)
{
    std::string path = argc > 1 ? argv[1] : DefaultLibrary(argv[0]);
    // RTLD_NOW makes unresolved symbols fail here, with a message from dlerror, and not at a later
    // call.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return 1;
    }
    auto init = Bind<decltype(&KyFidoInit)>(lib, "KyFidoInit");
    auto enumDev = Bind<decltype(&KyFidoEnumDev)>(lib, "KyFidoEnumDev");
    auto connect = Bind<decltype(&KyFidoConnect)>(lib, "KyFidoConnect");
    auto devType = Bind<decltype(&KyFidoGetDevType)>(lib, "KyFidoGetDevType");
    auto checkState = Bind<decltype(&KyFidoCheckStateH)>(lib, "KyFidoCheckStateH");
    auto disconnect = Bind<decltype(&KyFidoDisconnect)>(lib, "KyFidoDisconnect");
    if (!init || !enumDev || !connect || !devType || !checkState || !disconnect) {
        fprintf(stderr, "%s lacks an export\n", path.c_str());
        return 1;
    }
    // Has to run before enumDev, which depends on the filters set here.
    init(AcceptAll, AcceptAllCards);
    std::vector<char> names(8192);
    uint32_t len = static_cast<uint32_t>(names.size());
    uint32_t err = enumDev(names.data(), &len);
    if (err) {
        fprintf(stderr, "KyFidoEnumDev: %08X\n", err);
        return 1;
    }
    int count = 0;
    // The list is strings that each end in a zero byte, closed by an empty one: "a", 0, "b", 0, 0
    // gives two rounds, and a lone zero byte gives none. The continue below still passes through
    // ++count, so devices that cannot be opened are counted too.
    for (const char* name = names.data(); *name; name += strlen(name) + 1, ++count) {
        void* h = nullptr;
        err = connect(name, &h);
        if (err) {
            printf("%s\n    cannot open: %08X\n", name, err);
            continue;
        }
        int kind = 0;
        uint32_t present = 0;
        devType(h, &kind);
        checkState(h, &present);
        printf("%s\n    %s, %s\n", name, KindName(kind), present ? "present" : "gone");
        disconnect(h);
    }
    printf("%d device(s)\n", count);
    dlclose(lib);
    return 0;
}

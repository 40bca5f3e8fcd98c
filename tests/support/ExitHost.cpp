// A host program that calls one export of a loaded library while it exits,
// as a host that cleans up from an exit handler does:
//
//   exit_host <library> <call> <when>
//
// <when> is "atexit-first" (an atexit handler registered before the library
// is loaded), "atexit-last" (registered after the library is set up) or
// "static" (the destructor of a static object of this program, made before
// the library is loaded). The program loads the library, sets it up as a
// host would (a PKCS#11 session on the first token, the app interface with
// device detection and a current token, or a connected FIDO device) and
// returns from main. The call's result is written as "<call> -> 0x<code>";
// a failed set-up ends the program with status 10.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fidolane_abi.h"
#include "pivora_qapi.h"

namespace {

void* g_lib = nullptr;
const char* g_call = "";

// Written with write(2): stdio may already be flushed and closed this late.
void Say(const std::string& text)
{
    const std::string line = text + "\n";
    (void)!write(1, line.data(), line.size());
}

[[noreturn]] void SetupFailed(const std::string& what)
{
    Say("set-up failed: " + what);
    _exit(10);
}

void Report(unsigned long code)
{
    char text[160];
    snprintf(text, sizeof text, "%s -> 0x%lX", g_call, code);
    Say(text);
}

template <typename Fn>
Fn Sym(const char* name)
{
    void* p = dlsym(g_lib, name);
    if (!p) SetupFailed(std::string("no export ") + name);
    return reinterpret_cast<Fn>(p);
}

// ---- PKCS#11 ----
CK_FUNCTION_LIST_PTR g_p11 = nullptr;
CK_SLOT_ID g_slot = 0;
CK_SESSION_HANDLE g_session = 0;

CK_RV ListTokenObjects(CK_SESSION_HANDLE session)
{
    CK_RV rv = g_p11->C_FindObjectsInit(session, nullptr, 0);
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE found[16];
    CK_ULONG n = 0;
    rv = g_p11->C_FindObjects(session, found, 16, &n);
    const CK_RV end = g_p11->C_FindObjectsFinal(session);
    return rv != CKR_OK ? rv : end;
}

void SetUpPkcs11()
{
    if (Sym<CK_C_GetFunctionList>("C_GetFunctionList")(&g_p11) != CKR_OK) SetupFailed("C_GetFunctionList");
    if (g_p11->C_Initialize(nullptr) != CKR_OK) SetupFailed("C_Initialize");
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    if (g_p11->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK) SetupFailed("C_GetSlotList");
    if (n == 0) SetupFailed("no token");
    g_slot = slots[0];
    if (g_p11->C_OpenSession(g_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &g_session) != CKR_OK)
        SetupFailed("C_OpenSession");
    if (ListTokenObjects(g_session) != CKR_OK) SetupFailed("C_FindObjects");
}

unsigned long CallPkcs11(const std::string& call)
{
    if (call == "C_CloseAllSessions") return g_p11->C_CloseAllSessions(g_slot);
    if (call == "C_CloseSession") return g_p11->C_CloseSession(g_session);
    if (call == "C_Finalize") return g_p11->C_Finalize(nullptr);
    if (call == "C_GetInfo") {
        CK_INFO info;
        return g_p11->C_GetInfo(&info);
    }
    if (call == "C_GetSlotList") {
        CK_SLOT_ID slots[8];
        CK_ULONG n = 8;
        return g_p11->C_GetSlotList(CK_TRUE, slots, &n);
    }
    if (call == "C_GetTokenInfo") {
        CK_TOKEN_INFO info;
        return g_p11->C_GetTokenInfo(g_slot, &info);
    }
    if (call == "C_GetSessionInfo") {
        CK_SESSION_INFO info;
        return g_p11->C_GetSessionInfo(g_session, &info);
    }
    if (call == "C_FindObjects") return ListTokenObjects(g_session);
    if (call == "C_OpenSession") {
        CK_SESSION_HANDLE other = 0;
        const CK_RV rv = g_p11->C_OpenSession(g_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other);
        return rv != CKR_OK ? rv : g_p11->C_CloseSession(other);
    }
    SetupFailed("unknown call " + call);
}

// ---- The app interface ----
uint32_t NoteEvent(ViZevuDorera::IMiniToken*, uint32_t) { return 0; }

void SetUpAppInterface()
{
    using Acquire = uint32_t (*)(uint32_t, bool, PFN_MINI_EVENT_CALLBACK);
    using List = uint32_t (*)(ViZevuDorera::IMiniToken**, uint32_t&);
    using SetToken = uint32_t (*)(ViZevuDorera::IMiniToken*);
    if (Sym<Acquire>("Q_MiniAcquireContext")(KY_MINIAPI_VERSION, true, NoteEvent) != 0)
        SetupFailed("Q_MiniAcquireContext");
    if (Sym<uint32_t (*)()>("Q_MiniDetectChange")() != 0) SetupFailed("Q_MiniDetectChange");
    ViZevuDorera::IMiniToken* list[32] = {};
    uint32_t count = 32;
    if (Sym<List>("Q_MiniListDevice")(list, count) != 0 || count == 0) SetupFailed("Q_MiniListDevice");
    if (Sym<SetToken>("Q_SetMiniToken")(list[0]) != 0) SetupFailed("Q_SetMiniToken");
}

unsigned long CallAppInterface(const std::string& call)
{
    if (call == "Q_MiniListDevice") {
        ViZevuDorera::IMiniToken* list[32] = {};
        uint32_t count = 32;
        return Sym<uint32_t (*)(ViZevuDorera::IMiniToken**, uint32_t&)>("Q_MiniListDevice")(list, count);
    }
    if (call == "Q_MiniDetectChange") return Sym<uint32_t (*)()>("Q_MiniDetectChange")();
    if (call == "Q_GetDevInfo") {
        BlkPivDevInfoTag info;
        memset(&info, 0, sizeof info);
        return Sym<uint32_t (*)(BlkPivDevInfoTag&)>("Q_GetDevInfo")(info);
    }
    if (call == "Q_SetMiniToken") return Sym<uint32_t (*)(ViZevuDorera::IMiniToken*)>("Q_SetMiniToken")(nullptr);
    if (call == "Q_MiniAcquireContext")
        return Sym<uint32_t (*)(uint32_t, bool, PFN_MINI_EVENT_CALLBACK)>("Q_MiniAcquireContext")(KY_MINIAPI_VERSION,
                                                                                                 false, NoteEvent);
    SetupFailed("unknown call " + call);
}

// ---- fidolane ----
uint32_t AcceptDevice(uint32_t) { return 0; }
uint32_t AcceptCard(const uint8_t*, uint32_t) { return 0; }
void* g_device = nullptr;
char g_deviceName[4096];

void SetUpFidolane()
{
    const uint32_t init = Sym<uint32_t (*)(KyHidFilterProc, KyAtrFilterProc)>("KyFidoInit")(AcceptDevice, AcceptCard);
    if (init != KY_FIDO_OK) SetupFailed("KyFidoInit");
    uint32_t len = sizeof g_deviceName;
    if (Sym<uint32_t (*)(char*, uint32_t*)>("KyFidoEnumDev")(g_deviceName, &len) != KY_FIDO_OK || !g_deviceName[0])
        SetupFailed("KyFidoEnumDev");
    if (Sym<uint32_t (*)(const char*, void**)>("KyFidoConnect")(g_deviceName, &g_device) != KY_FIDO_OK)
        SetupFailed("KyFidoConnect");
}

unsigned long CallFidolane(const std::string& call)
{
    if (call == "KyFidoEnumDev") {
        char names[4096];
        uint32_t len = sizeof names;
        return Sym<uint32_t (*)(char*, uint32_t*)>("KyFidoEnumDev")(names, &len);
    }
    if (call == "KyFidoCheckState") return Sym<uint32_t (*)()>("KyFidoCheckState")();
    if (call == "KyFidoGetDevType") {
        int kind = 0;
        return Sym<uint32_t (*)(void*, int*)>("KyFidoGetDevType")(g_device, &kind);
    }
    if (call == "KyFidoGetDevInfo") {
        BlkDevInfoTag info;
        memset(&info, 0, sizeof info);
        return Sym<uint32_t (*)(void*, BlkDevInfoTag*)>("KyFidoGetDevInfo")(g_device, &info);
    }
    if (call == "KyFidoDisconnect") return Sym<uint32_t (*)(void*)>("KyFidoDisconnect")(g_device);
    if (call == "KyFidoConnect") {
        void* other = nullptr;
        const uint32_t rc = Sym<uint32_t (*)(const char*, void**)>("KyFidoConnect")(g_deviceName, &other);
        return rc != KY_FIDO_OK ? rc : Sym<uint32_t (*)(void*)>("KyFidoDisconnect")(other);
    }
    SetupFailed("unknown call " + call);
}

void CallAtExit()
{
    const std::string call = g_call;
    if (call.compare(0, 2, "C_") == 0) Report(CallPkcs11(call));
    else if (call.compare(0, 2, "Q_") == 0) Report(CallAppInterface(call));
    else Report(CallFidolane(call));
}

bool g_fromStatic = false;

// Made before main, so its destructor runs after every exit-time step the
// library registered while it was loaded and set up.
struct CallsInDestructor {
    ~CallsInDestructor()
    {
        if (g_fromStatic) CallAtExit();
    }
} g_callsInDestructor;

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: exit_host <library> <call> <atexit-first|atexit-last|static>\n");
        return 2;
    }
    g_call = argv[2];
    const std::string when = argv[3];
    if (when == "atexit-first") atexit(CallAtExit);
    else if (when == "static") g_fromStatic = true;
    else if (when != "atexit-last") SetupFailed("unknown moment " + when);

    g_lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!g_lib) SetupFailed(dlerror());
    const std::string call = g_call;
    if (call.compare(0, 2, "C_") == 0) SetUpPkcs11();
    else if (call.compare(0, 2, "Q_") == 0) SetUpAppInterface();
    else SetUpFidolane();

    if (when == "atexit-last") atexit(CallAtExit);
    Say("set up");
    return 0;
}

// Library-wide state (device filters, the handle table of open devices, the
// one Driver), connect and disconnect, and the export rules that do more than
// look a handle up and call one manager slot.
#pragma once
#include <stdint.h>

#include <memory>

#include "Driver/Driver.h"
#include "IDevManager.h"
#include "fidolane_abi.h"

constexpr int kHandleTableSize = 32;
// A 33rd device cannot be opened while 32 are (Windows ERROR_TOO_MANY_OPEN_FILES).
constexpr uint32_t kErrHandleTableFull = 4;

// An open device: its record and its manager. Each call holds a reference
// while it runs, so a disconnect from another thread only takes the entry out
// of the table; the last reference closes the device and frees both.
struct OpenDevice {
    void* hDev;
    IDevManager* manager;
    ~OpenDevice();
};

struct HandleEntry {
    void* hDev;
    std::shared_ptr<OpenDevice> device;  // empty: the entry is free
};

// The manager of an open handle, holding the device open while it is kept.
using ManagerRef = std::shared_ptr<IDevManager>;

// The driver and the filters are created at load and live until the process ends.
Driver* AgentDriver();
void AgentSetFilters(KyHidFilterProc hid, KyAtrFilterProc atr);
uint32_t AgentEnumDev(char* names, uint32_t* len);

// The manager of an open handle, or empty (result 1) for a handle that is not
// in the table.
ManagerRef AgentLookup(void* hDev);

uint32_t AgentConnect(const char* name, void** phDev);
uint32_t AgentConnectExt(const char* name, void** phDev, int mode);
uint32_t AgentDisconnect(void* hDev);
uint32_t AgentCheckStateH(void* hDev, uint32_t* state);
uint32_t AgentGetDevType(void* hDev, int* kind);
uint32_t AgentSetting(void* hDev, int fido, int otp, int ccid);
uint32_t AgentFlashSeed(void* hDev, const char* base32, uint32_t textLen, uint32_t flags);
uint32_t AgentFlashSeedExt(void* hDev, const char* seed, uint32_t textLen, int bHex, uint32_t flags);
uint32_t AgentDelSeed(void* hDev);

// The kind a device name opens as (connect's choice without a mode).
KyDevKind ChooseDevKind(const char* name);

// Tests: puts a manager in the table for a handle, as connect would; the
// table takes the manager over, and frees one it cannot store.
uint32_t AgentAttach(void* hDev, IDevManager* manager);

#include "AgentApi.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "Driver/Base32.h"
#include "Driver/DevicePath.h"
#include "Driver/HexText.h"
#include "KyCommon.h"
#include "Manager/FidoDevManager.h"
#include "Manager/GmDevManager.h"
#include "Manager/ReaderDevManager.h"

namespace {

constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kMaxSeedBytes = 64;
constexpr uint32_t kSeedWorkArea = 4096;
constexpr uint32_t kMaxHexSeedText = 4096;
constexpr uint32_t kMaxBase32SeedText = 104;  // the longest seed, 64 bytes, in Base32 with its padding
constexpr uint32_t kEmptySeedArea = 128;

struct LibraryState {
    KyHidFilterProc hidFilter = nullptr;
    KyAtrFilterProc atrFilter = nullptr;
    HandleEntry table[kHandleTableSize] = {};
    // Lookups, connects and disconnects may come from several threads.
    std::mutex tableLock;
    Driver* driver = new (std::nothrow) Driver;
};

// Built when the library is loaded and never torn down: managers and the
// driver outlive any static destructor that might still call into them.
LibraryState& State()
{
    static LibraryState* state = new LibraryState;
    return *state;
}

[[maybe_unused]] LibraryState& g_builtAtLoad = State();

int FindEntry(void* hDev)
{
    LibraryState& s = State();
    for (int i = 0; i < kHandleTableSize; ++i)
        if (s.table[i].hDev == hDev && s.table[i].device) return i;
    return -1;
}

bool TableHasRoom()
{
    LibraryState& s = State();
    std::lock_guard<std::mutex> guard(s.tableLock);
    for (const HandleEntry& e : s.table)
        if (!e.device) return true;
    return false;
}

// Takes the manager over only when it is stored.
bool Store(void* hDev, IDevManager* manager)
{
    LibraryState& s = State();
    std::lock_guard<std::mutex> guard(s.tableLock);
    for (HandleEntry& e : s.table) {
        if (!e.device) {
            std::shared_ptr<OpenDevice> device(new (std::nothrow) OpenDevice{hDev, manager});
            if (!device) return false;
            e.hDev = hDev;
            e.device = std::move(device);
            return true;
        }
    }
    return false;
}

IDevManager* BuildManager(KyDevKind kind, Driver* driver)
{
    switch (kind) {
    case KY_DEVKIND_VENDOR_HID: return new (std::nothrow) GmDevManager(driver, KY_DEVKIND_VENDOR_HID);
    case KY_DEVKIND_FIDO_HID: return new (std::nothrow) FidoDevManager(driver);
    case KY_DEVKIND_KEY_CCID: return new (std::nothrow) GmDevManager(driver, KY_DEVKIND_KEY_CCID);
    default: return new (std::nothrow) ReaderDevManager(driver);
    }
}

// Opens the device as kind and stores it with its manager. The table is
// checked first so that a 33rd device is not even touched; what cannot be
// stored after all is closed again.
uint32_t OpenAndStore(const char* name, void** phDev, KyDevKind kind, bool logFailure)
{
    Driver* driver = AgentDriver();
    if (!driver) return kNotEnoughMemory;
    if (!TableHasRoom()) return kErrHandleTableFull;
    DeviceRecord* record = nullptr;
    uint32_t err = driver->Connect(name, &record, kind);
    if (err) {
        if (logFailure) KY_LOG_RESULT(err);
        return err;
    }
    IDevManager* manager = BuildManager(kind, driver);
    if (!manager) {
        driver->Disconnect(record);
        return kNotEnoughMemory;
    }
    if (!Store(record, manager)) {
        delete manager;
        driver->Disconnect(record);
        return kErrHandleTableFull;
    }
    *phDev = record;
    return 0;
}

bool NameSaysReader(const char* name)
{
    return strstr(name, "reader") || strstr(name, "Reader") || strstr(name, "OMNIKEY CardMan");
}

uint32_t WriteSeed(const ManagerRef& manager, void* hDev, const uint8_t* seed, uint32_t len, uint32_t flags)
{
    return manager->FidoFlashSeed(hDev, seed, len, flags);
}

} // namespace

Driver* AgentDriver() { return State().driver; }

void AgentSetFilters(KyHidFilterProc hid, KyAtrFilterProc atr)
{
    LibraryState& s = State();
    std::lock_guard<std::mutex> guard(s.tableLock);
    s.hidFilter = hid;
    s.atrFilter = atr;
}

uint32_t AgentEnumDev(char* names, uint32_t* len)
{
    LibraryState& s = State();
    KyHidFilterProc hid;
    KyAtrFilterProc atr;
    {
        std::lock_guard<std::mutex> guard(s.tableLock);
        hid = s.hidFilter;
        atr = s.atrFilter;
    }
    if (!s.driver) return kNotEnoughMemory;
    return s.driver->EnumDev(hid, atr, names, len);
}

OpenDevice::~OpenDevice()
{
    manager->Disconnect(hDev);
    delete manager;
}

ManagerRef AgentLookup(void* hDev)
{
    if (!hDev) return nullptr;
    LibraryState& s = State();
    std::lock_guard<std::mutex> guard(s.tableLock);
    int i = FindEntry(hDev);
    if (i < 0) return nullptr;
    const std::shared_ptr<OpenDevice>& device = s.table[i].device;
    return ManagerRef(device, device->manager);  // shares the device's reference count
}

KyDevKind ChooseDevKind(const char* name)
{
    uint16_t vendorId = 0, productId = 0;
    uint32_t interface = 1;
    ParseDevicePath(name, &vendorId, &productId, &interface);
    uint32_t devClass =
        interface == kNoVendorIdInterface ? KY_DEVCLASS_KEY_CCID : ClassifyProductId(productId, interface);
    if (devClass == KY_DEVCLASS_KEY_CCID) return NameSaysReader(name) ? KY_DEVKIND_READER : KY_DEVKIND_KEY_CCID;
    return devClass == KY_DEVCLASS_FIDO_HID ? KY_DEVKIND_FIDO_HID : KY_DEVKIND_VENDOR_HID;
}

uint32_t AgentConnect(const char* name, void** phDev)
{
    if (!name || !phDev) return KY_FIDO_ERR_PARAM;
    return OpenAndStore(name, phDev, ChooseDevKind(name), true);
}

uint32_t AgentConnectExt(const char* name, void** phDev, int mode)
{
    if (mode != static_cast<int>(KY_CONNECT_MODE_READER)) return AgentConnect(name, phDev);
    if (!name || !phDev) return KY_FIDO_ERR_PARAM;
    return OpenAndStore(name, phDev, KY_DEVKIND_READER, false);
}

uint32_t AgentDisconnect(void* hDev)
{
    if (!hDev) return KY_FIDO_ERR_HANDLE;
    LibraryState& s = State();
    std::shared_ptr<OpenDevice> device;
    {
        // Taken out of the table first, so a second disconnect of the same
        // handle finds nothing to close; a call still running on it keeps
        // the device until it returns.
        std::lock_guard<std::mutex> guard(s.tableLock);
        int i = FindEntry(hDev);
        if (i < 0) return KY_FIDO_ERR_HANDLE;
        device = std::move(s.table[i].device);
        s.table[i] = HandleEntry{nullptr, nullptr};
    }
    device.reset();  // closes now unless a call holds a reference
    return 0;
}

uint32_t AgentCheckStateH(void* hDev, uint32_t* state)
{
    if (!hDev) return KY_FIDO_ERR_PARAM;
    ManagerRef manager = AgentLookup(hDev);
    if (!manager) return KY_FIDO_ERR_HANDLE;
    if (!state) return KY_FIDO_ERR_PARAM;
    return AgentDriver()->CheckState(static_cast<DeviceRecord*>(hDev), state);
}

uint32_t AgentGetDevType(void* hDev, int* kind)
{
    ManagerRef manager = AgentLookup(hDev);
    if (!manager) return KY_FIDO_ERR_HANDLE;
    if (!kind) return KY_FIDO_ERR_PARAM;
    *kind = manager->FidoGetDevType();
    return 0;
}

uint32_t AgentSetting(void* hDev, int fido, int otp, int ccid)
{
    ManagerRef manager = AgentLookup(hDev);
    if (!manager) return KY_FIDO_ERR_HANDLE;
    // A set bit asks the key to switch that interface off.
    uint32_t flags = (fido == 0 ? 0x1u : 0u) | (otp == 0 ? 0x2u : 0u) | (ccid == 0 ? 0x4u : 0u);
    return manager->FidoSetting(hDev, flags);
}

uint32_t AgentFlashSeed(void* hDev, const char* base32, uint32_t textLen, uint32_t flags)
{
    ManagerRef manager = AgentLookup(hDev);
    if (!manager) return KY_FIDO_ERR_HANDLE;
    // Text longer than the longest seed's is refused before a character is read.
    if (!base32 || textLen > kMaxBase32SeedText) return KY_FIDO_ERR_PARAM;
    // A seed is written whole or not at all: text that does not decode
    // completely, or to nothing, is refused.
    uint32_t len = static_cast<uint32_t>(strnlen(base32, textLen));
    uint8_t work[kSeedWorkArea];
    uint32_t count = kSeedWorkArea - 1;
    bool complete = Base32Decode(base32, len, work, &count);
    uint32_t err = KY_FIDO_ERR_PARAM;
    if (complete && len == textLen && count > 0 && count <= kMaxSeedBytes)
        err = WriteSeed(manager, hDev, work, count, flags);
    KySecureZero(work, sizeof work);
    return err;
}

uint32_t AgentFlashSeedExt(void* hDev, const char* seed, uint32_t textLen, int bHex, uint32_t flags)
{
    ManagerRef manager = AgentLookup(hDev);
    if (!manager) return KY_FIDO_ERR_HANDLE;
    if (!bHex) return AgentFlashSeed(hDev, seed, textLen, flags);
    if (!seed) return KY_FIDO_ERR_PARAM;
    // The text is read no further than the caller says it reaches.
    uint32_t digits = static_cast<uint32_t>(strnlen(seed, std::min(textLen, kMaxHexSeedText)));
    uint32_t n = digits / 2;
    if (digits % 2 != 0 || n == 0 || n > kMaxSeedBytes) return KY_FIDO_ERR_PARAM;
    uint8_t bytes[kMaxSeedBytes];
    uint32_t err = KY_FIDO_ERR_PARAM;
    if (HexTextToBytes(bytes, seed, n) == 0) err = WriteSeed(manager, hDev, bytes, n, flags);
    KySecureZero(bytes, sizeof bytes);
    return err;
}

uint32_t AgentDelSeed(void* hDev)
{
    ManagerRef manager = AgentLookup(hDev);
    if (!manager) return KY_FIDO_ERR_HANDLE;
    uint8_t empty[kEmptySeedArea] = {};
    return manager->FidoFlashSeed(hDev, empty, 0, 0);
}

uint32_t AgentAttach(void* hDev, IDevManager* manager)
{
    // The manager is ours from here: one the table cannot take is freed.
    std::unique_ptr<IDevManager> owned(manager);
    if (!hDev || !manager) return KY_FIDO_ERR_PARAM;
    if (!Store(hDev, manager)) return kErrHandleTableFull;
    owned.release();
    return 0;
}

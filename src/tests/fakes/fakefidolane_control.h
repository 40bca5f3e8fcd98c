// Controls of the fake FIDO library that the tests load in place of the real
// one. Tests resolve these by name from the loaded fake, like the program
// resolves the library's exports.
#pragma once

#include <cstdint>

#include "fidolane_abi.h"

extern "C" {
typedef void (*FakeFido_Reset_t)();
typedef void (*FakeFido_AddHidDevice_t)(const char* path, uint32_t vidPid);
typedef void (*FakeFido_AddReader_t)(const char* name, const uint8_t* atr, uint32_t atrLen);
typedef void (*FakeFido_ClearDevices_t)();
// Makes the named export return `result` (without its usual effect).
typedef void (*FakeFido_ForceResult_t)(const char* exportName, uint32_t result);
typedef int (*FakeFido_CallCount_t)(const char* exportName);
// Copies the name of the export called last into `name`.
typedef void (*FakeFido_LastCall_t)(char* name, uint32_t capacity);
typedef void (*FakeFido_ConnectedPath_t)(char* path, uint32_t capacity);
typedef void (*FakeFido_SetPresent_t)(int present);
typedef void (*FakeFido_SetDevInfo_t)(const BlkDevInfoTag* info);
typedef void (*FakeFido_SetDevType_t)(int kind);
typedef void (*FakeFido_SetAppletBytes_t)(uint8_t piv, uint8_t pgp);
typedef void (*FakeFido_GetAppletBytes_t)(uint8_t* piv, uint8_t* pgp);
typedef void (*FakeFido_SetAppletSwitchable_t)(uint8_t flag);
typedef void (*FakeFido_LastSetting_t)(int* fido, int* otp, int* ccid);
typedef void (*FakeFido_SetCredentialCounts_t)(uint32_t existing, uint32_t remaining);
typedef int (*FakeFido_OpenHandles_t)();
}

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
typedef void (*FakeFido_ClearForced_t)();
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
// Holds the export (block != 0) until released or cancelled through KyFidoFpCancel.
typedef void (*FakeFido_SetBlocking_t)(const char* exportName, int block);
// 1 once some call is held, 0 when none was held within the time.
typedef int (*FakeFido_WaitUntilBlocked_t)(int timeoutMs);
typedef int (*FakeFido_LastCancelMode_t)();
// Bytes of an argument of the export's last call; its length, -1 when none.
// Index 9 is the PIN/UV token of the operations that take one.
typedef int (*FakeFido_LastArg_t)(const char* exportName, int index, char* out, uint32_t capacity);
// What the export writes out: a token, a code, a seed or decoded text.
typedef void (*FakeFido_SetOutput_t)(const char* exportName, const char* data, uint32_t length);
typedef void (*FakeFido_SetFidoPin_t)(const char* pin);
// strict != 0: the fingerprint calls refuse any token but the latest PIN token.
typedef void (*FakeFido_SetStrictTokens_t)(int strict);
typedef void (*FakeFido_AddFingerprint_t)(uint8_t index, const char* alias);
typedef void (*FakeFido_SetEnrollSamples_t)(uint8_t samples);
typedef void (*FakeFido_SetPinLengths_t)(int minLength, uint8_t complex);
typedef void (*FakeFido_AddCredential_t)(const BlkCredentialTag* credential);
typedef int (*FakeFido_CredentialCount_t)();
typedef void (*FakeFido_AddAccount_t)(const BlkAccInfoTag* account);
typedef int (*FakeFido_AccountCount_t)();
// Mode bits of the file KyQRDecode last read; -1 when it found none.
typedef int (*FakeFido_LastQrFileMode_t)();
}

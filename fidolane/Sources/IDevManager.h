// The operations every device manager offers, in slot order. One manager is
// built per open device, for its kind; the exports reach it through the
// handle table. Every operation returns a result code except FidoGetDevType.
#pragma once
#include <stdint.h>

#include "fidolane_abi.h"

// Purely abstract: a manager for a new kind must override every operation below or it cannot be
// instantiated. The declaration order fixes the virtual table, so inserting or moving a method
// shifts all that follow, and code built against the former order would call the wrong one.
// Arguments reach most slots straight from the exports, so the notes on ranges below hold only for
// calls that come that way.
class IDevManager {
public:
    // Virtual so that deleting a manager through this interface runs the derived destructor. The
    // slot numbers count it once, though the Itanium C++ ABI gives a virtual destructor two table
    // entries.
    virtual ~IDevManager() = default;                                                                   // 0
    // Not reached by DISPATCH, which needs an open handle: the exported connect calls go through
    // the shell.
    virtual uint32_t Connect(const char* name, void** phDev, KyDevKind kind) = 0;                       // 1
    virtual uint32_t Disconnect(void* hDev) = 0;                                                         // 2
    // hDev is passed although a manager serves one device: the manager needs it to name the device
    // to the driver.
    virtual uint32_t FidoGetDevInfo(void* hDev, BlkDevInfoTag* info) = 0;                               // 3
    virtual uint32_t FidoReset(void* hDev) = 0;                                                          // 4
    virtual uint32_t FidoSetPin(void* hDev, const uint8_t* pin, uint32_t len) = 0;                      // 5
    virtual uint32_t FidoChangePin(void* hDev, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin,
                                   uint32_t newLen) = 0;                                                 // 6
    virtual uint32_t FidoGenSeed(void* hDev, char* seed, uint32_t* len, bool bHex) = 0;                 // 7
    // Takes the seed as bytes with their count, not the Base32 or hex text that the exported calls
    // receive.
    virtual uint32_t FidoFlashSeed(void* hDev, const uint8_t* seed, uint32_t len, uint32_t flags) = 0;  // 8
    // Through the export pin is not NULL, but len may be 0 and is for the manager to judge.
    virtual uint32_t FidoVerifyPin(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token,
                                   uint32_t* tokenLen) = 0;                                              // 9
    // The export caps tokenLen at kMaxTokenLength, here and in the other slots that take a token
    // as input. It does not look at the token pointer.
    virtual uint32_t FidoFpEnroll(void* hDev, uint8_t index, const char* alias, const uint8_t* token,
                                  uint32_t tokenLen) = 0;                                                // 10
    virtual uint32_t FidoFpGetEnrollState(void* hDev, uint8_t* state) = 0;                              // 11
    virtual uint32_t FidoFpVerify(void* hDev, uint8_t* out, uint32_t* outLen, uint32_t* extra) = 0;     // 12
    virtual uint32_t FidoFpDelete(void* hDev, uint8_t index, const uint8_t* token, uint32_t tokenLen) = 0;  // 13
    // name is not NULL when the call comes from the export, but it may be empty.
    virtual uint32_t FidoFpRename(void* hDev, uint8_t index, const char* name, const uint8_t* token,
                                  uint32_t tokenLen) = 0;                                                // 14
    virtual uint32_t FidoFpEnum(void* hDev, BlkFpEnumInfoTag* list, const uint8_t* token, uint32_t tokenLen) = 0;  // 15
    virtual uint32_t FidoFpGetInfo(void* hDev, uint32_t* a, uint32_t* b, int* c) = 0;                   // 16
    virtual uint32_t FidoFpCancel(void* hDev, int mode) = 0;                                             // 17
    virtual uint32_t FidoFpEnrollWithNoToken(void* hDev) = 0;                                            // 18
    // One word holds all the switches; the export with three separate arguments does not call this
    // slot directly.
    virtual uint32_t FidoSetting(void* hDev, uint32_t flags) = 0;                                        // 19
    virtual uint32_t FidoEnableAutoEnter(void* hDev, int bEnable) = 0;                                   // 20
    virtual uint32_t FidoSetNumeric(void* hDev, int bEnable) = 0;                                        // 21
    virtual uint32_t FidoSetUv(void* hDev) = 0;                                                          // 22
    virtual uint32_t OTPReadAccount(void* hDev, BlkEnumAccInfoTag* list, int* count) = 0;               // 23
    virtual uint32_t OTPAddAccount(void* hDev, const char* name, const char* issuer, const char* secret, int type,
                                   int alg, int period, int digits, int needTouch) = 0;                 // 24
    virtual uint32_t OTPDeleteAccount(void* hDev, const char* name, const char* issuer) = 0;            // 25
    virtual uint32_t OTPRefreshToken(void* hDev, const char* name, const char* issuer, int period,
                                     char* code) = 0;                                                    // 26
    virtual uint32_t OTPRefreshHOTPToken(void* hDev, const char* name, const char* issuer, char* code) = 0;  // 27
    virtual uint32_t OTPReset(void* hDev) = 0;                                                           // 28
    // Like slot 24 with bHex added after the secret. They are separate slots, so a change to how
    // accounts are added has to be considered in both.
    virtual uint32_t OTPAddAccountExt(void* hDev, const char* name, const char* issuer, const char* secret,
                                      int bHex, int type, int alg, int period, int digits, int needTouch) = 0;  // 29
    virtual uint32_t OTPSetFpVerifyState(void* hDev, const uint8_t* token, uint32_t tokenLen, int state) = 0;  // 30
    virtual uint32_t FidoSetUvState(void* hDev, const uint8_t* token, uint32_t tokenLen) = 0;           // 31
    // Has the same parameters as slot 9, so calling one in place of the other compiles without
    // complaint.
    virtual uint32_t FidoVerifyPinWithPermission(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token,
                                                 uint32_t* tokenLen) = 0;                                // 32
    // Takes no PIN; the token comes back through the same pair of parameters as in slots 9 and 32.
    virtual uint32_t FidoVerifyFpWithPermission(void* hDev, uint8_t* token, uint32_t* tokenLen) = 0;    // 33
    virtual uint32_t OTPCheckExpire(void* hDev, int* state) = 0;                                         // 34
    // The export lets through only a len from 0 to kMaxMinPinLength.
    virtual uint32_t FidoSetMinPinLen(void* hDev, int len, const uint8_t* token, uint32_t tokenLen) = 0;  // 35
    virtual uint32_t FidoSetMixMinPinLen(void* hDev, int len, const uint8_t* token, uint32_t tokenLen) = 0;  // 36
    virtual uint32_t FidoSetComplexPin(void* hDev, int bEnable) = 0;                                     // 37
    virtual uint32_t FidoGetComplexPinStatus(void* hDev, uint8_t* status) = 0;                           // 38
    virtual uint32_t CheckState(void* hDev, uint32_t* state) = 0;                                        // 39
    // Needs no handle, since the manager was built for one kind. The return value is that kind and
    // must not be tested as a result code.
    virtual KyDevKind FidoGetDevType() = 0;                                                              // 40
    virtual uint32_t FidoGetMinPinLen(void* hDev, int* len) = 0;                                         // 41
    virtual uint32_t FidoEnumCredential(void* hDev, const uint8_t* pin, uint32_t len,
                                        BlkEnumCredentialsTag* list) = 0;                                // 42
    virtual uint32_t FidoRemoveCredential(void* hDev, const uint8_t* pin, uint32_t len, const uint8_t* credId,
                                          uint32_t credIdLen) = 0;                                       // 43
    virtual uint32_t FidoGetTOTPInfo(void* hDev, uint32_t* a, uint32_t* b) = 0;                         // 44
    virtual uint32_t FidoResetPivPGP(void* hDev) = 0;                                                    // 45
    virtual uint32_t FidoConfig(void* hDev, int item, int autoEnter, int numeric) = 0;                  // 46
    virtual uint32_t OTPSetPin(void* hDev, const uint8_t* pin, uint32_t len) = 0;                       // 47
    // The export has made sure that both passwords are present and 1 to kOtpMaxPasswordLen bytes
    // long. Slots 49, 50 and 54 get their password under the same check.
    virtual uint32_t OTPChangePin(void* hDev, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin,
                                  uint32_t newLen) = 0;                                                  // 48
    virtual uint32_t OTPVerifyPin(void* hDev, const uint8_t* pin, uint32_t len) = 0;                    // 49
    virtual uint32_t OTPDeletePin(void* hDev, const uint8_t* pin, uint32_t len) = 0;                    // 50
    virtual uint32_t OTPLock(void* hDev) = 0;                                                            // 51
    virtual uint32_t OTPGetFpState(void* hDev, uint8_t* hasFp, uint32_t* maxRetry) = 0;                 // 52
    virtual uint32_t OTPGetFpAuthState(void* hDev, uint8_t* state) = 0;                                  // 53
    virtual uint32_t OTPSetFpAuthState(void* hDev, uint8_t enable, const uint8_t* pin, uint32_t len) = 0;  // 54
    virtual uint32_t OTPFpVerify(void* hDev) = 0;                                                        // 55
    // Each value comes back in a single byte, so none can exceed 255.
    virtual uint32_t OTPGetPinInfo(void* hDev, uint8_t* algId, uint8_t* remain, uint8_t* pinLen,
                                   uint8_t* maxRetry) = 0;                                               // 56
    virtual uint32_t GetAppletState(void* hDev, uint8_t* piv, uint8_t* pgp) = 0;                        // 57
    // Sets both applets in one call. To change just one, read the pair with GetAppletState and
    // hand the other value back unchanged.
    virtual uint32_t SetAppletState(void* hDev, uint8_t piv, uint8_t pgp) = 0;                          // 58
    // The last slot. A new operation added after it leaves the numbers 0 to 59 as they are.
    virtual uint32_t EnableAppletSet(void* hDev, uint8_t* flag) = 0;                                     // 59
};

// Run-time binding of the FIDO and OTP device library. Each export is
// resolved by name; a missing library or export turns every call into it into
// result code 1 instead of a crash.
#pragma once

#include <QLibrary>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>

#include "fidolane_abi.h"

// Starts unbound, becomes bound once through loadLibrary() and stays so until destruction. Each
// wrapper reads m_loaded and one slot and takes no lock, so calls made at the same time from
// several threads also reach the library at the same time. When an export is unreachable the
// output arguments are left as they were, so callers must check the result before using them. A
// new export needs a slot, a line in visitSlots() and a wrapper; it belongs in coreResolved() only
// if the library is useless without it.
class DynamicLoader : public QObject
{
    Q_OBJECT
public:
    // Result of a wrapper whose export cannot be called.
    static constexpr uint32_t kNotLoaded = KY_FIDO_ERR_HANDLE;

    // Binds nothing: until loadLibrary() succeeds, every wrapper returns kNotLoaded. No QObject
    // parent is set, so whoever creates the object has to delete it.
    DynamicLoader();
    // Unloads the library, so handles obtained through it must be finished with by then.
    ~DynamicLoader() override;

    // An empty path selects the default library in the application's directory. A false result
    // comes with errorOccurred, so connect that signal first; the object stays unbound and can be
    // asked again.
    bool loadLibrary(const QString& path);
    // True once the core exports are bound; an optional wrapper can still answer kNotLoaded.
    bool isLoaded() const { return m_loaded; }

    // Device and library
    uint32_t FidoInit(KyHidFilterProc hidFilter, KyAtrFilterProc atrFilter);
    uint32_t enumDev(char* names, uint32_t* length);
    // The handle for later calls comes back through the second argument, hence the pointer to a
    // pointer.
    uint32_t connectDevice(const char* path, void** handle);
    uint32_t connectExt(const char* name, void** handle, int mode);
    // Takes the handle by value, so the caller's own variable still holds the old value afterwards
    // and has to be cleared there.
    uint32_t disconnectDevice(void* handle);
    uint32_t checkState(void* handle, uint32_t* state);
    uint32_t getDevType(void* handle, int* kind);
    uint32_t getDevInfo(void* handle, BlkDevInfoTag* info);
    uint32_t resetDevice(void* handle);
    uint32_t setting(void* handle, int fido, int otp, int ccid);
    uint32_t getAppletState(void* handle, uint8_t* pivState, uint8_t* pgpState);
    uint32_t setAppletState(void* handle, uint8_t disablePiv, uint8_t disablePgp);
    uint32_t enableAppletSet(void* handle, uint8_t* enableFlag);
    // Works from an image path and needs no device handle.
    uint32_t qRDecode(const char* imagePath, char* text, uint32_t* length);

    // FIDO PIN and options
    uint32_t setPin(void* handle, const uint8_t* pin, uint32_t length);
    // The old PIN and its length come before the new pair; both pairs have the same types, so an
    // exchange would compile.
    uint32_t changePin(void* handle, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                       uint32_t newLength);
    // The token length is passed by pointer here, while the calls that take a token later, such as
    // setUvState(), want the length by value.
    uint32_t verifyPin(void* handle, const uint8_t* pin, uint32_t length, uint8_t* token, uint32_t* tokenLength);
    uint32_t verifyPinWithPermission(void* handle, const uint8_t* pin, uint32_t length, uint8_t* token,
                                     uint32_t* tokenLength);
    uint32_t verifyFpWithPermission(void* handle, uint8_t* token, uint32_t* tokenLength);
    uint32_t setUv(void* handle);
    uint32_t setUvState(void* handle, const uint8_t* token, uint32_t tokenLength);
    uint32_t setMinPinLen(void* handle, int length, const uint8_t* token, uint32_t tokenLength);
    // Has the same signature as setMinPinLen() but reaches a different export, so a mix-up between
    // the two is not caught by the compiler.
    uint32_t setMixMinPinLen(void* handle, int length, const uint8_t* token, uint32_t tokenLength);
    uint32_t getMinPinLen(void* handle, int* length);
    // Takes no token, unlike setMinPinLen().
    uint32_t setComplexPin(void* handle, int enable);
    uint32_t getComplexPinStatus(void* handle, uint8_t* status);
    // On success count = existing + remaining credentials and remain = remaining.
    uint32_t enumCredential(void* handle, const uint8_t* pin, uint32_t length, BlkEnumCredentialsTag* list,
                            int& count, int& remain);
    // The id is passed with its own length, separate from the PIN's length, and is not treated as
    // a terminated string.
    uint32_t removeCredential(void* handle, const uint8_t* pin, uint32_t length, const uint8_t* credentialId,
                              uint32_t idLength);

    // Fingerprints
    uint32_t fpEnroll(void* handle, uint8_t index, const char* alias, const uint8_t* token, uint32_t tokenLength);
    uint32_t fpGetEnrollState(void* handle, uint8_t* state);
    uint32_t fpVerify(void* handle, uint8_t* token, uint32_t* tokenLength, uint32_t* extra);
    uint32_t fpDelete(void* handle, uint8_t index, const uint8_t* token, uint32_t tokenLength);
    uint32_t fpRename(void* handle, uint8_t index, const char* name, const uint8_t* token, uint32_t tokenLength);
    // The list has no capacity argument, so the caller must make it as large as the library
    // expects.
    uint32_t fpEnum(void* handle, BlkFpEnumInfoTag* list, const uint8_t* token, uint32_t tokenLength);
    uint32_t fpGetInfo(void* handle, uint32_t* a, uint32_t* b, int* c);
    uint32_t fpCancel(void* handle, int kind);
    uint32_t fpEnrollWithNoToken(void* handle);

    // HID-HOTP seed
    uint32_t genSeed(void* handle, char* seed, uint32_t* length, bool hex);
    uint32_t flashSeed(void* handle, const char* base32Seed, uint32_t length, uint32_t flags);
    uint32_t flashSeedExt(void* handle, const char* seed, uint32_t length, int hex, uint32_t codeLength);
    uint32_t delSeed(void* handle);
    uint32_t enableAutoEnter(void* handle, int enable);
    uint32_t setNumeric(void* handle, int enable);

    // OTP accounts and protection
    uint32_t otpReadAccount(void* handle, BlkEnumAccInfoTag* list, int* count);
    uint32_t otpAddAccount(void* handle, const char* name, const char* issuer, const char* base32Seed, int type,
                           int algorithm, int period, int digits, int touch);
    // Differs from otpAddAccount() by the hex argument, placed between the secret and the type.
    uint32_t otpAddAccountExt(void* handle, const char* name, const char* issuer, const char* secret, int hex,
                              int type, int algorithm, int period, int digits, int touch);
    uint32_t otpDeleteAccount(void* handle, const char* name, const char* issuer);
    uint32_t otpRefreshToken(void* handle, const char* name, const char* issuer, int period, char* code);
    // Needs no period, unlike otpRefreshToken(); the code buffer again comes without a size.
    uint32_t otpRefreshHOTPToken(void* handle, const char* name, const char* issuer, char* code);
    uint32_t otpReset(void* handle);
    uint32_t otpSetFpVerifyState(void* handle, const uint8_t* token, uint32_t tokenLength, int state);
    uint32_t otpCheckExpire(void* handle, int* state);
    uint32_t getTOTPInfo(void* handle, uint32_t* a, uint32_t* b);
    uint32_t otpSetPin(void* handle, const uint8_t* password, uint32_t length);
    uint32_t otpChangePin(void* handle, const uint8_t* oldPassword, uint32_t oldLength, const uint8_t* newPassword,
                          uint32_t newLength);
    uint32_t otpVerifyPin(void* handle, const uint8_t* password, uint32_t length);
    uint32_t otpDeletePin(void* handle, const uint8_t* password, uint32_t length);
    uint32_t otpGetFpState(void* handle, uint8_t* hasFingerprint, uint32_t* maxRetry);
    uint32_t otpGetFpAuthState(void* handle, uint8_t* state);
    uint32_t otpSetFpAuthState(void* handle, uint8_t enable, const uint8_t* password, uint32_t length);
    uint32_t otpFpVerify(void* handle);
    uint32_t otpGetPinInfo(void* handle, uint8_t* algorithm, uint8_t* remaining, uint8_t* passwordLength,
                           uint8_t* maxRetry);
    uint32_t otpLock(void* handle);

signals:
    // Emitted in the thread that made the failing call, which may be a worker's; with the default
    // connection type, a receiver living in another thread gets it through its event loop.
    void errorOccurred(QString error);

private:
    // Defined in the source file, which works because its one caller, resolveAll(), is there too;
    // a use from another source file would not link.
    template <typename Fn>
    void resolve(Fn& slot, const char* exportName);
    // Hands every export slot with its export name to visit, in binding order.
    template <typename Visitor>
    void visitSlots(Visitor&& visit)
    {
        // These first five are the exports that coreResolved() insists on. It names the members
        // itself, so moving a line here does not change what is required.
        visit(m_init, "KyFidoInit");
        visit(m_enumDev, "KyFidoEnumDev");
        visit(m_connect, "KyFidoConnect");
        visit(m_disconnect, "KyFidoDisconnect");
        visit(m_getDevInfo, "KyFidoGetDevInfo");
        visit(m_checkState, "KyFidoCheckStateH");
        visit(m_getDevType, "KyFidoGetDevType");
        visit(m_connectExt, "KyFidoConnectExt");
        visit(m_reset, "KyFidoReset");
        visit(m_setting, "KyFidoSetting");
        visit(m_getAppletState, "KyGetAppletState");
        visit(m_setAppletState, "KySetAppletState");
        visit(m_enableAppletSet, "KyEnableAppletSet");
        visit(m_qrDecode, "KyQRDecode");
        visit(m_setPin, "KyFidoSetPin");
        visit(m_changePin, "KyFidoChangePin");
        visit(m_verifyPin, "KyFidoVerifyPin");
        // The string is compared with the library's symbol letter by letter, and its spelling
        // agrees with the declaration used for the slot's type. Respelling it would make the
        // lookup ask for another symbol.
        visit(m_verifyPinWithPermission, "KyFidoVefifyPinWithPermission");
        visit(m_verifyFpWithPermission, "KyFidoVerifyFpWithPermission");
        visit(m_setUv, "KyFidoSetUv");
        visit(m_setUvState, "KyFidoSetUvState");
        // This export and the four after it have no Ky prefix; adding one for uniformity would
        // change the symbol looked up.
        visit(m_setMinPinLen, "FidoSetMinPinLen");
        visit(m_setMixMinPinLen, "FidoSetMixMinPinLen");
        visit(m_getMinPinLen, "FidoGetMinPinLen");
        visit(m_setComplexPin, "FidoSetComplexPin");
        visit(m_getComplexPinStatus, "FidoGetComplexPinStatus");
        visit(m_enumCredential, "KyFidoEnumCredential");
        visit(m_removeCredential, "KyFidoRemoveCredential");
        visit(m_fpEnroll, "KyFidoFpEnroll");
        visit(m_fpGetEnrollState, "KyFidoFpGetEnrollState");
        visit(m_fpVerify, "KyFidoFpVerify");
        visit(m_fpDelete, "KyFidoFpDelete");
        visit(m_fpRename, "KyFidoFpRename");
        visit(m_fpEnum, "KyFidoFpEnum");
        visit(m_fpGetInfo, "KyFidoFpGetInfo");
        visit(m_fpCancel, "KyFidoFpCancel");
        visit(m_fpEnrollWithNoToken, "KyFidoFpEnrollWithNoToken");
        visit(m_genSeed, "KyFidoGenSeed");
        visit(m_flashSeed, "KyFidoFlashSeed");
        visit(m_flashSeedExt, "KyFidoFlashSeedExt");
        visit(m_delSeed, "KyFidoDelSeed");
        visit(m_enableAutoEnter, "KyFidoEnableAutoEnter");
        visit(m_setNumeric, "KyFidoSetNumeric");
        visit(m_otpReadAccount, "KyOTPReadAccount");
        visit(m_otpAddAccount, "KyOTPAddAccount");
        visit(m_otpAddAccountExt, "KyOTPAddAccountExt");
        visit(m_otpDeleteAccount, "KyOTPDeleteAccount");
        visit(m_otpRefreshToken, "KyOTPRefreshToken");
        visit(m_otpRefreshHOTPToken, "KyOTPRefreshHOTPToken");
        visit(m_otpReset, "KyOTPReset");
        visit(m_otpSetFpVerifyState, "KyOTPSetFpVerifyState");
        visit(m_otpCheckExpire, "KyOTPCheckExpire");
        // Carries the KyFido prefix although its neighbours start with KyOTP.
        visit(m_getTOTPInfo, "KyFidoGetTOTPInfo");
        visit(m_otpSetPin, "KyOTPSetPin");
        visit(m_otpChangePin, "KyOTPChangePin");
        visit(m_otpVerifyPin, "KyOTPVerifyPin");
        visit(m_otpDeletePin, "KyOTPDeletePin");
        visit(m_otpGetFpState, "KyOTPGetFpState");
        visit(m_otpGetFpAuthState, "KyOTPGetFpAuthState");
        visit(m_otpSetFpAuthState, "KyOTPSetFpAuthState");
        visit(m_otpFpVerify, "KyOTPFpVerify");
        visit(m_otpGetPinInfo, "KyOTPGetPinInfo");
        visit(m_otpLock, "KyOTPLock");
        visit(m_resetPivPgp, "KyFidoResetPivPGP");
        visit(m_config, "KyFidoConfig");
    }
    void resolveAll();
    // Sets every slot to null, the state they had before resolveAll().
    void forgetAll();
    // Meaningful only after resolveAll(); loadLibrary() decides on it whether to keep the library.
    bool coreResolved() const;

    // Calls the export when bound; else returns kNotLoaded, touching nothing.
    template <typename Fn, typename... Args>
    uint32_t call(Fn fn, Args... args) const
    {
        // Both tests are needed: m_loaded covers a library that has not been accepted, the null
        // test an optional export that the accepted one lacks.
        if (!m_loaded || fn == nullptr)
            return kNotLoaded;
        // The arguments were copied, but a copied pointer still leads to the caller's variable, so
        // outputs arrive there.
        return fn(args...);
    }
    // As call(), and says which export could not be reached.
    template <typename Fn, typename... Args>
    uint32_t callOrReport(const char* shortName, Fn fn, Args... args)
    {
        // The same test as in call(). This method is not const because emitting the signal is a
        // non-const call.
        if (!m_loaded || fn == nullptr) {
            // One text serves both causes. For EnumDev it ends in Fido_EnumDev, built from the
            // short name and not from the export name KyFidoEnumDev.
            emit errorOccurred(QStringLiteral("Library not loaded or function not resolved: Fido_") +
                               QLatin1String(shortName));
            // The value equals KY_FIDO_ERR_HANDLE, so a caller that sees it cannot conclude from
            // the number alone that the export was unreachable.
            return kNotLoaded;
        }
        return fn(args...);
    }

    // Must stay loaded as long as a slot may be called, since the slots point into its image.
    QLibrary m_library;
    // Written once on the GUI thread before any worker exists; read everywhere.
    std::atomic<bool> m_loaded{false};

    // decltype does not evaluate its operand, so the slot takes its function type from the
    // declaration without the program having to link against the library. A changed declaration
    // therefore changes the slot and makes the compiler check the wrapper's arguments again. The
    // null start value keeps the slot test valid before anything is resolved.
    decltype(&KyFidoInit) m_init = nullptr;
    decltype(&KyFidoEnumDev) m_enumDev = nullptr;
    decltype(&KyFidoConnect) m_connect = nullptr;
    decltype(&KyFidoDisconnect) m_disconnect = nullptr;
    decltype(&KyFidoGetDevInfo) m_getDevInfo = nullptr;
    decltype(&KyFidoCheckStateH) m_checkState = nullptr;
    decltype(&KyFidoGetDevType) m_getDevType = nullptr;
    decltype(&KyFidoConnectExt) m_connectExt = nullptr;
    decltype(&KyFidoReset) m_reset = nullptr;
    decltype(&KyFidoSetting) m_setting = nullptr;
    decltype(&KyGetAppletState) m_getAppletState = nullptr;
    decltype(&KySetAppletState) m_setAppletState = nullptr;
    decltype(&KyEnableAppletSet) m_enableAppletSet = nullptr;
    decltype(&KyQRDecode) m_qrDecode = nullptr;
    decltype(&KyFidoSetPin) m_setPin = nullptr;
    decltype(&KyFidoChangePin) m_changePin = nullptr;
    decltype(&KyFidoVerifyPin) m_verifyPin = nullptr;
    // Uses the declared name, which has to exist in the header for this to compile; the string in
    // visitSlots() is separate and is checked only at run time.
    decltype(&KyFidoVefifyPinWithPermission) m_verifyPinWithPermission = nullptr;
    decltype(&KyFidoVerifyFpWithPermission) m_verifyFpWithPermission = nullptr;
    decltype(&KyFidoSetUv) m_setUv = nullptr;
    decltype(&KyFidoSetUvState) m_setUvState = nullptr;
    decltype(&FidoSetMinPinLen) m_setMinPinLen = nullptr;
    decltype(&FidoSetMixMinPinLen) m_setMixMinPinLen = nullptr;
    decltype(&FidoGetMinPinLen) m_getMinPinLen = nullptr;
    decltype(&FidoSetComplexPin) m_setComplexPin = nullptr;
    decltype(&FidoGetComplexPinStatus) m_getComplexPinStatus = nullptr;
    decltype(&KyFidoEnumCredential) m_enumCredential = nullptr;
    decltype(&KyFidoRemoveCredential) m_removeCredential = nullptr;
    decltype(&KyFidoFpEnroll) m_fpEnroll = nullptr;
    decltype(&KyFidoFpGetEnrollState) m_fpGetEnrollState = nullptr;
    decltype(&KyFidoFpVerify) m_fpVerify = nullptr;
    decltype(&KyFidoFpDelete) m_fpDelete = nullptr;
    decltype(&KyFidoFpRename) m_fpRename = nullptr;
    decltype(&KyFidoFpEnum) m_fpEnum = nullptr;
    decltype(&KyFidoFpGetInfo) m_fpGetInfo = nullptr;
    decltype(&KyFidoFpCancel) m_fpCancel = nullptr;
    decltype(&KyFidoFpEnrollWithNoToken) m_fpEnrollWithNoToken = nullptr;
    decltype(&KyFidoGenSeed) m_genSeed = nullptr;
    decltype(&KyFidoFlashSeed) m_flashSeed = nullptr;
    decltype(&KyFidoFlashSeedExt) m_flashSeedExt = nullptr;
    decltype(&KyFidoDelSeed) m_delSeed = nullptr;
    decltype(&KyFidoEnableAutoEnter) m_enableAutoEnter = nullptr;
    decltype(&KyFidoSetNumeric) m_setNumeric = nullptr;
    decltype(&KyOTPReadAccount) m_otpReadAccount = nullptr;
    decltype(&KyOTPAddAccount) m_otpAddAccount = nullptr;
    decltype(&KyOTPAddAccountExt) m_otpAddAccountExt = nullptr;
    decltype(&KyOTPDeleteAccount) m_otpDeleteAccount = nullptr;
    decltype(&KyOTPRefreshToken) m_otpRefreshToken = nullptr;
    decltype(&KyOTPRefreshHOTPToken) m_otpRefreshHOTPToken = nullptr;
    decltype(&KyOTPReset) m_otpReset = nullptr;
    decltype(&KyOTPSetFpVerifyState) m_otpSetFpVerifyState = nullptr;
    decltype(&KyOTPCheckExpire) m_otpCheckExpire = nullptr;
    decltype(&KyFidoGetTOTPInfo) m_getTOTPInfo = nullptr;
    decltype(&KyOTPSetPin) m_otpSetPin = nullptr;
    decltype(&KyOTPChangePin) m_otpChangePin = nullptr;
    decltype(&KyOTPVerifyPin) m_otpVerifyPin = nullptr;
    decltype(&KyOTPDeletePin) m_otpDeletePin = nullptr;
    decltype(&KyOTPGetFpState) m_otpGetFpState = nullptr;
    decltype(&KyOTPGetFpAuthState) m_otpGetFpAuthState = nullptr;
    decltype(&KyOTPSetFpAuthState) m_otpSetFpAuthState = nullptr;
    decltype(&KyOTPFpVerify) m_otpFpVerify = nullptr;
    decltype(&KyOTPGetPinInfo) m_otpGetPinInfo = nullptr;
    decltype(&KyOTPLock) m_otpLock = nullptr;
    // Resolved and kept; no operation of the program calls them.
    decltype(&KyFidoResetPivPGP) m_resetPivPgp = nullptr;
    // Not part of coreResolved(), so a library without it is still accepted.
    decltype(&KyFidoConfig) m_config = nullptr;
};

/*
 * Binds a device library at run time and forwards calls to its exports. loadLibrary() opens the
 * library, fills the function-pointer slots through resolveAll() and accepts it when five core
 * slots are bound; only then is m_loaded set, while a refused library is cleared and unloaded.
 * Each wrapper hands its arguments to call() or callOrReport(), which test m_loaded and the slot
 * before entering the library; callOrReport() also emits errorOccurred when the export is
 * unreachable. The wrappers keep no state and take no lock, so handles, buffers and call order are
 * up to the caller.
 */
#include "dynamicloader.h"

#include <QCoreApplication>
#include <QDebug>

#include "librarynames.h"

DynamicLoader::DynamicLoader() = default;

// QLibrary does not unload in its own destructor, so it is done here. The slots keep their
// addresses, so no thread may still be inside a wrapper, or enter one, when this runs.
DynamicLoader::~DynamicLoader()
{
    if (m_library.isLoaded())
        m_library.unload();
}

// Overwrites the slot in either case: QLibrary::resolve() gives null for an unknown name, and null
// is what call() and callOrReport() test for. The cast accepts any signature, so the type declared
// for the slot alone fixes how the export is called.
template <typename Fn>
void DynamicLoader::resolve(Fn& slot, const char* exportName)
{
    slot = reinterpret_cast<Fn>(m_library.resolve(exportName));
}

bool DynamicLoader::loadLibrary(const QString& path)
{
    // A second call succeeds without looking at path, so the first library accepted stays in use
    // for the life of the object.
    if (m_loaded)
        return true;
    // An empty path means the default library beside the executable; applicationDirPath() needs
    // the application object to exist already.
    const QString file = path.isEmpty() ? QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                                              LibraryNames::fileName(QLatin1String(LibraryNames::kFidolane))
                                        : path;
    m_library.setFileName(file);
    // Failure here leaves m_loaded false and the slots null, so the caller may try again with
    // another path.
    if (!m_library.load()) {
        emit errorOccurred(QStringLiteral("Failed to load library: %1").arg(m_library.errorString()));
        return false;
    }
    // A missing optional export is no error at this point: its slot is null and its wrapper
    // answers kNotLoaded.
    resolveAll();
    if (!coreResolved()) {
        emit errorOccurred(QStringLiteral("Failed to resolve core functions"));
        // Some slots may well have resolved: with four of the five core exports found, those four
        // and the optional ones are set back to null before the image goes.
        forgetAll();
        m_library.unload();
        return false;
    }
    // Set last, after all slots are written: a thread that reads true from this atomic also sees
    // the finished pointers.
    m_loaded = true;
    qDebug() << "FIDO wrapper library loaded successfully from:" << file;
    return true;
}

// The least a library must offer to be accepted. Without KyFidoConnect, for example, loading
// fails; without KyOTPLock it succeeds and otpLock() returns kNotLoaded.
bool DynamicLoader::coreResolved() const
{
    return m_init && m_enumDev && m_connect && m_disconnect && m_getDevInfo;
}

void DynamicLoader::resolveAll()
{
    // The slots have different function types, so the generic lambda lets resolve() deduce Fn for
    // each one.
    visitSlots([this](auto& slot, const char* exportName) { resolve(slot, exportName); });
}

// After a refused binding no pointer into the unloaded image may survive.
void DynamicLoader::forgetAll()
{
    visitSlots([](auto& slot, const char*) { slot = nullptr; });
}

// ---- Device and library ----

uint32_t DynamicLoader::FidoInit(KyHidFilterProc hidFilter, KyAtrFilterProc atrFilter)
{
    // Init is a core export, so it is unreachable only while no library is bound; the error signal
    // here means that loadLibrary() has not succeeded.
    return callOrReport("Init", m_init, hidFilter, atrFilter);
}

uint32_t DynamicLoader::enumDev(char* names, uint32_t* length)
{
    return callOrReport("EnumDev", m_enumDev, names, length);
}

uint32_t DynamicLoader::connectDevice(const char* path, void** handle)
{
    return callOrReport("Connect", m_connect, path, handle);
}

uint32_t DynamicLoader::connectExt(const char* name, void** handle, int mode)
{
    // Not a core export, so this can return kNotLoaded although connectDevice() works; no signal
    // is emitted and *handle keeps its former value.
    return call(m_connectExt, name, handle, mode);
}

uint32_t DynamicLoader::disconnectDevice(void* handle)
{
    return callOrReport("Disconnect", m_disconnect, handle);
}

uint32_t DynamicLoader::checkState(void* handle, uint32_t* state)
{
    // This export may be missing from an accepted library; the report then names CheckStateH.
    return callOrReport("CheckStateH", m_checkState, handle, state);
}

uint32_t DynamicLoader::getDevType(void* handle, int* kind)
{
    return call(m_getDevType, handle, kind);
}

uint32_t DynamicLoader::getDevInfo(void* handle, BlkDevInfoTag* info)
{
    return callOrReport("GetDevInfo", m_getDevInfo, handle, info);
}

uint32_t DynamicLoader::resetDevice(void* handle)
{
    return callOrReport("Reset", m_reset, handle);
}

uint32_t DynamicLoader::setting(void* handle, int fido, int otp, int ccid)
{
    // Three ints in a row: a swapped pair would compile, so the order must stay that of the
    // KyFidoSetting declaration.
    return call(m_setting, handle, fido, otp, ccid);
}

uint32_t DynamicLoader::getAppletState(void* handle, uint8_t* pivState, uint8_t* pgpState)
{
    return call(m_getAppletState, handle, pivState, pgpState);
}

uint32_t DynamicLoader::setAppletState(void* handle, uint8_t disablePiv, uint8_t disablePgp)
{
    return call(m_setAppletState, handle, disablePiv, disablePgp);
}

uint32_t DynamicLoader::enableAppletSet(void* handle, uint8_t* enableFlag)
{
    return call(m_enableAppletSet, handle, enableFlag);
}

uint32_t DynamicLoader::qRDecode(const char* imagePath, char* text, uint32_t* length)
{
    return call(m_qrDecode, imagePath, text, length);
}

// ---- FIDO PIN and options ----

uint32_t DynamicLoader::setPin(void* handle, const uint8_t* pin, uint32_t length)
{
    return callOrReport("SetPin", m_setPin, handle, pin, length);
}

uint32_t DynamicLoader::changePin(void* handle, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                                  uint32_t newLength)
{
    return callOrReport("ChangePin", m_changePin, handle, oldPin, oldLength, newPin, newLength);
}

uint32_t DynamicLoader::verifyPin(void* handle, const uint8_t* pin, uint32_t length, uint8_t* token,
                                  uint32_t* tokenLength)
{
    return callOrReport("VerifyPin", m_verifyPin, handle, pin, length, token, tokenLength);
}

uint32_t DynamicLoader::verifyPinWithPermission(void* handle, const uint8_t* pin, uint32_t length, uint8_t* token,
                                                uint32_t* tokenLength)
{
    // Takes the same arguments as verifyPin() but stays silent when the export is missing, so a
    // caller can tell from the result alone and turn to verifyPin().
    return call(m_verifyPinWithPermission, handle, pin, length, token, tokenLength);
}

uint32_t DynamicLoader::verifyFpWithPermission(void* handle, uint8_t* token, uint32_t* tokenLength)
{
    return call(m_verifyFpWithPermission, handle, token, tokenLength);
}

uint32_t DynamicLoader::setUv(void* handle)
{
    return call(m_setUv, handle);
}

uint32_t DynamicLoader::setUvState(void* handle, const uint8_t* token, uint32_t tokenLength)
{
    return call(m_setUvState, handle, token, tokenLength);
}

uint32_t DynamicLoader::setMinPinLen(void* handle, int length, const uint8_t* token, uint32_t tokenLength)
{
    return call(m_setMinPinLen, handle, length, token, tokenLength);
}

uint32_t DynamicLoader::setMixMinPinLen(void* handle, int length, const uint8_t* token, uint32_t tokenLength)
{
    return call(m_setMixMinPinLen, handle, length, token, tokenLength);
}

uint32_t DynamicLoader::getMinPinLen(void* handle, int* length)
{
    return call(m_getMinPinLen, handle, length);
}

uint32_t DynamicLoader::setComplexPin(void* handle, int enable)
{
    return call(m_setComplexPin, handle, enable);
}

uint32_t DynamicLoader::getComplexPinStatus(void* handle, uint8_t* status)
{
    return call(m_getComplexPinStatus, handle, status);
}

uint32_t DynamicLoader::enumCredential(void* handle, const uint8_t* pin, uint32_t length,
                                       BlkEnumCredentialsTag* list, int& count, int& remain)
{
    const uint32_t result = call(m_enumCredential, handle, pin, length, list);
    // On failure, or with a null list, count and remain keep the values the caller put in, so they
    // must be initialised beforehand or read on success alone.
    if (result == KY_FIDO_OK && list != nullptr) {
        // With 3 existing and 22 remaining credentials, count becomes 25 and remain 22.
        count = static_cast<int>(list->m_u4Existing + list->m_u4Remaining);
        remain = static_cast<int>(list->m_u4Remaining);
    }
    return result;
}

uint32_t DynamicLoader::removeCredential(void* handle, const uint8_t* pin, uint32_t length,
                                         const uint8_t* credentialId, uint32_t idLength)
{
    return call(m_removeCredential, handle, pin, length, credentialId, idLength);
}

// ---- Fingerprints ----

uint32_t DynamicLoader::fpEnroll(void* handle, uint8_t index, const char* alias, const uint8_t* token,
                                 uint32_t tokenLength)
{
    return call(m_fpEnroll, handle, index, alias, token, tokenLength);
}

uint32_t DynamicLoader::fpGetEnrollState(void* handle, uint8_t* state)
{
    return call(m_fpGetEnrollState, handle, state);
}

uint32_t DynamicLoader::fpVerify(void* handle, uint8_t* token, uint32_t* tokenLength, uint32_t* extra)
{
    return call(m_fpVerify, handle, token, tokenLength, extra);
}

uint32_t DynamicLoader::fpDelete(void* handle, uint8_t index, const uint8_t* token, uint32_t tokenLength)
{
    return call(m_fpDelete, handle, index, token, tokenLength);
}

uint32_t DynamicLoader::fpRename(void* handle, uint8_t index, const char* name, const uint8_t* token,
                                 uint32_t tokenLength)
{
    return call(m_fpRename, handle, index, name, token, tokenLength);
}

uint32_t DynamicLoader::fpEnum(void* handle, BlkFpEnumInfoTag* list, const uint8_t* token, uint32_t tokenLength)
{
    return call(m_fpEnum, handle, list, token, tokenLength);
}

uint32_t DynamicLoader::fpGetInfo(void* handle, uint32_t* a, uint32_t* b, int* c)
{
    return call(m_fpGetInfo, handle, a, b, c);
}

uint32_t DynamicLoader::fpCancel(void* handle, int kind)
{
    return call(m_fpCancel, handle, kind);
}

uint32_t DynamicLoader::fpEnrollWithNoToken(void* handle)
{
    // Passes the handle alone, without the index, alias and token that fpEnroll() needs.
    return call(m_fpEnrollWithNoToken, handle);
}

// ---- HID-HOTP seed ----

uint32_t DynamicLoader::genSeed(void* handle, char* seed, uint32_t* length, bool hex)
{
    return callOrReport("GenSeed", m_genSeed, handle, seed, length, hex);
}

uint32_t DynamicLoader::flashSeed(void* handle, const char* base32Seed, uint32_t length, uint32_t flags)
{
    return callOrReport("FlashSeed", m_flashSeed, handle, base32Seed, length, flags);
}

uint32_t DynamicLoader::flashSeedExt(void* handle, const char* seed, uint32_t length, int hex, uint32_t codeLength)
{
    // hex and codeLength stand where flashSeed() has its single flags argument, so the two
    // argument lists are not interchangeable.
    return call(m_flashSeedExt, handle, seed, length, hex, codeLength);
}

uint32_t DynamicLoader::delSeed(void* handle)
{
    return callOrReport("DelSeed", m_delSeed, handle);
}

uint32_t DynamicLoader::enableAutoEnter(void* handle, int enable)
{
    return call(m_enableAutoEnter, handle, enable);
}

uint32_t DynamicLoader::setNumeric(void* handle, int enable)
{
    return call(m_setNumeric, handle, enable);
}

// ---- OTP accounts and protection ----

uint32_t DynamicLoader::otpReadAccount(void* handle, BlkEnumAccInfoTag* list, int* count)
{
    return call(m_otpReadAccount, handle, list, count);
}

uint32_t DynamicLoader::otpAddAccount(void* handle, const char* name, const char* issuer, const char* base32Seed,
                                      int type, int algorithm, int period, int digits, int touch)
{
    // The last five arguments are plain ints, so the compiler cannot notice two of them swapped;
    // keep them in the order of the KyOTPAddAccount declaration.
    return call(m_otpAddAccount, handle, name, issuer, base32Seed, type, algorithm, period, digits, touch);
}

uint32_t DynamicLoader::otpAddAccountExt(void* handle, const char* name, const char* issuer, const char* secret,
                                         int hex, int type, int algorithm, int period, int digits, int touch)
{
    return call(m_otpAddAccountExt, handle, name, issuer, secret, hex, type, algorithm, period, digits, touch);
}

uint32_t DynamicLoader::otpDeleteAccount(void* handle, const char* name, const char* issuer)
{
    return call(m_otpDeleteAccount, handle, name, issuer);
}

uint32_t DynamicLoader::otpRefreshToken(void* handle, const char* name, const char* issuer, int period, char* code)
{
    // code comes without a length, so nothing here can check the buffer; it must hold whatever the
    // library writes.
    return call(m_otpRefreshToken, handle, name, issuer, period, code);
}

uint32_t DynamicLoader::otpRefreshHOTPToken(void* handle, const char* name, const char* issuer, char* code)
{
    return call(m_otpRefreshHOTPToken, handle, name, issuer, code);
}

uint32_t DynamicLoader::otpReset(void* handle)
{
    return call(m_otpReset, handle);
}

uint32_t DynamicLoader::otpSetFpVerifyState(void* handle, const uint8_t* token, uint32_t tokenLength, int state)
{
    // Takes a token and puts the state last, whereas otpSetFpAuthState() takes a password and puts
    // the flag first.
    return call(m_otpSetFpVerifyState, handle, token, tokenLength, state);
}

uint32_t DynamicLoader::otpCheckExpire(void* handle, int* state)
{
    return call(m_otpCheckExpire, handle, state);
}

uint32_t DynamicLoader::getTOTPInfo(void* handle, uint32_t* a, uint32_t* b)
{
    return call(m_getTOTPInfo, handle, a, b);
}

uint32_t DynamicLoader::otpSetPin(void* handle, const uint8_t* password, uint32_t length)
{
    // Goes to KyOTPSetPin, not to the KyFidoSetPin export behind setPin(), and gives no signal
    // when it is missing.
    return call(m_otpSetPin, handle, password, length);
}

uint32_t DynamicLoader::otpChangePin(void* handle, const uint8_t* oldPassword, uint32_t oldLength,
                                     const uint8_t* newPassword, uint32_t newLength)
{
    return call(m_otpChangePin, handle, oldPassword, oldLength, newPassword, newLength);
}

uint32_t DynamicLoader::otpVerifyPin(void* handle, const uint8_t* password, uint32_t length)
{
    return call(m_otpVerifyPin, handle, password, length);
}

uint32_t DynamicLoader::otpDeletePin(void* handle, const uint8_t* password, uint32_t length)
{
    return call(m_otpDeletePin, handle, password, length);
}

uint32_t DynamicLoader::otpGetFpState(void* handle, uint8_t* hasFingerprint, uint32_t* maxRetry)
{
    return call(m_otpGetFpState, handle, hasFingerprint, maxRetry);
}

uint32_t DynamicLoader::otpGetFpAuthState(void* handle, uint8_t* state)
{
    return call(m_otpGetFpAuthState, handle, state);
}

uint32_t DynamicLoader::otpSetFpAuthState(void* handle, uint8_t enable, const uint8_t* password, uint32_t length)
{
    return call(m_otpSetFpAuthState, handle, enable, password, length);
}

uint32_t DynamicLoader::otpFpVerify(void* handle)
{
    // Has no output argument, so the result code is the whole answer; fpVerify() also hands over a
    // token buffer.
    return call(m_otpFpVerify, handle);
}

uint32_t DynamicLoader::otpGetPinInfo(void* handle, uint8_t* algorithm, uint8_t* remaining, uint8_t* passwordLength,
                                      uint8_t* maxRetry)
{
    // Four uint8_t pointers in a row look alike to the compiler, so their order has to be kept by
    // hand.
    return call(m_otpGetPinInfo, handle, algorithm, remaining, passwordLength, maxRetry);
}

uint32_t DynamicLoader::otpLock(void* handle)
{
    return call(m_otpLock, handle);
}

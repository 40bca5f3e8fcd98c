// OTP operations of the connected key: the account store, the HID-HOTP seed,
// the OTP protection password and the QR decoding of a screenshot.
#include "devicemanager.h"

#include <QDebug>

#include <algorithm>
#include <cstring>
#include <memory>

#include "screenshottool.h"
#include "secretbytes.h"

namespace {

// Upper limit for the entries read from the account record, whatever the counts say.
constexpr int kAccountCapacity = 100;
constexpr int kCodeBufferSize = 32;
constexpr uint32_t kSeedBufferSize = 256;
// Offered to the decoder as the room available. The length it returns is cut to this again before
// the text is read.
constexpr uint32_t kQrBufferSize = 2048;
constexpr int kOtpNotConnected = -1;

// Status words of the OTP applet, as the library reports them.
constexpr uint32_t kSessionExpired = 0xE0616982;    // 69 82: security status not satisfied
constexpr uint32_t kPasswordLocked = 0xE0616983;    // 69 83: authentication blocked
constexpr uint32_t kPasswordTooSimple = 0xE0616A80; // 6A 80: wrong data
// Drops the low byte, which carries the counter: 0xE06163C5 masks to 0xE0616300 and so matches
// kRetriesLeft.
constexpr uint32_t kRetriesMask = 0xFFFFFF00;
constexpr uint32_t kRetriesLeft = 0xE0616300; // 63 xx: a wrong password
constexpr uint32_t kCounterMask = 0xF0;
constexpr uint32_t kCounter = 0xC0; // 63 Cx: x tries left (ISO 7816-4)

const uint8_t* bytesOf(const SecretBytes& secret)
{
    return reinterpret_cast<const uint8_t*>(secret.bytes().constData());
}

uint32_t sizeOf(const SecretBytes& secret)
{
    return static_cast<uint32_t>(secret.bytes().size());
}

// Stops at the first NUL or at the end of the array, so a field that fills its array without a
// terminator is still read within bounds.
QString localField(const char* text, size_t capacity)
{
    return QString::fromLocal8Bit(text, static_cast<int>(strnlen(text, capacity)));
}

// max belongs to the whole store, not to one account, and is repeated in each map. The three flags
// count as set only when they are exactly 1.
QVariantMap accountMap(const BlkAccInfoTag& account, int max)
{
    return {
        {QStringLiteral("custName"), localField(account.m_szName, sizeof(account.m_szName))},
        {QStringLiteral("issuer"), localField(account.m_szIssuer, sizeof(account.m_szIssuer))},
        {QStringLiteral("otp"), localField(account.m_szOtp, sizeof(account.m_szOtp))},
        {QStringLiteral("type"), int(account.m_nType)},
        {QStringLiteral("algorithm"), int(account.m_nAlgorithm)},
        {QStringLiteral("step"), int(account.m_nStep)},
        {QStringLiteral("digits"), int(account.m_nDigits)},
        {QStringLiteral("needTouch"), account.m_nNeedTouch == 1},
        {QStringLiteral("nextFlag"), account.m_nNextFlag == 1},
        {QStringLiteral("forbidden"), account.m_nForbidden == 1},
        {QStringLiteral("countdown"), int(account.m_nCountdown)},
        {QStringLiteral("max"), max},
    };
}

// The tries left after a wrong password: the key answers 63Cx, whose counter
// is x, not the whole low byte (C9 would read as 201 tries).
uint32_t triesLeft(uint32_t result)
{
    // For 0xE06163C5 the low byte is C5. Its high half is C, so the answer is 5. A low byte of 05
    // has no such mark and is taken whole, which also gives 5.
    const uint32_t low = result & 0xFF;
    return (low & kCounterMask) == kCounter ? low & 0x0F : low;
}

// A locked password asks for a reset, a wrong one shows the tries left, and other codes get the
// bare text. 0xE06163C3 ends in "remaining:3".
QString verifyFailureText(uint32_t result)
{
    if (result == kPasswordLocked)
        return QStringLiteral("Verify OTP Protection Password failed，the password has been locked, please reset "
                              "the OTP to continue. ");
    if ((result & kRetriesMask) == kRetriesLeft)
        return QStringLiteral("Verify OTP Protection Password failed. Retry attempts remaining:") +
               QString::number(triesLeft(result));
    return QStringLiteral("Verify OTP Protection Password failed");
}

} // namespace

// ---- Account store ----

QVariantList DeviceManager::readAccounts()
{
    // About 18 KB: kept off the worker threads' stacks.
    auto record = std::make_unique<BlkEnumAccInfoTag>();
    std::memset(record.get(), 0, sizeof(BlkEnumAccInfoTag));
    // The library reports the number of accounts here and in the record as well. Both are weighed
    // below before an entry is read.
    int count = 0;
    uint32_t result;
    if (!callOnKey([&](void* handle) { return m_loader.otpReadAccount(handle, record.get(), &count); }, result))
        return {};
    // An expired session is a request to enter the password again, not an error to show. It
    // therefore has its own signal and leaves before reportOutcome could emit a failure text.
    if (result == kSessionExpired) {
        emit otpPinSessionExpired();
        return {};
    }
    if (!reportOutcome(result, QString(), codeTextAfter(QStringLiteral("Failed to read accounts: "))))
        return {};
    // Takes the smaller count and keeps it between 0 and 100: counts of 120 and 110 give 100, and
    // a negative one gives 0, so the loop stays inside the array.
    const int listed = std::clamp(std::min(count, int(record->m_nCount)), 0, kAccountCapacity);
    QVariantList accounts;
    for (int i = 0; i < listed; ++i)
        accounts << accountMap(record->m_accounts[i], record->m_nMax);
    qDebug() << "Read" << listed << "accounts";
    return accounts;
}

// The numbers go to the library unchanged, so the caller must supply the values the library
// expects. Success is announced as "Add Account", a failure with the code's text.
bool DeviceManager::addAccount(QString accountName, QString issuer, QString seed, int type, int algorithm, int step,
                               int otpLength, bool needTouch)
{
    // Deleting and refreshing encode name and issuer in the same way. The encodings have to stay
    // alike, because this pair is how those calls name the account.
    const QByteArray name = accountName.toLocal8Bit();
    const QByteArray issuerText = issuer.toLocal8Bit();
    SecretBytes seedBytes(seed.toLocal8Bit());
    uint32_t result;
    if (!callOnKey(
            [&](void* handle) {
                return m_loader.otpAddAccount(handle, name.constData(), issuerText.constData(), seedBytes.text(), type,
                                              algorithm, step, otpLength, needTouch ? 1 : 0);
            },
            result))
        return false;
    if (result == KY_FIDO_OK)
        qDebug() << "Account added successfully:" << accountName;
    return reportOutcome(result, QStringLiteral("Add Account"),
                         codeTextAfter(QStringLiteral("Failed to add account: ")));
}

// Success emits no message, in contrast to addAccount: the caller learns of it from the return
// value.
bool DeviceManager::deleteAccount(QString accountName, QString issuer)
{
    const QByteArray name = accountName.toLocal8Bit();
    const QByteArray issuerText = issuer.toLocal8Bit();
    uint32_t result;
    if (!callOnKey(
            [&](void* handle) {
                return m_loader.otpDeleteAccount(handle, name.constData(), issuerText.constData());
            },
            result))
        return false;
    if (result == KY_FIDO_OK)
        qDebug() << "Delete account successfully:" << accountName;
    return reportOutcome(result, QString(), codeTextAfter(QStringLiteral("Failed to delete account: ")));
}

// Shared by both kinds of code, which differ just in the library call passed as refresh. That call
// gets a 32-byte buffer and must stay within it. An empty string means no key or a failure, both
// already reported.
QString DeviceManager::refreshCode(const QString& accountName,
                                   const std::function<uint32_t(void* handle, char* code)>& refresh)
{
    // Zeroed, so a call that succeeds without writing anything gives an empty string and not
    // leftover stack bytes.
    char code[kCodeBufferSize] = {};
    uint32_t result;
    if (!callOnKey([&](void* handle) { return refresh(handle, code); }, result))
        return {};
    if (!reportOutcome(result, QString(), codeTextAfter(QStringLiteral("Failed to refresh OTP: "))))
        return {};
    // The code itself stays out of the log.
    qDebug() << "Refreshed OTP for" << accountName;
    return localField(code, sizeof(code));
}

// The lambda refers to the local arrays. That holds because refreshCode runs it before returning
// and does not keep it.
QString DeviceManager::refreshToken(QString accountName, QString issuer, int nStep)
{
    const QByteArray name = accountName.toLocal8Bit();
    const QByteArray issuerText = issuer.toLocal8Bit();
    return refreshCode(accountName, [&](void* handle, char* code) {
        return m_loader.otpRefreshToken(handle, name.constData(), issuerText.constData(), nStep, code);
    });
}

// A counter-based code has no time step, so none is passed. Otherwise it takes the same path as
// refreshToken.
QString DeviceManager::refreshHOTPToken(QString accountName, QString issuer)
{
    const QByteArray name = accountName.toLocal8Bit();
    const QByteArray issuerText = issuer.toLocal8Bit();
    return refreshCode(accountName, [&](void* handle, char* code) {
        return m_loader.otpRefreshHOTPToken(handle, name.constData(), issuerText.constData(), code);
    });
}

// Despite the name this resets the OTP applet through otpReset. The HID-HOTP seed has its own
// removal in hotpDeleteSeed.
bool DeviceManager::hotpReset()
{
    return runReported([this](void* handle) { return m_loader.otpReset(handle); },
                       QStringLiteral("OTP was successfully reset"),
                       codeTextAfter(QStringLiteral("Resetting OTP failed: ")));
}

// The key makes and keeps its own seeds; these are kept for the scene's contract.
bool DeviceManager::generateSeed()
{
    return false;
}

bool DeviceManager::flashSeed(QString seed, int otpLength)
{
    Q_UNUSED(seed);
    Q_UNUSED(otpLength);
    return false;
}

bool DeviceManager::deleteSeed()
{
    return false;
}

// ---- HID-HOTP seed ----

QString DeviceManager::hotpGenSeed(bool bHexString)
{
    // The library writes the seed straight into this buffer. It starts as zeros, so a shorter text
    // is followed by a NUL.
    SecretBytes seed(QByteArray(static_cast<int>(kSeedBufferSize), '\0'));
    uint32_t length = kSeedBufferSize;
    uint32_t result;
    if (!callOnKey([&](void* handle) { return m_loader.genSeed(handle, seed.bytes().data(), &length, bHexString); },
                   result))
        return {};
    if (!reportOutcome(result, QString(), codeTextAfter(QStringLiteral("Generate seed failed: "))))
        return {};
    const char* text = seed.text();
    // The end is found by the NUL, not by the returned length, and the search never leaves the 256
    // bytes.
    return QString::fromUtf8(text, static_cast<int>(strnlen(text, kSeedBufferSize)));
}

// bHexString tells the library how to read the text. The text itself is not converted here, so its
// size is that of the characters passed in, not of the bytes a hex string stands for.
bool DeviceManager::hotpFlashSeed(QString strSeed, bool bHexString, int digit)
{
    SecretBytes seed(strSeed.toUtf8());
    return runReported(
        [&](void* handle) {
            return m_loader.flashSeedExt(handle, seed.text(), sizeOf(seed), bHexString ? 1 : 0,
                                         static_cast<uint32_t>(digit));
        },
        QStringLiteral("Seed was successfully written"), codeTextAfter(QStringLiteral("Failed to write seed: ")));
}

// Concerns the HID-HOTP seed. The accounts handled by addAccount and deleteAccount go through
// other library calls.
bool DeviceManager::hotpDeleteSeed()
{
    return runReported([this](void* handle) { return m_loader.delSeed(handle); },
                       QStringLiteral("Seed was successfully deleted"),
                       codeTextAfter(QStringLiteral("Failed to delete seed: ")));
}

// Neither success nor a refusal by the key emits a message, because the success text is empty and
// the failure text null. The caller must use the return value.
bool DeviceManager::hotpSetAutoEnter(bool bAutoEnter)
{
    return runReported([&](void* handle) { return m_loader.enableAutoEnter(handle, bAutoEnter ? 1 : 0); }, QString(),
                       nullptr);
}

bool DeviceManager::hotpSetNumeric(bool bEnable)
{
    return runReported([&](void* handle) { return m_loader.setNumeric(handle, bEnable ? 1 : 0); },
                       QStringLiteral("Successful operation"), [](uint32_t result) {
                           // This feature has its own wording for an unsupported key, without the
                           // administrator hint that the FIDO settings give.
                           return result == KY_FIDO_ERR_NOT_SUPPORTED
                                      ? QStringLiteral("Operation failed: Feature not support")
                                      : parseErrMsg(result);
                       });
}

// ---- OTP protection password ----

bool DeviceManager::otpSetPin(QString strPin)
{
    // Declared outside the lambda so that the bytes outlive the library call. The size passed on
    // counts UTF-8 bytes, not characters.
    SecretBytes pin(strPin.toUtf8());
    return runReported([&](void* handle) { return m_loader.otpSetPin(handle, bytesOf(pin), sizeOf(pin)); },
                       QStringLiteral("Set successfully"), [](uint32_t result) {
                           // Wrong data is the one status with an explanation here. The others
                           // share a general text without their code.
                           return result == kPasswordTooSimple
                               ? QStringLiteral("Set OTP Protection Password failed, the password is too simple.")
                               : QStringLiteral("Set OTP Protection Password failed");
                       });
}

// The key gets the old and the new password in a single call, so no otpVerifyPin is made from here
// first.
bool DeviceManager::otpChangePin(QString strOldPin, QString strNewPin)
{
    SecretBytes oldPin(strOldPin.toUtf8());
    SecretBytes newPin(strNewPin.toUtf8());
    return runReported(
        [&](void* handle) {
            return m_loader.otpChangePin(handle, bytesOf(oldPin), sizeOf(oldPin), bytesOf(newPin), sizeOf(newPin));
        },
        QStringLiteral("Saved successfully"), [](uint32_t result) {
            return result == kPasswordTooSimple
                       ? QStringLiteral("Change OTP Protection Password failed, the password is too simple.")
                       : QStringLiteral("Change OTP Protection Password failed");
        });
}

// The outcome reaches the scene twice: as the return value and through otpPinVerifyed, which is
// emitted for a wrong password too. Without a key that signal is not sent, just the not-connected
// report.
bool DeviceManager::otpVerifyPin(QString strPin)
{
    SecretBytes pin(strPin.toUtf8());
    uint32_t result;
    if (!callOnKey([&](void* handle) { return m_loader.otpVerifyPin(handle, bytesOf(pin), sizeOf(pin)); }, result))
        return false;
    // On a failure this emits the text, with the tries left if the key gave them, before
    // otpPinVerifyed(false) follows.
    const bool verified = reportOutcome(result, QString(), verifyFailureText);
    emit otpPinVerifyed(verified);
    return verified;
}

// The current password goes along with the request, so the key can check it within the same call.
bool DeviceManager::otpDeletePin(QString strCurrentPin)
{
    SecretBytes pin(strCurrentPin.toUtf8());
    return runReported([&](void* handle) { return m_loader.otpDeletePin(handle, bytesOf(pin), sizeOf(pin)); },
                       QStringLiteral("Successful operation"),
                       fixedText(QStringLiteral("Delete OTP Protection Password failed")));
}

// fixedText ignores the code, so whatever the reason for a failure, the scene sees the same
// sentence.
bool DeviceManager::otpLock()
{
    return runReported([this](void* handle) { return m_loader.otpLock(handle); },
                       QStringLiteral("OTP Locked successfully"), fixedText(QStringLiteral("OTP Lock failed")));
}

// Three shapes of answer: an empty map without a key, "ret" false alone when the call fails, and
// "ret" true with the four values. Check "ret" before reading the others.
QVariantMap DeviceManager::otpGetPinInfo()
{
    uint8_t algId = 0, remain = 0, pinLen = 0, maxRetry = 0;
    uint32_t result;
    if (!callOnKey([&](void* handle) { return m_loader.otpGetPinInfo(handle, &algId, &remain, &pinLen, &maxRetry); },
                   result))
        return {};
    // Answered through the map alone: no functionCalled is emitted, so a failed query shows no
    // message.
    if (result != KY_FIDO_OK)
        return {{QStringLiteral("ret"), false}};
    return {
        {QStringLiteral("ret"), true},
        {QStringLiteral("algid"), int(algId)},
        {QStringLiteral("remain"), int(remain)},
        {QStringLiteral("pinLen"), int(pinLen)},
        {QStringLiteral("maxRetry"), int(maxRetry)},
    };
}

// ---- Fingerprint protection of the OTP applet ----

QVariantMap DeviceManager::otpGetFpState()
{
    uint8_t hasFp = 0;
    uint32_t maxRetry = 0;
    uint32_t result;
    // A missing key and a failed call both give an empty map here. They differ in that only the
    // missing key is reported.
    if (!callOnKey([&](void* handle) { return m_loader.otpGetFpState(handle, &hasFp, &maxRetry); }, result) ||
        result != KY_FIDO_OK)
        return {};
    return {
        {QStringLiteral("hasFp"), int(hasFp)},
        {QStringLiteral("maxRetry"), int(maxRetry)},
    };
}

bool DeviceManager::otpGetFpAuthState()
{
    // Starts at 0, so a call that fails before writing it reads as switched off. False therefore
    // covers both that case and a missing key.
    uint8_t state = 0;
    uint32_t ignored;
    // Only the state byte counts, whatever the call answers.
    return callOnKey([&](void* handle) { return m_loader.otpGetFpAuthState(handle, &state); }, ignored) && state != 0;
}

// Switches the fingerprint binding on or off. The current password is sent in both directions.
bool DeviceManager::otpSetFpAuthState(bool bEnableFlag, QString strCurrentPin)
{
    SecretBytes pin(strCurrentPin.toUtf8());
    const int enable = bEnableFlag ? 1 : 0;
    return runReported(
        [&](void* handle) { return m_loader.otpSetFpAuthState(handle, enable, bytesOf(pin), sizeOf(pin)); },
        QStringLiteral("Successful operation"), fixedText(QStringLiteral("Failed to bind fingerprint.")));
}

// Returns the library's own status, not the 0 and 1 of fpVerify. A status such as 0xE0616983 turns
// negative as an int, so compare with -1 for a missing key and do not test for values below zero.
int DeviceManager::otpFpVerify()
{
    uint32_t result;
    if (!callOnKey([this](void* handle) { return m_loader.otpFpVerify(handle); }, result))
        return kOtpNotConnected;
    const bool verified =
        reportOutcome(result, QString(), fixedText(QStringLiteral("Fingerprint verification failed")));
    // Uses the same signal as the password check, so listeners treat a matching finger like a
    // correct password.
    emit otpPinVerifyed(verified);
    return static_cast<int>(result);
}

// ---- QR code of a screenshot ----

QString DeviceManager::qrDecode(QString strPath)
{
    // The decoder takes no handle, so callOnKey would serve no purpose, yet the method still
    // insists on a connected key. Leaving here keeps the capture, as it has not been read.
    if (!isConnected()) {
        reportNotConnected();
        return {};
    }
    SecretBytes text(QByteArray(static_cast<int>(kQrBufferSize), '\0'));
    uint32_t length = kQrBufferSize;
    // The converted path is a temporary that lives until the end of this statement, long enough
    // for the call.
    const uint32_t result = m_loader.qRDecode(strPath.toLocal8Bit().constData(), text.bytes().data(), &length);
    // A capture holds the seed of the account it shows: it goes once read.
    ScreenShotTool::discardCapture(strPath);
    // Checked after the capture has been discarded, so a picture that could not be decoded is
    // removed as well. A new attempt needs a new screenshot.
    if (result != KY_FIDO_OK) {
        emit functionCalled(QStringLiteral("Decode QR code failed"), false);
        return {};
    }
    // The text is cut by length here and not at a NUL as in hotpGenSeed, so a returned length
    // above 2048 has to be reduced before it is used.
    length = std::min(length, kQrBufferSize);
    return QString::fromUtf8(text.text(), static_cast<int>(length));
}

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

constexpr int kAccountCapacity = 100;
constexpr int kCodeBufferSize = 32;
constexpr uint32_t kSeedBufferSize = 256;
constexpr uint32_t kQrBufferSize = 2048;
constexpr int kOtpNotConnected = -1;

// Status words of the OTP applet, as the library reports them.
constexpr uint32_t kSessionExpired = 0xE0616982;    // 69 82: security status not satisfied
constexpr uint32_t kPasswordLocked = 0xE0616983;    // 69 83: authentication blocked
constexpr uint32_t kPasswordTooSimple = 0xE0616A80; // 6A 80: wrong data
constexpr uint32_t kRetriesMask = 0xFFFFFF00;
constexpr uint32_t kRetriesLeft = 0xE0616300; // 63 xx: xx tries left

const uint8_t* bytesOf(const SecretBytes& secret)
{
    return reinterpret_cast<const uint8_t*>(secret.bytes().constData());
}

uint32_t sizeOf(const SecretBytes& secret)
{
    return static_cast<uint32_t>(secret.bytes().size());
}

QString localField(const char* text, size_t capacity)
{
    return QString::fromLocal8Bit(text, static_cast<int>(strnlen(text, capacity)));
}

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

QString verifyFailureText(uint32_t result)
{
    if (result == kPasswordLocked)
        return QStringLiteral("Verify OTP Protection Password failed，the password has been locked, please reset "
                              "the OTP to continue. ");
    if ((result & kRetriesMask) == kRetriesLeft)
        return QStringLiteral("Verify OTP Protection Password failed. Retry attempts remaining:") +
               QString::number(result & 0xFF);
    return QStringLiteral("Verify OTP Protection Password failed");
}

} // namespace

bool DeviceManager::reportOtpOutcome(uint32_t result, const QString& success, const QString& failure)
{
    if (result == KY_FIDO_OK) {
        if (!success.isEmpty())
            emit functionCalled(success, true);
        return true;
    }
    if (!failure.isEmpty())
        emit functionCalled(failure, false);
    return false;
}

// ---- Account store ----

QVariantList DeviceManager::readAccounts()
{
    // About 18 KB: kept off the worker threads' stacks.
    auto record = std::make_unique<BlkEnumAccInfoTag>();
    std::memset(record.get(), 0, sizeof(BlkEnumAccInfoTag));
    int count = 0;
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return {};
        }
        result = m_loader.otpReadAccount(operation.handle(), record.get(), &count);
    }
    if (result == kSessionExpired) {
        emit otpPinSessionExpired();
        return {};
    }
    if (result != KY_FIDO_OK) {
        emit functionCalled(QStringLiteral("Failed to read accounts: ") + parseErrMsg(result), false);
        return {};
    }
    const int listed = std::clamp(std::min(count, int(record->m_nCount)), 0, kAccountCapacity);
    QVariantList accounts;
    for (int i = 0; i < listed; ++i)
        accounts << accountMap(record->m_accounts[i], record->m_nMax);
    qDebug() << "Read" << listed << "accounts";
    return accounts;
}

bool DeviceManager::addAccount(QString accountName, QString issuer, QString seed, int type, int algorithm, int step,
                               int otpLength, bool needTouch)
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        SecretBytes seedBytes(seed.toLocal8Bit());
        result = m_loader.otpAddAccount(operation.handle(), accountName.toLocal8Bit().constData(),
                                        issuer.toLocal8Bit().constData(), seedBytes.text(), type, algorithm, step,
                                        otpLength, needTouch ? 1 : 0);
    }
    if (result == KY_FIDO_OK)
        qDebug() << "Account added successfully:" << accountName;
    return reportOtpOutcome(result, QStringLiteral("Add Account"),
                            QStringLiteral("Failed to add account: ") + parseErrMsg(result));
}

bool DeviceManager::deleteAccount(QString accountName, QString issuer)
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        result = m_loader.otpDeleteAccount(operation.handle(), accountName.toLocal8Bit().constData(),
                                           issuer.toLocal8Bit().constData());
    }
    if (result == KY_FIDO_OK)
        qDebug() << "Delete account successfully:" << accountName;
    return reportOtpOutcome(result, QString(), QStringLiteral("Failed to delete account: ") + parseErrMsg(result));
}

QString DeviceManager::refreshToken(QString accountName, QString issuer, int nStep)
{
    char code[kCodeBufferSize] = {};
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return {};
        }
        result = m_loader.otpRefreshToken(operation.handle(), accountName.toLocal8Bit().constData(),
                                          issuer.toLocal8Bit().constData(), nStep, code);
    }
    if (result != KY_FIDO_OK) {
        emit functionCalled(QStringLiteral("Failed to refresh OTP: ") + parseErrMsg(result), false);
        return {};
    }
    // The code itself stays out of the log.
    qDebug() << "Refreshed OTP for" << accountName;
    return localField(code, sizeof(code));
}

QString DeviceManager::refreshHOTPToken(QString accountName, QString issuer)
{
    char code[kCodeBufferSize] = {};
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return {};
        }
        result = m_loader.otpRefreshHOTPToken(operation.handle(), accountName.toLocal8Bit().constData(),
                                              issuer.toLocal8Bit().constData(), code);
    }
    if (result != KY_FIDO_OK) {
        emit functionCalled(QStringLiteral("Failed to refresh OTP: ") + parseErrMsg(result), false);
        return {};
    }
    qDebug() << "Refreshed OTP for" << accountName;
    return localField(code, sizeof(code));
}

bool DeviceManager::hotpReset()
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        result = m_loader.otpReset(operation.handle());
    }
    return reportOtpOutcome(result, QStringLiteral("OTP was successfully reset"),
                            QStringLiteral("Resetting OTP failed: ") + parseErrMsg(result));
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
    SecretBytes seed(QByteArray(static_cast<int>(kSeedBufferSize), '\0'));
    uint32_t length = kSeedBufferSize;
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return {};
        }
        result = m_loader.genSeed(operation.handle(), seed.bytes().data(), &length, bHexString);
    }
    if (result != KY_FIDO_OK) {
        emit functionCalled(QStringLiteral("Generate seed failed: ") + parseErrMsg(result), false);
        return {};
    }
    const char* text = seed.text();
    return QString::fromUtf8(text, static_cast<int>(strnlen(text, kSeedBufferSize)));
}

bool DeviceManager::hotpFlashSeed(QString strSeed, bool bHexString, int digit)
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        SecretBytes seed(strSeed.toUtf8());
        result = m_loader.flashSeedExt(operation.handle(), seed.text(), sizeOf(seed), bHexString ? 1 : 0,
                                       static_cast<uint32_t>(digit));
    }
    return reportOtpOutcome(result, QStringLiteral("Seed was successfully written"),
                            QStringLiteral("Failed to write seed: ") + parseErrMsg(result));
}

bool DeviceManager::hotpDeleteSeed()
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        result = m_loader.delSeed(operation.handle());
    }
    return reportOtpOutcome(result, QStringLiteral("Seed was successfully deleted"),
                            QStringLiteral("Failed to delete seed: ") + parseErrMsg(result));
}

bool DeviceManager::hotpSetAutoEnter(bool bAutoEnter)
{
    OperationScope operation(*this);
    if (operation.handle() == nullptr) {
        reportNotConnected();
        return false;
    }
    return m_loader.enableAutoEnter(operation.handle(), bAutoEnter ? 1 : 0) == KY_FIDO_OK;
}

bool DeviceManager::hotpSetNumeric(bool bEnable)
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        result = m_loader.setNumeric(operation.handle(), bEnable ? 1 : 0);
    }
    const QString failure = result == KY_FIDO_ERR_NOT_SUPPORTED
                                ? QStringLiteral("Operation failed: Feature not support")
                                : parseErrMsg(result);
    return reportOtpOutcome(result, QStringLiteral("Successful operation"), failure);
}

// ---- OTP protection password ----

bool DeviceManager::otpSetPin(QString strPin)
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        SecretBytes pin(strPin.toUtf8());
        result = m_loader.otpSetPin(operation.handle(), bytesOf(pin), sizeOf(pin));
    }
    const QString failure = result == kPasswordTooSimple
                                ? QStringLiteral("Set OTP Protection Password failed, the password is too simple.")
                                : QStringLiteral("Set OTP Protection Password failed");
    return reportOtpOutcome(result, QStringLiteral("Set successfully"), failure);
}

bool DeviceManager::otpChangePin(QString strOldPin, QString strNewPin)
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        SecretBytes oldPin(strOldPin.toUtf8());
        SecretBytes newPin(strNewPin.toUtf8());
        result = m_loader.otpChangePin(operation.handle(), bytesOf(oldPin), sizeOf(oldPin), bytesOf(newPin),
                                       sizeOf(newPin));
    }
    const QString failure =
        result == kPasswordTooSimple
            ? QStringLiteral("Change OTP Protection Password failed, the password is too simple.")
            : QStringLiteral("Change OTP Protection Password failed");
    return reportOtpOutcome(result, QStringLiteral("Saved successfully"), failure);
}

bool DeviceManager::otpVerifyPin(QString strPin)
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        SecretBytes pin(strPin.toUtf8());
        result = m_loader.otpVerifyPin(operation.handle(), bytesOf(pin), sizeOf(pin));
    }
    if (result == KY_FIDO_OK) {
        emit otpPinVerifyed(true);
        return true;
    }
    emit functionCalled(verifyFailureText(result), false);
    emit otpPinVerifyed(false);
    return false;
}

bool DeviceManager::otpDeletePin(QString strCurrentPin)
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        SecretBytes pin(strCurrentPin.toUtf8());
        result = m_loader.otpDeletePin(operation.handle(), bytesOf(pin), sizeOf(pin));
    }
    return reportOtpOutcome(result, QStringLiteral("Successful operation"),
                            QStringLiteral("Delete OTP Protection Password failed"));
}

bool DeviceManager::otpLock()
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        result = m_loader.otpLock(operation.handle());
    }
    return reportOtpOutcome(result, QStringLiteral("OTP Locked successfully"), QStringLiteral("OTP Lock failed"));
}

QVariantMap DeviceManager::otpGetPinInfo()
{
    OperationScope operation(*this);
    if (operation.handle() == nullptr) {
        reportNotConnected();
        return {};
    }
    uint8_t algId = 0, remain = 0, pinLen = 0, maxRetry = 0;
    if (m_loader.otpGetPinInfo(operation.handle(), &algId, &remain, &pinLen, &maxRetry) != KY_FIDO_OK)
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
    OperationScope operation(*this);
    if (operation.handle() == nullptr) {
        reportNotConnected();
        return {};
    }
    uint8_t hasFp = 0;
    uint32_t maxRetry = 0;
    if (m_loader.otpGetFpState(operation.handle(), &hasFp, &maxRetry) != KY_FIDO_OK)
        return {};
    return {
        {QStringLiteral("hasFp"), int(hasFp)},
        {QStringLiteral("maxRetry"), int(maxRetry)},
    };
}

bool DeviceManager::otpGetFpAuthState()
{
    OperationScope operation(*this);
    if (operation.handle() == nullptr) {
        reportNotConnected();
        return false;
    }
    uint8_t state = 0;
    m_loader.otpGetFpAuthState(operation.handle(), &state);
    return state != 0;
}

bool DeviceManager::otpSetFpAuthState(bool bEnableFlag, QString strCurrentPin)
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        SecretBytes pin(strCurrentPin.toUtf8());
        result = m_loader.otpSetFpAuthState(operation.handle(), bEnableFlag ? 1 : 0, bytesOf(pin), sizeOf(pin));
    }
    return reportOtpOutcome(result, QStringLiteral("Successful operation"),
                            QStringLiteral("Failed to bind fingerprint."));
}

int DeviceManager::otpFpVerify()
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return kOtpNotConnected;
        }
        result = m_loader.otpFpVerify(operation.handle());
    }
    if (result == KY_FIDO_OK) {
        emit otpPinVerifyed(true);
    } else {
        emit functionCalled(QStringLiteral("Fingerprint verification failed"), false);
        emit otpPinVerifyed(false);
    }
    return static_cast<int>(result);
}

// ---- QR code of a screenshot ----

QString DeviceManager::qrDecode(QString strPath)
{
    if (!isConnected()) {
        reportNotConnected();
        return {};
    }
    SecretBytes text(QByteArray(static_cast<int>(kQrBufferSize), '\0'));
    uint32_t length = kQrBufferSize;
    const uint32_t result = m_loader.qRDecode(strPath.toLocal8Bit().constData(), text.bytes().data(), &length);
    // A capture holds the seed of the account it shows: it goes once read.
    ScreenShotTool::discardCapture(strPath);
    if (result != KY_FIDO_OK) {
        emit functionCalled(QStringLiteral("Decode QR code failed"), false);
        return {};
    }
    length = std::min(length, kQrBufferSize);
    return QString::fromUtf8(text.text(), static_cast<int>(length));
}

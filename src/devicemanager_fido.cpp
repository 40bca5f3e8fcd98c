// FIDO operations of the connected key: PIN and token cache, options,
// fingerprints and discoverable credentials.
#include "devicemanager.h"

#include <QDebug>
#include <QMutexLocker>

#include <algorithm>
#include <cstring>
#include <memory>

#include "secretbytes.h"

namespace {

constexpr uint32_t kTokenCapacity = 1024;
constexpr int kFpCapacity = 30;
constexpr uint32_t kCredentialCapacity = 300;
constexpr int kFpCancelEnroll = 2;
constexpr int kFpCancelVerify = 1;
constexpr int kFpSuccess = 0;
constexpr int kFpFailure = 1;
constexpr int kFpNotConnected = -1;

const QString& adminHint()
{
    static const QString text = QStringLiteral(
        "Sorry, this feature is only supported when the FIDO channel is enabled, and when this tool is run as "
        "administrator.");
    return text;
}

const uint8_t* bytesOf(const QByteArray& bytes)
{
    return reinterpret_cast<const uint8_t*>(bytes.constData());
}

uint32_t sizeOf(const QByteArray& bytes)
{
    return static_cast<uint32_t>(bytes.size());
}

// Text of a record field up to its first NUL, never past its length.
QString utf8Field(const BlkDataTag& data)
{
    const uint32_t length = std::min<uint32_t>(data.m_u4Len, sizeof(data.m_u1Data));
    const char* text = reinterpret_cast<const char*>(data.m_u1Data);
    return QString::fromUtf8(text, static_cast<int>(strnlen(text, length)));
}

QByteArray hexField(const BlkDataTag& data)
{
    const uint32_t length = std::min<uint32_t>(data.m_u4Len, sizeof(data.m_u1Data));
    return QByteArray(reinterpret_cast<const char*>(data.m_u1Data), static_cast<int>(length)).toHex().toUpper();
}

QVariantMap credentialMap(const BlkCredentialTag& credential)
{
    return {
        {QStringLiteral("rpid"), utf8Field(credential.m_rpId)},
        {QStringLiteral("orgUserId"), hexField(credential.m_userId)},
        {QStringLiteral("orgUserIcon"), utf8Field(credential.m_userIcon)},
        {QStringLiteral("orgUserName"), utf8Field(credential.m_userName)},
        {QStringLiteral("orgUserDisplayName"), utf8Field(credential.m_userDisplayName)},
        {QStringLiteral("credentialId"), hexField(credential.m_credentialId)},
    };
}

QVariantMap fingerprintMap(const BlkFpEntryTag& entry)
{
    const int aliasLength = static_cast<int>(strnlen(entry.m_szAlias, sizeof(entry.m_szAlias)));
    return {
        {QStringLiteral("index"), int(entry.m_u1Index)},
        {QStringLiteral("alias"), QString::fromLocal8Bit(entry.m_szAlias, aliasLength)},
    };
}

uint8_t lowByte(int value)
{
    return static_cast<uint8_t>(value & 0xFF);
}

} // namespace

// ---- PIN-token cache ----

std::vector<unsigned char> DeviceManager::pinToken() const
{
    QMutexLocker lock(&m_tokenMutex);
    return m_pinToken;
}

void DeviceManager::setPinToken(const uint8_t* token, uint32_t length)
{
    QMutexLocker lock(&m_tokenMutex);
    wipeBytes(m_pinToken);
    m_pinToken.assign(token, token + length);
}

void DeviceManager::clearPinToken()
{
    QMutexLocker lock(&m_tokenMutex);
    wipeBytes(m_pinToken);
}

void DeviceManager::forgetCachedPin()
{
    QMutexLocker lock(&m_tokenMutex);
    wipeText(m_cachedPin);
}

bool DeviceManager::verifyPinInto(const QString& pin, bool withPermission, uint32_t& result)
{
    OperationScope operation(*this);
    if (operation.handle() == nullptr) {
        result = KY_FIDO_ERR_HANDLE;
        return false;
    }
    SecretBytes pinBytes(pin.toUtf8());
    SecretBytes token(QByteArray(static_cast<int>(kTokenCapacity), '\0'));
    uint32_t tokenLength = kTokenCapacity;
    uint8_t* tokenData = reinterpret_cast<uint8_t*>(token.bytes().data());
    result = withPermission ? m_loader.verifyPinWithPermission(operation.handle(), bytesOf(pinBytes.bytes()),
                                                               sizeOf(pinBytes.bytes()), tokenData, &tokenLength)
                            : m_loader.verifyPin(operation.handle(), bytesOf(pinBytes.bytes()),
                                                 sizeOf(pinBytes.bytes()), tokenData, &tokenLength);
    if (result != KY_FIDO_OK) {
        clearPinToken();
        return false;
    }
    tokenLength = std::min(tokenLength, kTokenCapacity);
    setPinToken(tokenData, tokenLength);
    qDebug() << "PIN verified successfully, token size:" << tokenLength;
    return true;
}

// ---- PIN ----

bool DeviceManager::setPin(QString pin)
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        SecretBytes pinBytes(pin.toUtf8());
        result = m_loader.setPin(operation.handle(), bytesOf(pinBytes.bytes()), sizeOf(pinBytes.bytes()));
    }
    if (result == KY_FIDO_OK) {
        // A kept PIN from before belongs to another PIN state of the key.
        clearPinToken();
        forgetCachedPin();
        emit functionCalled(QStringLiteral("PIN was successfully set"), true);
        return true;
    }
    if (result == KY_FIDO_ERR_PIN_POLICY)
        emit functionCalled(QStringLiteral("Set PIN failed, PIN is too simple"), false);
    else
        emit functionCalled(QStringLiteral("Set PIN failed: ") + parseErrMsg(result), false);
    return false;
}

bool DeviceManager::changePin(QString oldPin, QString newPin)
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        SecretBytes oldBytes(oldPin.toUtf8());
        SecretBytes newBytes(newPin.toUtf8());
        result = m_loader.changePin(operation.handle(), bytesOf(oldBytes.bytes()), sizeOf(oldBytes.bytes()),
                                    bytesOf(newBytes.bytes()), sizeOf(newBytes.bytes()));
    }
    if (result != KY_FIDO_OK) {
        emit functionCalled(QStringLiteral("Changing PIN failed: ") + parseErrMsg(result), false);
        return false;
    }
    // The kept PIN is now wrong: verifying it again would burn a retry.
    clearPinToken();
    forgetCachedPin();
    emit functionCalled(QStringLiteral("PIN was successfully changed"), true);
    return true;
}

bool DeviceManager::verifyPin(QString pin)
{
    return checkPin(pin, false);
}

bool DeviceManager::verifyPinWithPermission(QString pin)
{
    return checkPin(pin, true);
}

bool DeviceManager::checkPin(const QString& pin, bool withPermission)
{
    if (!isConnected()) {
        reportNotConnected();
        return false;
    }
    uint32_t result = KY_FIDO_OK;
    if (verifyPinInto(pin, withPermission, result)) {
        QMutexLocker lock(&m_tokenMutex);
        m_cachedPin = pin;
        return true;
    }
    QString text;
    if (result == KY_FIDO_ERR_PIN_INVALID)
        text = QStringLiteral("PIN verification failed: PIN is invalid");
    else if (result == KY_FIDO_ERR_PIN_BLOCKED)
        text = QStringLiteral("PIN verification failed: PIN is blocked");
    else if (result == KY_FIDO_ERR_PIN_POLICY)
        text = QStringLiteral("PIN verification failed: PIN is too simple");
    else if (withPermission && result == KY_FIDO_ERR_NOT_SUPPORTED)
        text = adminHint();
    else
        text = QStringLiteral("PIN verification failed: ") + parseErrMsg(result);
    emit functionCalled(text, false);
    return false;
}

bool DeviceManager::hasToken()
{
    QString pin;
    {
        QMutexLocker lock(&m_tokenMutex);
        pin = m_cachedPin;
    }
    if (pin.isEmpty())
        return false;
    uint32_t result = KY_FIDO_OK;
    const bool fresh = verifyPinInto(pin, false, result);
    // A kept PIN the key refused must not be tried again: each try costs a retry.
    if (!fresh && (result == KY_FIDO_ERR_PIN_INVALID || result == KY_FIDO_ERR_PIN_BLOCKED))
        forgetCachedPin();
    wipeText(pin);
    return fresh;
}

bool DeviceManager::resetDevice()
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr)
            return false;
        result = m_loader.resetDevice(operation.handle());
    }
    if (result == KY_FIDO_OK) {
        clearPinToken();
        forgetCachedPin();
        emit functionCalled(QStringLiteral("Reset was successful"), true);
        return true;
    }
    if (result == KY_FIDO_ERR_NOT_ALLOWED)
        emit functionCalled(QStringLiteral("Please reset within 10 seconds of powering up of the device!"), false);
    else
        emit functionCalled(QStringLiteral("Failed to reset FIDO: ") + parseErrMsg(result), false);
    return false;
}

// ---- Options ----

void DeviceManager::reportSettingResult(uint32_t result)
{
    if (result == KY_FIDO_OK)
        emit functionCalled(QStringLiteral("Successful operation"), true);
    else if (result == KY_FIDO_ERR_NOT_SUPPORTED)
        emit functionCalled(adminHint(), false);
    else
        emit functionCalled(parseErrMsg(result), false);
}

bool DeviceManager::fidoSetUv(bool bWithToken)
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        if (bWithToken) {
            std::vector<unsigned char> token = pinToken();
            result = m_loader.setUvState(operation.handle(), token.data(), uint32_t(token.size()));
            wipeBytes(token);
        } else {
            result = m_loader.setUv(operation.handle());
        }
    }
    reportSettingResult(result);
    return result == KY_FIDO_OK;
}

bool DeviceManager::fidoSetMinPinLen(int len)
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        std::vector<unsigned char> token = pinToken();
        result = m_loader.setMinPinLen(operation.handle(), len, token.data(), uint32_t(token.size()));
        wipeBytes(token);
    }
    reportSettingResult(result);
    return result == KY_FIDO_OK;
}

bool DeviceManager::fidoSetMixMinPinLen(int len)
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return false;
        }
        std::vector<unsigned char> token = pinToken();
        result = m_loader.setMixMinPinLen(operation.handle(), len, token.data(), uint32_t(token.size()));
        wipeBytes(token);
    }
    reportSettingResult(result);
    return result == KY_FIDO_OK;
}

int DeviceManager::fidoGetMinPinLen()
{
    OperationScope operation(*this);
    if (operation.handle() == nullptr) {
        reportNotConnected();
        return 0;
    }
    int length = 0;
    m_loader.getMinPinLen(operation.handle(), &length);
    return length;
}

int DeviceManager::fidoGetMixMinPinLen()
{
    OperationScope operation(*this);
    if (operation.handle() == nullptr) {
        reportNotConnected();
        return 0;
    }
    uint8_t status = 0;
    m_loader.getComplexPinStatus(operation.handle(), &status);
    return status;
}

// ---- Discoverable credentials ----

QVariantMap DeviceManager::enumCredential(QString pin)
{
    QVariantMap result{{QStringLiteral("count"), 0}};
    // About half a megabyte: too large for a thread's stack.
    auto record = std::make_unique<BlkEnumCredentialsTag>();
    std::memset(record.get(), 0, sizeof(BlkEnumCredentialsTag));
    uint32_t code;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return result;
        }
        SecretBytes pinBytes(pin.toUtf8());
        int count = 0;
        int remain = 0;
        code = m_loader.enumCredential(operation.handle(), bytesOf(pinBytes.bytes()), sizeOf(pinBytes.bytes()),
                                       record.get(), count, remain);
    }
    if (code != KY_FIDO_OK) {
        emit functionCalled(QStringLiteral("Failed to list credentials: ") + parseErrMsg(code), false);
        return result;
    }
    const uint32_t listed = std::min(record->m_u4Existing, kCredentialCapacity);
    QVariantList credentials;
    for (uint32_t i = 0; i < listed; ++i)
        credentials << credentialMap(record->m_credentials[i]);
    result.insert(QStringLiteral("count"), int(record->m_u4Existing));
    result.insert(QStringLiteral("remain"), int(record->m_u4Remaining));
    result.insert(QStringLiteral("credential"), credentials);
    return result;
}

bool DeviceManager::removeCredential(QString pin, QString credentialId)
{
    OperationScope operation(*this);
    if (operation.handle() == nullptr) {
        reportNotConnected();
        return false;
    }
    SecretBytes pinBytes(pin.toUtf8());
    const QByteArray id = QByteArray::fromHex(credentialId.toLatin1());
    return m_loader.removeCredential(operation.handle(), bytesOf(pinBytes.bytes()), sizeOf(pinBytes.bytes()),
                                     bytesOf(id), sizeOf(id)) == KY_FIDO_OK;
}

// ---- Fingerprints ----

int DeviceManager::fpVerify()
{
    uint32_t result;
    SecretBytes token(QByteArray(static_cast<int>(kTokenCapacity), '\0'));
    uint32_t tokenLength = kTokenCapacity;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return kFpNotConnected;
        }
        uint32_t extra = 0;
        result = m_loader.fpVerify(operation.handle(), reinterpret_cast<uint8_t*>(token.bytes().data()),
                                   &tokenLength, &extra);
    }
    if (result != KY_FIDO_OK) {
        emit functionCalled(QStringLiteral("Fingerprint verification failed: ") + parseErrMsg(result), false);
        return kFpFailure;
    }
    setPinToken(reinterpret_cast<const uint8_t*>(token.bytes().constData()), std::min(tokenLength, kTokenCapacity));
    return kFpSuccess;
}

int DeviceManager::runFpWithToken(
    const QString& failText, const std::function<uint32_t(void*, const uint8_t*, uint32_t)>& call)
{
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return kFpNotConnected;
        }
        std::vector<unsigned char> token = pinToken();
        result = call(operation.handle(), token.data(), uint32_t(token.size()));
        wipeBytes(token);
    }
    if (result == KY_FIDO_OK)
        return kFpSuccess;
    emit functionCalled(failText + parseErrMsg(result), false);
    return kFpFailure;
}

int DeviceManager::fpEnroll(int fpIndex, QString alias)
{
    const QByteArray name = alias.toLocal8Bit();
    return runFpWithToken(QStringLiteral("Fingerprint enrollment failed: "),
                          [&](void* handle, const uint8_t* token, uint32_t length) {
                              return m_loader.fpEnroll(handle, lowByte(fpIndex), name.constData(), token, length);
                          });
}

int DeviceManager::fpGetEnrollState()
{
    uint32_t result;
    uint8_t samples = 0;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return kFpNotConnected;
        }
        result = m_loader.fpGetEnrollState(operation.handle(), &samples);
    }
    if (result == KY_FIDO_OK)
        return samples;
    emit functionCalled(QStringLiteral("Getting fingerprint enrollment state failed: ") + parseErrMsg(result), false);
    return kFpFailure;
}

int DeviceManager::fpDelete(int fpIndex)
{
    return runFpWithToken(QStringLiteral("Fingerprint deletion failed: "),
                          [&](void* handle, const uint8_t* token, uint32_t length) {
                              return m_loader.fpDelete(handle, lowByte(fpIndex), token, length);
                          });
}

int DeviceManager::fpRename(int fpIndex, QString newName)
{
    const QByteArray name = newName.toLocal8Bit();
    return runFpWithToken(QStringLiteral("Renaming fingerprint failed: "),
                          [&](void* handle, const uint8_t* token, uint32_t length) {
                              return m_loader.fpRename(handle, lowByte(fpIndex), name.constData(), token, length);
                          });
}

QVariantMap DeviceManager::fpEnum()
{
    BlkFpEnumInfoTag record;
    std::memset(&record, 0, sizeof(record));
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return {};
        }
        std::vector<unsigned char> token = pinToken();
        result = m_loader.fpEnum(operation.handle(), &record, token.data(), uint32_t(token.size()));
        wipeBytes(token);
    }
    if (result != KY_FIDO_OK) {
        emit functionCalled(QStringLiteral("Listing fingerprints failed: ") + parseErrMsg(result), false);
        return {};
    }
    const int listed = std::min<int>(record.m_u1Count, kFpCapacity);
    QVariantList fingerprints;
    for (int i = 0; i < listed; ++i)
        fingerprints << fingerprintMap(record.m_entries[i]);
    return {
        {QStringLiteral("account"), int(record.m_u1Count)},
        {QStringLiteral("fpMap"), fingerprints},
    };
}

int DeviceManager::fpCancel(bool bIsEnroll)
{
    qDebug() << "fpCancel called";
    uint32_t result;
    {
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return kFpNotConnected;
        }
        result = m_loader.fpCancel(operation.handle(), bIsEnroll ? kFpCancelEnroll : kFpCancelVerify);
    }
    if (result == KY_FIDO_OK)
        return kFpSuccess;
    emit functionCalled(QStringLiteral("Fingerprint cancelling failed: ") + parseErrMsg(result), false);
    return kFpFailure;
}

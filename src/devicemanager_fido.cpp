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

// Size of the buffers the verifications write a token into. The length they report is cut to it
// before the bytes are stored.
constexpr uint32_t kTokenCapacity = 1024;
constexpr int kFpCapacity = 30;
// Bounds the loop over the record's entries, whatever number the record itself claims.
constexpr uint32_t kCredentialCapacity = 300;
constexpr int kFpCancelEnroll = 2;
constexpr int kFpCancelVerify = 1;
// The fingerprint methods answer the scene with these numbers. Not connected is kept apart from a
// failure, because callOnKey has then already reported it.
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

// The pointer is valid as long as the array lives unchanged, so callers keep the array in a local
// variable across the key call.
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

// Ids are binary and may contain zero bytes, so the recorded length counts here and not the first
// NUL. The bytes 0A 00 FF become "0A00FF".
QByteArray hexField(const BlkDataTag& data)
{
    const uint32_t length = std::min<uint32_t>(data.m_u4Len, sizeof(data.m_u1Data));
    return QByteArray(reinterpret_cast<const char*>(data.m_u1Data), static_cast<int>(length)).toHex().toUpper();
}

// The two ids go out as hex and the rest as text. The credentialId string is the form that
// removeCredential takes back and decodes.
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
    // An alias that fills the whole array has no terminator, so the search stops at the array's
    // size. The local 8-bit decoding mirrors the encoding in fpEnroll and fpRename.
    const int aliasLength = static_cast<int>(strnlen(entry.m_szAlias, sizeof(entry.m_szAlias)));
    return {
        {QStringLiteral("index"), int(entry.m_u1Index)},
        {QStringLiteral("alias"), QString::fromLocal8Bit(entry.m_szAlias, aliasLength)},
    };
}

// How the key's refusal of a token reaches us: listing passes the CTAP
// status (PIN auth invalid) through, deletion and renaming answer 1 for any
// refusal, a mapped refusal reads as the PIN error.
constexpr uint32_t kCtapPinAuthInvalid = 0x33;
constexpr uint32_t kFpRefused = 1;

// Decides whether callWithToken spends a PIN verification on a second try. As 1 does not name its
// cause, a deletion refused for another reason is repeated once too.
bool isTokenRefusal(uint32_t result)
{
    return result == kFpRefused || result == kCtapPinAuthInvalid || result == KY_FIDO_ERR_PIN_INVALID;
}

// Keeps the lowest eight bits, the width the library takes for an index: 5 stays 5, 256 becomes 0
// and -1 becomes 255.
uint8_t lowByte(int value)
{
    return static_cast<uint8_t>(value & 0xFF);
}

} // namespace

// ---- PIN-token cache ----

std::vector<unsigned char> DeviceManager::pinToken() const
{
    // Hands out a copy, so the mutex is not held during a key call that may take long. The caller
    // wipes its copy, as callWithTokenOnce does.
    QMutexLocker lock(&m_tokenMutex);
    return m_pinToken;
}

void DeviceManager::setPinToken(const uint8_t* token, uint32_t length)
{
    QMutexLocker lock(&m_tokenMutex);
    // Wiped before the assignment, which by itself could leave old bytes behind: a shorter token
    // overwrites just the start, and a longer one may move to a new buffer.
    wipeBytes(m_pinToken);
    m_pinToken.assign(token, token + length);
}

// Leaves the kept PIN alone, so hasToken can still fetch a new token afterwards.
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

// The shared core of checkPin and hasToken. It emits nothing itself, so a silent renewal stays
// silent, and for that reason it opens the scope directly instead of going through callOnKey,
// which reports a missing key. The caller learns of that case through KY_FIDO_ERR_HANDLE.
bool DeviceManager::verifyPinInto(const QString& pin, bool withPermission, uint32_t& result)
{
    OperationScope operation(*this);
    if (operation.handle() == nullptr) {
        result = KY_FIDO_ERR_HANDLE;
        return false;
    }
    SecretBytes pinBytes(pin.toUtf8());
    SecretBytes token(QByteArray(static_cast<int>(kTokenCapacity), '\0'));
    // Goes in as the room available and comes back as the token's size.
    uint32_t tokenLength = kTokenCapacity;
    uint8_t* tokenData = reinterpret_cast<uint8_t*>(token.bytes().data());
    result = withPermission ? m_loader.verifyPinWithPermission(operation.handle(), bytesOf(pinBytes.bytes()),
                                                               sizeOf(pinBytes.bytes()), tokenData, &tokenLength)
                            : m_loader.verifyPin(operation.handle(), bytesOf(pinBytes.bytes()),
                                                 sizeOf(pinBytes.bytes()), tokenData, &tokenLength);
    if (result != KY_FIDO_OK) {
        // Whatever the reason for the failure, the old token is dropped, so later calls do not
        // present one that may have been replaced.
        clearPinToken();
        return false;
    }
    // Guards the copy in setPinToken: a reported length of 1500 would otherwise read past the
    // 1024-byte buffer.
    tokenLength = std::min(tokenLength, kTokenCapacity);
    setPinToken(tokenData, tokenLength);
    qDebug() << "PIN verified successfully, token size:" << tokenLength;
    return true;
}

// False means that no key was there and result was not written. A refusal by the key returns true
// with its code in result, so callers must look at both.
bool DeviceManager::callWithTokenOnce(const TokenCall& call, uint32_t& result)
{
    return callOnKey(
        [&](void* handle) {
            // Read inside the call and not captured earlier, so the second try in callWithToken
            // picks up the token that hasToken has just stored.
            std::vector<unsigned char> token = pinToken();
            const uint32_t answer = call(handle, token.data(), uint32_t(token.size()));
            wipeBytes(token);
            return answer;
        },
        result);
}

// The key keeps one token at a time: a finger verification, or a PIN
// verification elsewhere, replaces the one we hold, and a finger token lacks
// the permission to manage fingerprints. A refused token is renewed once
// from the kept PIN and the call tried again.
bool DeviceManager::callWithToken(const TokenCall& call, uint32_t& result)
{
    if (!callWithTokenOnce(call, result))
        return false;
    // Example: fpDelete is answered 1, hasToken verifies the kept PIN and stores a new token, and
    // the second answer replaces the first in result. If the renewal fails, or the key is gone by
    // the second try, result still holds the first refusal.
    if (isTokenRefusal(result) && hasToken())
        callWithTokenOnce(call, result);
    return true;
}

// ---- PIN ----

bool DeviceManager::setPin(QString pin)
{
    // The library gets the length in UTF-8 bytes, not in characters: a PIN of four "é" counts as
    // 8.
    SecretBytes pinBytes(pin.toUtf8());
    uint32_t result;
    // Without a key result is never assigned, so the method leaves before reading it. callOnKey
    // has already told the scene.
    if (!callOnKey(
            [&](void* handle) {
                return m_loader.setPin(handle, bytesOf(pinBytes.bytes()), sizeOf(pinBytes.bytes()));
            },
            result))
        return false;
    // The caches are cleared before reportOutcome emits, so a slot that reacts to the success
    // finds no stale token or PIN.
    if (result == KY_FIDO_OK) {
        // A kept PIN from before belongs to another PIN state of the key.
        clearPinToken();
        forgetCachedPin();
    }
    return reportOutcome(result, QStringLiteral("PIN was successfully set"), [](uint32_t code) {
        return code == KY_FIDO_ERR_PIN_POLICY ? QStringLiteral("Set PIN failed, PIN is too simple")
                                              : QStringLiteral("Set PIN failed: ") + parseErrMsg(code);
    });
}

// Only an accepted change touches the caches. After a refused one the old PIN still holds, and so
// does the kept copy.
bool DeviceManager::changePin(QString oldPin, QString newPin)
{
    SecretBytes oldBytes(oldPin.toUtf8());
    SecretBytes newBytes(newPin.toUtf8());
    uint32_t result;
    if (!callOnKey(
            [&](void* handle) {
                return m_loader.changePin(handle, bytesOf(oldBytes.bytes()), sizeOf(oldBytes.bytes()),
                                          bytesOf(newBytes.bytes()), sizeOf(newBytes.bytes()));
            },
            result))
        return false;
    if (result == KY_FIDO_OK) {
        // The kept PIN is now wrong: verifying it again would burn a retry.
        clearPinToken();
        forgetCachedPin();
    }
    return reportOutcome(result, QStringLiteral("PIN was successfully changed"),
                         codeTextAfter(QStringLiteral("Changing PIN failed: ")));
}

bool DeviceManager::verifyPin(QString pin)
{
    return checkPin(pin, false);
}

// The token this leaves in the cache is the one that runSettingWithToken needs. A later plain
// verifyPin replaces it, so call this immediately before changing a setting.
bool DeviceManager::verifyPinWithPermission(QString pin)
{
    return checkPin(pin, true);
}

// Success emits no message: the caller goes by the return value. Failures are put into words here
// because verifyPinInto stays silent.
bool DeviceManager::checkPin(const QString& pin, bool withPermission)
{
    // Checked up front to give the usual not-connected report. A key pulled out after this point
    // ends in the general failure text below.
    if (!isConnected()) {
        reportNotConnected();
        return false;
    }
    uint32_t result = KY_FIDO_OK;
    if (verifyPinInto(pin, withPermission, result)) {
        // Only a PIN the key has accepted is kept, for hasToken to use later. The lock is taken
        // after verifyPinInto has returned, because that call locks the same mutex to store the
        // token.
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

// More than a query: it verifies the kept PIN on the key and replaces the cached token, and
// answers whether that worked. With no PIN kept it returns false without contacting the key.
bool DeviceManager::hasToken()
{
    QString pin;
    {
        // The lock covers just the copy. Held any longer, it would still be held when
        // verifyPinInto locks the same mutex through setPinToken.
        QMutexLocker lock(&m_tokenMutex);
        pin = m_cachedPin;
    }
    if (pin.isEmpty())
        return false;
    // Failures other than an invalid or blocked PIN, such as a missing key, leave the PIN in place
    // for a later renewal.
    uint32_t result = KY_FIDO_OK;
    const bool fresh = verifyPinInto(pin, false, result);
    // A kept PIN the key refused must not be tried again: each try costs a retry.
    if (!fresh && (result == KY_FIDO_ERR_PIN_INVALID || result == KY_FIDO_ERR_PIN_BLOCKED))
        forgetCachedPin();
    wipeText(pin);
    return fresh;
}

// Without a key this returns false and emits nothing, unlike the methods built on callOnKey, so
// the caller has to allow for a silent false.
bool DeviceManager::resetDevice()
{
    uint32_t result;
    {
        // The inner block closes the operation before the outcome is emitted, so a slot that
        // starts another operation does not run inside this one.
        OperationScope operation(*this);
        if (operation.handle() == nullptr)
            return false;
        result = m_loader.resetDevice(operation.handle());
    }
    // A FIDO reset removes the PIN from the key, so neither the token nor the kept PIN has a
    // counterpart there any more.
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

DeviceManager::FailureText DeviceManager::settingFailureText()
{
    // A setting the library calls unsupported is shown as the administrator hint. Other codes
    // appear as their plain text, without a prefix.
    return [](uint32_t result) { return result == KY_FIDO_ERR_NOT_SUPPORTED ? adminHint() : parseErrMsg(result); };
}

// With a token, the cached one is sent and must come from verifyPinWithPermission. Without one,
// the library's other entry point is used and the cache plays no part.
bool DeviceManager::fidoSetUv(bool bWithToken)
{
    if (bWithToken)
        return runSettingWithToken([this](void* handle, const uint8_t* token, uint32_t length) {
            return m_loader.setUvState(handle, token, length);
        });
    return runReported([this](void* handle) { return m_loader.setUv(handle); }, QStringLiteral("Successful operation"),
                       settingFailureText());
}

bool DeviceManager::fidoSetMinPinLen(int len)
{
    return runSettingWithToken([this, len](void* handle, const uint8_t* token, uint32_t length) {
        return m_loader.setMinPinLen(handle, len, token, length);
    });
}

bool DeviceManager::fidoSetMixMinPinLen(int len)
{
    return runSettingWithToken([this, len](void* handle, const uint8_t* token, uint32_t length) {
        return m_loader.setMixMinPinLen(handle, len, token, length);
    });
}

// The settings' token comes from the permission verification just before;
// a plain PIN token would not carry that permission, so no second try.
bool DeviceManager::runSettingWithToken(const TokenCall& call)
{
    // Left unset on purpose: the && below reads it only after callWithTokenOnce has returned true,
    // which means it was assigned.
    uint32_t result;
    return callWithTokenOnce(call, result) &&
           reportOutcome(result, QStringLiteral("Successful operation"), settingFailureText());
}

// The code is ignored and length starts at 0, so a call that fails without writing a length reads
// as 0. Only a missing key produces a message.
int DeviceManager::fidoGetMinPinLen()
{
    int length = 0;
    uint32_t ignored;
    callOnKey([&](void* handle) { return m_loader.getMinPinLen(handle, &length); }, ignored);
    return length;
}

// Works like fidoGetMinPinLen, but returns the status byte of getComplexPinStatus, not a length.
int DeviceManager::fidoGetMixMinPinLen()
{
    uint8_t status = 0;
    uint32_t ignored;
    callOnKey([&](void* handle) { return m_loader.getComplexPinStatus(handle, &status); }, ignored);
    return status;
}

// ---- Discoverable credentials ----

QVariantMap DeviceManager::enumCredential(QString pin)
{
    // This map is also the answer on failure, so "count" is always there, while "remain" and
    // "credential" exist only after a successful listing.
    QVariantMap result{{QStringLiteral("count"), 0}};
    // About half a megabyte: too large for a thread's stack.
    auto record = std::make_unique<BlkEnumCredentialsTag>();
    std::memset(record.get(), 0, sizeof(BlkEnumCredentialsTag));
    SecretBytes pinBytes(pin.toUtf8());
    int count = 0;
    int remain = 0;
    uint32_t code;
    // The order matters: without a key the || ends here and code stays unread. The empty success
    // text keeps a good listing silent.
    if (!callOnKey(
            [&](void* handle) {
                return m_loader.enumCredential(handle, bytesOf(pinBytes.bytes()), sizeOf(pinBytes.bytes()),
                                               record.get(), count, remain);
            },
            code) ||
        !reportOutcome(code, QString(), codeTextAfter(QStringLiteral("Failed to list credentials: "))))
        return result;
    // Limits the entries, not the reported number: with 320 existing credentials the list holds
    // 300 maps and "count" says 320.
    const uint32_t listed = std::min(record->m_u4Existing, kCredentialCapacity);
    QVariantList credentials;
    for (uint32_t i = 0; i < listed; ++i)
        credentials << credentialMap(record->m_credentials[i]);
    result.insert(QStringLiteral("count"), int(record->m_u4Existing));
    result.insert(QStringLiteral("remain"), int(record->m_u4Remaining));
    result.insert(QStringLiteral("credential"), credentials);
    return result;
}

// The PIN goes along with the call itself. The cached token is neither used nor renewed.
bool DeviceManager::removeCredential(QString pin, QString credentialId)
{
    SecretBytes pinBytes(pin.toUtf8());
    // Reverses hexField. fromHex skips characters that are not hex digits, so a malformed id gives
    // other bytes instead of an error.
    const QByteArray id = QByteArray::fromHex(credentialId.toLatin1());
    // A refusal only answers false: the scene keeps its list as it was.
    return runReported(
        [&](void* handle) {
            return m_loader.removeCredential(handle, bytesOf(pinBytes.bytes()), sizeOf(pinBytes.bytes()), bytesOf(id),
                                             sizeOf(id));
        },
        QString(), nullptr);
}

// ---- Fingerprints ----

int DeviceManager::fpVerify()
{
    SecretBytes token(QByteArray(static_cast<int>(kTokenCapacity), '\0'));
    uint8_t* tokenData = reinterpret_cast<uint8_t*>(token.bytes().data());
    uint32_t tokenLength = kTokenCapacity;
    uint32_t extra = 0;
    uint32_t result;
    if (!callOnKey([&](void* handle) { return m_loader.fpVerify(handle, tokenData, &tokenLength, &extra); }, result))
        return kFpNotConnected;
    // The finger's token takes the place of the cached one. After a failed attempt the earlier
    // token stays.
    if (result == KY_FIDO_OK)
        setPinToken(tokenData, std::min(tokenLength, kTokenCapacity));
    return fpAnswer(result, QStringLiteral("Fingerprint verification failed: "));
}

// Turns a library code into the scene's 0 or 1. A failure also emits failText followed by the
// code's meaning.
int DeviceManager::fpAnswer(uint32_t result, const QString& failText)
{
    return reportOutcome(result, QString(), codeTextAfter(failText)) ? kFpSuccess : kFpFailure;
}

// Gives three answers: 0 for success, 1 for a failure already reported, -1 for no key. The renewal
// argument decides whether a refused token may cost a second call.
int DeviceManager::runFpWithToken(const TokenCall& call, TokenRenewal renewal, const QString& failText)
{
    uint32_t result;
    const bool connected =
        renewal == TokenRenewal::OnRefusal ? callWithToken(call, result) : callWithTokenOnce(call, result);
    return connected ? fpAnswer(result, failText) : kFpNotConnected;
}

int DeviceManager::fpEnroll(int fpIndex, QString alias)
{
    // Held in a local variable because the lambda passes a pointer into it, which has to stay
    // valid until the library returns.
    const QByteArray name = alias.toLocal8Bit();
    // It waits for the finger, so it is never started twice; the scene renews
    // the token just before.
    return runFpWithToken(
        [&](void* handle, const uint8_t* token, uint32_t length) {
            return m_loader.fpEnroll(handle, lowByte(fpIndex), name.constData(), token, length);
        },
        TokenRenewal::Never, QStringLiteral("Fingerprint enrollment failed: "));
}

// Answers the number of samples taken so far, or -1 without a key. A 0 means that the call worked
// and no sample has been counted yet.
int DeviceManager::fpGetEnrollState()
{
    uint8_t samples = 0;
    uint32_t result;
    if (!callOnKey([&](void* handle) { return m_loader.fpGetEnrollState(handle, &samples); }, result))
        return kFpNotConnected;
    // One sample and a failure both answer 1: only the message tells them apart.
    return fpAnswer(result, QStringLiteral("Getting fingerprint enrollment state failed: ")) == kFpSuccess
               ? samples
               : kFpFailure;
}

// After a finger verification the cached token lacks the needed permission, so the first call is
// refused. The renewal from the kept PIN then lets the second one through.
int DeviceManager::fpDelete(int fpIndex)
{
    return runFpWithToken(
        [&](void* handle, const uint8_t* token, uint32_t length) {
            return m_loader.fpDelete(handle, lowByte(fpIndex), token, length);
        },
        TokenRenewal::OnRefusal, QStringLiteral("Fingerprint deletion failed: "));
}

int DeviceManager::fpRename(int fpIndex, QString newName)
{
    const QByteArray name = newName.toLocal8Bit();
    return runFpWithToken(
        [&](void* handle, const uint8_t* token, uint32_t length) {
            return m_loader.fpRename(handle, lowByte(fpIndex), name.constData(), token, length);
        },
        TokenRenewal::OnRefusal, QStringLiteral("Renaming fingerprint failed: "));
}

QVariantMap DeviceManager::fpEnum()
{
    BlkFpEnumInfoTag record{};
    uint32_t result;
    if (!callWithToken(
            [this, &record](void* handle, const uint8_t* token, uint32_t length) {
                // Runs again for a second try, so entries left by a refused first call cannot mix
                // with the new list.
                std::memset(&record, 0, sizeof(record));
                return m_loader.fpEnum(handle, &record, token, length);
            },
            result) ||
        !reportOutcome(result, QString(), codeTextAfter(QStringLiteral("Listing fingerprints failed: "))))
        return {};
    // "account" below carries the key's own count, while the list stops at 30: a count of 31 gives
    // 30 maps.
    const int listed = std::min<int>(record.m_u1Count, kFpCapacity);
    QVariantList fingerprints;
    for (int i = 0; i < listed; ++i)
        fingerprints << fingerprintMap(record.m_entries[i]);
    return {
        {QStringLiteral("account"), int(record.m_u1Count)},
        {QStringLiteral("fpMap"), fingerprints},
    };
}

// Takes no token, so a cancellation does not depend on the cache. The mode tells the library which
// of the two waiting operations to end.
int DeviceManager::fpCancel(bool bIsEnroll)
{
    qDebug() << "fpCancel called";
    uint32_t result;
    const int mode = bIsEnroll ? kFpCancelEnroll : kFpCancelVerify;
    if (!callOnKey([&](void* handle) { return m_loader.fpCancel(handle, mode); }, result))
        return kFpNotConnected;
    return fpAnswer(result, QStringLiteral("Fingerprint cancelling failed: "));
}

// The PIV applet of the key, through the middleware client with device
// detection on: slot certificates, PIN state, PIN changes, key generation,
// certificate import and export, and the fingerprint policy.
#include "devicemanager.h"

#include <QDebug>

#include <cstring>

#include "KyResult.h"
#include "certfile.h"
#include "secretbytes.h"
#include "xMiniApi.h"

using ViZevuDorera::CxMiniApi;

namespace {

constexpr uint32_t kPivOk = 0;
constexpr uint32_t kRetryFirst = 0xE06163C0; // card status 63Cn: n tries left
constexpr uint32_t kRetryLast = 0xE06163CF;
constexpr uint32_t kParameterError = 0x1001;
// The common library's "verification failed": a certificate that is not the
// slot's key's.
constexpr uint32_t kKeyMismatch = 0xE0600006;
// The middleware's answer for a slot that holds no container yet.
constexpr uint32_t kNoContainer = 0xE0603105;
// The calls that fill these buffers are given a pointer and no capacity, so each size must cover
// the longest text its call can write, with the terminating NUL.
constexpr int kDefaultPinBufferSize = 256;
constexpr int kGenKeyBufferSize = 4096;
constexpr int kReadCertBufferSize = 8192;
// 64 hexadecimal characters and their NUL, with room to spare.
constexpr int kSessionDataBufferSize = 128;
// queryStandardCert walks this table, so the order here is the order of the maps it returns.
const uint8_t kStandardSlots[] = {0x9A, 0x9C, 0x9D, 0x9E};

// The calls below fetch the client here instead of keeping a reference, so the argument that turns
// device detection on is written once.
CxMiniApi& client()
{
    return CxMiniApi::Instance(true);
}

// Both ends count: the range holds sixteen codes, for 0 to 15 tries left. Code 0 still counts as a
// retry status, and reportPinOutcome tells it apart as the locked case.
bool isRetryStatus(uint32_t result)
{
    return result >= kRetryFirst && result <= kRetryLast;
}

// Reads a fixed-size record field. The search for the NUL stops at the capacity, so a field filled
// to its last byte is not read past its end, and a zeroed field gives an empty string.
QString fieldText(const char* text, size_t capacity)
{
    return QString::fromUtf8(text, int(strnlen(text, capacity)));
}

QString bufferText(const char* buffer, int capacity)
{
    return QString::fromUtf8(buffer, int(strnlen(buffer, size_t(capacity))));
}

// An even number of hexadecimal digits and nothing else: fromHex would skip
// anything else and send other bytes than typed, costing a retry.
bool isHexText(const QString& text)
{
    // Counting first is not enough, nor is the loop alone: "123" fails here, while "12 3" has four
    // characters and fails at the space. Empty text passes both and becomes zero bytes.
    if (text.size() % 2 != 0)
        return false;
    for (const QChar c : text)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
              (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    return true;
}

// The pointer leads into the secret's own storage, so the SecretBytes must be a named object that
// outlives the call the pointer is passed to.
const uint8_t* bytesOf(const SecretBytes& secret)
{
    return reinterpret_cast<const uint8_t*>(secret.bytes().constData());
}

// Only the file name decides, in either letter case. The answer picks the reader: PKCS#12 files go
// through checkPkcs12File, all others through readCertFile or parseCertFile.
bool hasPfxSuffix(const QString& path)
{
    return path.endsWith(QLatin1String(".pfx"), Qt::CaseInsensitive) ||
           path.endsWith(QLatin1String(".p12"), Qt::CaseInsensitive);
}

// Both outputs of parseCertFile, wiped when they go.
struct CertFileBuffers {
    unsigned char cert[kCertFileBufferSize] = {};
    unsigned char key[kCertFileBufferSize] = {};
    // A length of zero means "nothing found", and callers test keyLen for just that, so both
    // lengths must start at zero.
    unsigned long certLen = 0;
    unsigned long keyLen = 0;
    // Being in the destructor, the wipe also covers the early returns of the functions that hold
    // these buffers on the stack.
    ~CertFileBuffers() { wipeMemory(key, sizeof key); }
};

// A certificate that comes without its key may only join the key the slot
// already holds: the slot's public key is read back and compared. A slot
// without a container, or without a key, takes any certificate; a slot
// that cannot be asked takes none.
uint32_t certificateFitsSlot(uint8_t slot, const uint8_t* cert, uint32_t certLen)
{
    BlkCntCertInfoTag info{};
    // Three answers matter: no container lets the certificate in, any other failure is handed back
    // to stop the import, and success leads on to the key check.
    const uint32_t queried = client().CntGetInfoExt(slot, info);
    if (queried == kNoContainer)
        return kPivOk;
    if (queried != kPivOk)
        return queried;
    // Bit 0 of the flags says that the slot holds a key, the same bit certInfoMap shows as
    // "hasKey". Without a key there is nothing to compare with.
    if ((info.m_u4KeyFlags & 1u) == 0)
        return kPivOk;
    char text[kReadCertBufferSize] = {};
    // Type 1 asks for the slot's public key, not for its certificate. If it cannot be read the
    // error goes back to the caller, because an unchecked certificate must not be let in.
    const uint32_t result = client().PivReadCert(slot, 1, text);
    if (result != kPivOk)
        return result;
    // The key arrives as base64 text and is decoded to raw bytes before the comparison.
    const QByteArray publicKey = QByteArray::fromBase64(QByteArray(text, int(strnlen(text, sizeof text))));
    if (certificateHasPublicKey(cert, certLen, publicKey))
        return kPivOk;
    qDebug() << "pivImportCert: the certificate is not the key's in slot" << QString::number(slot, 16);
    return kKeyMismatch;
}

const char kFileUnreadable[] = "The certificate file cannot be read.";

// What an import file's check found, in the user's words; the codes are
// those of the file readers (certfile.h). Any other code has its common text.
QString importFileText(uint32_t code, const char* mismatch)
{
    switch (code) {
    case KYR_NOT_FOUND:
        return QLatin1String(kFileUnreadable);
    case KYR_BAD_PARAM:
        return QStringLiteral("The certificate file is too large.");
    case KYR_BAD_DATA:
        return QStringLiteral("The password is wrong, or the certificate file's key cannot be read.");
    case KYR_DATA_TOO_LONG:
        return QStringLiteral("The certificate file's key protection is over the allowed cost.");
    // The same code comes from two comparisons, the certificate with the file's own key or with
    // the slot's key, so the caller supplies the sentence that fits.
    case kKeyMismatch:
        return QLatin1String(mismatch);
    default:
        return DeviceManager::parseErrMsg(code);
    }
}

const char kFileMismatch[] = "The certificate and the private key do not match.";
const char kSlotMismatch[] = "The certificate does not match the key in the slot.";

// The middleware's answer to an import of what the program read from a file
// (and opened, with its password): data it cannot decode is the file's.
// Any other code has its common text.
QString importAnswerText(uint32_t code)
{
    // KYR_BAD_DATA is worded differently in importFileText, where it can mean a wrong password.
    // Here the file has already been opened, so the password is no longer in question.
    return code == KYR_BAD_DATA ? QLatin1String(kFileUnreadable) : DeviceManager::parseErrMsg(code);
}

} // namespace

// The key length matters only for RSA; the other names follow from the id alone. An id that is not
// in the table, including the 0 of a cleared record, gives an empty string.
QString DeviceManager::algId2Name(uint32_t algId, uint32_t keyLen)
{
    struct Row {
        uint32_t algId;
        const char* name;
    };
    static const Row kNames[] = {
        {2, "SM2"},           {3, "ECC"},           {0x101, "SECP192R1"}, {0x102, "SECP224R1"},
        {0x103, "SECP256R1"}, {0x104, "SECP384R1"}, {0x105, "SECP521R1"}, {0x111, "SECP192K1"},
        {0x112, "SECP224K1"}, {0x113, "SECP256K1"},
    };
    // The length is in bytes: 256 gives 256 * 8 = 2048 and so "RSA2048". It is widened before the
    // multiplication so that a large value cannot wrap at 32 bits.
    if (algId == 1)
        return QStringLiteral("RSA") + QString::number(qulonglong(keyLen) * 8);
    for (const Row& row : kNames)
        if (row.algId == algId)
            return QLatin1String(row.name);
    return QString();
}

// A map comes back even when the slot cannot be queried, with empty texts and hasKey false.
// Callers that must tell a failed query from an empty slot have to look at *queried.
QVariantMap DeviceManager::certInfoMap(uint8_t slot, bool* queried)
{
    BlkCntCertInfoTag info{};
    BlkEasyCertInfoTag easy{};
    // Bytes in the slot's certificate object that do not read as a certificate
    // (an older build's import, another program's write): shown as such, so
    // that they can be deleted.
    bool unreadable = false;
    *queried = client().CntGetInfoExt(slot, info) == kPivOk;
    if (*queried) {
        // The length is reported by the middleware, so it is cut to the size of the array before
        // the parser is given it.
        const uint32_t certLen = std::min<uint32_t>(info.m_u4CertLen, sizeof info.m_u1Cert);
        const bool parsed = CxMiniApi::QCertParse(info.m_u1Cert, certLen, &easy) == kPivOk;
        // A length of zero is a slot without a certificate, which is normal; only bytes that are
        // present and fail to parse count as unreadable.
        unreadable = certLen != 0 && !parsed;
        // A parse that failed midway may have filled some fields, and these must not be shown as a
        // certificate's.
        if (unreadable)
            easy = BlkEasyCertInfoTag{};
    } else {
        // Clears whatever the failed query may have written, so that the map below is built from
        // zeros.
        info = BlkCntCertInfoTag{};
    }
    const uint8_t keyId = info.m_u1KeyId;
    const uint32_t keyFlags = info.m_u4KeyFlags;
    // The key id is written in hexadecimal without a prefix: 154 becomes "9a".
    QVariantMap map{
        {QStringLiteral("begin"), fieldText(easy.m_szNotBefore, sizeof easy.m_szNotBefore)},
        {QStringLiteral("end"), fieldText(easy.m_szNotAfter, sizeof easy.m_szNotAfter)},
        {QStringLiteral("issuer"), fieldText(easy.m_szIssuer, sizeof easy.m_szIssuer)},
        {QStringLiteral("subject"), fieldText(easy.m_szSubject, sizeof easy.m_szSubject)},
        {QStringLiteral("keyid"), QString::number(keyId, 16)},
        {QStringLiteral("hasKey"), (keyFlags & 1u) != 0},
        {QStringLiteral("algType"), algId2Name(info.m_u4AlgId, info.m_u4KeyLen)},
    };
    // The entry exists only when it is true; its absence means a certificate that parsed, or none.
    if (unreadable)
        map.insert(QStringLiteral("certUnreadable"), true);
    return map;
}

QVariantList DeviceManager::queryStandardCert()
{
    QVariantList list;
    // Slots that fail to answer are still appended, so the list has one map for each table entry
    // and a map's position identifies its slot.
    for (uint8_t slot : kStandardSlots) {
        bool queried = false;
        list.append(certInfoMap(slot, &queried));
    }
    return list;
}

QVariantMap DeviceManager::queryOtherCert(int slot)
{
    bool queried = false;
    QVariantMap map = certInfoMap(uint8_t(slot), &queried);
    // Unlike queryStandardCert, a failed query gives an empty map here, so the caller can tell
    // that the slot did not answer.
    return queried ? map : QVariantMap();
}

// Common ending of the PIN operations: it turns a result into at most one message and a plain
// success flag. It does not refresh the PIN states; the callers decide that.
bool DeviceManager::reportPinOutcome(uint32_t result, const QString& success, const QString& failPrefix,
                                     const QString& lockedText)
{
    if (result == kPivOk) {
        // An empty success text means success without a message, which pivAuthPin uses.
        if (!success.isEmpty())
            emit functionCalled(success, true);
        return true;
    }
    if (isRetryStatus(result)) {
        // The tries left are the distance from the first code: 0xE06163C3 - 0xE06163C0 = 3. A
        // distance of 0 selects the caller's locked text instead of "remaining 0".
        const int left = int(result - kRetryFirst);
        emit functionCalled(left > 0 ? QStringLiteral("PIN is invalid, remaining %1 retry attempts for the PIN.").arg(left)
                                     : lockedText,
                            false);
        return false;
    }
    emit functionCalled(failPrefix + parseErrMsg(result), false);
    return false;
}

bool DeviceManager::pivAuthPin(int pinId, QString strPin)
{
    const SecretBytes pin(strPin.toUtf8());
    const uint32_t result = client().PivAuthPin(pinId, pin.text());
    const bool ok = reportPinOutcome(result, QString(), QStringLiteral("Authentication failed: "),
                                     QStringLiteral("Authentication failed: The PIN has been locked out."));
    // The states are refreshed whatever the outcome, since a wrong PIN changes the remaining tries
    // just as a right one may.
    refreshPinInfo();
    return ok;
}

bool DeviceManager::pivChangePin(int pinId, QString strOldPin, QString strNewPin, int u1AuthAlgId)
{
    const SecretBytes oldPin(strOldPin.toUtf8());
    const SecretBytes newPin(strNewPin.toUtf8());
    // The old PIN authorises the change, so a wrong one comes back as a retry status and is
    // reported with the tries left.
    const uint32_t result = client().PivChangePin(pinId, oldPin.text(), newPin.text(), uint8_t(u1AuthAlgId));
    const bool ok = reportPinOutcome(result, QStringLiteral("PIN was successfully changed"),
                                     QStringLiteral("Changing PIN failed: "),
                                     QStringLiteral("Changing PIN failed: The key is locked."));
    refreshPinInfo();
    return ok;
}

bool DeviceManager::pivUnblockPin(int pinId, QString strUnblockPin, QString strNewUserPin)
{
    // Both values are checked before either is converted, so a typing mistake ends here and never
    // reaches the card's retry counter.
    if (!isHexText(strUnblockPin) || !isHexText(strNewUserPin)) {
        qDebug() << "pivUnblockPin: a value is not hexadecimal; nothing sent to the card";
        emit functionCalled(QStringLiteral("Unblock user PIN failed: ") + parseErrMsg(kParameterError), false);
        return false;
    }
    // Here the text is hexadecimal, while pivAuthPin and pivChangePin send the characters
    // themselves: "313233" becomes the three bytes 0x31, 0x32, 0x33.
    const SecretBytes puk(QByteArray::fromHex(strUnblockPin.toUtf8()));
    const SecretBytes newPin(QByteArray::fromHex(strNewUserPin.toUtf8()));
    // The lengths are passed explicitly because the decoded values may contain zero bytes and so
    // cannot be treated as NUL-terminated text.
    const uint32_t result = client().PivUnblockPin(pinId, bytesOf(puk), uint32_t(puk.bytes().size()), bytesOf(newPin),
                                                   uint32_t(newPin.bytes().size()));
    const bool ok = reportPinOutcome(result, QStringLiteral("Unblock user PIN successfully"),
                                     QStringLiteral("Unblock user PIN failed: "),
                                     QStringLiteral("Unblock user PIN failed: The key is locked."));
    // Only a success or a retry status tells of a change in the counters; after other failures the
    // states shown earlier are left alone.
    if (ok || isRetryStatus(result))
        refreshPinInfo();
    return ok;
}

bool DeviceManager::pivFormatDev()
{
    const uint32_t result = client().PivFormatDev();
    if (result != kPivOk) {
        emit functionCalled(QStringLiteral("Reset PIV failed: ") + parseErrMsg(result), false);
        return false;
    }
    emit functionCalled(QStringLiteral("PIV was successfully reset"), true);
    // A reset affects the PINs too, so the states on display are read again, but only once it has
    // succeeded.
    refreshPinInfo();
    return true;
}

QVariantMap DeviceManager::pivGetDevInfo()
{
    BlkPivDevInfoTag info{};
    if (client().PivGetDevInfo(info) != kPivOk)
        return {};
    const uint32_t flags = info.m_u4Flags;
    // The version joins two vendor bytes, the high one first: bytes 1 and 4 give (1 << 8) | 4 =
    // 260.
    return {
        {QStringLiteral("flag"), int(flags)},
        {QStringLiteral("sn"), fieldText(info.m_szSerial, sizeof info.m_szSerial)},
        {QStringLiteral("ver"), (int(info.m_u1VendorInfo[6]) << 8) | int(info.m_u1VendorInfo[7])},
    };
}

QVariantMap DeviceManager::pivGetPinInfo(int pinId)
{
    // The record carries the default PIN or management key: wiped before it goes.
    BlkPinInfoTag info{};
    const uint32_t result = client().PivGetPinInfo(pinId, info);
    // The three numbers are copied out before the record is wiped, and the wipe comes before the
    // result is tested, so it happens on the failure path too.
    const int isDefault = info.m_u1IsDefault;
    const int maxRetry = int(uint32_t(info.m_u4MaxRetry));
    const int remaining = int(uint32_t(info.m_u4Remaining));
    wipeMemory(&info, sizeof info);
    if (result != kPivOk)
        return {};
    return {
        {QStringLiteral("isDefault"), isDefault},
        {QStringLiteral("maxRetry"), maxRetry},
        {QStringLiteral("remaining"), remaining},
    };
}

QVariantMap DeviceManager::pivGetDefaultPin(int nType)
{
    char buffer[kDefaultPinBufferSize] = {};
    int len = 0;
    const uint32_t result = client().PivGetDefaultPin(nType, &len, buffer);
    QVariantMap map;
    // The "pin" entry is there in both cases, empty on failure; "len" is present only on success.
    if (result != kPivOk) {
        map.insert(QStringLiteral("pin"), QString());
    } else {
        map.insert(QStringLiteral("len"), len);
        map.insert(QStringLiteral("pin"), QString::fromLatin1(buffer, int(strnlen(buffer, sizeof buffer))));
    }
    // Placed after both branches, so the buffer is wiped whatever the call answered; the map
    // already has its own copy of the text.
    wipeMemory(buffer, sizeof buffer);
    return map;
}

QString DeviceManager::pivGenKey(int type, int slotId, int algType, QString dn, QString endDateTime, int nBioPolicy,
                                 int nPinPolicy, QString pivPin)
{
    struct Kind {
        int kind;
        const char* success;
        const char* failure;
    };
    static const Kind kKinds[] = {
        {1, "Key generated successfully", "Failed to generate the key: "},
        {2, "Successfully generated the certificate", "Failed to generate the certificate: "},
        {3, "CSR generated successfully", "Failed to generate the CSR: "},
    };
    // Types 1 and 2 pick rows 0 and 1, and any other value picks row 2, so the index cannot leave
    // the table.
    const Kind& kind = kKinds[(type == 1 || type == 2) ? type - 1 : 2];
    const QByteArray subject = dn.toUtf8();
    const QByteArray endDate = endDateTime.toLocal8Bit();
    const SecretBytes pin(pivPin.toUtf8());
    char out[kGenKeyBufferSize] = {};
    // Arguments that a kind does not use are passed as null: a key alone has no subject, only a
    // certificate has an end date, and only a CSR returns text. An empty PIN is also passed as
    // null, not as an empty string.
    const uint32_t result = client().PivGenerateKey(
        uint8_t(slotId), kind.kind, algType, kind.kind == 1 ? nullptr : subject.constData(),
        kind.kind == 2 ? endDate.constData() : nullptr, kind.kind == 3 ? out : nullptr, nBioPolicy, nPinPolicy,
        pivPin.isEmpty() ? nullptr : pin.text());
    if (result != kPivOk) {
        emit functionCalled(QLatin1String(kind.failure) + parseErrMsg(result), false);
        return QString();
    }
    emit functionCalled(QLatin1String(kind.success), true);
    // An empty string is the failure answer, so kinds without text of their own need a non-empty
    // one for success.
    return type == 3 ? bufferText(out, sizeof out) : QStringLiteral("OK");
}

QString DeviceManager::pivReadCert(int slotId, int type)
{
    char out[kReadCertBufferSize] = {};
    const uint32_t result = client().PivReadCert(uint8_t(slotId), type, out);
    if (result != kPivOk) {
        emit functionCalled(QStringLiteral("Failed to read the certificate: ") + parseErrMsg(result), false);
        // The empty string tells the caller of the failure; the reason has already gone out
        // through the signal.
        return QString();
    }
    return QString::fromLatin1(out, int(strnlen(out, sizeof out)));
}

// slotCheck says which comparison failed and matters only for a key mismatch; for any other code
// the text is the same either way.
void DeviceManager::reportImportFailure(uint32_t code, bool slotCheck)
{
    emit functionCalled(QStringLiteral("Failed to import the certificate: ") +
                            importFileText(code, slotCheck ? kSlotMismatch : kFileMismatch),
                        false);
}

bool DeviceManager::pivImportCert(int slot, QString strCertPath, QString strCertPwd, int nBioPolicy, int nPinPolicy)
{
    if (hasPfxSuffix(strCertPath)) {
        // The file is opened here first, so that its faults are told as such
        // and not as the card's.
        bool hasKey = false;
        // Must live until the nested import returns, because that call is given a pointer into
        // this array.
        QByteArray certificate;
        uint32_t result = checkPkcs12File(strCertPath, strCertPwd, &hasKey, &certificate);
        if (result != kPivOk) {
            reportImportFailure(result, false);
            return false;
        }
        // A certificate without its key goes in as the same certificate from a PEM file.
        if (!hasKey)
            return pivImportCert(uint8_t(slot), reinterpret_cast<const uint8_t*>(certificate.constData()),
                                 uint32_t(certificate.size()), nullptr, 0, nBioPolicy, nPinPolicy);
        const SecretBytes password(strCertPwd.toUtf8());
        // With a key inside, the middleware opens the file itself, so it gets the path and the
        // password instead of the bytes read above.
        result = client().PivImportCert(uint8_t(slot), strCertPath.toLocal8Bit().constData(), password.text(),
                                        nBioPolicy, nPinPolicy);
        if (result != kPivOk) {
            emit functionCalled(QStringLiteral("Failed to import the certificate: ") + importAnswerText(result), false);
            return false;
        }
        return true;
    }
    CertFileBuffers buffers;
    // A key in the file that does not come out fails the import: the
    // certificate alone would join whatever key the slot holds.
    const uint32_t fileResult =
        readCertFile(strCertPath, buffers.cert, &buffers.certLen, buffers.key, &buffers.keyLen, strCertPwd);
    if (fileResult != kPivOk) {
        reportImportFailure(fileResult, false);
        return false;
    }
    // The key pointer is not null even if the file held no key; it is the zero length that tells
    // the overload there is none.
    return pivImportCert(uint8_t(slot), buffers.cert, uint32_t(buffers.certLen), buffers.key, uint32_t(buffers.keyLen),
                         nBioPolicy, nPinPolicy);
}

bool DeviceManager::pivImportCert(uint8_t u1Slot, const uint8_t* pu1CertData, uint32_t u4CertSize,
                                  const uint8_t* pu1Prikey, uint32_t u4PrikeySize, int nBioPolicy, int nPinPolicy)
{
    // A pointer without a size counts as absent, and so does a size without a pointer. The two
    // flags choose the check: both given, they are compared with each other; a certificate alone
    // is compared with the slot; a key alone needs neither.
    const bool keyGiven = pu1Prikey != nullptr && u4PrikeySize != 0;
    const bool certGiven = pu1CertData != nullptr && u4CertSize != 0;
    if (keyGiven && certGiven && !certificateMatchesKey(pu1CertData, u4CertSize, pu1Prikey, u4PrikeySize)) {
        reportImportFailure(kKeyMismatch, false);
        return false;
    }
    // Skipped when a key comes along, since that key is imported with the certificate and the one
    // now in the slot has no say.
    const uint32_t fits = !keyGiven && certGiven ? certificateFitsSlot(u1Slot, pu1CertData, u4CertSize) : kPivOk;
    if (fits != kPivOk) {
        reportImportFailure(fits, true);
        return false;
    }
    // Reached only after the checks, so a mismatch leaves the slot untouched.
    const uint32_t result = client().PivImportOtherCert(u1Slot, pu1CertData, u4CertSize, pu1Prikey, u4PrikeySize,
                                                        nBioPolicy, nPinPolicy);
    if (result != kPivOk) {
        emit functionCalled(QStringLiteral("Failed to import the certificate: ") + importAnswerText(result), false);
        return false;
    }
    return true;
}

bool DeviceManager::pivCheckCertHasKey(QString strCertPath, QString strCertPwd)
{
    // A PKCS#12 file is answered by its name, without being opened; pivCheckImportFile is the one
    // that opens it and looks.
    if (hasPfxSuffix(strCertPath))
        return true;
    CertFileBuffers buffers;
    parseCertFile(strCertPath, buffers.cert, &buffers.certLen, buffers.key, &buffers.keyLen, strCertPwd);
    // The reader's result is not consulted: the answer rests on the key length, which stays zero
    // unless the reader sets it.
    return buffers.keyLen != 0;
}

// Has three answers: 1 for a file with a key, 0 for a usable file without one, and -1 for a file
// that fails, which is also reported. Nothing is sent to the card.
int DeviceManager::pivCheckImportFile(QString strCertPath, QString strCertPwd)
{
    bool hasKey = false;
    uint32_t result = kPivOk;
    if (hasPfxSuffix(strCertPath)) {
        result = checkPkcs12File(strCertPath, strCertPwd, &hasKey);
    } else {
        CertFileBuffers buffers;
        result = readCertFile(strCertPath, buffers.cert, &buffers.certLen, buffers.key, &buffers.keyLen, strCertPwd);
        hasKey = buffers.keyLen != 0;
        // The same comparison as in the import, made early so that the user hears of a mismatched
        // pair before anything is written. It needs both parts, so a file with only one of them
        // passes.
        if (result == kPivOk && hasKey && buffers.certLen != 0 &&
            !certificateMatchesKey(buffers.cert, buffers.certLen, buffers.key, buffers.keyLen))
            result = kKeyMismatch;
    }
    if (result != kPivOk) {
        reportImportFailure(result, false);
        return -1;
    }
    return hasKey ? 1 : 0;
}

bool DeviceManager::pivDeleteCert(int slot, int flag)
{
    const uint32_t result = client().PivDeleteCert(uint8_t(slot), flag);
    if (result != kPivOk) {
        emit functionCalled(QStringLiteral("Failed to delete the certificate: ") + parseErrMsg(result), false);
        return false;
    }
    return true;
}

int DeviceManager::pivGetBiomericsAuthState()
{
    // The call's result is not reported, so 0 is also what the caller sees when the call fails
    // without writing a state.
    int state = 0;
    client().PivGetBiomericsAuthState(&state);
    return state;
}

bool DeviceManager::pivSetBiomericsAuthState(int nEnable, QString strPin)
{
    const SecretBytes pin(strPin.toLocal8Bit());
    const uint32_t result = client().PivSetBiomericsAuthState(nEnable, pin.text());
    if (result != kPivOk) {
        emit functionCalled(parseErrMsg(result), false);
        return false;
    }
    emit functionCalled(QStringLiteral("Successful operation"), true);
    return true;
}

bool DeviceManager::fidoConnectedForPiv()
{
    // The scope lasts only for this check and ends on return. A missing connection is reported
    // here, so callers just give up without a message of their own.
    OperationScope operation(*this);
    if (!m_connected || operation.handle() == nullptr) {
        reportNotConnected();
        return false;
    }
    return true;
}

QString DeviceManager::pivFpVerify()
{
    if (!fidoConnectedForPiv())
        return QString();
    char sessionData[kSessionDataBufferSize] = {};
    const uint32_t result = client().PivAuthFingerprint(sessionData);
    QString text;
    // The session data is taken only on success; otherwise the text stays empty, which is how the
    // caller learns of a failure.
    if (result == kPivOk)
        text = bufferText(sessionData, sizeof sessionData);
    // The returned string has its own copy by now, so the stack buffer can be wiped, on failure as
    // well.
    wipeMemory(sessionData, sizeof sessionData);
    return text;
}

bool DeviceManager::pivFpCancel()
{
    if (!fidoConnectedForPiv())
        return false;
    // The answer is not looked at: true means that the cancel request was made, not that a
    // verification was stopped.
    client().PivCancelAuthFingerprint();
    return true;
}

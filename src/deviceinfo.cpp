// The connected key's information record as the scene's map, and the
// interface and applet settings.
#include "devicemanager.h"

#include <QDebug>

#include <cstring>

namespace {

// Card status word 6D00, instruction not supported, combined with the library's status word error
// code. getDeviceInfo() answers it with a hint instead of a plain failure.
constexpr uint32_t kStatusInsNotSupported = KY_FIDO_ERR_SW | 0x6D00;
// Bit of m_u1SupportChannel that decides enablePIV: a value of 0x06 gives 1, 0x03 gives 0.
constexpr uint8_t kChannelSmartCard = 0x04;
// Bits of an applet's state byte, the same for PIV and PGP. A set bit means the applet is off on
// that interface.
constexpr uint8_t kOffOnNfc = 0x01;
constexpr uint8_t kOffOnUsb = 0x02;

// Text of a fixed-size field, which the key may fill without a final NUL.
template <size_t N>
QString fieldText(const char (&field)[N])
{
    // strnlen stops at N, so a field filled to its last byte is not read past its end.
    const size_t length = strnlen(field, N);
    return QString::fromLocal8Bit(field, static_cast<int>(length));
}

template <size_t N>
QByteArray fieldBytes(const uint8_t (&field)[N])
{
    // Copies all N bytes, zeros included: a binary id has no terminator, and formatToUUID()
    // depends on the full length.
    return QByteArray(reinterpret_cast<const char*>(field), static_cast<int>(N));
}

QVariantMap fidoInfoMap(const BlkDevInfoTag& info)
{
    return {
        {QStringLiteral("pinFlag"), int(info.m_u1PinFlag)},
        {QStringLiteral("locked"), int(info.m_u1Locked)},
        {QStringLiteral("alwaysUv"), int(info.m_u1AlwaysUv)},
        {QStringLiteral("maxRetry"), static_cast<int>(info.m_u4MaxRetry)},
        {QStringLiteral("leftRetry"), static_cast<int>(info.m_u4LeftRetry)},
        {QStringLiteral("fidoType"), static_cast<int>(info.m_u4FidoType)},
    };
}

QVariantMap otpInfoMap(const BlkDevInfoTag& info)
{
    return {
        {QStringLiteral("autoEnter"), int(info.m_u1AutoEnter)},
        {QStringLiteral("hasConfig"), int(info.m_u1HasConfig)},
        {QStringLiteral("forceVerify"), int(info.m_u1ForceVerify)},
        {QStringLiteral("longPress"), int(info.m_u1LongPress)},
        {QStringLiteral("pinAlg"), int(info.m_u1PinAlg)},
        {QStringLiteral("pinRetry"), int(info.m_u1PinRetry)},
        {QStringLiteral("pinLen"), int(info.m_u1PinLen)},
        {QStringLiteral("pinMaxRetry"), int(info.m_u1PinMaxRetry)},
    };
}

} // namespace

// Builds the map from its arguments alone, so the key need not be held meanwhile. Two entries do
// not come from the record as such: enablePasskey needs both an elevated process and a device kind
// other than vendor HID, and isAdmin describes the process, not the key.
QVariantMap DeviceManager::deviceInfoMap(const BlkDevInfoTag& info, int deviceKind, bool elevated)
{
    return {
        {QStringLiteral("tokenType"), int(info.m_u1TokenType)},
        {QStringLiteral("supportChannel"), int(info.m_u1SupportChannel)},
        {QStringLiteral("vid"), int(info.m_u2Vid)},
        {QStringLiteral("pid"), int(info.m_u2Pid)},
        {QStringLiteral("devName"), fieldText(info.m_szDevName)},
        {QStringLiteral("devSn"), fieldText(info.m_szDevSn)},
        {QStringLiteral("enableFido"), int(info.m_u1EnableFido)},
        {QStringLiteral("enableOTP"), int(info.m_u1EnableOTP)},
        {QStringLiteral("enableCCID"), int(info.m_u1EnableCCID)},
        {QStringLiteral("enableFP"), int(info.m_u1EnableFP)},
        {QStringLiteral("cosVersion"), static_cast<unsigned int>(info.m_u4CosVersion)},
        {QStringLiteral("enablePIV"), (info.m_u1SupportChannel & kChannelSmartCard) ? 1 : 0},
        {QStringLiteral("enableNFC"), int(info.m_u1EnableNFC)},
        {QStringLiteral("fidoInfo"), fidoInfoMap(info)},
        {QStringLiteral("userId"), fieldBytes(info.m_u1UserId)},
        {QStringLiteral("fidoId"), formatToUUID(fieldBytes(info.m_u1Aaguid))},
        {QStringLiteral("enablePasskey"), deviceKind != KY_DEVKIND_VENDOR_HID && elevated},
        {QStringLiteral("otpInfo"), otpInfoMap(info)},
        {QStringLiteral("useNumeric"), int(info.m_u1UseNumeric)},
        {QStringLiteral("isAdmin"), elevated},
    };
}

QString DeviceManager::formatToUUID(const QByteArray& bytes)
{
    // Any other length gives a null string, so the fixed cuts below always find 32 hex digits.
    if (bytes.size() != 16)
        return {};
    const QString hex = QString::fromLatin1(bytes.toHex());
    // Groups of 8, 4, 4, 4 and 12 digits: the bytes 00 to 0f become
    // 00010203-0405-0607-0809-0a0b0c0d0e0f.
    return QStringLiteral("%1-%2-%3-%4-%5")
        .arg(hex.mid(0, 8), hex.mid(8, 4), hex.mid(12, 4), hex.mid(16, 4), hex.mid(20, 12));
}

// Returns an empty map when no key is connected or the read fails. The cached type, name and
// serial number then keep their former values and deviceInfoChanged is not emitted.
QVariantMap DeviceManager::getDeviceInfo()
{
    BlkDevInfoTag info;
    // Whatever the library leaves unwritten reads as 0 or as empty text.
    std::memset(&info, 0, sizeof(info));
    int kind = 0;
    {
        // The handle is used only inside this block. The scope ends before the map is built and
        // deviceInfoChanged is emitted, so slots run directly by that signal do not run within
        // this operation.
        OperationScope operation(*this);
        if (operation.handle() == nullptr) {
            reportNotConnected();
            return {};
        }
        const uint32_t result = m_loader.getDevInfo(operation.handle(), &info);
        if (result == kStatusInsNotSupported) {
            emit functionCalled(
                QStringLiteral("Failed to obtain information, try running this tool as administrator"), false);
            return {};
        }
        if (result != KY_FIDO_OK)
            return {};
        // The answer is not looked at; kind stays 0 if the call does not write it.
        m_loader.getDevType(operation.handle(), &kind);
    }
    const QVariantMap map = deviceInfoMap(info, kind, isAdmin());
    qDebug() << "devInfo.m_u1EnableNFC:" << info.m_u1EnableNFC;

    // The members are set before the signal, so a slot that reads them sees the new key's values.
    m_deviceType = info.m_u1TokenType;
    m_deviceName = map.value(QStringLiteral("devName")).toString();
    m_deviceSN = map.value(QStringLiteral("devSn")).toString();
    emit deviceInfoChanged();
    return map;
}

bool DeviceManager::fidoSetting(int nFido, int nOtp, int nCcid)
{
    return runReported([&](void* handle) { return m_loader.setting(handle, nFido, nOtp, nCcid); }, QString(),
                       [](uint32_t result) {
                           // A key behind a card reader gets its own text; any other code goes
                           // through parseErrMsg().
                           return result == KY_FIDO_ERR_NOT_SUPPORTED
                                      ? QStringLiteral("The feature not supported with card reader!")
                                      : QStringLiteral("Failed to set FIDO: ") + parseErrMsg(result);
                       });
}

// Callers can tell two failures apart: an empty map when the call could not be made on a key, and
// a map with only ret set to false when the key's answer was an error.
QVariantMap DeviceManager::getAppletState()
{
    uint8_t piv = 0;
    uint8_t pgp = 0;
    // Left unset because it is read only after callOnKey() has returned true.
    uint32_t result;
    if (!callOnKey([&](void* handle) { return m_loader.getAppletState(handle, &piv, &pgp); }, result))
        return {};
    if (result != KY_FIDO_OK)
        return {{QStringLiteral("ret"), false}};
    // The state bytes say what is off and the map says what is on, hence the comparisons with 0. A
    // piv of 0x02 gives enablePivNFC true and enablePivUSB false.
    return {
        {QStringLiteral("ret"), true},
        {QStringLiteral("enablePivNFC"), (piv & kOffOnNfc) == 0},
        {QStringLiteral("enablePGPNFC"), (pgp & kOffOnNfc) == 0},
        {QStringLiteral("enablePivUSB"), (piv & kOffOnUsb) == 0},
        {QStringLiteral("enablePGPUSB"), (pgp & kOffOnUsb) == 0},
    };
}

bool DeviceManager::setAppletState(int disablePiv, int disablePGP)
{
    return runReported(
        [&](void* handle) {
            // Only the low byte of each argument is passed on: 0x102 goes out as 0x02.
            return m_loader.setAppletState(handle, static_cast<uint8_t>(disablePiv & 0xFF),
                                           static_cast<uint8_t>(disablePGP & 0xFF));
        },
        QStringLiteral("Successful operation"), fixedText(QStringLiteral("Operation failed")));
}

bool DeviceManager::enableAppletSet()
{
    // Starts at 0, so a call that fails without writing the flag reads as not enabled.
    uint8_t flag = 0;
    uint32_t ignored;
    // Only the flag counts, whatever the call answers.
    return callOnKey([&](void* handle) { return m_loader.enableAppletSet(handle, &flag); }, ignored) && flag != 0;
}

// The one table from result codes to the texts the user sees.
#include "devicemanager.h"

#include <QHash>

// The code is matched at full width. Where unsigned long has 64 bits, a negative int widened to
// 0xFFFFFFFFE0616FF9 does not find the entry 0xE0616FF9, so callers must pass the 32-bit value
// unextended.
QString DeviceManager::parseErrMsg(unsigned long code)
{
    // Built on the first call and kept for later ones; should two threads arrive together, C++
    // makes one wait for the other.
    static const QHash<unsigned long, QString> kTexts = {
        {0x2, QStringLiteral("Function not supported")},
        {0x1000, QStringLiteral("Insufficient buffer space")},
        {0x1001, QStringLiteral("Parameter error")},
        {0x1010, QStringLiteral("Timeout")},
        {0xE0616FF9, QStringLiteral("Timeout")},
        {0x1011, QStringLiteral("Reset failed")},
        {0x1012, QStringLiteral("User cancellation")},
        {0xE0616FF8, QStringLiteral("User cancellation")},
        {0x2001, QStringLiteral("The fingerprint slots are full.")},
        {0x2002, QStringLiteral("Fingerprint verification failed")},
        {0x3001, QStringLiteral("Failed to set the regular PIN.")},
        {0x3002, QStringLiteral("Failed to set a complex PIN")},
        {0x3003, QStringLiteral("PIN error")},
        {0x3004, QStringLiteral("The PIN has been locked out.")},
        {0x3005, QStringLiteral("The PIN code does not comply with the security policy.")},
        {0x8001, QStringLiteral("Response error")},
        {0xE0600004, QStringLiteral("The length of the PIN is invalid.")},
        {0xE0603004, QStringLiteral("PIN is not meeting requirements")},
        {0xE060300F, QStringLiteral("The key is locked.")},
    };
    // Zero has no entry either, so it also yields "Operation failed".
    return kTexts.value(code, QStringLiteral("Operation failed"));
}

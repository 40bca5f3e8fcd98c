/*
 * Calls fpVerify by name, blocking the calling thread until it returns.
 */
#include "verifyworkerthread.h"

#include <QMetaObject>

bool VerifyWorkerThread::invokeOperation(QVariant& result)
{
    int value = 0;
    const bool invoked = QMetaObject::invokeMethod(deviceManager(), "fpVerify", Qt::DirectConnection, Q_RETURN_ARG(int, value));
    // Holds 0 when the call could not be made; only invoked tells that apart.
    result = value;
    return invoked;
}

/*
 * Calls pivFpVerify and pivFpCancel by name on the device manager, directly on the calling thread,
 * since a queued call could not hand back a return value.
 */
#include "pivverifyfpworkerthread.h"

#include <QMetaObject>

bool PivVerifyFpWorkerThread::invokeOperation(QVariant& result)
{
    QString sessionData;
    const bool invoked = QMetaObject::invokeMethod(deviceManager(), "pivFpVerify", Qt::DirectConnection,
                                                   Q_RETURN_ARG(QString, sessionData));
    result = sessionData;
    // Tells whether the call was made; empty session data still gives true.
    return invoked;
}

bool PivVerifyFpWorkerThread::invokeCancel()
{
    bool cancelled = false;
    return QMetaObject::invokeMethod(deviceManager(), "pivFpCancel", Qt::DirectConnection,
                                     Q_RETURN_ARG(bool, cancelled));
}

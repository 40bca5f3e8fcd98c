/*
 * Calls hotpReset on the calling thread and stores its answer as 1 or 0.
 */
#include "resettotpworkerthread.h"

#include <QMetaObject>

bool ResetTOTPWorkerThread::invokeOperation(QVariant& result)
{
    bool done = false;
    const bool invoked =
        QMetaObject::invokeMethod(deviceManager(), "hotpReset", Qt::DirectConnection, Q_RETURN_ARG(bool, done));
    result = done ? 1 : 0;
    // False means the call could not be made, not that the reset failed.
    return invoked;
}

/*
 * Calls resetDevice on the calling thread and stores its answer as 1 or 0.
 */
#include "resetworkerthread.h"

#include <QMetaObject>

bool ResetWorkerThread::invokeOperation(QVariant& result)
{
    bool done = false;
    const bool invoked =
        QMetaObject::invokeMethod(deviceManager(), "resetDevice", Qt::DirectConnection, Q_RETURN_ARG(bool, done));
    result = done ? 1 : 0;
    // A reset that answered false still returns true here, with result 0.
    return invoked;
}

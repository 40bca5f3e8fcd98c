#include "verifyworkerthread.h"

#include <QMetaObject>

bool VerifyWorkerThread::invokeOperation(int& result)
{
    return QMetaObject::invokeMethod(deviceManager(), "fpVerify", Qt::DirectConnection, Q_RETURN_ARG(int, result));
}

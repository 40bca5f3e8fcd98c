#include "otpverifyworkerthread.h"

#include <QMetaObject>

bool OTPVerifyWorkerThread::invokeOperation(int& result)
{
    return QMetaObject::invokeMethod(deviceManager(), "otpFpVerify", Qt::DirectConnection, Q_RETURN_ARG(int, result));
}

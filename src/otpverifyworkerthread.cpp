/*
 * Calls otpFpVerify by name on the calling thread; success of the call is returned separately.
 */
#include "otpverifyworkerthread.h"

#include <QMetaObject>

bool OTPVerifyWorkerThread::invokeOperation(QVariant& result)
{
    int value = 0;
    const bool invoked = QMetaObject::invokeMethod(deviceManager(), "otpFpVerify", Qt::DirectConnection, Q_RETURN_ARG(int, value));
    result = value;
    return invoked;
}

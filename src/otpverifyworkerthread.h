// Worker thread of the fingerprint opening of the OTP applet: runs otpFpVerify off the GUI thread.
#pragma once

#include "cancellableworkerthread.h"

class OTPVerifyWorkerThread : public CancellableWorkerThread
{
    Q_OBJECT
public:
    using CancellableWorkerThread::CancellableWorkerThread;

signals:
    void verifyFinished(int result);
    void verifyError(QString error);

protected:
    const char* workerName() const override { return "OTPVerifyWorkerThread"; }
    const char* operationName() const override { return "otpFpVerify"; }
    bool invokeOperation(QVariant& result) override;
    void emitFinished(const QVariant& result) override { emit verifyFinished(result.toInt()); }
    void emitError(const QString& error) override { emit verifyError(error); }
};

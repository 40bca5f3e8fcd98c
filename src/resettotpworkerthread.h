// Worker thread of the reset of the OTP account store, which waits for a touch: runs hotpReset off the GUI thread.
#pragma once

#include "cancellableworkerthread.h"

class ResetTOTPWorkerThread : public CancellableWorkerThread
{
    Q_OBJECT
public:
    using CancellableWorkerThread::CancellableWorkerThread;

signals:
    void resetFinished(int result);
    void resetError(QString error);

protected:
    const char* workerName() const override { return "ResetTOTPWorkerThread"; }
    const char* operationName() const override { return "hotpReset"; }
    bool invokeOperation(QVariant& result) override;
    void emitFinished(const QVariant& result) override { emit resetFinished(result.toInt()); }
    void emitError(const QString& error) override { emit resetError(error); }
};

// Worker thread of the fingerprint verification of the FIDO application: runs fpVerify off the GUI thread.
#pragma once

#include "cancellableworkerthread.h"

class VerifyWorkerThread : public CancellableWorkerThread
{
    Q_OBJECT
public:
    using CancellableWorkerThread::CancellableWorkerThread;

signals:
    void verifyFinished(int result);
    void verifyError(QString error);

protected:
    const char* workerName() const override { return "VerifyWorkerThread"; }
    const char* operationName() const override { return "fpVerify"; }
    bool invokeOperation(QVariant& result) override;
    void emitFinished(const QVariant& result) override { emit verifyFinished(result.toInt()); }
    void emitError(const QString& error) override { emit verifyError(error); }
};

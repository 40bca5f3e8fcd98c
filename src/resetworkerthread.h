// Worker thread of the reset of the FIDO application, which waits for a touch: runs resetDevice off the GUI thread.
#pragma once

#include "cancellableworkerthread.h"

class ResetWorkerThread : public CancellableWorkerThread
{
    Q_OBJECT
public:
    using CancellableWorkerThread::CancellableWorkerThread;

signals:
    void resetFinished(int result);
    void resetError(QString error);

protected:
    const char* workerName() const override { return "ResetWorkerThread"; }
    const char* operationName() const override { return "resetDevice"; }
    bool invokeOperation(QVariant& result) override;
    void emitFinished(const QVariant& result) override { emit resetFinished(result.toInt()); }
    void emitError(const QString& error) override { emit resetError(error); }
};

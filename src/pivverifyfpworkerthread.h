// Worker thread of the fingerprint verification of the PIV applet: waits in
// pivFpVerify off the GUI thread for the session data of a key generation.
#pragma once

#include "cancellableworkerthread.h"

class PivVerifyFpWorkerThread : public CancellableWorkerThread
{
    Q_OBJECT
public:
    using CancellableWorkerThread::CancellableWorkerThread;

signals:
    void verifyFinished(QString strData);
    void verifyError(QString error);

protected:
    const char* workerName() const override { return "PivVerifyFpWorkerThread"; }
    const char* operationName() const override { return "pivFpVerify"; }
    bool invokeOperation(QVariant& result) override;
    bool invokeCancel() override;
    // The session data stands in for the PIN: only its length is logged.
    QString resultForLog(const QVariant& result) const override
    {
        return QStringLiteral("session data length %1").arg(result.toString().size());
    }
    void emitFinished(const QVariant& result) override { emit verifyFinished(result.toString()); }
    void emitError(const QString& error) override { emit verifyError(error); }
};

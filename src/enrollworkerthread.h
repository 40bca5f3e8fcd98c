// Worker thread of the fingerprint enrolment: runs fpEnroll off the GUI thread.
#pragma once

#include "cancellableworkerthread.h"

class EnrollWorkerThread : public CancellableWorkerThread
{
    Q_OBJECT
public:
    using CancellableWorkerThread::CancellableWorkerThread;

    void setParams(int index, const QString& alias)
    {
        m_index = index;
        m_alias = alias;
    }
    // Samples taken so far, read on the calling thread while the worker waits.
    int getEnrollState();

signals:
    void enrollFinished(int result);
    void enrollError(QString error);

protected:
    const char* workerName() const override { return "EnrollWorkerThread"; }
    const char* operationName() const override { return "fpEnroll"; }
    bool invokeOperation(QVariant& result) override;
    bool cancelsEnrollment() const override { return true; }
    void emitFinished(const QVariant& result) override { emit enrollFinished(result.toInt()); }
    void emitError(const QString& error) override { emit enrollError(error); }

private:
    int m_index = 0;
    QString m_alias;
};

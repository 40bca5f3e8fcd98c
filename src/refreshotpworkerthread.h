// Worker thread of a touch-confirmed OTP code: reads the code off the GUI
// thread while the key waits for the touch.
#pragma once

#include "textworkerthread.h"

class RefreshOTPWorkerThread : public TextWorkerThread
{
    Q_OBJECT
public:
    using TextWorkerThread::TextWorkerThread;

    // Period 0 reads the next event-based code, any other a time-based one.
    void setParams(const QString& account, const QString& issuer, int period);

protected:
    const char* workerName() const override { return "RefreshOTPWorkerThread"; }
    const char* operationName() const override { return m_period != 0 ? "refreshToken" : "refreshHOTPToken"; }
    QString invokeOperation(bool& invoked) override;

private:
    QString m_account;
    QString m_issuer;
    int m_period = 0;
};

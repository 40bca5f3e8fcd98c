// Worker thread of a touch-confirmed OTP code: reads the code off the GUI
// thread while the key waits for the touch.
#pragma once

#include <QString>
#include <QThread>

class RefreshOTPWorkerThread : public QThread
{
    Q_OBJECT
public:
    explicit RefreshOTPWorkerThread(QObject* parent = nullptr);
    ~RefreshOTPWorkerThread() override;

    void setDeviceManager(QObject* deviceManager) { m_deviceManager = deviceManager; }
    // Period 0 reads the next event-based code, any other a time-based one.
    void setParams(const QString& account, const QString& issuer, int period);

signals:
    void threadFinished(QString result);

protected:
    void run() override;

private:
    QString refresh(bool& invoked);

    QObject* m_deviceManager = nullptr;
    QString m_account;
    QString m_issuer;
    int m_period = 0;
};

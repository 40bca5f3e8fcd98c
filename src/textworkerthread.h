// The shared run of the worker threads that call one operation returning a
// text and hand that text on, with no cancel: a touch-confirmed OTP code, a
// PIV key generation.
#pragma once

#include <QString>
#include <QThread>

class TextWorkerThread : public QThread
{
    Q_OBJECT
public:
    explicit TextWorkerThread(QObject* parent = nullptr);
    ~TextWorkerThread() override;

    void setDeviceManager(QObject* deviceManager) { m_deviceManager = deviceManager; }

signals:
    void threadFinished(QString result);

protected:
    void run() override;
    QObject* deviceManager() const { return m_deviceManager; }

    virtual const char* workerName() const = 0;
    virtual const char* operationName() const = 0;
    // Calls the operation on this thread; invoked is false when it could not be.
    virtual QString invokeOperation(bool& invoked) = 0;

private:
    QObject* m_deviceManager = nullptr;
};

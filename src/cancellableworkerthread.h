// The shared run of the worker threads whose operation waits at the key and
// can be cancelled from the GUI thread.
#pragma once

#include <QString>
#include <QThread>

#include <atomic>

class CancellableWorkerThread : public QThread
{
    Q_OBJECT
public:
    explicit CancellableWorkerThread(QObject* parent = nullptr);
    ~CancellableWorkerThread() override;

    void setDeviceManager(QObject* deviceManager) { m_deviceManager = deviceManager; }
    // Called on the GUI thread: marks the run cancelled and asks the library
    // to stop the exchange the worker waits in.
    void requestCancel();
    bool isCancelled() const { return m_cancelled.load(); }

protected:
    void run() override;
    QObject* deviceManager() const { return m_deviceManager; }

    virtual const char* workerName() const = 0;
    virtual const char* operationName() const = 0;
    // Calls the operation on this thread; false when it could not be invoked.
    virtual bool invokeOperation(int& result) = 0;
    // fpCancel(true) stops an enrolment, fpCancel(false) any other wait.
    virtual bool cancelsEnrollment() const { return false; }
    virtual void emitFinished(int result) = 0;
    virtual void emitError(const QString& error) = 0;

private:
    void runOperation();

    QObject* m_deviceManager = nullptr;
    std::atomic<bool> m_cancelled{false};
};

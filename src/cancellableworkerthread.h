// The shared run of the worker threads whose operation waits at the key and
// can be cancelled from the GUI thread.
#pragma once

#include <QString>
#include <QThread>
#include <QVariant>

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
    // The result is an int or a text, as the operation answers.
    virtual bool invokeOperation(QVariant& result) = 0;
    // fpCancel(true) stops an enrolment, fpCancel(false) any other wait.
    virtual bool cancelsEnrollment() const { return false; }
    // Asks the library to end the wait; true when the call was made.
    virtual bool invokeCancel();
    // What the log may say of a result; a text result may be a credential.
    virtual QString resultForLog(const QVariant& result) const { return result.toString(); }
    virtual void emitFinished(const QVariant& result) = 0;
    virtual void emitError(const QString& error) = 0;

private:
    void runOperation();

    QObject* m_deviceManager = nullptr;
    std::atomic<bool> m_cancelled{false};
};

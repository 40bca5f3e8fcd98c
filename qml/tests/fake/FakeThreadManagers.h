// Stand-ins for the program's worker-thread managers with the same QML face.
// Nothing runs in the background: each start and cancel is recorded, and the
// test ends the "worker" with fakeFinish or fakeError, which emit the
// manager's signals as the real worker would.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

class FakeWorkerRecorder : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
public:
    using QObject::QObject;

    bool running() const { return m_running; }
    Q_INVOKABLE int fakeStartCount() const { return m_starts.size(); }
    Q_INVOKABLE QVariantList fakeStartArgs(int i) const { return m_starts.value(i).toList(); }
    Q_INVOKABLE int fakeCancelCount() const { return m_cancels; }

signals:
    void runningChanged();

protected:
    void recordStart(const QVariantList& args);
    void recordCancel();
    // The worker ended: the manager is idle again.
    void stop();

private:
    bool m_running = false;
    QVariantList m_starts;
    int m_cancels = 0;
};

// The managers whose worker ends with an int result or an error text.
class VerifyThreadManager : public FakeWorkerRecorder {
    Q_OBJECT
public:
    using FakeWorkerRecorder::FakeWorkerRecorder;
    Q_INVOKABLE void startVerify(QObject* deviceManager) { recordStart({QVariant::fromValue(deviceManager)}); }
    Q_INVOKABLE void cancelVerify() { recordCancel(); }
    Q_INVOKABLE void fakeFinish(int result) { stop(); emit verifyFinished(result); }
    Q_INVOKABLE void fakeError(const QString& error) { stop(); emit verifyError(error); }
signals:
    void verifyFinished(int result);
    void verifyError(const QString& error);
};

// The OTP fingerprint check has the same face as the FIDO one.
class OTPVerifyThreadManager : public VerifyThreadManager {
    Q_OBJECT
public:
    using VerifyThreadManager::VerifyThreadManager;
};

class ResetThreadManager : public FakeWorkerRecorder {
    Q_OBJECT
public:
    using FakeWorkerRecorder::FakeWorkerRecorder;
    Q_INVOKABLE void startReset(QObject* deviceManager) { recordStart({QVariant::fromValue(deviceManager)}); }
    Q_INVOKABLE void cancelReset() { recordCancel(); }
    Q_INVOKABLE void fakeFinish(int result) { stop(); emit resetFinished(result); }
    Q_INVOKABLE void fakeError(const QString& error) { stop(); emit resetError(error); }
signals:
    void resetFinished(int result);
    void resetError(const QString& error);
};

// The OTP reset has the same face as the FIDO one.
class ResetTOTPThreadManager : public ResetThreadManager {
    Q_OBJECT
public:
    using ResetThreadManager::ResetThreadManager;
};

class EnrollThreadManager : public FakeWorkerRecorder {
    Q_OBJECT
public:
    using FakeWorkerRecorder::FakeWorkerRecorder;
    Q_INVOKABLE void startEnroll(QObject* deviceManager, int index, const QString& alias)
    {
        recordStart({QVariant::fromValue(deviceManager), index, alias});
    }
    Q_INVOKABLE void cancelEnroll() { recordCancel(); }
    // The samples taken so far, as the key reports them; 0 without a worker.
    Q_INVOKABLE int getEnrollState() { ++m_stateReads; return running() ? m_state : 0; }
    Q_INVOKABLE void fakeSetEnrollState(int state) { m_state = state; }
    Q_INVOKABLE int fakeStateReads() const { return m_stateReads; }
    Q_INVOKABLE void fakeFinish(int result) { stop(); emit enrollFinished(result); }
    Q_INVOKABLE void fakeError(const QString& error) { stop(); emit enrollError(error); }
signals:
    void enrollFinished(int result);
    void enrollError(const QString& error);
private:
    int m_state = 0;
    int m_stateReads = 0;
};

class RefreshOTPThreadManager : public FakeWorkerRecorder {
    Q_OBJECT
public:
    using FakeWorkerRecorder::FakeWorkerRecorder;
    Q_INVOKABLE void start(QObject* deviceManager, const QString& account, const QString& issuer, int period)
    {
        recordStart({QVariant::fromValue(deviceManager), account, issuer, period});
    }
    Q_INVOKABLE void fakeFinish(const QString& code) { stop(); emit workFinished(code); }
signals:
    void workFinished(const QString& code);
};

class PivVerifyFpThreadManager : public FakeWorkerRecorder {
    Q_OBJECT
public:
    using FakeWorkerRecorder::FakeWorkerRecorder;
    Q_INVOKABLE void startVerify(QObject* deviceManager) { recordStart({QVariant::fromValue(deviceManager)}); }
    Q_INVOKABLE void cancelVerify() { recordCancel(); }
    Q_INVOKABLE void fakeFinish(const QString& sessionData) { stop(); emit verifyFinished(sessionData); }
    Q_INVOKABLE void fakeError(const QString& error) { stop(); emit verifyError(error); }
signals:
    void verifyFinished(QString strSessionData);
    void verifyError(QString error);
};

class GenkeyThreadManager : public FakeWorkerRecorder {
    Q_OBJECT
public:
    using FakeWorkerRecorder::FakeWorkerRecorder;
    Q_INVOKABLE void start(QObject* deviceManager, int type, int slot, int algType, const QString& dn,
                           const QString& endData, int nBioPolicy = -1, int nPinPolicy = -1,
                           const QString& pin = QString())
    {
        recordStart({QVariant::fromValue(deviceManager), type, slot, algType, dn, endData, nBioPolicy, nPinPolicy,
                     pin});
    }
    Q_INVOKABLE void fakeFinish(const QString& code) { stop(); emit workFinished(code); }
signals:
    void workFinished(QString code);
};

class ScreenShotTool : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE int fakeCaptureCount() const { return m_captures; }
    Q_INVOKABLE void fakeCaptured(const QString& path) { emit screenshotCaptured(path, 1280, 1024); }
    Q_INVOKABLE void fakeFailed() { emit screenshotFailed(QString()); }
public slots:
    void captureScreen() { ++m_captures; }
signals:
    void screenshotCaptured(const QString& imagePath, int width, int height);
    void screenshotFailed(const QString& errorMessage);
private:
    int m_captures = 0;
};

// Registers each fake in its own module at version 1.0, as the program does.
void registerFakeThreadManagers();

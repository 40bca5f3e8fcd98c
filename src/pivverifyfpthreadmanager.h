// The scene's handle on the fingerprint verification of the PIV applet:
// starts one worker per run and passes the session data on as a signal on
// the GUI thread.
#pragma once

#include <QObject>
#include <QString>

class PivVerifyFpWorkerThread;

class PivVerifyFpThreadManager : public QObject
{
    Q_OBJECT
public:
    explicit PivVerifyFpThreadManager(QObject* parent = nullptr);
    ~PivVerifyFpThreadManager() override;

    Q_INVOKABLE void startVerify(QObject* deviceManager);
    Q_INVOKABLE void cancelVerify();

signals:
    void verifyFinished(QString strSessionData);
    void verifyError(QString error);

public slots:
    void onThreadFinished();
    void onVerifyFinished(QString strSessionData);
    void onVerifyError(QString error);

private:
    PivVerifyFpWorkerThread* m_worker = nullptr;
};

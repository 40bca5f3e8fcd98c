// The scene's handle on the fingerprint opening of the OTP applet: starts one
// worker per run and passes its outcome on as signals on the GUI thread.
#pragma once

#include <QObject>
#include <QString>

class OTPVerifyWorkerThread;

class OTPVerifyThreadManager : public QObject
{
    Q_OBJECT
public:
    explicit OTPVerifyThreadManager(QObject* parent = nullptr);
    ~OTPVerifyThreadManager() override;

    Q_INVOKABLE void startVerify(QObject* deviceManager);
    Q_INVOKABLE void cancelVerify();

signals:
    void verifyFinished(int result);
    void verifyError(QString error);

public slots:
    void onThreadFinished();
    void onVerifyFinished(int result);
    void onVerifyError(QString error);

private:
    OTPVerifyWorkerThread* m_worker = nullptr;
};

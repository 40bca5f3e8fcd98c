// The scene's handle on the fingerprint verification of the FIDO application: starts one
// worker per run and passes its outcome on as signals on the GUI thread.
#pragma once

#include <QObject>
#include <QString>

class VerifyWorkerThread;

class VerifyThreadManager : public QObject
{
    Q_OBJECT
public:
    explicit VerifyThreadManager(QObject* parent = nullptr);
    ~VerifyThreadManager() override;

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
    VerifyWorkerThread* m_worker = nullptr;
};

// The scene's handle on a touch-confirmed OTP code: starts one worker per
// request and passes the code on as a signal on the GUI thread.
#pragma once

#include <QObject>
#include <QString>

class RefreshOTPWorkerThread;

class RefreshOTPThreadManager : public QObject
{
    Q_OBJECT
public:
    explicit RefreshOTPThreadManager(QObject* parent = nullptr);
    ~RefreshOTPThreadManager() override;

    Q_INVOKABLE void start(QObject* deviceManager, QString account, QString issuer, int period);

signals:
    void workFinished(QString code);

public slots:
    void onThreadFinished();
    void onWorkFinished(QString code);

private:
    RefreshOTPWorkerThread* m_worker = nullptr;
};

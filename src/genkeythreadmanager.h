// The scene's handle on a PIV key generation: starts one worker per request
// and passes its text (a request, "OK" or empty) on as a signal on the GUI thread.
#pragma once

#include <QObject>
#include <QString>

class GenkeyWorkerThread;

class GenkeyThreadManager : public QObject
{
    Q_OBJECT
public:
    explicit GenkeyThreadManager(QObject* parent = nullptr);
    ~GenkeyThreadManager() override;

    Q_INVOKABLE void start(QObject* deviceManager, int type, int slot, int algType, QString dn, QString endData,
                           int nBioPolicy = -1, int nPinPolicy = -1, QString pin = QString());

signals:
    void workFinished(QString code);

public slots:
    void onThreadFinished();
    void onWorkFinished(QString code);

private:
    GenkeyWorkerThread* m_worker = nullptr;
};

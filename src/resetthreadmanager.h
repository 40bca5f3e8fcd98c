// The scene's handle on the reset of the FIDO application, which waits for a touch: starts one
// worker per run and passes its outcome on as signals on the GUI thread.
#pragma once

#include <QObject>
#include <QString>

class ResetWorkerThread;

class ResetThreadManager : public QObject
{
    Q_OBJECT
public:
    explicit ResetThreadManager(QObject* parent = nullptr);
    ~ResetThreadManager() override;

    Q_INVOKABLE void startReset(QObject* deviceManager);
    Q_INVOKABLE void cancelReset();

signals:
    void resetFinished(int result);
    void resetError(QString error);

public slots:
    void onThreadFinished();
    void onResetFinished(int result);
    void onResetError(QString error);

private:
    ResetWorkerThread* m_worker = nullptr;
};

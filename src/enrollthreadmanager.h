// The scene's handle on the fingerprint enrolment: starts one
// worker per run and passes its outcome on as signals on the GUI thread.
#pragma once

#include <QObject>
#include <QString>

class EnrollWorkerThread;

class EnrollThreadManager : public QObject
{
    Q_OBJECT
public:
    explicit EnrollThreadManager(QObject* parent = nullptr);
    ~EnrollThreadManager() override;

    Q_INVOKABLE void startEnroll(QObject* deviceManager, int index, QString alias);
    Q_INVOKABLE void cancelEnroll();
    Q_INVOKABLE int getEnrollState();

signals:
    void enrollFinished(int result);
    void enrollError(QString error);

public slots:
    void onThreadFinished();
    void onEnrollFinished(int result);
    void onEnrollError(QString error);

private:
    EnrollWorkerThread* m_worker = nullptr;
};

#include "refreshotpworkerthread.h"

#include <QDebug>
#include <QMetaObject>

namespace {
constexpr unsigned long kDestroyWaitMs = 1000;
}

RefreshOTPWorkerThread::RefreshOTPWorkerThread(QObject* parent) : QThread(parent)
{
}

RefreshOTPWorkerThread::~RefreshOTPWorkerThread()
{
    if (isRunning()) {
        quit();
        wait(kDestroyWaitMs);
    }
}

void RefreshOTPWorkerThread::setParams(const QString& account, const QString& issuer, int period)
{
    m_account = account;
    m_issuer = issuer;
    m_period = period;
}

void RefreshOTPWorkerThread::run()
{
    qDebug() << "RefreshOTPWorkerThread started in thread:" << QThread::currentThread();
    if (m_deviceManager == nullptr)
        return;
    QString code;
    try {
        bool invoked = false;
        code = refresh(invoked);
        // The code is a credential: only whether it came is logged.
        qDebug() << "OTP refresh invoked:" << invoked << "code received:" << !code.isEmpty();
    } catch (...) {
        // The scene waits for the signal below; an empty code reads as none.
        qDebug() << "OTP refresh ended with an exception";
        code.clear();
    }
    emit threadFinished(code);
}

QString RefreshOTPWorkerThread::refresh(bool& invoked)
{
    QString code;
    if (m_period != 0)
        invoked = QMetaObject::invokeMethod(m_deviceManager, "refreshToken", Qt::DirectConnection,
                                            Q_RETURN_ARG(QString, code), Q_ARG(QString, m_account),
                                            Q_ARG(QString, m_issuer), Q_ARG(int, m_period));
    else
        invoked = QMetaObject::invokeMethod(m_deviceManager, "refreshHOTPToken", Qt::DirectConnection,
                                            Q_RETURN_ARG(QString, code), Q_ARG(QString, m_account),
                                            Q_ARG(QString, m_issuer));
    return code;
}

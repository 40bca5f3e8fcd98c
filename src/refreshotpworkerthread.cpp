/*
 * Reads one OTP code by calling the device manager by name on the calling thread. The parameters
 * have to be set before the thread starts, as they are shared without a lock.
 */
#include "refreshotpworkerthread.h"

#include <QMetaObject>

void RefreshOTPWorkerThread::setParams(const QString& account, const QString& issuer, int period)
{
    m_account = account;
    m_issuer = issuer;
    m_period = period;
}

QString RefreshOTPWorkerThread::invokeOperation(bool& invoked)
{
    QString code;
    // A period of 30 calls refreshToken with it; 0 calls refreshHOTPToken, which takes no period.
    if (m_period != 0)
        invoked = QMetaObject::invokeMethod(deviceManager(), "refreshToken", Qt::DirectConnection,
                                            Q_RETURN_ARG(QString, code), Q_ARG(QString, m_account),
                                            Q_ARG(QString, m_issuer), Q_ARG(int, m_period));
    else
        invoked = QMetaObject::invokeMethod(deviceManager(), "refreshHOTPToken", Qt::DirectConnection,
                                            Q_RETURN_ARG(QString, code), Q_ARG(QString, m_account),
                                            Q_ARG(QString, m_issuer));
    // Stays empty when the call was not made; invoked tells that apart from an empty code.
    return code;
}

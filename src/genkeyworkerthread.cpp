#include "genkeyworkerthread.h"

#include <QMetaObject>

void GenkeyWorkerThread::setParams(int type, int slot, int algType, QString dn, QString endData, int nBioPolicy,
                                   int nPinPolicy, QString pin)
{
    m_type = type;
    m_slot = slot;
    m_algType = algType;
    m_dn = dn;
    m_endData = endData;
    m_bioPolicy = nBioPolicy;
    m_pinPolicy = nPinPolicy;
    m_pin = pin;
}

QString GenkeyWorkerThread::invokeOperation(bool& invoked)
{
    QString result;
    invoked = QMetaObject::invokeMethod(deviceManager(), "pivGenKey", Qt::DirectConnection,
                                        Q_RETURN_ARG(QString, result), Q_ARG(int, m_type), Q_ARG(int, m_slot),
                                        Q_ARG(int, m_algType), Q_ARG(QString, m_dn), Q_ARG(QString, m_endData),
                                        Q_ARG(int, m_bioPolicy), Q_ARG(int, m_pinPolicy), Q_ARG(QString, m_pin));
    return result;
}

#include "genkeyworkerthread.h"

#include <QMetaObject>

#include "secretbytes.h"

// By now the worker holds the last reference to the PIN's text, so the
// text itself is wiped, not only this copy of the reference.
GenkeyWorkerThread::~GenkeyWorkerThread()
{
    wipeText(m_pin);
}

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
    // While the caller still shares the text it cannot be wiped here; the
    // destructor, after the caller let go, does it then.
    if (m_pin.isDetached())
        wipeText(m_pin);
    return result;
}

/*
 * Calls the device manager's fpEnroll and fpGetEnrollState by name through Qt's meta-object
 * system, each directly on the calling thread.
 */
#include "enrollworkerthread.h"

#include <QMetaObject>

bool EnrollWorkerThread::invokeOperation(QVariant& result)
{
    int value = 0;
    const bool invoked = QMetaObject::invokeMethod(deviceManager(), "fpEnroll", Qt::DirectConnection, Q_RETURN_ARG(int, value),
                                     Q_ARG(int, m_index), Q_ARG(QString, m_alias));
    result = value;
    return invoked;
}

int EnrollWorkerThread::getEnrollState()
{
    if (deviceManager() == nullptr)
        return 0;
    int state = 0;
    // If the call by name fails, state keeps its 0.
    QMetaObject::invokeMethod(deviceManager(), "fpGetEnrollState", Qt::DirectConnection, Q_RETURN_ARG(int, state));
    return state;
}

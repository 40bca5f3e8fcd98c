#include "enrollworkerthread.h"

#include <QMetaObject>

bool EnrollWorkerThread::invokeOperation(int& result)
{
    return QMetaObject::invokeMethod(deviceManager(), "fpEnroll", Qt::DirectConnection, Q_RETURN_ARG(int, result),
                                     Q_ARG(int, m_index), Q_ARG(QString, m_alias));
}

int EnrollWorkerThread::getEnrollState()
{
    if (deviceManager() == nullptr)
        return 0;
    int state = 0;
    QMetaObject::invokeMethod(deviceManager(), "fpGetEnrollState", Qt::DirectConnection, Q_RETURN_ARG(int, state));
    return state;
}

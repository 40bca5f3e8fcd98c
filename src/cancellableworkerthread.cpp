/*
 * Runs one blocking operation on its own thread and turns the outcome into emitFinished() or
 * emitError(). run() turns away a missing device manager or an early cancel, then runOperation()
 * hands the work to the subclass's invokeOperation(). requestCancel() reaches the worker through
 * the atomic m_cancelled, which is never reset, so a cancelled object will not run its operation
 * again.
 */
#include "cancellableworkerthread.h"

#include <QDebug>
#include <QMetaObject>

#include <exception>

namespace {
constexpr unsigned long kDestroyWaitMs = 1000;
}

CancellableWorkerThread::CancellableWorkerThread(QObject* parent) : QThread(parent)
{
}

CancellableWorkerThread::~CancellableWorkerThread()
{
    if (isRunning()) {
        quit();
        wait(kDestroyWaitMs);
    }
}

void CancellableWorkerThread::requestCancel()
{
    // Set before the library is asked to stop, so the worker finds the flag as soon as its wait
    // ends.
    m_cancelled = true;
    if (m_deviceManager == nullptr)
        return;
    qDebug() << "Cancel requested, invoke result:" << invokeCancel();
}

bool CancellableWorkerThread::invokeCancel()
{
    int result = 0;
    // A direct call runs fpCancel at once on the caller's thread; a queued one could not fill the
    // return argument.
    return QMetaObject::invokeMethod(m_deviceManager, "fpCancel", Qt::DirectConnection, Q_RETURN_ARG(int, result),
                                     Q_ARG(bool, cancelsEnrollment()));
}

void CancellableWorkerThread::run()
{
    qDebug() << workerName() << "started in thread:" << QThread::currentThread();
    if (m_deviceManager == nullptr) {
        emitError(QStringLiteral("DeviceManager is null"));
        return;
    }
    if (m_cancelled) {
        emitError(QStringLiteral("Operation cancelled before start"));
        return;
    }
    // Every path out of here ends in one signal: the scene waits for it.
    try {
        runOperation();
    } catch (const std::exception& error) {
        emitError(m_cancelled ? QStringLiteral("Operation cancelled with exception")
                              : QStringLiteral("Exception: %1").arg(QString::fromLocal8Bit(error.what())));
    } catch (...) {
        emitError(m_cancelled ? QStringLiteral("Operation cancelled with unknown exception")
                              : QStringLiteral("Unknown exception occurred"));
    }
}

void CancellableWorkerThread::runOperation()
{
    QVariant result;
    const bool invoked = invokeOperation(result);
    qDebug() << operationName() << "invoked:" << invoked << "result:" << resultForLog(result);
    // Tested before invoked: a result that arrives after a cancel is dropped.
    if (m_cancelled) {
        emitError(QStringLiteral("Operation cancelled"));
        return;
    }
    if (!invoked) {
        emitError(QStringLiteral("Failed to invoke ") + QLatin1String(operationName()) + QStringLiteral(" method"));
        return;
    }
    emitFinished(result);
}

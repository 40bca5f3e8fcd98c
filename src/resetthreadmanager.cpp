/*
 * Runs the device reset on a worker thread, where a new start cancels the previous run instead of
 * being refused. The worker's result or error is passed on by the slots here, and its
 * QThread::finished settles m_worker.
 */
#include "resetthreadmanager.h"

#include <QDebug>

#include "resetworkerthread.h"
#include "threadmanagersupport.h"

ResetThreadManager::ResetThreadManager(QObject* parent) : QObject(parent)
{
}

ResetThreadManager::~ResetThreadManager()
{
    // The cancel goes out before the workers are released, while m_worker still names the current
    // one.
    cancelReset();
    ThreadManagerSupport::releaseWorkers(this);
}

void ResetThreadManager::startReset(QObject* deviceManager)
{
    // Also runs on the first start, when m_worker is null, so cancelWorker has to accept null.
    cancelReset();
    m_worker = new ResetWorkerThread(this);
    m_worker->setDeviceManager(deviceManager);
    connect(m_worker, &ResetWorkerThread::resetFinished, this, &ResetThreadManager::onResetFinished);
    connect(m_worker, &ResetWorkerThread::resetError, this, &ResetThreadManager::onResetError);
    connect(m_worker, &QThread::finished, this, &ResetThreadManager::onThreadFinished);
    m_worker->start();
    qDebug() << "ResetWorkerThread started";
}

void ResetThreadManager::cancelReset()
{
    ThreadManagerSupport::cancelWorker(m_worker);
}

void ResetThreadManager::onThreadFinished()
{
    qDebug() << "Worker thread finished";
    // After a restart the thread that ended may not be the one in m_worker, so both are passed.
    ThreadManagerSupport::finishWorker(sender(), m_worker);
}

void ResetThreadManager::onResetFinished(int result)
{
    qDebug() << "resetDevice finished with result:" << result;
    emit resetFinished(result);
}

void ResetThreadManager::onResetError(QString error)
{
    qDebug() << "resetDevice failed:" << error;
    emit resetError(error);
}

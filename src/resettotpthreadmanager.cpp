/*
 * Runs hotpReset on a worker thread and relays its result or error as this object's signals. A new
 * start first cancels the run before it, and the end of a thread is handled apart from its
 * outcome, through QThread::finished.
 */
#include "resettotpthreadmanager.h"

#include <QDebug>

#include "resettotpworkerthread.h"
#include "threadmanagersupport.h"

ResetTOTPThreadManager::ResetTOTPThreadManager(QObject* parent) : QObject(parent)
{
}

ResetTOTPThreadManager::~ResetTOTPThreadManager()
{
    // Cancelled first, while m_worker still names the current run; the release below covers this
    // object's workers.
    cancelReset();
    ThreadManagerSupport::releaseWorkers(this);
}

void ResetTOTPThreadManager::startReset(QObject* deviceManager)
{
    // m_worker is null on the first start, so this cancel must work without a worker.
    cancelReset();
    m_worker = new ResetTOTPWorkerThread(this);
    m_worker->setDeviceManager(deviceManager);
    connect(m_worker, &ResetTOTPWorkerThread::resetFinished, this, &ResetTOTPThreadManager::onResetFinished);
    connect(m_worker, &ResetTOTPWorkerThread::resetError, this, &ResetTOTPThreadManager::onResetError);
    connect(m_worker, &QThread::finished, this, &ResetTOTPThreadManager::onThreadFinished);
    m_worker->start();
    qDebug() << "ResetTOTPWorkerThread started";
}

void ResetTOTPThreadManager::cancelReset()
{
    ThreadManagerSupport::cancelWorker(m_worker);
}

void ResetTOTPThreadManager::onThreadFinished()
{
    qDebug() << "Worker thread finished";
    // sender() identifies the thread that ended, which after a restart can be an earlier one than
    // m_worker.
    ThreadManagerSupport::finishWorker(sender(), m_worker);
}

void ResetTOTPThreadManager::onResetFinished(int result)
{
    qDebug() << "hotpReset finished with result:" << result;
    emit resetFinished(result);
}

void ResetTOTPThreadManager::onResetError(QString error)
{
    qDebug() << "hotpReset failed:" << error;
    emit resetError(error);
}

/*
 * Runs fingerprint enrolment on a worker thread and relays its outcome. startEnroll() cancels the
 * current worker, then configures and starts a new one held in m_worker. The worker's signals
 * arrive in the slots below, which pass results on and hand the ended thread to
 * ThreadManagerSupport.
 */
#include "enrollthreadmanager.h"

#include <QDebug>

#include "enrollworkerthread.h"
#include "threadmanagersupport.h"

EnrollThreadManager::EnrollThreadManager(QObject* parent) : QObject(parent)
{
}

EnrollThreadManager::~EnrollThreadManager()
{
    cancelEnroll();
    ThreadManagerSupport::releaseWorkers(this);
}

void EnrollThreadManager::startEnroll(QObject* deviceManager, int index, QString alias)
{
    cancelEnroll();
    m_worker = new EnrollWorkerThread(this);
    m_worker->setDeviceManager(deviceManager);
    m_worker->setParams(index, alias);
    // Connected before start(), so even a worker that ends at once is not missed.
    connect(m_worker, &EnrollWorkerThread::enrollFinished, this, &EnrollThreadManager::onEnrollFinished);
    connect(m_worker, &EnrollWorkerThread::enrollError, this, &EnrollThreadManager::onEnrollError);
    connect(m_worker, &QThread::finished, this, &EnrollThreadManager::onThreadFinished);
    m_worker->start();
    qDebug() << "EnrollWorkerThread started";
}

void EnrollThreadManager::cancelEnroll()
{
    ThreadManagerSupport::cancelWorker(m_worker);
}

int EnrollThreadManager::getEnrollState()
{
    // Without a worker the state reads 0.
    return m_worker == nullptr ? 0 : m_worker->getEnrollState();
}

void EnrollThreadManager::onThreadFinished()
{
    qDebug() << "Worker thread finished";
    // sender() identifies the thread that ended, separately from the current m_worker.
    ThreadManagerSupport::finishWorker(sender(), m_worker);
}

void EnrollThreadManager::onEnrollFinished(int result)
{
    qDebug() << "fpEnroll finished with result:" << result;
    emit enrollFinished(result);
}

void EnrollThreadManager::onEnrollError(QString error)
{
    qDebug() << "fpEnroll failed:" << error;
    emit enrollError(error);
}

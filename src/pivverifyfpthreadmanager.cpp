/*
 * Runs fingerprint verifications one at a time on a worker thread. startVerify creates and wires
 * the worker, whose outcome returns through the slots here and goes out again as this object's
 * signal of the same name. QThread::finished arrives separately and settles m_worker.
 */
#include "pivverifyfpthreadmanager.h"

#include <QDebug>

#include "pivverifyfpworkerthread.h"
#include "threadmanagersupport.h"

PivVerifyFpThreadManager::PivVerifyFpThreadManager(QObject* parent) : QObject(parent)
{
}

PivVerifyFpThreadManager::~PivVerifyFpThreadManager()
{
    ThreadManagerSupport::releaseWorkers(this);
}

void PivVerifyFpThreadManager::startVerify(QObject* deviceManager)
{
    // Asked before m_worker is overwritten, so a refused call leaves the current worker and its
    // connections as they are.
    if (ThreadManagerSupport::refuseSecondStart(m_worker))
        return;
    m_worker = new PivVerifyFpWorkerThread(this);
    m_worker->setDeviceManager(deviceManager);
    // Connected before start(), so that an outcome emitted early in the run is not lost.
    connect(m_worker, &PivVerifyFpWorkerThread::verifyFinished, this, &PivVerifyFpThreadManager::onVerifyFinished);
    connect(m_worker, &PivVerifyFpWorkerThread::verifyError, this, &PivVerifyFpThreadManager::onVerifyError);
    connect(m_worker, &QThread::finished, this, &PivVerifyFpThreadManager::onThreadFinished);
    m_worker->start();
    qDebug() << "PivVerifyFpWorkerThread started";
}

void PivVerifyFpThreadManager::cancelVerify()
{
    ThreadManagerSupport::cancelWorker(m_worker);
}

void PivVerifyFpThreadManager::onThreadFinished()
{
    qDebug() << "Worker thread finished";
    // sender() is the thread that ended; it is only meaningful inside a slot called by a signal.
    ThreadManagerSupport::finishWorker(sender(), m_worker);
}

void PivVerifyFpThreadManager::onVerifyFinished(QString strSessionData)
{
    qDebug() << "Verification finished, session data length:" << strSessionData.size();
    emit verifyFinished(strSessionData);
}

void PivVerifyFpThreadManager::onVerifyError(QString error)
{
    qDebug() << "pivFpVerify failed:" << error;
    emit verifyError(error);
}

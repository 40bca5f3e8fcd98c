/*
 * Each start creates a worker whose result and error signals are relayed as this manager's own,
 * while its finished signal triggers the clean-up that clears m_worker.
 */
#include "verifythreadmanager.h"

#include <QDebug>

#include "verifyworkerthread.h"
#include "threadmanagersupport.h"

VerifyThreadManager::VerifyThreadManager(QObject* parent) : QObject(parent)
{
}

VerifyThreadManager::~VerifyThreadManager()
{
    // Must come before the QObject base destructor, which deletes the remaining children;
    // destroying a running QThread aborts the program.
    ThreadManagerSupport::releaseWorkers(this);
}

void VerifyThreadManager::startVerify(QObject* deviceManager)
{
    m_worker = new VerifyWorkerThread(this);
    m_worker->setDeviceManager(deviceManager);
    connect(m_worker, &VerifyWorkerThread::verifyFinished, this, &VerifyThreadManager::onVerifyFinished);
    connect(m_worker, &VerifyWorkerThread::verifyError, this, &VerifyThreadManager::onVerifyError);
    connect(m_worker, &QThread::finished, this, &VerifyThreadManager::onThreadFinished);
    m_worker->start();
    qDebug() << "VerifyWorkerThread started";
}

void VerifyThreadManager::cancelVerify()
{
    ThreadManagerSupport::cancelWorker(m_worker);
}

void VerifyThreadManager::onThreadFinished()
{
    qDebug() << "Worker thread finished";
    // sender() is the thread that ended; m_worker is cleared only if it still names that one.
    ThreadManagerSupport::finishWorker(sender(), m_worker);
}

void VerifyThreadManager::onVerifyFinished(int result)
{
    qDebug() << "fpVerify finished with result:" << result;
    emit verifyFinished(result);
}

void VerifyThreadManager::onVerifyError(QString error)
{
    qDebug() << "fpVerify failed:" << error;
    emit verifyError(error);
}

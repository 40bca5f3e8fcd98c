/*
 * Runs a key generation on a worker thread and re-emits its text as workFinished. start() does
 * nothing more while refuseSecondStart() objects to the current m_worker.
 */
#include "genkeythreadmanager.h"

#include <QDebug>

#include "genkeyworkerthread.h"
#include "threadmanagersupport.h"

GenkeyThreadManager::GenkeyThreadManager(QObject* parent) : QObject(parent)
{
}

GenkeyThreadManager::~GenkeyThreadManager()
{
    ThreadManagerSupport::releaseWorkers(this);
}

void GenkeyThreadManager::start(QObject* deviceManager, int type, int slot, int algType, QString dn, QString endData,
                                int nBioPolicy, int nPinPolicy, QString pin)
{
    if (ThreadManagerSupport::refuseSecondStart(m_worker))
        return;
    m_worker = new GenkeyWorkerThread(this);
    m_worker->setDeviceManager(deviceManager);
    // Set before start(), because the new thread reads these fields without a lock.
    m_worker->setParams(type, slot, algType, dn, endData, nBioPolicy, nPinPolicy, pin);
    // Connected before start(), or a quick worker could finish unheard.
    connect(m_worker, &GenkeyWorkerThread::threadFinished, this, &GenkeyThreadManager::onWorkFinished);
    connect(m_worker, &QThread::finished, this, &GenkeyThreadManager::onThreadFinished);
    m_worker->start();
    qDebug() << "GenkeyWorkerThread started";
}

void GenkeyThreadManager::onThreadFinished()
{
    qDebug() << "Worker thread finished";
    // sender() is null unless a signal invoked this slot, so do not call it directly.
    ThreadManagerSupport::finishWorker(sender(), m_worker);
}

void GenkeyThreadManager::onWorkFinished(QString code)
{
    emit workFinished(code);
}

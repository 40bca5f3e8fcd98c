/*
 * Fetches each OTP code on a new worker thread: start hands over the parameters, the code returns
 * through onWorkFinished, and QThread::finished leads to the cleanup.
 */
#include "refreshotpthreadmanager.h"

#include <QDebug>

#include "refreshotpworkerthread.h"
#include "threadmanagersupport.h"

RefreshOTPThreadManager::RefreshOTPThreadManager(QObject* parent) : QObject(parent)
{
}

RefreshOTPThreadManager::~RefreshOTPThreadManager()
{
    ThreadManagerSupport::releaseWorkers(this);
}

void RefreshOTPThreadManager::start(QObject* deviceManager, QString account, QString issuer, int period)
{
    // Nothing here stops an earlier worker: m_worker moves to the new one, while the earlier one
    // stays connected and can still deliver its code.
    m_worker = new RefreshOTPWorkerThread(this);
    m_worker->setDeviceManager(deviceManager);
    // Set before start(), because the worker thread reads these values without a lock.
    m_worker->setParams(account, issuer, period);
    connect(m_worker, &RefreshOTPWorkerThread::threadFinished, this, &RefreshOTPThreadManager::onWorkFinished);
    connect(m_worker, &QThread::finished, this, &RefreshOTPThreadManager::onThreadFinished);
    m_worker->start();
    qDebug() << "RefreshOTPWorkerThread started";
}

void RefreshOTPThreadManager::onThreadFinished()
{
    qDebug() << "Worker thread finished";
    ThreadManagerSupport::finishWorker(sender(), m_worker);
}

void RefreshOTPThreadManager::onWorkFinished(QString code)
{
    emit workFinished(code);
}

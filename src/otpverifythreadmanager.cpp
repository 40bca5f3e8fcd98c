/*
 * Runs otpFpVerify on a worker thread and re-emits its result or error text as this object's own
 * signals. startVerify() prepares and launches the worker, cancelVerify() hands it to the shared
 * cancel code, and the thread's end is passed on to finishWorker().
 */
#include "otpverifythreadmanager.h"

#include <QDebug>

#include "otpverifyworkerthread.h"
#include "threadmanagersupport.h"

OTPVerifyThreadManager::OTPVerifyThreadManager(QObject* parent) : QObject(parent)
{
}

OTPVerifyThreadManager::~OTPVerifyThreadManager()
{
    ThreadManagerSupport::releaseWorkers(this);
}

void OTPVerifyThreadManager::startVerify(QObject* deviceManager)
{
    m_worker = new OTPVerifyWorkerThread(this);
    m_worker->setDeviceManager(deviceManager);
    // All connections are made before start(), so an early result or error still has a receiver.
    connect(m_worker, &OTPVerifyWorkerThread::verifyFinished, this, &OTPVerifyThreadManager::onVerifyFinished);
    connect(m_worker, &OTPVerifyWorkerThread::verifyError, this, &OTPVerifyThreadManager::onVerifyError);
    connect(m_worker, &QThread::finished, this, &OTPVerifyThreadManager::onThreadFinished);
    m_worker->start();
    qDebug() << "OTPVerifyWorkerThread started";
}

void OTPVerifyThreadManager::cancelVerify()
{
    ThreadManagerSupport::cancelWorker(m_worker);
}

void OTPVerifyThreadManager::onThreadFinished()
{
    qDebug() << "Worker thread finished";
    // sender() names the thread that ended and is null when this slot is called directly.
    ThreadManagerSupport::finishWorker(sender(), m_worker);
}

void OTPVerifyThreadManager::onVerifyFinished(int result)
{
    qDebug() << "otpFpVerify finished with result:" << result;
    emit verifyFinished(result);
}

void OTPVerifyThreadManager::onVerifyError(QString error)
{
    qDebug() << "otpFpVerify failed:" << error;
    emit verifyError(error);
}

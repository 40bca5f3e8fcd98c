#include "threadmanagersupport.h"

#include <QDebug>

#include "cancellableworkerthread.h"

namespace {
constexpr unsigned long kCancelWaitMs = 500;
}

namespace ThreadManagerSupport {

void cancelWorker(CancellableWorkerThread* worker)
{
    if (worker == nullptr)
        return;
    qDebug() << "Cancelling verification...";
    worker->requestCancel();
    if (worker->isRunning() && !worker->wait(kCancelWaitMs)) {
        qDebug() << "Thread not responding, forcing quit...";
        worker->quit();
        // Still inside the library: it returns once it sees the cancel
        // request, and onThreadFinished deletes the worker then.
        worker->wait(kCancelWaitMs);
    }
    qDebug() << "Cancel request completed";
}

bool refuseSecondStart(const QThread* current)
{
    if (current == nullptr || !current->isRunning())
        return false;
    qDebug() << "A worker still runs: start refused";
    return true;
}

void releaseWorkers(QObject* manager)
{
    // An earlier worker of a repeated start may still run beside the current one.
    const auto workers = manager->findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly);
    for (QThread* worker : workers) {
        QObject::disconnect(worker, nullptr, manager, nullptr);
        // Connected before the check, so a thread that ends in between is still caught.
        QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        if (worker->isRunning())
            worker->setParent(nullptr);
    }
}

} // namespace ThreadManagerSupport

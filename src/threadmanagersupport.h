// Steps every thread manager shares: the cancel sequence, the clean-up of a
// finished worker and the hand-off of a worker still running when its
// manager goes.
#pragma once

#include <QThread>

class CancellableWorkerThread;

namespace ThreadManagerSupport {


// Asks the worker to cancel and waits a little for it; never ends it by force.
void cancelWorker(CancellableWorkerThread* worker);

// Called from the manager's onThreadFinished: deletes the worker that ended
// and clears the manager's pointer when it names that worker.
template <typename Worker>
void finishWorker(QObject* finished, Worker*& current)
{
    auto* worker = qobject_cast<QThread*>(finished);
    if (worker == nullptr)
        return;
    worker->deleteLater();
    if (current == worker)
        current = nullptr;
}

// Whether a start must be refused because the manager's worker still runs;
// one run at a time keeps the key from being asked twice.
bool refuseSecondStart(const QThread* current);

// Called from a manager's destructor: every worker still running is detached
// and deletes itself once its thread ends, so no running QThread is destroyed.
void releaseWorkers(QObject* manager);

} // namespace ThreadManagerSupport

#include "textworkerthread.h"

#include <QDebug>

namespace {
constexpr unsigned long kDestroyWaitMs = 1000;
}

TextWorkerThread::TextWorkerThread(QObject* parent) : QThread(parent)
{
}

TextWorkerThread::~TextWorkerThread()
{
    if (isRunning()) {
        quit();
        wait(kDestroyWaitMs);
    }
}

void TextWorkerThread::run()
{
    qDebug() << workerName() << "started in thread:" << QThread::currentThread();
    if (m_deviceManager == nullptr)
        return;
    QString result;
    try {
        bool invoked = false;
        result = invokeOperation(invoked);
        // The text may be a credential: only whether it came is logged.
        qDebug() << operationName() << "invoked:" << invoked << "result received:" << !result.isEmpty();
    } catch (...) {
        // The scene waits for the signal below; an empty text reads as a failure.
        qDebug() << operationName() << "ended with an exception";
        result.clear();
    }
    emit threadFinished(result);
}

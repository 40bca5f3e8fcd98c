/*
 * Turns a termination signal into an ordinary quit of the event loop. The handler writes one byte
 * to a pipe, and a notifier on the read end drains it and calls quit. Pipe and notifier exist
 * before the handlers, so an early signal waits in the pipe until the loop runs.
 */
#include "terminationsignals.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The handler only writes to this pipe (async-signal-safe); the event loop
// reads it and quits.
int g_wakeFds[2] = {-1, -1};

void onSignal(int)
{
    // The write may change errno under the code the signal interrupted.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_wakeFds[1], &byte, 1);
    errno = saved;
}

} // namespace

bool quitOnTerminationSignals(QCoreApplication& app)
{
    if (::pipe2(g_wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    auto* notifier = new QSocketNotifier(g_wakeFds[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
        char bytes[16];
        while (::read(g_wakeFds[0], bytes, sizeof bytes) > 0) {
        }
        notifier->setEnabled(false);
        qDebug() << "Termination signal: quitting";
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT})
        if (::sigaction(signal, &action, nullptr) != 0)
            return false;
    return true;
}

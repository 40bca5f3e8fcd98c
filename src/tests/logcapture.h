// Collects what the code under test writes to Qt's log while it lives.
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Installs a Qt message handler on construction that appends each message to a static list, and
// puts the previous handler back on destruction. A mutex guards the list, as messages may come
// from other threads. The saved handler is static too, so two captures must not overlap: the
// second would save this handler as the previous one.
class LogCapture
{
public:
    LogCapture() { s_previous = qInstallMessageHandler(&LogCapture::handler); }
    ~LogCapture() { qInstallMessageHandler(s_previous); lines().clear(); }

    bool contains(const QString& text) const
    {
        QMutexLocker lock(&mutex());
        for (const QString& line : lines()) {
            if (line.contains(text))
                return true;
        }
        return false;
    }
    QString text() const
    {
        QMutexLocker lock(&mutex());
        return lines().join(QLatin1Char('\n'));
    }

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        QMutexLocker lock(&mutex());
        lines() << message;
    }
    static QStringList& lines()
    {
        static QStringList captured;
        return captured;
    }
    static QMutex& mutex()
    {
        static QMutex lock;
        return lock;
    }
    static inline QtMessageHandler s_previous = nullptr;
};

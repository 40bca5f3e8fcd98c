/*
 * Collects QML warnings in one mutex-guarded list from two sources: a Qt message handler that
 * filters by severity, category and text, and the engine's own warnings signal, whose entries are
 * added only if the same text is not yet listed.
 */
#include "QmlLogWatch.h"

#include <QList>
#include <QMutex>
#include <QQmlEngine>
#include <QQmlError>
#include <QMutexLocker>
#include <QtGlobal>

namespace {

QtMessageHandler g_previous = nullptr;
QMutex g_mutex;
QStringList g_warnings;

// QML reports problems with the document's URL in front ("qrc:/x.qml:12: ...",
// "file:///.../x.qml:3:5: ...") or under the "qml" category.
bool fromQml(const QMessageLogContext& context, const QString& message)
{
    if (context.category && qstrcmp(context.category, "qml") == 0)
        return true;
    return message.contains(QLatin1String("qrc:/")) || message.contains(QLatin1String(".qml:"))
        || message.contains(QLatin1String(".js:"));
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg && fromQml(context, message)) {
        QMutexLocker lock(&g_mutex);
        g_warnings.append(message);
    }
    // Every message is passed on, matched or not, and g_mutex is already released by then.
    if (g_previous)
        g_previous(type, context, message);
}

} // namespace

void QmlLogWatch::install()
{
    g_previous = qInstallMessageHandler(handler);
}

void QmlLogWatch::watch(QQmlEngine* engine)
{
    // The engine is also the context object, so the connection ends with it.
    QObject::connect(engine, &QQmlEngine::warnings, engine, [](const QList<QQmlError>& errors) {
        QMutexLocker lock(&g_mutex);
        for (const QQmlError& error : errors) {
            // The message handler may have seen the same text already.
            if (!g_warnings.contains(error.toString()))
                g_warnings.append(error.toString());
        }
    });
}

QStringList QmlLogWatch::qmlWarnings()
{
    // The lock covers the copy, so later warnings do not alter the caller's list.
    QMutexLocker lock(&g_mutex);
    return g_warnings;
}

// Watches the Qt message stream for warnings that QML documents log
// (binding errors, type errors, missing files), so a run can fail on them.
#pragma once

#include <QStringList>

class QQmlEngine;

namespace QmlLogWatch {

// Installs the watcher in front of the current message handler.
void install();

// Also records the warnings that the engine reports itself; a test harness
// that replaces the message handler still sees them this way.
void watch(QQmlEngine* engine);

// Warnings seen so far that came from a QML document.
QStringList qmlWarnings();

} // namespace QmlLogWatch

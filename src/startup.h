// The program's start-up after the application object exists.
#pragma once

#include <QString>
#include <QUrl>

class QGuiApplication;

// Sets up font, translation, the QML contract and names, loads the scene from
// sceneUrl, binds the libraries by file name and runs the event loop.
// Returns the loop's exit code; -1 when the scene's root cannot be created.
int runProgram(QGuiApplication& app, const QUrl& sceneUrl, const QString& fidolaneFile, const QString& pivoraFile);

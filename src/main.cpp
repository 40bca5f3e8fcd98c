// Norvex Kelvane: the desktop program for the maker's security keys.
#include <QGuiApplication>
#include <QUrl>

#include "librarynames.h"
#include "startup.h"
#include "terminationsignals.h"

int main(int argc, char* argv[])
{
    // The certificate-import dialog reads a chosen ".pem" file through
    // XMLHttpRequest, which Qt refuses for local files without this.
    qputenv("QML_XHR_ALLOW_FILE_READ", "1");
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication app(argc, argv);
    // A logout or kill ends the program as File -> Exit does.
    quitOnTerminationSignals(app);
    return runProgram(app, QUrl(QStringLiteral("qrc:/main.qml")),
                      LibraryNames::fileName(QLatin1String(LibraryNames::kFidolane)),
                      LibraryNames::fileName(QLatin1String(LibraryNames::kPivora)));
}

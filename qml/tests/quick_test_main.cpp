// Runs the scene's Qt Quick Test cases with the fake DeviceManager; a case
// file whose run makes a QML document log a warning fails as well.
#include <QtQuickTest>

#include <QQmlEngine>
#include <cstdio>

#include "FakeDeviceManager.h"
#include "FakeThreadManagers.h"
#include "QmlLogWatch.h"

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable()
    {
        registerFakeDeviceManager();
        registerFakeThreadManagers();
    }
    void qmlEngineAvailable(QQmlEngine* engine) { QmlLogWatch::watch(engine); }
};

int main(int argc, char** argv)
{
    // As the program does: the certificate-import dialog reads local files.
    qputenv("QML_XHR_ALLOW_FILE_READ", "1");
    QmlLogWatch::install();
    Setup setup;
    int rc = quick_test_main_with_setup(argc, argv, "ky_qml", nullptr, &setup);
    const QStringList warnings = QmlLogWatch::qmlWarnings();
    if (!warnings.isEmpty()) {
        std::fprintf(stderr, "FAIL: %d QML warning(s) were logged:\n", int(warnings.size()));
        for (const QString& w : warnings)
            std::fprintf(stderr, "  %s\n", qPrintable(w));
        rc = rc ? rc : 1;
    }
    return rc;
}

#include "quick_test_main.moc"

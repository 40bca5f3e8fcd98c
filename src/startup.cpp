#include "startup.h"

#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QTranslator>

#include "devicemanager.h"
#include "kelvaneconfig.h"
#include "qmlregistration.h"
#include "translation.h"
#include "xMiniApi.h"

namespace {

// Tahoma is rarely installed on Linux; name close stand-ins so text renders
// with a similar face instead of whatever fontconfig finds first.
void setApplicationFont()
{
    QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                               {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("Noto Sans CJK SC")});
    QGuiApplication::setFont(QFont(QStringLiteral("Tahoma")));
}

void setApplicationNames()
{
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/logo.ico")));
    QCoreApplication::setApplicationName(QStringLiteral("Norvex Kelvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    QCoreApplication::setOrganizationName(QLatin1String(KelvaneConfig::kOrganizationName));
    QCoreApplication::setOrganizationDomain(QLatin1String(KelvaneConfig::kOrganizationDomain));
}

} // namespace

int runProgram(QGuiApplication& app, const QUrl& sceneUrl, const QString& fidolaneFile, const QString& pivoraFile)
{
    setApplicationFont();

    QTranslator translator;
    installTranslation(translator, QLocale::system().uiLanguages());

    QQmlApplicationEngine engine;
    DeviceManager* manager = DeviceManager::instance();
    registerQmlTypes(manager);
    setApplicationNames();

    // Queued, so the loop ends as soon as it starts, after the libraries are bound.
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreated, &app,
        [sceneUrl](QObject* object, const QUrl& url) {
            if (object == nullptr && url == sceneUrl)
                QCoreApplication::exit(-1);
        },
        Qt::QueuedConnection);
    engine.load(sceneUrl);

    // The program runs on without the libraries; initialize reports it.
    manager->initialize(fidolaneFile, pivoraFile);
    const int exitCode = QGuiApplication::exec();
    // The middleware's monitor thread ends here, so no device event reaches
    // the scene while Qt is torn down.
    ViZevuDorera::CxMiniApi::Instance(true).Final();
    return exitCode;
}

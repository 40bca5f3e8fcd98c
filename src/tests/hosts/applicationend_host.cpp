// A program that binds the middleware as the desktop program does (with its
// monitor thread) and lets the application object go without ever running
// the event loop or finalising the client, as a test process does. It exits
// with 0 when the client was released (its monitor thread stopped and
// joined) by the time the application object was gone, 1 when it is still
// bound, 2 when the binding failed.
#include <QGuiApplication>

#include "devicemanager.h"
#include "xMiniApi.h"

using ViZevuDorera::CxMiniApi;

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    {
        QGuiApplication app(argc, argv);
        DeviceManager::instance()->initialize(QStringLiteral("libfake-fidolane-full.so"),
                                              QStringLiteral("libfake-pivora-full.so"));
        if (CxMiniApi::Instance(true).DetectChange() != 0)
            return 2;
    }
    return CxMiniApi::Instance(true).DetectChange() == ViZevuDorera::kErrNotInitialized ? 0 : 1;
}

// The middleware client's monitor thread reaches Qt through the device-event
// callback: it is stopped when the application object goes, even in a
// process that never ran the event loop, so nothing of it runs on while the
// exit's static destructors take Qt and the client apart.
#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

TEST(ApplicationEnd, TheMiddlewareClientIsReleasedWithTheApplicationObject)
{
    QProcess host;
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(QCoreApplication::applicationDirPath() + QStringLiteral("/app_applicationend_host"), QStringList());
    ASSERT_TRUE(host.waitForFinished(60000)) << host.errorString().toStdString();
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit) << host.readAll().toStdString();
    EXPECT_EQ(host.exitCode(), 0) << "1: still bound after the application object went; 2: not bound\n"
                                  << host.readAll().toStdString();
}

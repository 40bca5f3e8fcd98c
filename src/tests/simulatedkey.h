// A simkey daemon on a private HID socket and control socket, and the test
// fixture of the program with the real FIDO library against it.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "devicemanager.h"
#include "fakelibrary.h"

namespace {

constexpr int kWaitMs = 30000; // generous: CI machines are slow and shared

// Runs a simkey daemon on a private HID socket and control socket.
class SimulatedKey
{
public:
    bool start(QString* error)
    {
        if (!m_dir.isValid()) {
            *error = QStringLiteral("no temporary folder");
            return false;
        }
        m_daemon.setProgram(QStringLiteral(KY_SIMKEY_DAEMON));
        m_daemon.setArguments({QStringLiteral("--config"), QStringLiteral(KY_DEVICE_CONF),
                               QStringLiteral("--key-config"), QStringLiteral(KY_SIMKEY_KEY_CONF), QStringLiteral("--state"),
                               m_dir.filePath(QStringLiteral("state")), QStringLiteral("--hid-socket"),
                               hidSocket(), QStringLiteral("--control"), controlSocket(),
                               QStringLiteral("--auto-touch")});
        m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemon.start();
        QByteArray output;
        while (!output.contains("simkey: ready")) {
            if (!m_daemon.waitForReadyRead(kWaitMs)) {
                *error = QStringLiteral("simkey did not start: ") + QString::fromLocal8Bit(output);
                return false;
            }
            output += m_daemon.readAllStandardOutput();
        }
        return true;
    }

    ~SimulatedKey()
    {
        if (m_daemon.state() == QProcess::NotRunning)
            return;
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(kWaitMs)) {
            m_daemon.kill();
            m_daemon.waitForFinished(kWaitMs);
        }
    }

    // Sends one control command ("remove", "insert"); true on an "OK" reply.
    bool control(const QString& command)
    {
        QProcess ctl;
        ctl.start(QStringLiteral(KY_SIMKEYCTL), {QStringLiteral("--control"), controlSocket(), command});
        return ctl.waitForFinished(kWaitMs) && ctl.exitStatus() == QProcess::NormalExit && ctl.exitCode() == 0;
    }

    QString hidSocket() const { return m_dir.filePath(QStringLiteral("hid.sock")); }
    QString controlSocket() const { return m_dir.filePath(QStringLiteral("control.sock")); }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
};

// The real library lies in the deliverables' folder, beside the program.
QString realLibraryName()
{
    return QDir(testProgramFolder()).relativeFilePath(QStringLiteral(KY_DELIVERABLES_DIR "/libfidolane.so"));
}

class RealLibraryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(key.start(&error)) << error.toStdString();
        qputenv("KY_SIMKEY_SOCKET", key.hidSocket().toLocal8Bit());
    }

    SimulatedKey key;
    DeviceManager manager;
};

} // namespace

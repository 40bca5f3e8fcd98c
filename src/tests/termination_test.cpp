// The program ended by a termination signal (a kill, a desktop session's
// logout, Ctrl+C in a terminal) quits as File -> Exit does: exit code 0 and
// no named object of the run left in its object folder but the PIV card's
// block, which is kept for the next process on purpose, with the simulated
// key's PIV card open while it ran.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <csignal>

#include <gtest/gtest.h>

#include "SimkeyFixture.h"

namespace {

// The prefix's object folder (a folder of the user's own in /dev/shm).
QString objectFolder(const QString& prefix)
{
    return QStringLiteral("/dev/shm/") + prefix + QStringLiteral("objects");
}

// The prefix's named objects; without the kept ones (owner's execute bit),
// which outlive every process by design.
QStringList namedObjects(const QString& prefix, bool withKept = true)
{
    QStringList found;
    const QDir folder(objectFolder(prefix));
    for (const QFileInfo& entry : folder.entryInfoList({prefix + QLatin1Char('*')}, QDir::Files | QDir::System))
        if (withKept || !entry.permission(QFileDevice::ExeOwner)) found << entry.fileName();
    return found;
}

} // namespace

TEST(TerminationTest, SignalsEndTheProgramAsExitDoes)
{
    std::string error;
    kytest::SimkeyOptions options;
    options.nfcCard = false;
    auto key = kytest::SimkeyFixture::start(options, &error);
    ASSERT_TRUE(key) << error;
    const struct
    {
        const char* name;
        int signal;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A prefix of this run alone: what is left is the program's.
        const QString prefix = QString::fromLocal8Bit(qgetenv("KY_OBJECT_PREFIX")) + QLatin1String(c.name) +
                               QLatin1Char('-');
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KY_OBJECT_PREFIX"), prefix);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(KY_PROGRAM), QStringList());
        ASSERT_TRUE(program.waitForStarted());
        // The log ring and its mutexes, then the PIV token's block and mutexes once the card is open.
        const bool cardOpen = QTest::qWaitFor([&] { return namedObjects(prefix).size() > 4; }, 60000);
        EXPECT_TRUE(cardOpen) << namedObjects(prefix).join(QLatin1Char(' ')).toStdString();
        ::kill(pid_t(program.processId()), c.signal);
        ASSERT_TRUE(program.waitForFinished(60000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_EQ(namedObjects(prefix, false), QStringList());
        QDir(objectFolder(prefix)).removeRecursively();
    }
}

/*
 * Keeps the starts, the cancel count and the running flag that the fake managers share, and
 * registers those managers with QML.
 */
#include "FakeThreadManagers.h"

#include <QtQml>

void FakeWorkerRecorder::recordStart(const QVariantList& args)
{
    // Wrapped in a QVariant so that one start stays one entry; appending the bare list would add
    // each argument separately and inflate fakeStartCount().
    m_starts.append(QVariant(args));
    if (!m_running) {
        m_running = true;
        emit runningChanged();
    }
}

void FakeWorkerRecorder::recordCancel()
{
    // The running flag stays up: a cancelled worker runs on until fakeFinish() or fakeError()
    // calls stop().
    ++m_cancels;
}

void FakeWorkerRecorder::stop()
{
    if (m_running) {
        m_running = false;
        emit runningChanged();
    }
}

void registerFakeThreadManagers()
{
    qmlRegisterType<VerifyThreadManager>("VereifyThread", 1, 0, "VerifyThreadManager");
    qmlRegisterType<EnrollThreadManager>("EnrollThread", 1, 0, "EnrollThreadManager");
    qmlRegisterType<ResetThreadManager>("ResetThread", 1, 0, "ResetThreadManager");
    qmlRegisterType<RefreshOTPThreadManager>("RefreshOTPThread", 1, 0, "RefreshOTPThreadManager");
    qmlRegisterType<ResetTOTPThreadManager>("ResetTOTPThread", 1, 0, "ResetTOTPThreadManager");
    qmlRegisterType<ScreenShotTool>("ScreenShotTool", 1, 0, "ScreenShotTool");
    qmlRegisterType<OTPVerifyThreadManager>("OTPVerifyThread", 1, 0, "OTPVerifyThreadManager");
    qmlRegisterType<PivVerifyFpThreadManager>("PivVerifyFpThread", 1, 0, "PivVerifyFpThreadManager");
    qmlRegisterType<GenkeyThreadManager>("GenkeyThread", 1, 0, "GenkeyThreadManager");
}

// The thread managers and their workers against a stand-in for DeviceManager:
// results and errors arrive as signals on the GUI thread, cancelling reaches
// a waiting operation, and no worker is destroyed while its thread runs.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "deviceoperationsdouble.h"
#include "enrollthreadmanager.h"
#include "enrollworkerthread.h"
#include "genkeythreadmanager.h"
#include "otpverifythreadmanager.h"
#include "pivverifyfpthreadmanager.h"
#include "pivverifyfpworkerthread.h"
#include "qtprinters.h"
#include "refreshotpthreadmanager.h"
#include "resetthreadmanager.h"
#include "resettotpthreadmanager.h"
#include "verifythreadmanager.h"
#include "verifyworkerthread.h"

namespace {

// Generous: a correct run takes milliseconds, a hung one fails the test.
constexpr int kWaitMs = 30000;

// The tests wait by running the event loop in short turns, because results from the worker threads
// are delivered as queued events on this thread. The condition is tested before the time limit, so
// one that has just become true still counts. On a timeout the result is false and the caller's
// ASSERT ends the test.
bool waitFor(const std::function<bool()>& condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > kWaitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents() called outside a running event loop does not carry out deleteLater()
        // requests. They are sent here explicitly, or the finished workers would stay and the
        // waits for their deletion would run out of time.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Unlike QSignalSpy::wait(), this returns at once if the signal has already been recorded. A spy
// used for a second operation must therefore be cleared first.
bool waitForSignal(QSignalSpy& spy)
{
    return waitFor([&spy] { return !spy.isEmpty(); });
}

// A cancellable manager seen through one interface, so that one table covers all five.
struct CancellablePair
{
    const char* name;
    // The new manager belongs to the caller, and the tests put it into a unique_ptr.
    std::function<QObject*()> create;
    std::function<void(QObject*, QObject*)> start;
    std::function<void(QObject*)> cancel;
    // The signals are stored as the strings made by SIGNAL(), because the managers share no type
    // that declares them. The names are looked up at run time: a misspelt one still compiles, and
    // its spy then records nothing.
    const char* finishedSignal;
    const char* errorSignal;
    const char* operation;
    // This is the value the double must have recorded as its last cancel kind: 2 for the enrolment
    // and 1 for the other four.
    int cancelKind;
};

// A plain function for each manager type lets the table name the constructor without a lambda in
// each row.
template <typename Manager>
QObject* make()
{
    return new Manager();
}

// The casts in a row rely on the object having been made by the same row's create(), so the
// functions of different rows must not be mixed. A new cancellable manager is covered by adding a
// row here.
std::vector<CancellablePair> cancellablePairs()
{
    return {
        {"Verify", make<VerifyThreadManager>,
         [](QObject* m, QObject* d) { static_cast<VerifyThreadManager*>(m)->startVerify(d); },
         [](QObject* m) { static_cast<VerifyThreadManager*>(m)->cancelVerify(); }, SIGNAL(verifyFinished(int)),
         SIGNAL(verifyError(QString)), "fpVerify", 1},
        {"Enroll", make<EnrollThreadManager>,
         [](QObject* m, QObject* d) { static_cast<EnrollThreadManager*>(m)->startEnroll(d, 3, QStringLiteral("left")); },
         [](QObject* m) { static_cast<EnrollThreadManager*>(m)->cancelEnroll(); }, SIGNAL(enrollFinished(int)),
         SIGNAL(enrollError(QString)), "fpEnroll", 2},
        {"Reset", make<ResetThreadManager>,
         [](QObject* m, QObject* d) { static_cast<ResetThreadManager*>(m)->startReset(d); },
         [](QObject* m) { static_cast<ResetThreadManager*>(m)->cancelReset(); }, SIGNAL(resetFinished(int)),
         SIGNAL(resetError(QString)), "resetDevice", 1},
        {"ResetTOTP", make<ResetTOTPThreadManager>,
         [](QObject* m, QObject* d) { static_cast<ResetTOTPThreadManager*>(m)->startReset(d); },
         [](QObject* m) { static_cast<ResetTOTPThreadManager*>(m)->cancelReset(); }, SIGNAL(resetFinished(int)),
         SIGNAL(resetError(QString)), "hotpReset", 1},
        {"OTPVerify", make<OTPVerifyThreadManager>,
         [](QObject* m, QObject* d) { static_cast<OTPVerifyThreadManager*>(m)->startVerify(d); },
         [](QObject* m) { static_cast<OTPVerifyThreadManager*>(m)->cancelVerify(); }, SIGNAL(verifyFinished(int)),
         SIGNAL(verifyError(QString)), "otpFpVerify", 1},
    };
}

bool hasRunningWorker(QObject* manager)
{
    // Workers are children of their manager, so they can be found without access to its private
    // members. A worker whose thread has ended but which is not yet deleted is still found, and
    // does not count as running.
    for (QThread* worker : manager->findChildren<QThread*>())
        if (worker->isRunning())
            return true;
    return false;
}

} // namespace

class ThreadManagerTest : public ::testing::Test
{
protected:
    // The double is a member of the fixture, so it is destroyed after the managers that a test
    // creates as local variables.
    DeviceOperationsDouble device;
};

TEST_F(ThreadManagerTest, ResultArrivesAsASignalFromAnotherThreadAndTheWorkerGoes)
{
    for (const CancellablePair& pair : cancellablePairs()) {
        SCOPED_TRACE(pair.name);
        // Each row gets a double of its own, so the call counts start at zero. It is declared
        // before the manager and therefore outlives it.
        DeviceOperationsDouble double_;
        std::unique_ptr<QObject> manager(pair.create());
        QSignalSpy finished(manager.get(), pair.finishedSignal);
        QSignalSpy errors(manager.get(), pair.errorSignal);
        pair.start(manager.get(), &double_);
        ASSERT_TRUE(waitForSignal(finished));
        // The two resets turn a bool into 1 for success, while the other operations hand on their
        // int result, which is 0 here. The name is compared as a std::string because comparing two
        // char pointers would compare addresses.
        EXPECT_EQ(finished.first().at(0).toInt(), pair.operation == std::string("resetDevice") ||
                                                          pair.operation == std::string("hotpReset")
                                                      ? 1
                                                      : 0);
        EXPECT_EQ(errors.count(), 0);
        EXPECT_EQ(double_.calls(pair.operation), 1);
        EXPECT_TRUE(double_.ranOffCallerThread());
        // The result signal arrives before the worker is gone, so its deletion is waited for
        // separately. This also keeps the double alive for as long as the worker may use it.
        EXPECT_TRUE(waitFor([&] { return manager->findChildren<QThread*>().isEmpty(); }))
            << "the finished worker is deleted";
    }
}

TEST_F(ThreadManagerTest, ResetReportsSuccessAsOneAndFailureAsZero)
{
    // Both outcomes arrive through resetFinished, so a failed reset is told from a successful one
    // by the value alone: 0 instead of 1.
    for (bool ok : {true, false}) {
        device.boolResult = ok;
        ResetThreadManager reset;
        ResetTOTPThreadManager resetTotp;
        QSignalSpy resetDone(&reset, &ResetThreadManager::resetFinished);
        QSignalSpy totpDone(&resetTotp, &ResetTOTPThreadManager::resetFinished);
        reset.startReset(&device);
        ASSERT_TRUE(waitForSignal(resetDone));
        resetTotp.startReset(&device);
        ASSERT_TRUE(waitForSignal(totpDone));
        EXPECT_EQ(resetDone.first().at(0).toInt(), ok ? 1 : 0);
        EXPECT_EQ(totpDone.first().at(0).toInt(), ok ? 1 : 0);
        // The signals may arrive while the threads are still ending. Waiting here keeps the
        // managers, which go out of scope with this turn, from being destroyed with a running
        // worker.
        ASSERT_TRUE(waitFor([&] { return !hasRunningWorker(&reset) && !hasRunningWorker(&resetTotp); }));
    }
}

TEST_F(ThreadManagerTest, IntResultsPassThroughUnchanged)
{
    // A negative result is still a result: it arrives through verifyFinished with its value kept,
    // not through verifyError.
    device.intResult = -1;
    VerifyThreadManager manager;
    QSignalSpy finished(&manager, &VerifyThreadManager::verifyFinished);
    manager.startVerify(&device);
    ASSERT_TRUE(waitForSignal(finished));
    EXPECT_EQ(finished.first().at(0).toInt(), -1);
}

TEST_F(ThreadManagerTest, CancelWhileTheKeyWaitsEndsWithTheCancelledError)
{
    for (const CancellablePair& pair : cancellablePairs()) {
        SCOPED_TRACE(pair.name);
        DeviceOperationsDouble double_;
        // The held double keeps the operation waiting inside the call, as a key does that waits
        // for a touch.
        double_.hold(true);
        std::unique_ptr<QObject> manager(pair.create());
        QSignalSpy finished(manager.get(), pair.finishedSignal);
        QSignalSpy errors(manager.get(), pair.errorSignal);
        pair.start(manager.get(), &double_);
        // The cancel must meet an operation already in progress. Sent earlier, it could reach the
        // worker before the call and end with the other message, "Operation cancelled before
        // start".
        ASSERT_TRUE(double_.waitUntilHeld());
        pair.cancel(manager.get());
        // The kind is checked without running the event loop, so the cancel must have reached the
        // device inside the manager's own call. It could not be left to the worker's thread, which
        // is blocked in the operation.
        EXPECT_EQ(double_.lastCancelKind(), pair.cancelKind);
        ASSERT_TRUE(waitForSignal(errors));
        EXPECT_EQ(errors.first().at(0).toString(), QStringLiteral("Operation cancelled"));
        EXPECT_TRUE(waitFor([&] { return manager->findChildren<QThread*>().isEmpty(); }));
        // This is checked after the worker is gone, so that a result sent late, in addition to the
        // error, would have been counted.
        EXPECT_EQ(finished.count(), 0);
    }
}

TEST_F(ThreadManagerTest, CancelBeforeStartNeverCallsTheKey)
{
    // The worker is used without a manager here, because a manager starts its worker at once and
    // leaves no moment in between for a cancel.
    VerifyWorkerThread worker;
    worker.setDeviceManager(&device);
    // Queued, as a manager receives them: the spy then reads on this thread only.
    QObject receiver;
    QStringList errors;
    int finished = 0;
    QObject::connect(&worker, &VerifyWorkerThread::verifyError, &receiver,
                     [&errors](const QString& error) { errors << error; }, Qt::QueuedConnection);
    QObject::connect(&worker, &VerifyWorkerThread::verifyFinished, &receiver, [&finished](int) { ++finished; },
                     Qt::QueuedConnection);
    worker.requestCancel();
    // The cancel is passed to the device even though no operation runs yet.
    EXPECT_EQ(device.calls("fpCancel"), 1);
    worker.start();
    // wait() blocks this thread without delivering events, so the queued error is still pending
    // when the thread has ended. It reaches the list in the waitFor() below.
    ASSERT_TRUE(worker.wait(kWaitMs));
    ASSERT_TRUE(waitFor([&errors] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors, QStringList(QStringLiteral("Operation cancelled before start")));
    EXPECT_EQ(finished, 0);
    // The worker sees the earlier cancel when it starts and ends with the error before it calls
    // the key.
    EXPECT_EQ(device.calls("fpVerify"), 0);
}

TEST_F(ThreadManagerTest, WorkerWithoutADeviceManagerSaysSo)
{
    VerifyThreadManager manager;
    QSignalSpy errors(&manager, &VerifyThreadManager::verifyError);
    // A null device is not refused by the start call itself. The worker reports it through the
    // error signal, so the scene learns of it in the same way as of other failures.
    manager.startVerify(nullptr);
    ASSERT_TRUE(waitForSignal(errors));
    EXPECT_EQ(errors.first().at(0).toString(), QStringLiteral("DeviceManager is null"));
}

TEST_F(ThreadManagerTest, OperationTheDeviceManagerLacksIsReported)
{
    // The plain QObject has no otpFpVerify method. The managers take the device as a QObject and
    // the worker calls the operation by name, so a missing method shows up only at run time, as
    // this error.
    QObject plain;
    OTPVerifyThreadManager manager;
    QSignalSpy errors(&manager, &OTPVerifyThreadManager::verifyError);
    manager.startVerify(&plain);
    ASSERT_TRUE(waitForSignal(errors));
    EXPECT_EQ(errors.first().at(0).toString(), QStringLiteral("Failed to invoke otpFpVerify method"));
}

TEST_F(ThreadManagerTest, ExceptionStillEndsTheOperationWithASignal)
{
    struct Case
    {
        DeviceOperationsDouble::Throw kind;
        const char* error;
    };
    // One case throws a standard exception, whose text is appended to "Exception: ", and the other
    // throws something else, for which no text can be had and a fixed message is used.
    for (const Case& c : {Case{DeviceOperationsDouble::Throw::StdException, "Exception: device gone"},
                          Case{DeviceOperationsDouble::Throw::Other, "Unknown exception occurred"}}) {
        SCOPED_TRACE(c.error);
        device.throwOnCall(c.kind);
        EnrollThreadManager enroll;
        QSignalSpy errors(&enroll, &EnrollThreadManager::enrollError);
        enroll.startEnroll(&device, 1, QStringLiteral("a"));
        ASSERT_TRUE(waitForSignal(errors));
        EXPECT_EQ(errors.first().at(0).toString(), QString::fromUtf8(c.error));

        RefreshOTPThreadManager refresh;
        QSignalSpy codes(&refresh, &RefreshOTPThreadManager::workFinished);
        refresh.start(&device, QStringLiteral("alice"), QStringLiteral("Example"), 30);
        ASSERT_TRUE(waitForSignal(codes)) << "the scene would wait forever";
        // The refresh reports the failure through workFinished with an empty code, so a receiver
        // must take an empty text as a failure.
        EXPECT_EQ(codes.first().at(0).toString(), QString());
        // Both workers must have ended before the next turn changes what the shared double throws.
        ASSERT_TRUE(waitFor([&] { return !hasRunningWorker(&enroll) && !hasRunningWorker(&refresh); }));
    }
}

TEST_F(ThreadManagerTest, EnrolmentPassesIndexAndAliasAndReportsProgress)
{
    EnrollThreadManager manager;
    // Without a worker the state is 0 and the device is not asked, which the call count below
    // confirms.
    EXPECT_EQ(manager.getEnrollState(), 0) << "no worker yet";
    EXPECT_EQ(device.calls("fpGetEnrollState"), 0);

    device.hold(true);
    device.enrollState = 2;
    QSignalSpy finished(&manager, &EnrollThreadManager::enrollFinished);
    manager.startEnroll(&device, 4, QStringLiteral("thumb"));
    ASSERT_TRUE(device.waitUntilHeld());
    EXPECT_EQ(device.lastArguments(), "4:thumb");
    // The state is read while the enrolment is still blocked in the device. The query therefore
    // runs beside the operation and does not wait for it to end.
    EXPECT_EQ(manager.getEnrollState(), 2);
    // Releasing the double lets the enrolment end by itself, so it finishes with the result 0 and
    // not with the cancelled error.
    device.hold(false);
    ASSERT_TRUE(waitForSignal(finished));
    EXPECT_EQ(finished.first().at(0).toInt(), 0);
}

// A second enrolment is not refused, unlike a second start of the PIV managers further down: it
// cancels the first one and then runs.
TEST_F(ThreadManagerTest, NewEnrolmentCancelsTheRunningOne)
{
    device.hold(true);
    EnrollThreadManager manager;
    QSignalSpy finished(&manager, &EnrollThreadManager::enrollFinished);
    QSignalSpy errors(&manager, &EnrollThreadManager::enrollError);
    manager.startEnroll(&device, 1, QStringLiteral("first"));
    ASSERT_TRUE(device.waitUntilHeld());
    manager.startEnroll(&device, 2, QStringLiteral("second"));
    // The count is read straight after the second startEnroll(), so the cancel is sent within that
    // call and not later from the event loop.
    EXPECT_EQ(device.calls("fpCancel"), 1);
    ASSERT_TRUE(waitForSignal(errors));
    EXPECT_EQ(errors.first().at(0).toString(), QStringLiteral("Operation cancelled"));

    // The second worker may reach the device later than the first one's error arrives. The
    // arguments are read only once both calls are counted, or they could still be those of the
    // first.
    ASSERT_TRUE(waitFor([&] { return device.calls("fpEnroll") == 2; }));
    EXPECT_EQ(device.lastArguments(), "2:second");
    device.hold(false);
    ASSERT_TRUE(waitForSignal(finished));
    EXPECT_EQ(finished.first().at(0).toInt(), 0);
    EXPECT_TRUE(waitFor([&] { return manager.findChildren<QThread*>().isEmpty(); }));
    // The single error belongs to the first enrolment. It is counted after both workers are gone,
    // so a late one from the second would show.
    EXPECT_EQ(errors.count(), 1);
}

// The period chooses the operation: 0 calls refreshHOTPToken with the account and issuer alone,
// and 60 calls refreshToken with the period as a third argument, recorded as "bob:Org:60".
TEST_F(ThreadManagerTest, RefreshReadsAnEventCodeForPeriodZeroAndATimeCodeOtherwise)
{
    RefreshOTPThreadManager manager;
    QSignalSpy codes(&manager, &RefreshOTPThreadManager::workFinished);
    manager.start(&device, QStringLiteral("alice"), QStringLiteral("Example"), 0);
    ASSERT_TRUE(waitForSignal(codes));
    EXPECT_EQ(device.calls("refreshHOTPToken"), 1);
    EXPECT_EQ(device.lastArguments(), "alice:Example");

    // The spy still holds the first code. Without clearing it, the wait below would return at once
    // and first() would give the old value.
    codes.clear();
    manager.start(&device, QStringLiteral("bob"), QStringLiteral("Org"), 60);
    ASSERT_TRUE(waitForSignal(codes));
    EXPECT_EQ(device.calls("refreshToken"), 1);
    EXPECT_EQ(device.lastArguments(), "bob:Org:60");
    EXPECT_EQ(codes.first().at(0).toString(), QStringLiteral("287082"));
    EXPECT_TRUE(device.ranOffCallerThread());
}

TEST_F(ThreadManagerTest, ManagerDestroyedWhileTheKeyWaitsLeavesTheWorkerToFinish)
{
    device.hold(true);
    auto manager = std::make_unique<VerifyThreadManager>();
    QSignalSpy errors(manager.get(), &VerifyThreadManager::verifyError);
    manager->startVerify(&device);
    ASSERT_TRUE(device.waitUntilHeld());
    // The worker is looked up before the manager is destroyed, since afterwards it can no longer
    // be found through it. The QPointer becomes null when the worker is deleted, which makes the
    // deletion visible without touching freed memory.
    QPointer<QThread> worker = manager->findChild<QThread*>();
    ASSERT_FALSE(worker.isNull());
    manager.reset(); // must not destroy the running thread
    ASSERT_FALSE(worker.isNull());
    // The operation is still held, so this manager's destructor neither waits for the worker nor
    // cancels it. The worker has to live on without a parent until its thread ends.
    EXPECT_TRUE(worker->isRunning());
    // The worker ends only after this release, and waitFor() then carries out its pending
    // deletion.
    device.hold(false);
    EXPECT_TRUE(waitFor([&] { return worker.isNull(); })) << "the worker deletes itself once its thread ends";
}

// Here the double is never released: the cancel sent by the manager's destructor is what ends the
// held operation. If it were missing, the worker would keep waiting and the last check would time
// out.
TEST_F(ThreadManagerTest, DestroyingAnEnrolmentManagerCancelsItsWorker)
{
    device.hold(true);
    auto manager = std::make_unique<EnrollThreadManager>();
    manager->startEnroll(&device, 1, QStringLiteral("a"));
    ASSERT_TRUE(device.waitUntilHeld());
    QPointer<QThread> worker = manager->findChild<QThread*>();
    manager.reset();
    EXPECT_EQ(device.calls("fpCancel"), 1);
    EXPECT_EQ(device.lastCancelKind(), 2);
    EXPECT_TRUE(waitFor([&] { return worker.isNull(); }));
}

TEST_F(ThreadManagerTest, PivFingerprintHandsTheSessionDataOnAsText)
{
    // Unlike the other fingerprint checks, this operation returns a text and not a number, so the
    // whole string must arrive unchanged in the signal.
    device.codeResult = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    PivVerifyFpThreadManager manager;
    QSignalSpy finished(&manager, &PivVerifyFpThreadManager::verifyFinished);
    QSignalSpy errors(&manager, &PivVerifyFpThreadManager::verifyError);
    manager.startVerify(&device);
    ASSERT_TRUE(waitForSignal(finished));
    EXPECT_EQ(finished.first().at(0).toString(), device.codeResult);
    EXPECT_EQ(errors.count(), 0);
    EXPECT_TRUE(device.ranOffCallerThread());
    EXPECT_TRUE(waitFor([&] { return manager.findChildren<QThread*>().isEmpty(); }));
}

TEST_F(ThreadManagerTest, PivFingerprintCancelWhileTheSensorWaitsCallsThePivCancel)
{
    device.hold(true);
    PivVerifyFpThreadManager manager;
    QSignalSpy finished(&manager, &PivVerifyFpThreadManager::verifyFinished);
    QSignalSpy errors(&manager, &PivVerifyFpThreadManager::verifyError);
    manager.startVerify(&device);
    ASSERT_TRUE(device.waitUntilHeld());
    manager.cancelVerify();
    EXPECT_EQ(device.calls("pivFpCancel"), 1);
    // The PIV operation has a cancel of its own. The general fpCancel must not be called in its
    // place, so both counts are checked.
    EXPECT_EQ(device.calls("fpCancel"), 0);
    ASSERT_TRUE(waitForSignal(errors));
    EXPECT_EQ(errors.first().at(0).toString(), QStringLiteral("Operation cancelled"));
    EXPECT_TRUE(waitFor([&] { return manager.findChildren<QThread*>().isEmpty(); }));
    EXPECT_EQ(finished.count(), 0);
}

TEST_F(ThreadManagerTest, PivFingerprintCancelledBeforeStartNeverWaitsAtTheSensor)
{
    // As with the plain fingerprint worker, the worker is driven directly, so that the cancel can
    // come before the start. The signals are queued to an object of this thread and delivered by
    // waitFor().
    PivVerifyFpWorkerThread worker;
    worker.setDeviceManager(&device);
    QObject receiver;
    QStringList errors;
    int finished = 0;
    QObject::connect(&worker, &PivVerifyFpWorkerThread::verifyError, &receiver,
                     [&errors](const QString& error) { errors << error; }, Qt::QueuedConnection);
    QObject::connect(&worker, &PivVerifyFpWorkerThread::verifyFinished, &receiver, [&finished](const QString&) { ++finished; },
                     Qt::QueuedConnection);
    worker.requestCancel();
    EXPECT_EQ(device.calls("pivFpCancel"), 1);
    worker.start();
    ASSERT_TRUE(worker.wait(kWaitMs));
    ASSERT_TRUE(waitFor([&errors] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors, QStringList(QStringLiteral("Operation cancelled before start")));
    EXPECT_EQ(finished, 0);
    // The early cancel ends the worker before it asks for a finger, so the user is not left with a
    // sensor waiting for a page that has gone.
    EXPECT_EQ(device.calls("pivFpVerify"), 0);
}

TEST_F(ThreadManagerTest, GenkeyStartWithSixArgumentsGivesNoPoliciesAndNoPin)
{
    device.codeResult = QStringLiteral("MIIBrequest");
    GenkeyThreadManager manager;
    QSignalSpy done(&manager, &GenkeyThreadManager::workFinished);
    // As the scene calls it: by name, the last three arguments left out.
    ASSERT_TRUE(QMetaObject::invokeMethod(&manager, "start", Q_ARG(QObject*, &device), Q_ARG(int, 3), Q_ARG(int, 0x9A),
                                          Q_ARG(int, 1), Q_ARG(QString, QStringLiteral("CN=alice")),
                                          Q_ARG(QString, QString())));
    ASSERT_TRUE(waitForSignal(done));
    // The double joins the arguments with colons: 0x9A is written as 154, the empty fifth text
    // leaves two colons together, and the omitted arguments appear as -1, -1 and an empty text at
    // the end. A change to the defaults of start() shows up here.
    EXPECT_EQ(device.lastArguments(), "3:154:1:CN=alice::-1:-1:");
    EXPECT_EQ(done.first().at(0).toString(), QStringLiteral("MIIBrequest"));
    EXPECT_TRUE(device.ranOffCallerThread());
    // A start while the first worker's thread still runs is refused: wait for it to end.
    ASSERT_TRUE(waitFor([&] { return manager.findChildren<QThread*>().isEmpty(); }));

    done.clear();
    manager.start(&device, 2, 0x9C, 259, QStringLiteral("CN=bob"), QStringLiteral("20301231235959"), 1, 2,
                  QStringLiteral("ab01"));
    ASSERT_TRUE(waitForSignal(done));
    // With all arguments given, none of the defaults may appear: 0x9C is written as 156, and 1, 2
    // and "ab01" stand where -1, -1 and the empty text stood before.
    EXPECT_EQ(device.lastArguments(), "2:156:259:CN=bob:20301231235959:1:2:ab01");
    EXPECT_TRUE(waitFor([&] { return manager.findChildren<QThread*>().isEmpty(); }));
}

// The two managers report an exception in different ways: the key generation has its workFinished
// signal carry an empty text, while the fingerprint check uses verifyError with the exception's
// message.
TEST_F(ThreadManagerTest, ThrowingPivOperationsStillEndWithASignal)
{
    device.throwOnCall(DeviceOperationsDouble::Throw::StdException);
    GenkeyThreadManager genkey;
    QSignalSpy done(&genkey, &GenkeyThreadManager::workFinished);
    genkey.start(&device, 1, 0x9A, 1, QString(), QString());
    ASSERT_TRUE(waitForSignal(done)) << "the page would stay busy";
    EXPECT_EQ(done.first().at(0).toString(), QString());

    PivVerifyFpThreadManager verify;
    QSignalSpy errors(&verify, &PivVerifyFpThreadManager::verifyError);
    verify.startVerify(&device);
    ASSERT_TRUE(waitForSignal(errors));
    EXPECT_EQ(errors.first().at(0).toString(), QStringLiteral("Exception: device gone"));
    // The device is shared by both workers and the managers are local, so the threads must have
    // ended before the test returns.
    ASSERT_TRUE(waitFor([&] { return !hasRunningWorker(&genkey) && !hasRunningWorker(&verify); }));
}

TEST_F(ThreadManagerTest, SecondStartWhileAWorkerRunsIsRefused)
{
    device.hold(true);
    GenkeyThreadManager genkey;
    QSignalSpy done(&genkey, &GenkeyThreadManager::workFinished);
    genkey.start(&device, 1, 0x9A, 1, QString(), QString());
    ASSERT_TRUE(device.waitUntilHeld());
    // This start differs from the first in 0x9C, and it is dropped without a signal: it is neither
    // queued nor does it cancel the running worker.
    genkey.start(&device, 1, 0x9C, 1, QString(), QString());
    PivVerifyFpThreadManager verify;
    QSignalSpy verified(&verify, &PivVerifyFpThreadManager::verifyFinished);
    verify.startVerify(&device);
    // The double is already holding the key generation, so the call count is used to tell that the
    // fingerprint operation has arrived as well.
    ASSERT_TRUE(waitFor([&] { return device.calls("pivFpVerify") == 1; }));
    verify.startVerify(&device);
    EXPECT_EQ(genkey.findChildren<QThread*>().size(), 1);
    EXPECT_EQ(verify.findChildren<QThread*>().size(), 1);
    // One release lets both held operations go on.
    device.hold(false);
    ASSERT_TRUE(waitForSignal(done));
    ASSERT_TRUE(waitForSignal(verified));
    EXPECT_TRUE(waitFor([&] { return genkey.findChildren<QThread*>().isEmpty() && verify.findChildren<QThread*>().isEmpty(); }));
    // The counts are read after both workers are deleted. A refused start that had merely been put
    // off would have raised them by then.
    EXPECT_EQ(device.calls("pivGenKey"), 1);
    EXPECT_EQ(device.calls("pivFpVerify"), 1);
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(verified.count(), 1);

    // Once the worker is gone, a new start runs.
    genkey.start(&device, 1, 0x9C, 1, QString(), QString());
    // The spy still holds the first result, so the wait is for a count of 2: waitForSignal() would
    // return at once.
    ASSERT_TRUE(waitFor([&] { return done.count() == 2; }));
    // The 156 is 0x9C, which shows that the new start ran with its own arguments. The two empty
    // texts give the three colons in a row.
    EXPECT_EQ(device.lastArguments(), "1:156:1:::-1:-1:");
}

TEST_F(ThreadManagerTest, PivManagersDestroyedWhileTheirWorkerRunsHandItOff)
{
    // Each function creates its manager and starts it with the given device, so that one loop
    // covers both types. The manager is returned as a raw pointer, and the unique_ptr in the loop
    // takes it over.
    const std::vector<std::function<QObject*(QObject*)>> starts = {
        [](QObject* d) {
            auto* m = new GenkeyThreadManager();
            m->start(d, 1, 0x9A, 1, QString(), QString());
            return static_cast<QObject*>(m);
        },
        [](QObject* d) {
            auto* m = new PivVerifyFpThreadManager();
            m->startVerify(d);
            return static_cast<QObject*>(m);
        },
    };
    for (const auto& start : starts) {
        DeviceOperationsDouble double_;
        double_.hold(true);
        std::unique_ptr<QObject> manager(start(&double_));
        ASSERT_TRUE(double_.waitUntilHeld());
        QPointer<QThread> worker = manager->findChild<QThread*>();
        ASSERT_FALSE(worker.isNull());
        manager.reset();
        // The worker must outlive its manager, because destroying a QThread while it runs aborts
        // the program.
        ASSERT_FALSE(worker.isNull());
        EXPECT_TRUE(worker->isRunning());
        double_.hold(false);
        // The double ends with this turn of the loop and the worker is still using it, so the
        // worker's deletion must be seen before the turn is over.
        EXPECT_TRUE(waitFor([&] { return worker.isNull(); }));
    }
}

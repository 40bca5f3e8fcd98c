// A stand-in for DeviceManager that the thread managers call by name: each
// operation can be held like a key waiting for a finger, answered with a
// scripted value, or made to throw.
#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

// The invokable methods pass through operation(), which records the call, waits while held and
// then gives the scripted answer; cancel requests and the enroll state go around it. One mutex
// guards the bookkeeping between the test and the worker thread. Callers find the methods by name
// at run time, so a changed name or parameter list fails there and not when compiling.
class DeviceOperationsDouble : public QObject
{
    Q_OBJECT
public:
    // Other throws an int, which a handler for std::exception does not catch; it takes a catch-all
    // to stop it.
    enum class Throw { Nothing, StdException, Other };

    // What the held or answered operation returns: int results and bools.
    int intResult = 0;
    // operation() reads the scripted results when its wait ends, not when it begins. A value set
    // before hold(false) is therefore the one a held call returns.
    bool boolResult = true;
    QString codeResult = QStringLiteral("287082");
    // Returned by fpGetEnrollState alone, apart from the answers of operation().
    int enrollState = 0;

    // A worker may still be on its way out of an operation; the double
    // outlives every call into it.
    ~DeviceOperationsDouble() override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_held = false;
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return m_waiting == 0; });
    }

    // Holding affects calls that come afterwards; letting go wakes the waiting ones, which then
    // return the scripted answer.
    void hold(bool held)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = held;
        m_wake.notify_all();
    }
    // Stays in force for later calls until it is set back to Nothing.
    void throwOnCall(Throw kind)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_throw = kind;
    }
    // True once an operation waits; generous, only a hung worker takes long.
    bool waitUntilHeld()
    {
        // Call hold(true) before the worker starts. An operation that is not held raises and
        // lowers m_waiting under one lock, so it is not seen here as waiting. Returns false when
        // the 30 seconds run out.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_wake.wait_for(lock, std::chrono::seconds(30), [this] { return m_waiting > 0; });
    }
    // Calls that throw are counted too. An unknown name gives 0 and, thanks to find, adds no
    // entry.
    int calls(const std::string& name) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_calls.find(name);
        return it == m_calls.end() ? 0 : it->second;
    }
    // Arguments of the latest operation joined by colons, empty if it takes none. Cancel requests
    // leave them as they are.
    std::string lastArguments() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastArguments;
    }
    // Compares the thread of the latest operation with the one this object belongs to. False if no
    // operation has run yet.
    bool ranOffCallerThread() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_operationThread != nullptr && m_operationThread != thread();
    }
    // 1 for cancelling a verification, 2 for an enrollment, 3 for PIV and 0 if nothing has been
    // cancelled.
    int lastCancelKind() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cancelKind;
    }

    Q_INVOKABLE int fpVerify() { return operation("fpVerify", {}).intResult; }
    Q_INVOKABLE int fpEnroll(int fpIndex, QString alias)
    {
        // Index 2 with the alias "thumb" is recorded as "2:thumb".
        return operation("fpEnroll", std::to_string(fpIndex) + ":" + alias.toStdString()).intResult;
    }
    Q_INVOKABLE int otpFpVerify()
    {
        // A cancelled wait gives 0x1012, the code whose text is "User cancellation", instead of
        // the general failure value 1.
        const Answer answer = operation("otpFpVerify", {});
        return answer.done ? answer.intResult : 0x1012;
    }
    Q_INVOKABLE bool resetDevice() { return operation("resetDevice", {}).boolResult; }
    Q_INVOKABLE bool hotpReset() { return operation("hotpReset", {}).boolResult; }
    Q_INVOKABLE QString refreshToken(QString accountName, QString issuer, int nStep)
    {
        return operation("refreshToken",
                         accountName.toStdString() + ":" + issuer.toStdString() + ":" + std::to_string(nStep))
            .code;
    }
    Q_INVOKABLE QString refreshHOTPToken(QString accountName, QString issuer)
    {
        return operation("refreshHOTPToken", accountName.toStdString() + ":" + issuer.toStdString()).code;
    }
    Q_INVOKABLE QString pivFpVerify()
    {
        const Answer answer = operation("pivFpVerify", {});
        return answer.done ? answer.code : QString();
    }
    Q_INVOKABLE QString pivGenKey(int type, int slotId, int algType, QString dn, QString endDateTime, int nBioPolicy,
                                  int nPinPolicy, QString pivPin)
    {
        // Recorded in parameter order, so a test can tell swapped integers apart by giving them
        // different values.
        const std::string arguments = std::to_string(type) + ":" + std::to_string(slotId) + ":" +
                                      std::to_string(algType) + ":" + dn.toStdString() + ":" +
                                      endDateTime.toStdString() + ":" + std::to_string(nBioPolicy) + ":" +
                                      std::to_string(nPinPolicy) + ":" + pivPin.toStdString();
        return operation("pivGenKey", arguments).code;
    }
    // Like the library: a request the waiting operation picks up.
    Q_INVOKABLE int fpCancel(bool bIsEnroll) { return requestCancel("fpCancel", bIsEnroll ? 2 : 1); }
    Q_INVOKABLE bool pivFpCancel() { return requestCancel("pivFpCancel", 3) == 0; }
    Q_INVOKABLE int fpGetEnrollState()
    {
        // Does not wait, even while an enrollment is held, because a waiting operation gives up
        // the mutex. This lets the state be polled meanwhile.
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_calls["fpGetEnrollState"];
        return enrollState;
    }

private:
    int requestCancel(const char* name, int kind)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_calls[name];
        m_cancelKind = kind;
        // A request with nothing waiting is counted but not kept; otherwise it would cancel the
        // next operation as soon as that began.
        if (m_waiting > 0)
            m_cancelRequested = true;
        m_wake.notify_all();
        return 0;
    }

    // When done is false the wait was cancelled and the other fields hold the failure values 1,
    // false and an empty text.
    struct Answer
    {
        bool done;
        int intResult;
        bool boolResult;
        QString code;
    };

    // Answers as scripted, or as a cancelled wait (failure values).
    Answer operation(const char* name, const std::string& arguments)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_calls[name];
        m_lastArguments = arguments;
        m_operationThread = QThread::currentThread();
        // Throwing comes after the call is recorded and before m_waiting is raised, so the count
        // of waiting calls stays right. The lock is released as the exception leaves.
        if (m_throw == Throw::StdException)
            throw std::runtime_error("device gone");
        if (m_throw == Throw::Other)
            throw 42;
        ++m_waiting;
        // Wakes waitUntilHeld, which gets the mutex once the wait below gives it up.
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return !m_held || m_cancelRequested; });
        --m_waiting;
        const bool cancelled = m_cancelRequested;
        // Used up by the call that saw it, so one request ends one wait.
        m_cancelRequested = false;
        if (cancelled)
            return {false, 1, false, QString()};
        return {true, intResult, boolResult, codeResult};
    }

    mutable std::mutex m_mutex;
    // Shared by held operations and by waitUntilHeld, which wait for different conditions. Hence
    // notify_all: waking a single waiter could pick the wrong one.
    std::condition_variable m_wake;
    bool m_held = false;
    bool m_cancelRequested = false;
    int m_waiting = 0;
    int m_cancelKind = 0;
    Throw m_throw = Throw::Nothing;
    std::map<std::string, int> m_calls;
    std::string m_lastArguments;
    QThread* m_operationThread = nullptr;
};

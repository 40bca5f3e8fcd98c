// Loads a fake middleware built beside the tests and reaches its controls.
#pragma once

#include <QCoreApplication>
#include <QLibrary>
#include <QString>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fakepivora_control.h"

inline const char* const kFakePivoraFull = "libfake-pivora-full.so";
inline const char* const kFakePivoraWithoutUnblock = "libfake-pivora-nounblock.so";
inline const char* const kFakePivoraWithoutFormat = "libfake-pivora-noformat.so";

// Gives an absolute path, so loading does not depend on the working directory or the loader's
// search path. Needs an existing QCoreApplication.
inline std::string fakePivoraPath(const char* fileName)
{
    return (QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(fileName)).toStdString();
}

class FakePivora
{
public:
    // The members are initialised in the order of their declaration, so m_path has to stay
    // declared before m_library, which is built from it.
    explicit FakePivora(const char* fileName = kFakePivoraFull)
        : m_path(fakePivoraPath(fileName)), m_library(QString::fromStdString(m_path))
    {
        if (!m_library.load())
            ADD_FAILURE() << "cannot load fake: " << m_library.errorString().toStdString();
        // Clears what an earlier test left in the fake. After a failed load this line throws,
        // because the control cannot be resolved, so the constructor does not finish.
        control<FakePiv_Reset_t>("FakePiv_Reset")();
    }

    // The pointer belongs to m_path and is valid only as long as this object lives.
    const char* path() const { return m_path.c_str(); }

    // The cast is unchecked, so Fn must be the typedef declared for that very name. Throws when
    // the fake lacks the control, so callers need no null check.
    template <typename Fn>
    Fn control(const char* name)
    {
        auto fn = reinterpret_cast<Fn>(m_library.resolve(name));
        if (fn == nullptr)
            throw std::runtime_error(std::string("fake control missing: ") + name);
        return fn;
    }

    void force(const char* exportName, uint32_t result)
    {
        control<FakePiv_ForceResult_t>("FakePiv_ForceResult")(exportName, result);
    }
    int calls(const char* exportName) { return control<FakePiv_CallCount_t>("FakePiv_CallCount")(exportName); }
    std::string lastArgs(const char* exportName)
    {
        // Zeroed first, so the text is empty if the control writes nothing.
        char text[1024] = {};
        control<FakePiv_LastArgs_t>("FakePiv_LastArgs")(exportName, text, sizeof text);
        return text;
    }
    void queueEvent(void* token, uint32_t event) { control<FakePiv_QueueEvent_t>("FakePiv_QueueEvent")(token, event); }
    void setPinInfo(int pinId, uint32_t maxRetry, uint32_t remaining, uint8_t isDefault)
    {
        control<FakePiv_SetPinInfo_t>("FakePiv_SetPinInfo")(pinId, maxRetry, remaining, isDefault);
    }
    uint64_t detectThread() { return control<FakePiv_DetectThread_t>("FakePiv_DetectThread")(); }
    void setAcquireBlocking(bool block)
    {
        control<FakePiv_SetAcquireBlocking_t>("FakePiv_SetAcquireBlocking")(block ? 1 : 0);
    }
    // Returns false when the control reports that nothing was held within the time, so tests
    // should check the result before they rely on the held state.
    bool waitAcquireHeld(int timeoutMs = 30000)
    {
        return control<FakePiv_WaitAcquireHeld_t>("FakePiv_WaitAcquireHeld")(timeoutMs) != 0;
    }

    void setDetectBlocking(bool block)
    {
        control<FakePiv_SetDetectBlocking_t>("FakePiv_SetDetectBlocking")(block ? 1 : 0);
    }
    bool waitDetectHeld(int timeoutMs = 30000)
    {
        return control<FakePiv_WaitDetectHeld_t>("FakePiv_WaitDetectHeld")(timeoutMs) != 0;
    }

    void setOutput(const char* exportName, const std::string& bytes)
    {
        // Pointer and size are passed together, so bytes may contain NULs.
        control<FakePiv_SetOutput_t>("FakePiv_SetOutput")(exportName, bytes.data(), uint32_t(bytes.size()));
    }
    void setContainer(uint8_t slot, uint32_t keyFlags, uint32_t algId, uint32_t keyLen, uint32_t certLen)
    {
        control<FakePiv_SetContainer_t>("FakePiv_SetContainer")(slot, keyFlags, algId, keyLen, certLen);
    }
    void setDevInfo(uint32_t flags, uint8_t vendor6, uint8_t vendor7)
    {
        control<FakePiv_SetDevInfo_t>("FakePiv_SetDevInfo")(flags, vendor6, vendor7);
    }
    void setFingerprintBlocking(bool block)
    {
        control<FakePiv_SetFingerprintBlocking_t>("FakePiv_SetFingerprintBlocking")(block ? 1 : 0);
    }
    bool waitFingerprintHeld(int timeoutMs = 30000)
    {
        return control<FakePiv_WaitFingerprintHeld_t>("FakePiv_WaitFingerprintHeld")(timeoutMs) != 0;
    }

private:
    std::string m_path;
    QLibrary m_library;
};

// Waits (generously: only a hung thread takes this long) until done() holds.
template <typename Done>
bool waitUntil(Done done, int timeoutMs = 30000)
{
    // The condition is tested before the time, so a done() that already holds succeeds even with a
    // timeout of 0. Only the pauses are counted, not the clock: with timeoutMs 30 there are three
    // pauses of 10 ms, one more test of done(), then false. Time spent in done() or in event
    // handling comes on top.
    for (int waited = 0; !done(); waited += 10) {
        if (waited >= timeoutMs)
            return false;
        // Delivers queued signals and timers of the calling thread. Without it a done() that
        // depends on a queued slot in this thread would not come true while the loop waits.
        QCoreApplication::processEvents();
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

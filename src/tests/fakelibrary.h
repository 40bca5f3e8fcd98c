// Loads a fake FIDO library built beside the tests and reaches its controls.
#pragma once

#include <QCoreApplication>
#include <QLibrary>
#include <QString>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qtprinters.h"

#include "fakes/fakefidolane_control.h"

// File names of the fake builds, relative to the test program's folder.
inline const char* const kFakeFull = "libfake-fidolane-full.so";
inline const char* const kFakeWithoutDevInfo = "libfake-fidolane-nodevinfo.so";
inline const char* const kFakeWithoutOtpLock = "libfake-fidolane-nootplock.so";

// Fakes are looked up beside the test executable and not in the working directory, so the tests
// can be started from any folder. Needs an existing QCoreApplication.
inline QString testProgramFolder()
{
    return QCoreApplication::applicationDirPath();
}

inline QString fakePath(const char* fileName)
{
    return testProgramFolder() + QLatin1Char('/') + QLatin1String(fileName);
}

// Holds the fake loaded for the whole test, so its state survives the
// program binding and unbinding it.
class FakeLibrary
{
public:
    // A failed load is only recorded as a test failure here. The reset below then throws, because
    // resolve() finds no symbol, so construction does not succeed without a loaded fake.
    explicit FakeLibrary(const char* fileName) : m_library(fakePath(fileName))
    {
        if (!m_library.load())
            ADD_FAILURE() << "cannot load fake: " << m_library.errorString().toStdString();
        // The fake keeps its state in one static object that can outlast a FakeLibrary, so without
        // this reset the settings and counts of an earlier test would reach the next one.
        control<FakeFido_Reset_t>("FakeFido_Reset")();
    }

    // Fn has to be the typedef that belongs to the name, since the cast accepts whatever address
    // was found and neither compiler nor loader notices a mismatch. A missing name throws instead
    // of giving null, which is why the wrappers below call the result straight away.
    template <typename Fn>
    Fn control(const char* name)
    {
        auto fn = reinterpret_cast<Fn>(m_library.resolve(name));
        if (fn == nullptr)
            throw std::runtime_error(std::string("fake control missing: ") + name);
        return fn;
    }

    void addHid(const char* path, uint32_t vidPid)
    {
        control<FakeFido_AddHidDevice_t>("FakeFido_AddHidDevice")(path, vidPid);
    }
    void addReader(const char* name, std::initializer_list<uint8_t> atr)
    {
        // The control wants a pointer and a length. The fake copies the bytes during the call, so
        // the vector may end with this method.
        std::vector<uint8_t> bytes(atr);
        control<FakeFido_AddReader_t>("FakeFido_AddReader")(name, bytes.data(), uint32_t(bytes.size()));
    }
    void clearDevices() { control<FakeFido_ClearDevices_t>("FakeFido_ClearDevices")(); }
    // The result holds for later calls too, until clearForced() or a reset. Forcing KY_FIDO_OK
    // also skips the export's effect: a forced KyFidoConnect reports success but opens no handle.
    void force(const char* exportName, uint32_t result)
    {
        control<FakeFido_ForceResult_t>("FakeFido_ForceResult")(exportName, result);
    }
    // Drops the forced results of all exports at once; there is no control that lifts just one.
    void clearForced() { control<FakeFido_ClearForced_t>("FakeFido_ClearForced")(); }
    // Forced and refused calls count as well, because the count rises before any check. A name
    // that was not called, or is misspelt, gives 0.
    int calls(const char* exportName) { return control<FakeFido_CallCount_t>("FakeFido_CallCount")(exportName); }
    std::string lastCall()
    {
        char name[128] = {};
        control<FakeFido_LastCall_t>("FakeFido_LastCall")(name, sizeof(name));
        return name;
    }
    // The path of the latest connection attempt, even if that attempt failed; a disconnect does
    // not clear it.
    std::string connectedPath()
    {
        char path[512] = {};
        control<FakeFido_ConnectedPath_t>("FakeFido_ConnectedPath")(path, sizeof(path));
        return path;
    }
    void setPresent(bool present) { control<FakeFido_SetPresent_t>("FakeFido_SetPresent")(present ? 1 : 0); }
    void setDevInfo(const BlkDevInfoTag& info) { control<FakeFido_SetDevInfo_t>("FakeFido_SetDevInfo")(&info); }
    void setDevType(int kind) { control<FakeFido_SetDevType_t>("FakeFido_SetDevType")(kind); }
    void setAppletBytes(uint8_t piv, uint8_t pgp)
    {
        control<FakeFido_SetAppletBytes_t>("FakeFido_SetAppletBytes")(piv, pgp);
    }
    std::pair<uint8_t, uint8_t> appletBytes()
    {
        uint8_t piv = 0, pgp = 0;
        control<FakeFido_GetAppletBytes_t>("FakeFido_GetAppletBytes")(&piv, &pgp);
        return {piv, pgp};
    }
    void setAppletSwitchable(uint8_t flag)
    {
        control<FakeFido_SetAppletSwitchable_t>("FakeFido_SetAppletSwitchable")(flag);
    }
    // The order is FIDO, OTP, CCID: a KyFidoSetting call with 1, 0, 1 gives {1, 0, 1}. A forced or
    // refused call leaves the earlier values, which are zeros after a reset.
    std::array<int, 3> lastSetting()
    {
        std::array<int, 3> values{};
        control<FakeFido_LastSetting_t>("FakeFido_LastSetting")(&values[0], &values[1], &values[2]);
        return values;
    }
    // The existing count is reported only while no credential has been added; after that the fake
    // counts its own list. The remaining count is reported as set in both cases.
    void setCredentialCounts(uint32_t existing, uint32_t remaining)
    {
        control<FakeFido_SetCredentialCounts_t>("FakeFido_SetCredentialCounts")(existing, remaining);
    }
    int openHandles() { return control<FakeFido_OpenHandles_t>("FakeFido_OpenHandles")(); }

    // Hold the export before the program calls it, then use waitUntilBlocked() before cancelling,
    // since a cancel that finds no held call is dropped. Passing false lets a held call finish
    // normally.
    void setBlocking(const char* exportName, bool block)
    {
        control<FakeFido_SetBlocking_t>("FakeFido_SetBlocking")(exportName, block ? 1 : 0);
    }
    // Generous: only a hung worker takes this long.
    bool waitUntilBlocked(int timeoutMs = 30000)
    {
        return control<FakeFido_WaitUntilBlocked_t>("FakeFido_WaitUntilBlocked")(timeoutMs) != 0;
    }
    int lastCancelMode() { return control<FakeFido_LastCancelMode_t>("FakeFido_LastCancelMode")(); }
    // The argument's bytes; "<none>" when the export has not recorded it.
    std::string lastArg(const char* exportName, int index)
    {
        std::vector<char> buffer(4096);
        const int length = control<FakeFido_LastArg_t>("FakeFido_LastArg")(exportName, index, buffer.data(),
                                                                         uint32_t(buffer.size()));
        if (length < 0)
            return "<none>";
        // The fake returns the full length of the argument even if it copied less: for 5000 bytes
        // length is 5000 but the buffer holds 4096, hence the minimum. Building from pointer and
        // length keeps NUL bytes inside binary arguments.
        return std::string(buffer.data(), std::min<size_t>(size_t(length), buffer.size()));
    }
    void setOutput(const char* exportName, const std::string& data)
    {
        // The length goes along with the data, so the output may contain NUL bytes, as tokens can.
        control<FakeFido_SetOutput_t>("FakeFido_SetOutput")(exportName, data.data(), uint32_t(data.size()));
    }
    void setFidoPin(const char* pin) { control<FakeFido_SetFidoPin_t>("FakeFido_SetFidoPin")(pin); }
    void setStrictTokens(bool strict)
    {
        control<FakeFido_SetStrictTokens_t>("FakeFido_SetStrictTokens")(strict ? 1 : 0);
    }
    void addFingerprint(uint8_t index, const char* alias)
    {
        control<FakeFido_AddFingerprint_t>("FakeFido_AddFingerprint")(index, alias);
    }
    void setEnrollSamples(uint8_t samples)
    {
        control<FakeFido_SetEnrollSamples_t>("FakeFido_SetEnrollSamples")(samples);
    }
    void setPinLengths(int minLength, uint8_t complex)
    {
        control<FakeFido_SetPinLengths_t>("FakeFido_SetPinLengths")(minLength, complex);
    }
    void addCredential(const BlkCredentialTag& credential)
    {
        control<FakeFido_AddCredential_t>("FakeFido_AddCredential")(&credential);
    }
    int credentialCount() { return control<FakeFido_CredentialCount_t>("FakeFido_CredentialCount")(); }
    void addAccount(const BlkAccInfoTag& account) { control<FakeFido_AddAccount_t>("FakeFido_AddAccount")(&account); }
    int accountCount() { return control<FakeFido_AccountCount_t>("FakeFido_AccountCount")(); }
    int lastQrFileMode() { return control<FakeFido_LastQrFileMode_t>("FakeFido_LastQrFileMode")(); }

private:
    QLibrary m_library;
};

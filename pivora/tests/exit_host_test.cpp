// A host may call the module and the app interface from its exit handlers or
// from a static object's destructor, after the library's own exit-time steps
// have run: each call answers as during the run (or, for PKCS#11, that the
// library is not initialised) and the host exits normally. One host process
// per call and moment, against the simulated key's PIV card on a private pcscd.
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <set>

#include "ExitHostRun.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"

namespace {

class ExitHost : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kytest::SimkeyOptions options;
        options.hid = false;
        options.nfcCard = false;
        std::string error;
        key_ = kytest::SimkeyFixture::start(options, &error).release();
        ASSERT_NE(key_, nullptr) << error;
    }
    static void TearDownTestSuite()
    {
        delete key_;
        key_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(key_, nullptr); }

    struct Case {
        const char* call;
        std::set<long long> answers;
    };
    // Every call at every moment: the answer is one of the case's and the
    // host ends with status 0.
    static void RunAll(const std::vector<Case>& cases)
    {
        const std::string library = pivtest::BuildBinDir() + "/libpivora.so";
        for (const Case& c : cases) {
            for (const std::string& when : kytest::ExitMoments()) {
                SCOPED_TRACE(std::string(c.call) + " at " + when);
                const kytest::ExitHostRun run = kytest::RunExitHost(library, c.call, when);
                EXPECT_TRUE(run.exited && run.status == 0) << "status " << run.status << ":\n" << run.out;
                EXPECT_EQ(c.answers.count(run.Code(c.call)), 1u) << run.out;
            }
        }
    }

    static inline kytest::SimkeyFixture* key_ = nullptr;
};

TEST_F(ExitHost, Pkcs11CallsAnswerFromExitHandlersAndTheHostExitsNormally)
{
    const std::set<long long> okOrNotInitialised = {CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED};
    RunAll({
        {"C_CloseAllSessions", okOrNotInitialised},
        {"C_CloseSession", okOrNotInitialised},
        {"C_Finalize", okOrNotInitialised},
        {"C_GetInfo", okOrNotInitialised},
        {"C_GetSlotList", okOrNotInitialised},
        {"C_GetTokenInfo", okOrNotInitialised},
        {"C_GetSessionInfo", okOrNotInitialised},
        {"C_FindObjects", okOrNotInitialised},
        {"C_OpenSession", okOrNotInitialised},
    });
}

TEST_F(ExitHost, AppInterfaceCallsAnswerFromExitHandlersAndTheHostExitsNormally)
{
    RunAll({
        {"Q_MiniListDevice", {0}},
        {"Q_MiniDetectChange", {0}},
        {"Q_GetDevInfo", {0}},
        {"Q_SetMiniToken", {0}},
        {"Q_MiniAcquireContext", {0}},
    });
}

} // namespace

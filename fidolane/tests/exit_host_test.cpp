// A host may call the library from its exit handlers or from a static
// object's destructor, after the library's own exit-time steps have run: each
// call answers as during the run and the host exits normally. One host
// process per call and moment, against the simulated key's HID interfaces.
#include <gtest/gtest.h>

#include "ExitHostRun.h"
#include "SimkeyFixture.h"
#include "fidolane_abi.h"

namespace {

TEST(FidolaneExitHost, CallsAnswerFromExitHandlersAndTheHostExitsNormally)
{
    kytest::SimkeyOptions options;
    options.pcscd = false;
    std::string error;
    auto key = kytest::SimkeyFixture::start(options, &error);
    ASSERT_TRUE(key) << error;
    const char* calls[] = {"KyFidoEnumDev", "KyFidoCheckState", "KyFidoGetDevType",
                           "KyFidoGetDevInfo", "KyFidoDisconnect", "KyFidoConnect"};
    for (const char* call : calls) {
        for (const std::string& when : kytest::ExitMoments()) {
            SCOPED_TRACE(std::string(call) + " at " + when);
            const kytest::ExitHostRun run = kytest::RunExitHost(FIDOLANE_LIBRARY, call, when);
            EXPECT_TRUE(run.exited && run.status == 0) << "status " << run.status << ":\n" << run.out;
            EXPECT_EQ(run.Code(call), KY_FIDO_OK) << run.out;
        }
    }
}

} // namespace

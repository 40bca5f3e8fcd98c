// The simkey daemon started by the shared fixture: its state file keeps a demo
// key's PIN and passkeys between runs; libfido2 talks to it over the HID socket.
#include <fido.h>
#include <fido/credman.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "Fido2Io.h"
#include "SimkeyFixture.h"
#include "TestKey.h"

namespace simkey::test {
namespace {

// Owns a libfido2 device for one test scope. The constructor can't return a result, so it keeps
// the one from opening, and a test has to check it before using the device.
struct Device {
    fido_dev_t* dev = fido_dev_new();
    explicit Device(const std::string& socket) {
        fido_init(0);
        // Must come before the open: only then does libfido2 hand the path to the custom open
        // function, which takes it as a socket path.
        fido_dev_set_io_functions(dev, &kSimkeyIo);
        opened = fido_dev_open(dev, socket.c_str());
    }
    ~Device() {
        fido_dev_close(dev);
        fido_dev_free(&dev);
    }
    // Looks for the clientPin option in the key's info; names and values are parallel arrays with
    // the same index. It also returns false if the info can't be read or the option is not listed,
    // so false alone does not prove that no PIN is set.
    bool pinSet() {
        fido_cbor_info_t* ci = fido_cbor_info_new();
        bool set = false;
        if (fido_dev_get_cbor_info(dev, ci) == FIDO_OK) {
            char** names = fido_cbor_info_options_name_ptr(ci);
            for (size_t i = 0; i < fido_cbor_info_options_len(ci); ++i)
                if (std::string(names[i]) == "clientPin") set = fido_cbor_info_options_value_ptr(ci)[i];
        }
        fido_cbor_info_free(&ci);
        return set;
    }
    int opened;
};

TEST(Daemon, StateFileKeepsThePinAndPasskeysBetweenRuns) {
    // Declared outside the inner block so that the directory and its state file outlast the first
    // run.
    TempDir dir;
    kytest::SimkeyOptions options;
    options.pcscd = false;
    options.autoTouch = true;  // the demo key's person touches at once
    options.statePath = dir.path() + "/key.state";
    std::string error;
    {
        // The first run ends with this block. Locals go in reverse order, so the device is closed
        // before the environment it talks to.
        auto env = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(env) << error;
        EXPECT_EQ(std::getenv("KY_SIMKEY_SOCKET"), env->hidSocket());
        Device d(env->hidSocket());
        ASSERT_EQ(d.opened, FIDO_OK);
        ASSERT_EQ(fido_dev_set_pin(d.dev, "246810", nullptr), FIDO_OK);
        fido_cred_t* cred = fido_cred_new();
        static const unsigned char cdh[32] = {};
        const unsigned char uid[] = {5};
        fido_cred_set_type(cred, COSE_ES256);
        fido_cred_set_clientdata_hash(cred, cdh, sizeof cdh);
        fido_cred_set_rp(cred, "demo.example", nullptr);
        fido_cred_set_user(cred, uid, 1, "demo", nullptr, nullptr);
        // Makes the credential resident, so that it is stored on the key; the count of 1 after the
        // restart depends on it.
        fido_cred_set_rk(cred, FIDO_OPT_TRUE);
        ASSERT_EQ(fido_dev_make_cred(d.dev, cred, "246810"), FIDO_OK);
        fido_cred_free(&cred);
    }
    auto env = kytest::SimkeyFixture::start(options, &error);
    ASSERT_TRUE(env) << error;
    Device d(env->hidSocket());
    ASSERT_EQ(d.opened, FIDO_OK);
    EXPECT_TRUE(d.pinSet());
    fido_credman_metadata_t* md = fido_credman_metadata_new();
    ASSERT_EQ(fido_credman_get_dev_metadata(d.dev, md, "246810"), FIDO_OK);
    EXPECT_EQ(fido_credman_rk_existing(md), 1u);
    fido_credman_metadata_free(&md);
    // rfind with position 0 tests for a prefix, so the rest of the status line may change freely.
    EXPECT_EQ(env->control("status").rfind("OK present=1 pin=1", 0), 0u);
}

TEST(Daemon, WithoutAStateFileTheKeyStartsFresh) {
    kytest::SimkeyOptions options;
    options.pcscd = false;
    std::string error;
    {
        auto env = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(env) << error;
        Device d(env->hidSocket());
        ASSERT_EQ(d.opened, FIDO_OK);
        ASSERT_EQ(fido_dev_set_pin(d.dev, "1234", nullptr), FIDO_OK);
    }
    // Same options as before, with no state path, so the PIN set in the first run must be gone.
    auto env = kytest::SimkeyFixture::start(options, &error);
    ASSERT_TRUE(env) << error;
    Device d(env->hidSocket());
    ASSERT_EQ(d.opened, FIDO_OK);
    EXPECT_FALSE(d.pinSet());
}

TEST(Daemon, ControlEventsAnswerTheKeysRequests) {
    kytest::SimkeyOptions options;
    options.pcscd = false;
    std::string error;
    auto env = kytest::SimkeyFixture::start(options, &error);
    ASSERT_TRUE(env) << error;
    Device d(env->hidSocket());
    ASSERT_EQ(d.opened, FIDO_OK);
    // No command is waiting yet and automatic touch was not asked for: the event is kept and
    // answers the next request. The first reset uses up the denial, so the second needs the touch
    // that follows.
    ASSERT_EQ(env->control("deny"), "OK");
    EXPECT_EQ(fido_dev_reset(d.dev), FIDO_ERR_OPERATION_DENIED);
    ASSERT_EQ(env->control("touch"), "OK");
    EXPECT_EQ(fido_dev_reset(d.dev), FIDO_OK);
    // The status is read as hex: 30 is the CTAP code that libfido2 calls FIDO_ERR_NOT_ALLOWED. The
    // 1 limits it to one command.
    ASSERT_EQ(env->control("force-ctap 30 1"), "OK");
    EXPECT_EQ(fido_dev_reset(d.dev), FIDO_ERR_NOT_ALLOWED);
}

TEST(Daemon, ControlTouchReachesAWaitingCommand) {
    kytest::SimkeyOptions options;
    options.pcscd = false;
    std::string error;
    auto env = kytest::SimkeyFixture::start(options, &error);
    ASSERT_TRUE(env) << error;
    Device d(env->hidSocket());
    ASSERT_EQ(d.opened, FIDO_OK);
    int result = -1;
    // fido_dev_reset blocks until the key answers, so it gets its own thread. Until the join, only
    // that thread may use the device or touch result.
    std::thread host([&] { result = fido_dev_reset(d.dev); });
    // The control socket stays usable while the key waits for the person.
    bool waiting = false;
    // Up to 1000 polls with 10 ms between them, so about ten seconds before giving up.
    for (int i = 0; i < 1000 && !waiting; ++i) {
        waiting = env->control("status").find("busy=1") != std::string::npos;
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An EXPECT on purpose of the flow below: even if this fails, the touch must be sent and the
    // thread joined, and an ASSERT would return past both.
    EXPECT_TRUE(waiting);
    EXPECT_EQ(env->control("touch"), "OK");
    host.join();
    EXPECT_EQ(result, FIDO_OK);
}

}  // namespace
}  // namespace simkey::test

// The PIV and OpenPGP applets reached by an independent PC/SC client:
// OpenSC's opensc-tool sends the reset sequences through the private pcscd,
// on the key's own reader and on the external (NFC) reader.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <regex>
#include <string>
#include <vector>

#include "SimkeyFixture.h"

namespace {

// One simulated key serves the whole suite, so what a test does to an applet stays for the next
// one. Both tests expect full retry counters at the start, and both end with a reset applet and a
// correct PIN or PW3, which leaves the counters full again.
class AppletOpenSc : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        env_ = kytest::SimkeyFixture::start({}, &error);
        ASSERT_TRUE(env_) << error;
    }
    static void TearDownTestSuite() { env_.reset(); }
    void SetUp() override {
        // ASSERT_TRUE in the suite set-up returns only from that function, so the pointer is
        // checked again before a test body dereferences it.
        ASSERT_TRUE(env_) << "the simulated key did not start";
    }

    // The status words opensc-tool reports for the APDUs, in order, sent in one
    // session with OpenSC's plain driver (no card recognition traffic).
    static std::vector<std::string> send(const std::string& reader, const std::vector<std::string>& apdus) {
        // All APDUs go to one process, because the selected applet must carry over from one
        // command to the next. The quotes keep a reader name with spaces as one shell argument.
        std::string cmd = "opensc-tool -c default -r '" + reader + "'";
        for (const std::string& a : apdus) cmd += " -s " + a;
        cmd += " 2>&1";
        std::string out;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            int status = pclose(p);
            // Only a normal exit is required; the exit code is not looked at, since the status
            // words decide the result.
            EXPECT_TRUE(WIFEXITED(status)) << out;
        }
        std::vector<std::string> sws;
        std::regex re("SW1=0x([0-9A-Fa-f]{2}), SW2=0x([0-9A-Fa-f]{2})");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
            std::string sw = (*it)[1].str() + (*it)[2].str();
            // Upper case makes the strings comparable with the expected lists, so 63c2 becomes
            // 63C2.
            for (char& c : sw) c = char(toupper(c));
            sws.push_back(sw);
        }
        // A failed popen or a run that broke off gives too few status words. The tool's output is
        // then printed, and the shorter list still goes to the caller.
        EXPECT_EQ(sws.size(), apdus.size()) << out;
        return sws;
    }

    static std::unique_ptr<kytest::SimkeyFixture> env_;
};

std::unique_ptr<kytest::SimkeyFixture> AppletOpenSc::env_;

// The first reset (FB) answers 6985 because PIN and PUK still have tries. Three wrong PINs count
// down 63C2, 63C1, 63C0 and a fourth gives 6983; three wrong PUKs reach 63C0, which is already
// enough for the second reset to succeed. The PIN 123456, padded with FF to eight bytes, then
// verifies.
TEST_F(AppletOpenSc, PivResetOnTheKeysReader) {
    const std::string badPin = "00:20:00:80:08:FF:FF:FF:FF:FF:FF:FF:FF";
    const std::string badPuk = "00:20:00:81:08:FF:FF:FF:FF:FF:FF:FF:FF";
    auto sws = send(env_->keyReader(), {
                                           "EE:EE:EE:EE:08:4B:59:43:4F:53:08:02:01",
                                           "00:A4:04:00:0B:A0:00:00:03:08:00:00:10:00:01:00:00",
                                           "00:FB:00:00:00",
                                           badPin, badPin, badPin, badPin,
                                           badPuk, badPuk, badPuk,
                                           "00:FB:00:00:00",
                                           "00:20:00:80:08:31:32:33:34:35:36:FF:FF",
                                           "EE:EE:EE:EE:07:4B:59:43:4F:53:08:00",
                                       });
    EXPECT_EQ(sws, (std::vector<std::string>{"9000", "9000", "6985", "63C2", "63C1", "63C0", "6983", "63C2", "63C1",
                                             "63C0", "9000", "9000", "9000"}));
}

// Wrong PW3 attempts answer 6982 without a count, and the fourth gives 6983. TERMINATE is accepted
// here because PW3 is blocked, not verified. The empty VERIFY then shows the state: 6285 while
// terminated, 63C3 (three tries) after ACTIVATE, and last the PW3 12345678 is accepted.
TEST_F(AppletOpenSc, OpenPgpResetOnTheExternalReader) {
    const std::string badPw3 = "00:20:00:83:10:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF";
    auto sws = send(env_->nfcReader(), {
                                           "00:A4:04:00:06:D2:76:00:01:24:01",
                                           badPw3, badPw3, badPw3, badPw3,
                                           "00:E6:00:00",
                                           "00:20:00:83",
                                           "00:44:00:00",
                                           "00:20:00:83",
                                           "00:20:00:83:08:31:32:33:34:35:36:37:38",
                                       });
    EXPECT_EQ(sws, (std::vector<std::string>{"9000", "6982", "6982", "6982", "6983", "9000", "6285", "9000", "63C3",
                                             "9000"}));
}

}  // namespace

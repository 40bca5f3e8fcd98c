// libfido2's own tools (fido2-token, fido2-cred, fido2-assert) and the library
// on one simulated key, both through the stand-in /dev/hidraw nodes: what one
// makes the other uses or deletes, and the tools keep their answers while the
// library works on the key beside them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HidrawFixture.h"
#include "SimkeyFixture.h"
#include "fidolane_abi.h"
#include "support/DeviceWays.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

const char kPin[] = "271828";
const char kOtherPin[] = "1414213";
constexpr uint8_t kFidoInterface = 1;

const uint8_t* U8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

std::string Text(const BlkDataTag& d) { return std::string(reinterpret_cast<const char*>(d.m_u1Data), d.m_u4Len); }

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct ToolRun {
    int status = -1;     // the exit code; -1 when it did not exit normally
    std::string output;  // stdout
    std::string errors;  // stderr: the PIN prompts and the messages
};

std::ostream& operator<<(std::ostream& os, const ToolRun& r)
{
    return os << "exit " << r.status << "\n" << r.output << r.errors;
}

std::string ReadAll(int fd)
{
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(fd);
    return text;
}

// The tools get this process's environment: the preloaded hidraw shim and
// the fixture's variables. Under the sanitizer build the shim needs the
// sanitizer runtime preloaded before it; the tools themselves are not built
// with it, so their own leaks are none of this test's business.
std::vector<std::string> ToolEnvironment()
{
    std::vector<std::string> env;
    std::string asanOptions = "ASAN_OPTIONS=detect_leaks=0";
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
            asanOptions = entry + ":detect_leaks=0";
        else
            env.push_back(entry);
    }
    env.push_back(asanOptions);
    return env;
}

// Runs a tool in a session of its own (no terminal: its PIN prompts read the
// given input from stdin) and collects what it prints.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& input = "")
{
    ToolRun run;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> env = ToolEnvironment();
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned == 0 && !input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    // The tools print little: stderr fits its pipe while stdout is read.
    run.output = ReadAll(out[0]);
    run.errors = ReadAll(err[0]);
    int status = 0;
    if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (spawned != 0) run.errors = std::string("cannot start ") + args[0] + ": " + strerror(spawned);
    return run;
}

class HidrawPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kytest::SimkeyOptions options;
        options.autoTouch = true;
        options.pcscd = false;
        std::string error;
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        hidraw_ = kytest::HidrawFixture::start(*key_, &error);
        ASSERT_TRUE(hidraw_) << error;
        node_ = hidraw_->node(kFidoInterface);
        ASSERT_FALSE(node_.empty());
        KyFidoInit(keytest::AcceptAll, keytest::AcceptAllCards);
        std::string name = keytest::DeviceNameOf(*key_, keytest::Way::FidoHid);
        ASSERT_NE(name.find("#hidraw&" + node_.substr(strlen("/dev/hidraw")) + "#"), std::string::npos) << name;
        ASSERT_EQ(KyFidoConnect(name.c_str(), &h_), 0u) << name;
    }
    void TearDown() override
    {
        if (h_) KyFidoDisconnect(h_);
        hidraw_.reset();
        key_.reset();
    }

    // A file of input lines for fido2-cred or fido2-assert.
    std::string InputFile(const std::string& name, const std::vector<std::string>& lines)
    {
        std::string path = key_->dir() + "/" + name;
        std::ofstream f(path);
        for (const std::string& l : lines) f << l << "\n";
        return path;
    }

    Bytes PinToken(const char* pin)
    {
        uint8_t buf[32] = {};
        uint32_t len = sizeof buf;
        EXPECT_EQ(KyFidoVerifyPin(h_, U8(pin), uint32_t(strlen(pin)), buf, &len), 0u) << pin;
        return Bytes(buf, buf + len);
    }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    std::unique_ptr<kytest::HidrawFixture> hidraw_;
    std::string node_;
    void* h_ = nullptr;
};

// Base64 of the credential id fidolane lists, to compare with the tools' output.
std::string Base64(const Bytes& b)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < b.size(); i += 3) {
        uint32_t v = uint32_t(b[i]) << 16 | (i + 1 < b.size() ? uint32_t(b[i + 1]) << 8 : 0) |
                     (i + 2 < b.size() ? b[i + 2] : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < b.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

TEST_F(HidrawPeerTest, ToolsAndLibraryShareOnePinOnePasskeyAndOneFingerprint)
{
    // The PIN: set by fido2-token, proven to the library, changed by the
    // library; then the tools need the new one.
    ToolRun set = RunTool({"fido2-token", "-S", node_}, std::string(kPin) + "\n" + kPin + "\n");
    ASSERT_EQ(set.status, 0) << set;
    EXPECT_EQ(PinToken(kPin).size(), 32u);
    ASSERT_EQ(KyFidoChangePin(h_, U8(kPin), 6, U8(kOtherPin), 7), 0u);

    // The passkey: made by fido2-cred with the PIN the library set, listed by
    // the library, used by fido2-assert, deleted by the library; then the
    // tools find it no more.
    const std::string cdh = "9Rm1dg9Qx6rDs8Ha4tdPmFn2kEGu3dDCLaYHIZjnXNE=";  // any 32 bytes
    const std::string userId = "dXNlci0x";                                     // "user-1"
    const std::string credIn = InputFile("cred.in", {cdh, "peer.example", "mika", userId});
    ToolRun oldPin = RunTool({"fido2-cred", "-M", "-r", "-i", credIn, node_}, std::string(kPin) + "\n");
    EXPECT_NE(oldPin.status, 0) << oldPin;
    EXPECT_NE(oldPin.errors.find("FIDO_ERR_PIN_INVALID"), std::string::npos) << oldPin;
    ToolRun made = RunTool({"fido2-cred", "-M", "-r", "-i", credIn, node_}, std::string(kOtherPin) + "\n");
    ASSERT_EQ(made.status, 0) << made;
    auto list = std::make_unique<BlkEnumCredentialsTag>();
    memset(list.get(), 0, sizeof *list);
    ASSERT_EQ(KyFidoEnumCredential(h_, U8(kOtherPin), 7, list.get()), 0u);
    ASSERT_EQ(list->m_u4Existing, 1u);
    const BlkCredentialTag& c = list->m_credentials[0];
    EXPECT_EQ(Text(c.m_rpId), "peer.example");
    EXPECT_EQ(Text(c.m_userName), "mika");
    const Bytes id(c.m_credentialId.m_u1Data, c.m_credentialId.m_u1Data + c.m_credentialId.m_u4Len);
    // fido2-cred prints the credential id as the fifth line.
    const std::vector<std::string> lines = Lines(made.output);
    ASSERT_GE(lines.size(), 5u) << made;
    EXPECT_EQ(lines[4], Base64(id)) << made;
    // A discoverable assertion finds it and names its user.
    const std::string assertIn = InputFile("assert.in", {cdh, "peer.example"});
    ToolRun used = RunTool({"fido2-assert", "-G", "-r", "-i", assertIn, node_});
    EXPECT_EQ(used.status, 0) << used;
    EXPECT_NE(used.output.find(userId), std::string::npos) << used;
    ToolRun rps = RunTool({"fido2-token", "-L", "-r", node_}, std::string(kOtherPin) + "\n");
    EXPECT_EQ(rps.status, 0) << rps;
    EXPECT_NE(rps.output.find("peer.example"), std::string::npos) << rps;
    ASSERT_EQ(KyFidoRemoveCredential(h_, U8(kOtherPin), 7, id.data(), uint32_t(id.size())), 0u);
    ToolRun gone = RunTool({"fido2-assert", "-G", "-r", "-i", assertIn, node_});
    EXPECT_NE(gone.status, 0) << gone;
    EXPECT_NE(gone.errors.find("FIDO_ERR_NO_CREDENTIALS"), std::string::npos) << gone;
    rps = RunTool({"fido2-token", "-L", "-r", node_}, std::string(kOtherPin) + "\n");
    EXPECT_NE(rps.status, 0) << rps;
    EXPECT_NE(rps.errors.find("FIDO_ERR_NO_CREDENTIALS"), std::string::npos) << rps;

    // The fingerprint: enrolled by the library, listed and deleted by fido2-token.
    Bytes token = PinToken(kOtherPin);
    ASSERT_EQ(KyFidoFpEnroll(h_, 0, "peer-thumb", token.data(), uint32_t(token.size())), 0u);
    BlkFpEnumInfoTag fingers;
    memset(&fingers, 0, sizeof fingers);
    ASSERT_EQ(KyFidoFpEnum(h_, &fingers, token.data(), uint32_t(token.size())), 0u);
    ASSERT_EQ(fingers.m_u1Count, 1);
    ToolRun listed = RunTool({"fido2-token", "-L", "-e", node_}, std::string(kOtherPin) + "\n");
    ASSERT_EQ(listed.status, 0) << listed;
    // One line per template: its number, its id in Base64, its name.
    std::string templateId;
    for (const std::string& line : Lines(listed.output)) {
        std::istringstream words(line);
        std::string number, base64, name;
        if (words >> number >> base64 >> name && number == "00:" && name == "peer-thumb") templateId = base64;
    }
    ASSERT_FALSE(templateId.empty()) << listed;
    ToolRun deleted = RunTool({"fido2-token", "-D", "-e", "-i", templateId, node_}, std::string(kOtherPin) + "\n");
    ASSERT_EQ(deleted.status, 0) << deleted;
    token = PinToken(kOtherPin);
    memset(&fingers, 0, sizeof fingers);
    ASSERT_EQ(KyFidoFpEnum(h_, &fingers, token.data(), uint32_t(token.size())), 0u);
    EXPECT_EQ(fingers.m_u1Count, 0) << "deleted by fido2-token";
}

// RFC 4226 Appendix D: the HOTP values of "12345678901234567890" for counters 0 to 9.
const char* const kRfc4226Codes[] = {"755224", "287082", "359152", "969429", "338314",
                                     "254676", "287922", "162583", "399871", "520489"};

TEST_F(HidrawPeerTest, Fido2TokenAnswersTheSameWhileTheLibraryComputesCodes)
{
    // The answer with the key to itself.
    const ToolRun alone = RunTool({"fido2-token", "-I", node_});
    ASSERT_EQ(alone.status, 0) << alone;
    ASSERT_NE(alone.output.find("FIDO_2_0"), std::string::npos) << alone;
    ASSERT_NE(alone.output.find("caps: 0x04"), std::string::npos) << "CBOR: " << alone;

    // The library computes codes over the same FIDO interface, without pause.
    std::atomic<bool> stop{false};
    std::mutex m;
    std::condition_variable cv;
    int codes = 0, wrong = 0;
    std::string firstWrong;
    std::thread library([&] {
        for (unsigned counter = 10; !stop; ++counter) {
            if (counter == 10) {
                KyOTPDeleteAccount(h_, "rfc", nullptr);
                uint32_t r = KyOTPAddAccount(h_, "rfc", nullptr, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 0, 1, 30, 6, 0);
                counter = 0;
                if (r != 0) {
                    std::lock_guard<std::mutex> lock(m);
                    ++wrong;
                    if (firstWrong.empty()) firstWrong = "add account: " + std::to_string(r);
                }
            }
            char code[32] = "-";
            uint32_t r = KyOTPRefreshHOTPToken(h_, "rfc", nullptr, code);
            std::lock_guard<std::mutex> lock(m);
            ++codes;
            if (r != 0 || strcmp(code, kRfc4226Codes[counter]) != 0) {
                ++wrong;
                if (firstWrong.empty())
                    firstWrong = "counter " + std::to_string(counter) + ": " + std::to_string(r) + " " + code;
            }
            cv.notify_all();
        }
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return codes > 0; });
    }
    int codesBefore = 0;
    {
        std::lock_guard<std::mutex> lock(m);
        codesBefore = codes;
    }
    int differing = 0;
    std::string firstDiffering;
    for (int run = 0; run < 40; ++run) {
        ToolRun r = RunTool({"fido2-token", "-I", node_});
        if (r.status != 0 || r.output != alone.output) {
            ++differing;
            if (firstDiffering.empty()) firstDiffering = "run " + std::to_string(run) + ": exit " + std::to_string(r.status) + "\n" + r.output + r.errors;
        }
    }
    stop = true;
    library.join();
    EXPECT_EQ(differing, 0) << firstDiffering;
    EXPECT_EQ(wrong, 0) << firstWrong;
    EXPECT_GT(codes, codesBefore) << "the library worked beside the tool";
}

}  // namespace

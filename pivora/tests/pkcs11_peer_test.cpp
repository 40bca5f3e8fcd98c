// libpivora.so, unchanged, as the PKCS#11 module of independent hosts:
// OpenSC's pkcs11-tool and GnuTLS's p11tool against the simulated key's PIV
// card over a private pcscd. The user PIN and the reader name come from the
// key's configuration; the texts from the build's pivora.cfg.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "SimkeyFixture.h"
#include "TestFiles.h"

namespace {

struct ToolRun {
    int status = -1;
    std::string out;
};

ToolRun RunTool(const std::string& cmd)
{
    ToolRun r;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        const int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

// A host program with its standard input and output on pipes, for tools that prompt.
class Interactive {
public:
    explicit Interactive(const std::vector<std::string>& argv)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(in[1]);
            close(out[0]);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Interactive()
    {
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void Send(const std::string& line) { EXPECT_EQ(write(in_, line.data(), line.size()), ssize_t(line.size())); }
    // Reads until text has appeared after the read position; false when the
    // program ends or a minute passes first (the card moves in seconds).
    bool WaitFor(const std::string& text)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen_.find(text, pos_) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            seen_.append(buf, size_t(n));
        }
        pos_ = seen_.find(text, pos_) + text.size();
        return true;
    }
    // What the program wrote since the last call.
    std::string Since(size_t mark) const { return seen_.substr(mark); }
    size_t Mark() const { return seen_.size(); }
    int Finish()
    {
        close(in_);
        in_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string seen_;
    size_t pos_ = 0;
};

class Pkcs11Peers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.hid = false;
        key_ = kytest::SimkeyFixture::start(options, &error).release();
        ASSERT_NE(key_, nullptr) << error;
        const auto conf = pivtest::ReadKeyConf(key_->keyConfigPath());
        pin_ = conf.at("piv.pin");
        serial_ = conf.at("piv.serial");
    }
    static void TearDownTestSuite()
    {
        delete key_;
        key_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(key_, nullptr); }
    static std::string Module() { return pivtest::BuildBinDir() + "/libpivora.so"; }
    static std::string Tool(const std::string& args)
    {
        return "pkcs11-tool --module " + Module() + " " + args;
    }

    static kytest::SimkeyFixture* key_;
    static std::string pin_;
    static std::string serial_;
};

kytest::SimkeyFixture* Pkcs11Peers::key_ = nullptr;
std::string Pkcs11Peers::pin_;
std::string Pkcs11Peers::serial_;

TEST_F(Pkcs11Peers, InfoSlotsAndTokens)
{
    const ToolRun info = RunTool(Tool("-I"));
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Cryptoki version 2.20"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Library          pivora PKCS#11 library (ver 1.2)"), std::string::npos) << info.out;

    const ToolRun slots = RunTool(Tool("-L -v"));
    ASSERT_EQ(slots.status, 0) << slots.out;
    EXPECT_NE(slots.out.find("Slot 0 (0x1): pivora smart-card slot"), std::string::npos) << slots.out;
    EXPECT_NE(slots.out.find("Slot 0 (0x1): pivora smart-card slot\n  manufacturer:  Norvex\n"), std::string::npos)
        << slots.out;
    EXPECT_NE(slots.out.find("flags:         token present, removable device, hardware slot"), std::string::npos)
        << slots.out;

    const ToolRun tokens = RunTool(Tool("-T -v"));
    ASSERT_EQ(tokens.status, 0) << tokens.out;
    // Verbose: a card that has never been personalised shows its details too.
    const std::string lines[] = {
        "token label        : Norvex Token\n",  // the configured default label
        "token manufacturer : Norvex\n",
        "token flags        : login required, rng, SO PIN to be changed, PIN initialized, user PIN to be changed\n",
        "serial num         : " + serial_ + "\n",
    };
    for (const std::string& line : lines) EXPECT_NE(tokens.out.find(line), std::string::npos) << line << tokens.out;

    const ToolRun listed = RunTool("p11tool --provider " + Module() + " --list-tokens");
    ASSERT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("Type: Hardware token"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("Label: Norvex Token"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("serial=" + serial_), std::string::npos) << listed.out;
}

TEST_F(Pkcs11Peers, LoginAndRandomData)
{
    char dir[] = "/tmp/pkcs11-peer-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/random.bin";
    const ToolRun random = RunTool(Tool("--login --pin " + pin_ + " --generate-random 32 --output-file " + out));
    ASSERT_EQ(random.status, 0) << random.out;
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    unlink(out.c_str());
    rmdir(dir);

    const ToolRun wrong = RunTool(Tool("--login --pin 999999 --generate-random 8"));
    EXPECT_NE(wrong.status, 0);
    EXPECT_NE(wrong.out.find("CKR_PIN_INCORRECT"), std::string::npos) << wrong.out;
    // The good PIN still logs in: the failed try was counted, not the PIN blocked.
    const ToolRun again = RunTool(Tool("--login --pin " + pin_ + " --generate-random 8 --output-file /dev/null"));
    EXPECT_EQ(again.status, 0) << again.out;
}

TEST_F(Pkcs11Peers, ChangePinAndBack)
{
    const std::string other = "246810";
    const ToolRun change = RunTool(Tool("--login --pin " + pin_ + " --change-pin --new-pin " + other));
    ASSERT_EQ(change.status, 0) << change.out;
    const ToolRun login = RunTool(Tool("--login --pin " + other + " --generate-random 4 --output-file /dev/null"));
    EXPECT_EQ(login.status, 0) << login.out;
    const ToolRun back = RunTool(Tool("--login --pin " + other + " --change-pin --new-pin " + pin_));
    ASSERT_EQ(back.status, 0) << back.out;
    const ToolRun old = RunTool(Tool("--login --pin " + pin_ + " --generate-random 4 --output-file /dev/null"));
    EXPECT_EQ(old.status, 0) << old.out;
}

// Each pass sends a return and reads the slot list the tool prints then.
TEST_F(Pkcs11Peers, HotplugWhileTheCardLeavesAndReturns)
{
    Interactive tool({"pkcs11-tool", "--module", Module(), "--test-hotplug"});
    const std::string prompt = "press return";
    const std::string slot = "Slot 0 (0x1): pivora smart-card slot";
    auto step = [&](const std::string& command, const std::string& wait) {
        const size_t mark = tool.Mark();
        tool.Send("\n");
        if (!command.empty()) {
            EXPECT_EQ(key_->control(command), "OK");
            EXPECT_TRUE(key_->waitForCard(key_->keyReader(), command == "insert"));
        }
        EXPECT_TRUE(tool.WaitFor(wait)) << tool.Since(mark);
        EXPECT_TRUE(tool.WaitFor(prompt)) << tool.Since(mark);
        return tool.Since(mark);
    };

    // First pass: C_GetSlotList after each return; the card leaves between two.
    ASSERT_TRUE(tool.WaitFor("using C_GetSlotList()"));
    ASSERT_TRUE(tool.WaitFor(prompt));
    std::string seen = step("", "Available slots:");
    EXPECT_NE(seen.find(slot + "\n  token "), std::string::npos) << seen;
    EXPECT_EQ(key_->control("remove"), "OK");
    ASSERT_TRUE(key_->waitForCard(key_->keyReader(), false));
    seen = step("", "Available slots:");
    EXPECT_EQ(seen.find(slot), std::string::npos) << seen;
    EXPECT_EQ(key_->control("insert"), "OK");
    ASSERT_TRUE(key_->waitForCard(key_->keyReader(), true));
    seen = step("", "Available slots:");
    EXPECT_NE(seen.find(slot + "\n  token "), std::string::npos) << seen;
    tool.Send("x\n");

    // Second pass: C_WaitForSlotEvent blocks until the card moves. The
    // arrival left from the first pass is reported at once.
    ASSERT_TRUE(tool.WaitFor("using C_WaitForSlotEvent()"));
    ASSERT_TRUE(tool.WaitFor(prompt));
    step("", "event on slot 0x1");
    seen = step("remove", "event on slot 0x1");
    EXPECT_EQ(seen.find(slot), std::string::npos) << seen;
    seen = step("insert", "event on slot 0x1");
    EXPECT_NE(seen.find(slot + "\n  token "), std::string::npos) << seen;
    tool.Send("x\n");
    EXPECT_EQ(tool.Finish(), 0);
}

}  // namespace

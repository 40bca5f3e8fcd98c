// The peer tests' common ground: libpivora.so, unchanged, loaded by
// independent host programs against the simulated key's PIV card over a
// private pcscd. The user PIN and the serial come from the key's
// configuration. In a sanitizer build the hosts get the sanitizer runtime
// preloaded (PIVORA_PEER_PRELOAD), since the module needs it first.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "SimkeyFixture.h"
#include "TestFiles.h"

namespace pivtest {

// "LD_PRELOAD=... " for a host program's command line, or nothing.
inline std::string HostPrefix()
{
    const char* preload = getenv("PIVORA_PEER_PRELOAD");
    if (!preload || !*preload) return "";
    return std::string("env LD_PRELOAD=") + preload + " ASAN_OPTIONS=detect_leaks=0 ";
}


struct ToolRun {
    int status = -1;
    std::string out;
};

inline ToolRun RunTool(const std::string& cmd)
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
            if (const char* preload = getenv("PIVORA_PEER_PRELOAD"); preload && *preload) {
                setenv("LD_PRELOAD", preload, 1);
                setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            }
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
        return HostPrefix() + "pkcs11-tool --module " + Module() + " " + args;
    }

    static inline kytest::SimkeyFixture* key_ = nullptr;
    static inline std::string pin_;
    static inline std::string serial_;
};

}  // namespace pivtest

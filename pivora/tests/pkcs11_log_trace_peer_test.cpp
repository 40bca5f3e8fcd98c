// What the log ring shows of a PKCS#11 call that dies or waits: a call's
// records are held in its thread until it returns, and must reach the ring
// before the call asks the card or waits. The hosts are pkcs11-tool with
// libpivora.so, unchanged, against the simulated key's PIV card over a
// private pcscd; the ring is read from this process.
#include "P11PeerFixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <thread>

#include "LogLines.h"

namespace {

using namespace pivtest;

bool Has(const std::vector<LogLine>& records, const std::string& text)
{
    for (const LogLine& r : records)
        if (r.message.find(text) != std::string::npos) return true;
    return false;
}

// A host command line run through the shell in a process of its own, with
// its output thrown away.
pid_t StartHost(const std::string& cmd)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", (cmd + " >/dev/null 2>&1").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Another program's card transaction on the key's reader, held while it lives.
class OtherTransaction {
public:
    explicit OtherTransaction(const std::string& reader)
    {
        DWORD protocol = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_) != SCARD_S_SUCCESS) return;
        if (SCardConnect(ctx_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                         &protocol) != SCARD_S_SUCCESS)
            return;
        held_ = SCardBeginTransaction(card_) == SCARD_S_SUCCESS;
    }
    ~OtherTransaction()
    {
        End();
        if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        if (ctx_) SCardReleaseContext(ctx_);
    }
    bool Held() const { return held_; }
    void End()
    {
        if (held_) SCardEndTransaction(card_, SCARD_LEAVE_CARD);
        held_ = false;
    }

private:
    SCARDCONTEXT ctx_ = 0;
    SCARDHANDLE card_ = 0;
    bool held_ = false;
};

class LogTracePeers : public ::testing::Test, protected PeerKey {
protected:
    static void SetUpTestSuite() { Start(false); }
    static void TearDownTestSuite() { Stop(); }
    void SetUp() override { ASSERT_NE(key_, nullptr); }
};

// A host ended (SIGKILL) as C_Login sends the PIN: the ring holds C_Login's
// start line, and no end.
TEST_F(LogTracePeers, AHostKilledInsideCLoginLeavesItsStartLine)
{
    LogLines ring;
    const char* peer = getenv("PIVORA_PEER_PRELOAD");
    const std::string preload = (peer && *peer ? std::string(peer) + ":" : "") + PIVORA_PCSC_DEATH_SHIM;
    const ToolRun run = RunTool("env LD_PRELOAD=" + preload + " ASAN_OPTIONS=detect_leaks=0 pkcs11-tool --module " +
                                Module() + " --slot " + pivSlot_ + " --login --pin " + pin_ + " -O");
    ASSERT_NE(run.out.find("pcsc shim: process ended at VERIFY"), std::string::npos) << run.out;
    const std::vector<LogLine> records = ring.Drain();
    EXPECT_TRUE(Has(records, "C_OpenSession : end"));
    EXPECT_TRUE(Has(records, "C_Login : start"));
    EXPECT_FALSE(Has(records, "C_Login : end"));
}

// A host whose C_Initialize waits for another program's card transaction:
// its start line is in the ring while it waits.
TEST_F(LogTracePeers, AHostWaitingForAnotherProgramShowsItsStartLine)
{
    LogLines ring;
    OtherTransaction other(key_->keyReader());
    ASSERT_TRUE(other.Held());
    const pid_t host = StartHost(Pkcs11Tool(pivSlot_, "-O"));
    ASSERT_GT(host, 0);
    std::vector<LogLine> records;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Has(records, "C_Initialize : start") && std::chrono::steady_clock::now() < until) {
        for (LogLine& r : ring.Drain()) records.push_back(std::move(r));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the poll's pace, not a wait for the host
    }
    EXPECT_TRUE(Has(records, "C_Initialize : start"));
    // Still waiting: nothing ended the call while the transaction is held.
    int status = 0;
    EXPECT_EQ(waitpid(host, &status, WNOHANG), 0);
    for (LogLine& r : ring.Drain()) records.push_back(std::move(r));
    EXPECT_FALSE(Has(records, "C_Initialize : end"));
    other.End();
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (LogLine& r : ring.Drain()) records.push_back(std::move(r));
    EXPECT_TRUE(Has(records, "C_Initialize : end"));
}

}  // namespace

// The peer tests' common ground: libpivora.so, unchanged, loaded by
// independent host programs against the simulated key's PIV card and its
// file-system card over a private pcscd. The PIV card's user PIN and the
// serials come from the key's configuration. In a sanitizer build the hosts get the sanitizer runtime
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
#include <ostream>
#include <string>
#include <vector>

#include "SimkeyFixture.h"
#include "TestFiles.h"
#include "ToolRun.h"

namespace pivtest {

// "LD_PRELOAD=... " for a host program's command line, or nothing.
inline std::string HostPrefix()
{
    const char* preload = getenv("PIVORA_PEER_PRELOAD");
    if (!preload || !*preload) return "";
    return std::string("env LD_PRELOAD=") + preload + " ASAN_OPTIONS=detect_leaks=0 ";
}



// An EC public key (SubjectPublicKeyInfo, DER) from the "EC_POINT:" line of
// a pkcs11-tool listing, for P-256 or P-384: the tool cannot rebuild every
// EC key itself, and under the sanitizer runtime reads freed memory doing so.
inline bool EcPublicKeyFromListing(const std::string& listing, bool p384, const std::string& derPath)
{
    const size_t at = listing.find("EC_POINT:   04");
    if (at == std::string::npos) return false;
    std::string point = listing.substr(at + 12, listing.find('\n', at) - at - 12);
    point = point.substr(point.compare(2, 2, "81") == 0 ? 6 : 4);  // the OCTET STRING's header
    const std::string hex = (p384 ? "3076301006072a8648ce3d020106052b81040022036200"
                                  : "3059301306072a8648ce3d020106082a8648ce3d030107034200") + point;
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoul(hex.substr(i, 2), nullptr, 16));
    FILE* f = fopen(derPath.c_str(), "wb");
    if (!f) return false;
    const bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && written;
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

// The cards of the peer tests: simkey's PIV card and its file-system card,
// both in their readers for the whole suite.
enum class Card { Piv, FileSystem };

inline std::string CardName(const ::testing::TestParamInfo<Card>& info)
{
    return info.param == Card::Piv ? "Piv" : "FileSystem";
}

inline void PrintTo(Card card, std::ostream* os)
{
    *os << (card == Card::Piv ? "Piv" : "FileSystem");
}

// One simulated key with both cards. The file-system card comes blank; a
// test that uses it has the module initialise it first, as an application
// would (C_InitToken, then C_InitPIN under an SO login).
class PeerKey {
public:
    static constexpr const char* kFsSoPin = "27182818";
    static constexpr const char* kFsUserPin = "31415926";
    static constexpr const char* kFsLabel = "FS Peer Token";

    // With the NFC card, the key's PIV card is also on its NFC reader: two
    // tokens with one serial, pivSlot_ the one listed last.
    static void Start(bool withFsCard = true, bool withNfcCard = false)
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.hid = false;
        options.fsCard = withFsCard;
        options.nfcCard = withNfcCard;
        key_ = kytest::SimkeyFixture::start(options, &error).release();
        ASSERT_NE(key_, nullptr) << error;
        fsInitialised_ = false;
        const auto conf = pivtest::ReadKeyConf(key_->keyConfigPath());
        pin_ = conf.at("piv.pin");
        serial_ = conf.at("piv.serial");
        fsSerial_ = conf.at("xtoken.serial");
        fsSerial_ = fsSerial_.substr(fsSerial_.size() > 16 ? fsSerial_.size() - 16 : 0);  // the token's last 16
        ASSERT_TRUE(FindSlots(withFsCard));
    }
    // The blank file-system card initialised through the module, once per key.
    static void InitialiseFsCard()
    {
        if (fsInitialised_) return;
        const ToolRun init = RunTool(Pkcs11Tool(fsSlot_, std::string("--init-token --so-pin ") + kFsSoPin +
                                                " --label '" + kFsLabel + "'"));
        ASSERT_EQ(init.status, 0) << init.out;
        const ToolRun pin = RunTool(Pkcs11Tool(fsSlot_, std::string("--login --login-type so --so-pin ") + kFsSoPin +
                                               " --init-pin --pin " + kFsUserPin));
        ASSERT_EQ(pin.status, 0) << pin.out;
        fsInitialised_ = true;
    }
    static void Stop()
    {
        delete key_;
        key_ = nullptr;
    }
    static std::string Module() { return pivtest::BuildBinDir() + "/libpivora.so"; }
    // pkcs11-tool on one slot ("0x1"); no slot: the tool's own choice.
    static std::string Pkcs11Tool(const std::string& slot, const std::string& args)
    {
        return HostPrefix() + "pkcs11-tool --module " + Module() + (slot.empty() ? "" : " --slot " + slot) + " " + args;
    }

    static inline kytest::SimkeyFixture* key_ = nullptr;
    static inline std::string pin_, serial_, fsSerial_;
    static inline std::string pivSlot_, fsSlot_;  // "0x1" and the like
    static inline bool fsInitialised_ = false;

private:
    // Each card's slot id, by the serial number its token reports.
    static bool FindSlots(bool withFsCard)
    {
        const ToolRun listed = RunTool(Pkcs11Tool("", "-L -v"));
        std::string slot;
        size_t at = 0;
        while (at < listed.out.size()) {
            size_t end = listed.out.find('\n', at);
            if (end == std::string::npos) end = listed.out.size();
            const std::string line = listed.out.substr(at, end - at);
            at = end + 1;
            if (line.compare(0, 5, "Slot ") == 0 && line.find("(0x") != std::string::npos)
                slot = line.substr(line.find("(0x") + 1, line.find(')') - line.find("(0x") - 1);
            const size_t s = line.find("serial num         : ");
            if (s == std::string::npos) continue;
            const std::string serial = line.substr(s + 21);
            if (serial == serial_) pivSlot_ = slot;
            if (serial == fsSerial_) fsSlot_ = slot;
        }
        EXPECT_FALSE(pivSlot_.empty()) << listed.out;
        if (!withFsCard) return !pivSlot_.empty();
        EXPECT_FALSE(fsSlot_.empty()) << listed.out;
        return !pivSlot_.empty() && !fsSlot_.empty();
    }
};

// A test over each card in turn: what the module shows and does the same way
// on both. The card's PIN, serial number and slot follow the parameter.
class Pkcs11Peers : public ::testing::TestWithParam<Card>, protected PeerKey {
protected:
    static void SetUpTestSuite() { Start(); }
    static void TearDownTestSuite() { Stop(); }
    void SetUp() override
    {
        ASSERT_NE(key_, nullptr);
        if (!Piv()) InitialiseFsCard();
    }
    bool Piv() const { return GetParam() == Card::Piv; }
    std::string Pin() const { return Piv() ? pin_ : kFsUserPin; }
    std::string Serial() const { return Piv() ? serial_ : fsSerial_; }
    std::string SlotId() const { return Piv() ? pivSlot_ : fsSlot_; }
    std::string Tool(const std::string& args) const { return Pkcs11Tool(SlotId(), args); }
    // A p11tool URL naming this card's token.
    std::string TokenUrl(const std::string& rest = "") const { return "pkcs11:serial=" + Serial() + rest; }
};

// Tests of both cards at once, the file-system card as it comes.
class Pkcs11CardPeers : public ::testing::Test, protected PeerKey {
protected:
    static void SetUpTestSuite() { Start(); }
    static void TearDownTestSuite() { Stop(); }
    void SetUp() override { ASSERT_NE(key_, nullptr); }
};

// The PIV card alone in the key's readers: a host that takes the first slot
// with a token finds it.
class Pkcs11PivPeers : public ::testing::Test, protected PeerKey {
protected:
    static void SetUpTestSuite() { Start(false); }
    static void TearDownTestSuite() { Stop(); }
    void SetUp() override { ASSERT_NE(key_, nullptr); }
    static std::string Tool(const std::string& args) { return Pkcs11Tool(pivSlot_, args); }
};

// The file-system card, blank as it leaves the factory.
class Pkcs11BlankCardPeers : public Pkcs11CardPeers {
protected:
    static std::string Fs(const std::string& args) { return Pkcs11Tool(fsSlot_, args); }
    // The file-system card's slot in a slot or token listing.
    static std::string FsBlock(const std::string& listing)
    {
        const size_t at = listing.find("(" + fsSlot_ + "): ");
        return at == std::string::npos ? "" : listing.substr(at, listing.find("\nSlot ", at) - at);
    }
};

// Runs a test's own calls into the module in a child of the test process,
// which ends with _exit: the leak check of a sanitizer build, run when a
// process that loaded the module ends, crashes on thread-local storage of a
// library the module brought in, whatever the test found. The child's
// failures are printed as they happen and fail the test here.
template <typename Body>
inline void CallsInChild(Body body)
{
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the calls in the child failed (above)";
}

}  // namespace pivtest

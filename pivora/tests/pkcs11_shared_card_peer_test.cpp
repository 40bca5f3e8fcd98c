// Several processes with libpivora.so on one PIV card of the simulated key,
// over a private pcscd: logins held by several processes at once (a logout
// or a closed session of one never logs out another; the last one logs the
// card out), and what a process after another one sends to the card (the
// shared listing cache), counted in the key's wire log.
#include "P11PeerFixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <winscard.h>

#include <cstring>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "P11Worker.h"
#include "WireLog.h"

namespace {

using namespace pivtest;

const char kKeyLabel[] = "shared-login";

size_t CountWith(const std::vector<std::string>& frames, const std::string& head)
{
    size_t n = 0;
    for (const std::string& f : frames) n += Upper(f).rfind(head, 0) == 0 ? 1 : 0;
    return n;
}

// The user PIN's verification status as the card tells it to a program
// outside the module: VERIFY without data, from a process of its own.
std::string PinStatusOnTheCard(const std::string& reader)
{
    return InChild([&](const std::function<void()>&) -> std::string {
        SCARDCONTEXT ctx = 0;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return "context";
        if (SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
            SCARD_S_SUCCESS)
            return "connect";
        auto send = [&](const std::vector<uint8_t>& apdu) {
            uint8_t reply[258];
            DWORD len = sizeof reply;
            if (SCardTransmit(card, SCARD_PCI_T1, apdu.data(), DWORD(apdu.size()), nullptr, reply, &len) !=
                    SCARD_S_SUCCESS ||
                len < 2)
                return std::string("transmit");
            char sw[5];
            snprintf(sw, sizeof sw, "%02X%02X", reply[len - 2], reply[len - 1]);
            return std::string(sw);
        };
        send({0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00});
        const std::string sw = send({0x00, 0x20, 0x00, 0x80});
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        SCardReleaseContext(ctx);
        return sw;
    });
}

bool Verified(const std::string& sw)
{
    return sw == "9000";
}

bool NotVerified(const std::string& sw)
{
    return sw.rfind("63C", 0) == 0 || sw == "6982";
}

// The PIV card alone in the key's reader, with one P-256 key to sign with.
class SharedLoginPeers : public ::testing::Test, protected PeerKey {
protected:
    static void SetUpTestSuite()
    {
        Start(false);
        if (!key_) return;
        const ToolRun gen = RunTool(Pkcs11Tool(pivSlot_, "--login --pin " + pin_ +
                                                             " --keypairgen --key-type EC:prime256v1 --label " +
                                                             kKeyLabel));
        ASSERT_EQ(gen.status, 0) << gen.out;
    }
    static void TearDownTestSuite() { Stop(); }
    void SetUp() override { ASSERT_NE(key_, nullptr); }

    // n workers, each logged in with the key found.
    std::vector<std::unique_ptr<P11Worker>> LoggedIn(size_t n)
    {
        std::vector<std::unique_ptr<P11Worker>> workers;
        for (size_t i = 0; i < n; ++i) {
            workers.push_back(std::make_unique<P11Worker>(serial_));
            P11Worker& w = *workers.back();
            EXPECT_EQ(w.Do("open"), CKR_OK) << "worker " << i;
            EXPECT_EQ(w.Do("login " + pin_), CKR_OK) << "worker " << i;
            EXPECT_EQ(w.Do(std::string("key ") + kKeyLabel), CKR_OK) << "worker " << i;
        }
        return workers;
    }

    // Each worker in turn ends its login (a logout or its last session
    // closed, alternately) while the later ones sign; every signature of a
    // worker still logged in succeeds, the card stays logged in until the
    // last one ends, and only that one sends the card's logout.
    void EndInTurn(size_t n)
    {
        auto workers = LoggedIn(n);
        ASSERT_FALSE(HasFailure());
        TakeSentApdus(*key_);
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE("worker " + std::to_string(i) + " of " + std::to_string(n));
            for (size_t j = i + 1; j < n; ++j) workers[j]->Send("sign");
            EXPECT_EQ(workers[i]->Do(i % 2 ? "close" : "logout"), CKR_OK);
            for (size_t j = i + 1; j < n; ++j) EXPECT_EQ(workers[j]->Answer(), CKR_OK) << "signing worker " << j;
            for (size_t j = i + 1; j < n; ++j) EXPECT_EQ(workers[j]->Do("sign"), CKR_OK) << "signing worker " << j;
            const std::vector<std::string> sent = TakeSentApdus(*key_);
            const bool last = i + 1 == n;
            EXPECT_EQ(CountWith(sent, "0020FF80"), last ? 1u : 0u);
            const std::string sw = PinStatusOnTheCard(key_->keyReader());
            EXPECT_TRUE(last ? NotVerified(sw) : Verified(sw)) << sw;
        }
    }
};

TEST_F(SharedLoginPeers, TwoProcessesEndTheirLoginsInTurn)
{
    EndInTurn(2);
}

TEST_F(SharedLoginPeers, FourProcessesEndTheirLoginsInTurn)
{
    EndInTurn(4);
}

// A process killed while logged in does not keep the card logged in: the
// next logout of the last live one logs the card out.
TEST_F(SharedLoginPeers, AKilledProcessHoldsNoLogin)
{
    auto workers = LoggedIn(2);
    ASSERT_FALSE(HasFailure());
    workers[0]->Kill();
    EXPECT_EQ(workers[1]->Do("sign"), CKR_OK);
    TakeSentApdus(*key_);
    EXPECT_EQ(workers[1]->Do("logout"), CKR_OK);
    EXPECT_EQ(CountWith(TakeSentApdus(*key_), "0020FF80"), 1u);
    const std::string sw = PinStatusOnTheCard(key_->keyReader());
    EXPECT_TRUE(NotVerified(sw)) << sw;
}

// A process that never logged in ends no other one's login when its session
// closes.
TEST_F(SharedLoginPeers, AProcessWithoutLoginLeavesAnothersLogin)
{
    auto workers = LoggedIn(1);
    ASSERT_FALSE(HasFailure());
    {
        P11Worker lister(serial_);
        EXPECT_EQ(lister.Do("open"), CKR_OK);
        EXPECT_EQ(lister.Do("list"), CKR_OK);
        EXPECT_EQ(lister.Do("close"), CKR_OK);
    }
    EXPECT_EQ(workers[0]->Do("sign"), CKR_OK);
    EXPECT_TRUE(Verified(PinStatusOnTheCard(key_->keyReader())));
    EXPECT_EQ(workers[0]->Do("logout"), CKR_OK);
    EXPECT_TRUE(NotVerified(PinStatusOnTheCard(key_->keyReader())));
}

}  // namespace

namespace {

// The slots that show the card with this serial, in listing order.
std::vector<std::string> SlotsOf(const std::string& serial)
{
    const ToolRun listed = RunTool(PeerKey::Pkcs11Tool("", "-L"));
    std::vector<std::string> out;
    std::string slot;
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 5, "Slot ") == 0 && line.find("(0x") != std::string::npos)
            slot = line.substr(line.find("(0x") + 1, line.find(')') - line.find("(0x") - 1);
        if (line.find("serial num         : " + serial) != std::string::npos) out.push_back(slot);
    }
    return out;
}

// The commands pkcs11-tool's listing (-O) sends, on every reader.
size_t ListingApdus(const std::string& slot)
{
    TakeSentApdus(*PeerKey::key_);
    const ToolRun run = RunTool(PeerKey::Pkcs11Tool(slot, "-O"));
    EXPECT_EQ(run.status, 0) << run.out;
    const std::vector<std::string> sent = TakeSentApdus(*PeerKey::key_);
    std::string heads;
    for (const std::string& f : sent) heads += " " + Upper(f.substr(0, std::min<size_t>(f.size(), 20)));
    if (getenv("PIVORA_SHOW_APDUS")) printf("slot %s:%s\n", slot.c_str(), heads.c_str());
    return sent.size();
}

// The key's PIV card on its own reader and on its NFC reader, holding two
// key pairs, and a first process that listed it and holds its shared block
// (idle, as an agent between two uses): a second process's listing finds
// the first one's answers in the block, whichever reader each used, and also
// after the block's 3-second rule rebuilt it.
class ListingCachePeers : public ::testing::Test, protected PeerKey {
protected:
    static constexpr size_t kSecondProcessMax = 18;

    static void SetUpTestSuite()
    {
        Start(false, true);
        if (!key_) return;
        for (const char* label : {"listed-a", "listed-b"}) {
            const ToolRun gen = RunTool(Pkcs11Tool(pivSlot_, "--login --pin " + pin_ +
                                                                 " --keypairgen --key-type EC:prime256v1 --label " +
                                                                 label));
            ASSERT_EQ(gen.status, 0) << gen.out;
        }
    }
    static void TearDownTestSuite() { Stop(); }
    void SetUp() override
    {
        ASSERT_NE(key_, nullptr);
        slots_ = SlotsOf(serial_);
        ASSERT_EQ(slots_.size(), 2u) << "the card on both readers";
        first_ = std::make_unique<P11Worker>(serial_);
        ASSERT_EQ(first_->Do("open"), CKR_OK);
        ASSERT_EQ(first_->Do("list"), CKR_OK);
    }
    void TearDown() override { first_.reset(); }
    std::vector<std::string> slots_;
    std::unique_ptr<P11Worker> first_;
};

TEST_F(ListingCachePeers, ASecondProcessRightAfterTheFirst)
{
    for (const std::string& slot : slots_) {
        SCOPED_TRACE("slot " + slot);
        const size_t second = ListingApdus(slot);
        EXPECT_LE(second, kSecondProcessMax);
        printf("second process on slot %s: %zu APDUs\n", slot.c_str(), second);
    }
}

TEST_F(ListingCachePeers, AThirdProcessOnTheOtherReader)
{
    const size_t other = ListingApdus(slots_[1]);
    EXPECT_LE(other, kSecondProcessMax);
    const size_t back = ListingApdus(slots_[0]);
    EXPECT_LE(back, kSecondProcessMax);
    printf("on the other reader: %zu APDUs, and back: %zu\n", other, back);
}

// The card's shared block as a file: what the processes before left for the
// next one, under this test process's object prefix.
std::string PivBlockPath()
{
    const char* prefix = getenv("KY_OBJECT_PREFIX");
    std::string found;
    if (!prefix) return found;
    // The prefix's own object folder (see the README's named objects).
    const std::string folder = std::string("/dev/shm/") + prefix + "objects";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return found;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.compare(0, strlen(prefix), prefix) == 0 && name.find("SHARE_MEMORY") != std::string::npos &&
            name.find("MDPivToken") != std::string::npos && name.find(".new.") == std::string::npos)
            found = folder + "/" + name;
    }
    closedir(dir);
    return found;
}

// Makes the block look untouched for far longer than 3 s: its access stamp
// (after the section's size word) goes back to the first millisecond.
bool AgeBlock(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const uint64_t longAgo = 1;
    const bool written = pwrite(fd, &longAgo, sizeof longAgo, 4 + 264) == ssize_t(sizeof longAgo);
    close(fd);
    return written;
}

// The rule is about time gone by: no process touched the block for more
// than 3 s, so the next one rebuilds it, and keeps the cached files of the
// card that never left its reader. The block is made to look that old.
TEST_F(ListingCachePeers, ASecondProcessAfterTheBlockGrewOld)
{
    ASSERT_TRUE(AgeBlock(PivBlockPath()));
    const size_t later = ListingApdus(slots_[0]);
    EXPECT_LE(later, kSecondProcessMax);
    printf("second process after 4 s: %zu APDUs\n", later);
}

// A card with no key, certificate or object: a second listing in one process
// asks the card at most whether it changed.
class EmptyCardPeers : public ::testing::Test, protected PeerKey {
protected:
    static void SetUpTestSuite() { Start(false, true); }
    static void TearDownTestSuite() { Stop(); }
    void SetUp() override { ASSERT_NE(key_, nullptr); }
};

TEST_F(EmptyCardPeers, AWarmListingSendsAtMostOneCommand)
{
    P11Worker w(serial_);
    ASSERT_EQ(w.Do("open"), CKR_OK);
    ASSERT_EQ(w.Do("list"), CKR_OK);
    TakeSentApdus(*key_);
    ASSERT_EQ(w.Do("list"), CKR_OK);
    const size_t warm = TakeSentApdus(*key_).size();
    EXPECT_LE(warm, 1u);
    // A second process finds the answers of the first one too.
    P11Worker second(serial_);
    ASSERT_EQ(second.Do("open"), CKR_OK);
    TakeSentApdus(*key_);
    ASSERT_EQ(second.Do("list"), CKR_OK);
    const size_t secondList = TakeSentApdus(*key_).size();
    EXPECT_LE(secondList, 1u);
    printf("empty card: warm listing %zu APDUs, a second process's listing %zu\n", warm, secondList);
}

}  // namespace

namespace {

// The key's PIV card on its own reader and on its NFC reader, holding two
// key pairs, listed by pkcs11-tool runs one after the other: no pivora
// process is left between two runs, and the next run finds what the one
// before read in the card's block.
class ExitedProcessPeers : public ::testing::Test, protected PeerKey {
protected:
    static constexpr size_t kNextProcessMax = 18;

    static void SetUpTestSuite()
    {
        Start(false, true);
        if (!key_) return;
        for (const char* label : {"exited-a", "exited-b"}) {
            const ToolRun gen = RunTool(Pkcs11Tool(pivSlot_, "--login --pin " + pin_ +
                                                                 " --keypairgen --key-type EC:prime256v1 --label " +
                                                                 label));
            ASSERT_EQ(gen.status, 0) << gen.out;
        }
    }
    static void TearDownTestSuite() { Stop(); }
    void SetUp() override
    {
        ASSERT_NE(key_, nullptr);
        slots_ = SlotsOf(serial_);
        ASSERT_EQ(slots_.size(), 2u) << "the card on both readers";
        cold_ = ListingApdus(slots_[0]);
    }
    std::vector<std::string> slots_;
    size_t cold_ = 0;
};

TEST_F(ExitedProcessPeers, TheNextProcessFindsTheBlockOfOneThatEnded)
{
    const std::string block = PivBlockPath();
    ASSERT_FALSE(block.empty()) << "the block outlives the process";
    struct stat st {};
    ASSERT_EQ(stat(block.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "owner-only";
    const size_t next = ListingApdus(slots_[0]);
    EXPECT_LE(next, kNextProcessMax);
    const size_t other = ListingApdus(slots_[1]);
    EXPECT_LE(other, kNextProcessMax);
    printf("after a process ended: %zu APDUs on its reader, %zu on the other (first run %zu)\n", next, other, cold_);
}

// No pivora process for longer than 3 s: the next one rebuilds the block and
// keeps the files of the card that stayed.
TEST_F(ExitedProcessPeers, TheNextProcessAfterTheBlockGrewOld)
{
    ASSERT_TRUE(AgeBlock(PivBlockPath()));
    const size_t later = ListingApdus(slots_[0]);
    EXPECT_LE(later, kNextProcessMax);
    printf("after the block grew old: %zu APDUs (first run %zu)\n", later, cold_);
}

// The card left its reader between the two runs (another card could have
// come): the next run reads it afresh, on either reader.
TEST_F(ExitedProcessPeers, ACardThatLeftBetweenTwoRunsIsReadAfresh)
{
    for (const std::string& slot : slots_) {
        SCOPED_TRACE("slot " + slot);
        ASSERT_EQ(key_->control("remove"), "OK");
        for (const std::string& reader : {key_->keyReader(), key_->nfcReader()})
            ASSERT_TRUE(key_->waitForCard(reader, false)) << reader;
        ASSERT_EQ(key_->control("insert"), "OK");
        for (const std::string& reader : {key_->keyReader(), key_->nfcReader()})
            ASSERT_TRUE(key_->waitForCard(reader, true)) << reader;
        TakeSentApdus(*key_);
        const ToolRun run = RunTool(Pkcs11Tool(slot, "-O"));
        ASSERT_EQ(run.status, 0) << run.out;
        const std::vector<std::string> sent = TakeSentApdus(*key_);
        EXPECT_GE(CountWith(sent, "00CB3FFF055C035FFF04"), 1u) << "the container map read again";
        EXPECT_GT(sent.size(), kNextProcessMax);
        for (const char* label : {"exited-a", "exited-b"}) EXPECT_NE(run.out.find(label), std::string::npos) << label;
        printf("after the card left and came back: %zu APDUs\n", sent.size());
    }
}

}  // namespace

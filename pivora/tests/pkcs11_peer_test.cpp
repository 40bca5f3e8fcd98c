// pkcs11-tool (OpenSC) with libpivora.so, unchanged, as its module against
// the simulated key's PIV card and its file-system card: information, slots
// and tokens, login and random data, a PIN change, hotplug while the cards
// leave and return, and the file-system card initialised from blank.
#include "P11PeerFixture.h"
#include "OtherProgram.h"
#include "WireLog.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace {

using namespace pivtest;

// The module loaded into this process, initialised, for calls a tool does
// not make in the order a test needs.
class LoadedModule {
public:
    LoadedModule()
    {
        lib_ = dlopen(PeerKey::Module().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib_) return;
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_, "C_GetFunctionList"));
        if (getList && getList(&f_) == CKR_OK && f_->C_Initialize(nullptr) != CKR_OK) f_ = nullptr;
    }
    ~LoadedModule()
    {
        if (f_) f_->C_Finalize(nullptr);
        if (lib_) dlclose(lib_);
    }
    CK_FUNCTION_LIST_PTR operator->() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    // The slot whose token reports this serial; 0 when none does.
    CK_SLOT_ID SlotOf(const std::string& serial) const
    {
        CK_SLOT_ID ids[32];
        CK_ULONG n = 32;
        if (f_->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK) return 0;
        for (CK_ULONG i = 0; i < n; ++i) {
            CK_TOKEN_INFO info;
            if (f_->C_GetTokenInfo(ids[i], &info) != CKR_OK) continue;
            std::string shown(reinterpret_cast<char*>(info.serialNumber), 16);
            shown.erase(shown.find_last_not_of(' ') + 1);
            if (shown == serial) return ids[i];
        }
        return 0;
    }
    CK_RV Login(CK_SESSION_HANDLE h, const std::string& pin) const
    {
        return f_->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
    }
    CK_RV Random(CK_SESSION_HANDLE h) const
    {
        CK_BYTE buf[8];
        return f_->C_GenerateRandom(h, buf, sizeof buf);
    }
    CK_RV State(CK_SESSION_HANDLE h, CK_STATE* state) const
    {
        CK_SESSION_INFO info{};
        const CK_RV rv = f_->C_GetSessionInfo(h, &info);
        *state = info.state;
        return rv;
    }
    // The private keys of this label: their count and the first.
    CK_RV FindKey(CK_SESSION_HANDLE h, const std::string& label, CK_OBJECT_HANDLE* key, CK_ULONG* n) const
    {
        CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateKey, sizeof privateKey},
                                 {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        *n = 0;
        CK_RV rv = f_->C_FindObjectsInit(h, search, 2);
        if (rv != CKR_OK) return rv;
        rv = f_->C_FindObjects(h, key, 1, n);
        f_->C_FindObjectsFinal(h);
        return rv;
    }
    // An ECDSA signature with this key: the card signs only after the PIN.
    CK_RV SignWith(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) const
    {
        CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
        CK_RV rv = f_->C_SignInit(h, &ecdsa, key);
        if (rv != CKR_OK) return rv;
        CK_BYTE digest[32] = {1, 2, 3}, signature[128];
        CK_ULONG len = sizeof signature;
        return f_->C_Sign(h, digest, sizeof digest, signature, &len);
    }
    // An ECDSA signature with the private key of this label.
    CK_RV Sign(CK_SESSION_HANDLE h, const std::string& label) const
    {
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG n = 0;
        const CK_RV rv = FindKey(h, label, &key, &n);
        if (rv != CKR_OK) return rv;
        if (n != 1) return CKR_OBJECT_HANDLE_INVALID;
        return SignWith(h, key);
    }

private:
    void* lib_ = nullptr;
    CK_FUNCTION_LIST_PTR f_ = nullptr;
};

TEST_P(Pkcs11Peers, InfoSlotsAndTokens)
{
    const ToolRun info = RunTool(Tool("-I"));
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Cryptoki version 2.20"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Library          pivora PKCS#11 library (ver 1.2)"), std::string::npos) << info.out;

    const std::string slot = "(" + SlotId() + "): pivora smart-card slot\n";
    const ToolRun slots = RunTool(Tool("-L -v"));
    ASSERT_EQ(slots.status, 0) << slots.out;
    const size_t at = slots.out.find(slot);
    ASSERT_NE(at, std::string::npos) << slots.out;
    const std::string ours = slots.out.substr(at, slots.out.find("\nSlot ", at) - at);
    EXPECT_EQ(ours.find(slot + "  manufacturer:  Norvex\n"), 0u) << ours;
    EXPECT_NE(ours.find("flags:         token present, removable device, hardware slot"), std::string::npos) << ours;

    const ToolRun tokens = RunTool(Tool("-T -v"));
    ASSERT_EQ(tokens.status, 0) << tokens.out;
    // Verbose: a PIV card that has never been personalised shows its details too.
    const std::vector<std::string> lines =
        Piv() ? std::vector<std::string>{
                    "token label        : Norvex Token\n",  // the configured default label
                    "token manufacturer : Norvex\n",
                    // A PIV card needs no initialisation: initialised from the factory on.
                    "token flags        : login required, rng, SO PIN to be changed, token initialized, PIN "
                    "initialized, user PIN to be changed\n",
                    "serial num         : " + serial_ + "\n",
                }
              : std::vector<std::string>{
                    std::string("token label        : ") + kFsLabel + "\n",  // given to C_InitToken
                    "token manufacturer : Kyvantis\n",                        // the card's own
                    "token flags        : login required, rng, SO PIN to be changed, token initialized, PIN "
                    "initialized\n",
                    "serial num         : " + fsSerial_ + "\n",
                    "pin min/max        : 6/16\n",
                };
    for (const std::string& line : lines) EXPECT_NE(tokens.out.find(line), std::string::npos) << line << tokens.out;
}

TEST_P(Pkcs11Peers, LoginAndRandomData)
{
    char dir[] = "/tmp/pkcs11-peer-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/random.bin";
    const ToolRun random = RunTool(Tool("--login --pin " + Pin() + " --generate-random 32 --output-file " + out));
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
    const ToolRun again = RunTool(Tool("--login --pin " + Pin() + " --generate-random 8 --output-file /dev/null"));
    EXPECT_EQ(again.status, 0) << again.out;
}

TEST_P(Pkcs11Peers, ChangePinAndBack)
{
    const std::string other = "246810";
    const ToolRun change = RunTool(Tool("--login --pin " + Pin() + " --change-pin --new-pin " + other));
    ASSERT_EQ(change.status, 0) << change.out;
    const ToolRun login = RunTool(Tool("--login --pin " + other + " --generate-random 4 --output-file /dev/null"));
    EXPECT_EQ(login.status, 0) << login.out;
    const ToolRun old = RunTool(Tool("--login --pin " + Pin() + " --generate-random 4 --output-file /dev/null"));
    EXPECT_NE(old.status, 0) << old.out;
    const ToolRun back = RunTool(Tool("--login --pin " + other + " --change-pin --new-pin " + Pin()));
    ASSERT_EQ(back.status, 0) << back.out;
    const ToolRun again = RunTool(Tool("--login --pin " + Pin() + " --generate-random 4 --output-file /dev/null"));
    EXPECT_EQ(again.status, 0) << again.out;
}

INSTANTIATE_TEST_SUITE_P(Cards, Pkcs11Peers, ::testing::Values(Card::Piv, Card::FileSystem), CardName);

// Each pass sends a return and reads the slot list the tool prints then.
// Removing the key takes both cards out of their readers at once.
TEST_F(Pkcs11CardPeers, HotplugWhileBothCardsLeaveAndReturn)
{
    Interactive tool({"pkcs11-tool", "--module", Module(), "--test-hotplug"});
    const std::string prompt = "press return";
    const std::string slots[] = {"(" + pivSlot_ + "): pivora smart-card slot", "(" + fsSlot_ + "): pivora smart-card slot"};
    auto step = [&](const std::string& wait) {
        const size_t mark = tool.Mark();
        tool.Send("\n");
        EXPECT_TRUE(tool.WaitFor(wait)) << tool.Since(mark);
        EXPECT_TRUE(tool.WaitFor(prompt)) << tool.Since(mark);
        return tool.Since(mark);
    };
    auto move = [&](const char* command) {
        EXPECT_EQ(key_->control(command), "OK");
        const bool present = std::string(command) == "insert";
        EXPECT_TRUE(key_->waitForCard(key_->keyReader(), present));
        EXPECT_TRUE(key_->waitForCard(key_->fsReader(), present));
    };
    auto shows = [](const std::string& seen, const std::string& slot) {
        return seen.find(slot + "\n  token ") != std::string::npos;
    };

    // First pass: C_GetSlotList after each return; the cards leave between two.
    ASSERT_TRUE(tool.WaitFor("using C_GetSlotList()"));
    ASSERT_TRUE(tool.WaitFor(prompt));
    std::string seen = step("Available slots:");
    for (const std::string& slot : slots) EXPECT_TRUE(shows(seen, slot)) << seen;
    move("remove");
    seen = step("Available slots:");
    for (const std::string& slot : slots) EXPECT_EQ(seen.find(slot), std::string::npos) << seen;
    move("insert");
    seen = step("Available slots:");
    for (const std::string& slot : slots) EXPECT_TRUE(shows(seen, slot)) << seen;
    tool.Send("x\n");

    // Second pass: C_WaitForSlotEvent blocks until a card moves, one slot per
    // return. The arrivals left from the first pass are reported at once.
    auto events = [&](bool present) {
        std::set<std::string> slotsSeen;
        std::string last;
        for (int i = 0; i < 4 && slotsSeen.size() < 2; ++i) {
            last = step("event on slot 0x");
            const size_t at = last.find("event on slot ");
            if (at != std::string::npos) slotsSeen.insert(last.substr(at + 14, last.find('\n', at) - at - 14));
        }
        EXPECT_EQ(slotsSeen, (std::set<std::string>{pivSlot_, fsSlot_})) << last;
        for (const std::string& slot : slots) EXPECT_EQ(shows(last, slot), present) << last;
    };
    ASSERT_TRUE(tool.WaitFor("using C_WaitForSlotEvent()"));
    ASSERT_TRUE(tool.WaitFor(prompt));
    events(true);
    move("remove");
    events(false);
    move("insert");
    events(true);
    tool.Send("x\n");
    EXPECT_EQ(tool.Finish(), 0);
}

// The card leaves with a session open and logged in: the next call on the
// session says the device was removed, and the session is closed from then
// on. The card back in its reader serves a new session at once, under a
// handle the old one never had.
TEST_F(Pkcs11CardPeers, ASessionEndsWithItsCardAndTheReturnedCardServesANewOne)
{
    const ToolRun made = RunTool(Pkcs11Tool(pivSlot_, "--login --pin " + pin_ +
                                                          " --keypairgen --key-type EC:prime256v1 --label removal-key"));
    ASSERT_EQ(made.status, 0) << made.out;
    CallsInChild([&] {
        LoadedModule m;
        ASSERT_TRUE(m);
        const CK_SLOT_ID slot = m.SlotOf(serial_);
        ASSERT_NE(slot, 0u);
        CK_SESSION_HANDLE old = 0;
        ASSERT_EQ(m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &old), CKR_OK);
        ASSERT_EQ(m.Login(old, pin_), CKR_OK);
        ASSERT_EQ(m.Random(old), CKR_OK);

        ASSERT_EQ(key_->control("remove"), "OK");
        ASSERT_TRUE(key_->waitForCard(key_->keyReader(), false));
        EXPECT_EQ(m.Random(old), CKR_DEVICE_REMOVED);
        CK_STATE state = 0;
        const struct {
            const char* what;
            CK_RV rv;
        } gone[] = {{"random", m.Random(old)},
                    {"session information", m.State(old, &state)},
                    {"login", m.Login(old, pin_)},
                    {"close", m->C_CloseSession(old)}};
        for (const auto& c : gone) EXPECT_EQ(c.rv, CKR_SESSION_HANDLE_INVALID) << c.what;
        CK_SESSION_HANDLE none = 0;
        EXPECT_EQ(m->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &none), CKR_DEVICE_REMOVED);

        ASSERT_EQ(key_->control("insert"), "OK");
        ASSERT_TRUE(key_->waitForCard(key_->keyReader(), true));
        CK_SESSION_HANDLE fresh = 0;
        ASSERT_EQ(m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &fresh), CKR_OK);
        EXPECT_NE(fresh, old);
        EXPECT_EQ(m.State(fresh, &state), CKR_OK);
        EXPECT_EQ(state, CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(m.Random(fresh), CKR_OK);
        EXPECT_EQ(m.Login(fresh, pin_), CKR_OK);
        EXPECT_EQ(m.Sign(fresh, "removal-key"), CKR_OK);
        EXPECT_EQ(m.Random(old), CKR_SESSION_HANDLE_INVALID);

        // Session information sends nothing to the card, and still learns of
        // its leaving first.
        ASSERT_EQ(key_->control("remove"), "OK");
        ASSERT_TRUE(key_->waitForCard(key_->keyReader(), false));
        EXPECT_EQ(m.State(fresh, &state), CKR_DEVICE_REMOVED);
        EXPECT_EQ(m.State(fresh, &state), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(m.Random(fresh), CKR_SESSION_HANDLE_INVALID);
        ASSERT_EQ(key_->control("insert"), "OK");
        ASSERT_TRUE(key_->waitForCard(key_->keyReader(), true));
        ASSERT_TRUE(key_->waitForCard(key_->fsReader(), true));  // the next test finds both cards
    });
}

// The key on its own reader and on its NFC reader at once: each reader's PIV
// card is a token of its own, for this module as for OpenSC's.
class Pkcs11NfcPeers : public ::testing::Test, protected PeerKey {
protected:
    static void SetUpTestSuite() { Start(false, true); }
    static void TearDownTestSuite() { Stop(); }

    // The slot lines of a "pkcs11-tool -L" listing, each with the lines
    // below it up to the next slot.
    static std::vector<std::string> SlotBlocks(const std::string& listing)
    {
        std::vector<std::string> blocks;
        for (size_t at = listing.find("Slot "); at != std::string::npos;) {
            const size_t next = listing.find("\nSlot ", at);
            blocks.push_back(listing.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at));
            at = next == std::string::npos ? next : next + 1;
        }
        return blocks;
    }
};

TEST_F(Pkcs11NfcPeers, BothOfTheKeysReadersGiveAPivToken)
{
    ASSERT_NE(key_, nullptr);
    ASSERT_TRUE(key_->nfcCard());

    // OpenSC names each slot by its reader: a token in both of the key's.
    const ToolRun opensc =
        RunTool(HostPrefix() + "pkcs11-tool --module /usr/lib/x86_64-linux-gnu/opensc-pkcs11.so -L");
    ASSERT_EQ(opensc.status, 0) << opensc.out;
    std::set<std::string> openscReaders;
    for (const std::string& block : SlotBlocks(opensc.out)) {
        if (block.find("token label") == std::string::npos) continue;
        for (const std::string& reader : {key_->keyReader(), key_->nfcReader()})
            if (block.find("): " + reader + "\n") != std::string::npos) openscReaders.insert(reader);
    }
    EXPECT_EQ(openscReaders, (std::set<std::string>{key_->keyReader(), key_->nfcReader()})) << opensc.out;

    // This module: two PIV tokens with the card's serial (no other card is in
    // a reader), each one logging in and giving random data.
    const ToolRun listed = RunTool(Pkcs11Tool("", "-L"));
    ASSERT_EQ(listed.status, 0) << listed.out;
    std::vector<std::string> pivSlots;
    for (const std::string& block : SlotBlocks(listed.out)) {
        if (block.find("serial num         : " + serial_ + "\n") == std::string::npos) continue;
        EXPECT_NE(block.find("token label        : Norvex Token\n"), std::string::npos) << block;
        pivSlots.push_back(block.substr(block.find("(0x") + 1, block.find(')') - block.find("(0x") - 1));
    }
    ASSERT_EQ(pivSlots.size(), 2u) << listed.out;
    EXPECT_NE(pivSlots[0], pivSlots[1]);
    for (const std::string& slot : pivSlots) {
        const ToolRun random =
            RunTool(Pkcs11Tool(slot, "--login --pin " + pin_ + " --generate-random 8 --output-file /dev/null"));
        EXPECT_EQ(random.status, 0) << slot << "\n" << random.out;
    }
}

// Another program leaves another applet selected between two calls of one
// session, then resets the card: the session goes on, selecting the PIV
// applet again; after the reset the card has forgotten the PIN and the
// session says so until the next login.
TEST_F(Pkcs11CardPeers, ASessionSurvivesAnotherAppletAndAResetByAnotherProgram)
{
    const ToolRun made = RunTool(Pkcs11Tool(pivSlot_, "--login --pin " + pin_ +
                                                          " --keypairgen --key-type EC:prime256v1 --label reset-key"));
    ASSERT_EQ(made.status, 0) << made.out;
    CallsInChild([&] {
        LoadedModule m;
        ASSERT_TRUE(m);
        const CK_SLOT_ID slot = m.SlotOf(serial_);
        ASSERT_NE(slot, 0u);
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        ASSERT_EQ(m.Login(h, pin_), CKR_OK);
        ASSERT_EQ(m.Sign(h, "reset-key"), CKR_OK);

        // opensc-tool in its own process: the reader's number in its list, then
        // a SELECT of the key's FIDO applet.
        const ToolRun readers = RunTool("opensc-tool -l");
        ASSERT_EQ(readers.status, 0) << readers.out;
        std::string number;
        for (size_t at = 0; at < readers.out.size();) {
            size_t end = readers.out.find('\n', at);
            if (end == std::string::npos) end = readers.out.size();
            const std::string line = readers.out.substr(at, end - at);
            at = end + 1;
            if (line.find(key_->keyReader()) != std::string::npos) number = line.substr(0, line.find_first_of(" \t"));
        }
        ASSERT_FALSE(number.empty()) << readers.out;
        const ToolRun other = RunTool("opensc-tool -r " + number + " -s 00:A4:04:00:08:A0:00:00:06:47:2F:00:01");
        ASSERT_EQ(other.status, 0) << other.out;
        EXPECT_NE(other.out.find("SW1=0x90, SW2=0x00"), std::string::npos) << "the other applet answered\n" << other.out;
        EXPECT_EQ(m.Random(h), CKR_OK);
        EXPECT_EQ(m.Sign(h, "reset-key"), CKR_OK);

        // Found out by a key operation, with a key found before the reset.
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG n = 0;
        ASSERT_EQ(m.FindKey(h, "reset-key", &key, &n), CKR_OK);
        ASSERT_EQ(n, 1u);
        ASSERT_TRUE(key_->resetCard(key_->keyReader()));
        EXPECT_EQ(m.Random(h), CKR_OK);
        EXPECT_EQ(m.SignWith(h, key), CKR_USER_NOT_LOGGED_IN);
        CK_STATE state = 0;
        EXPECT_EQ(m.State(h, &state), CKR_OK);
        EXPECT_EQ(state, CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(m.Login(h, pin_), CKR_OK);
        EXPECT_EQ(m.Sign(h, "reset-key"), CKR_OK);

        // Found out by a search, which has no result for it: the answer is a
        // public session's, and the session says it is public.
        ASSERT_TRUE(key_->resetCard(key_->keyReader()));
        EXPECT_EQ(m.FindKey(h, "reset-key", &key, &n), CKR_OK);
        EXPECT_EQ(n, 0u) << "the private key is shown to a logged-in session only";
        EXPECT_EQ(m.State(h, &state), CKR_OK);
        EXPECT_EQ(state, CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(m.Login(h, pin_), CKR_OK);
        EXPECT_EQ(m.Sign(h, "reset-key"), CKR_OK);
        EXPECT_EQ(m->C_CloseSession(h), CKR_OK);
    });
}

// Another program selects another applet between the signature's start and
// the PIN it asks for: the PIN goes to the card only after a SELECT of the
// PIV applet, and the login and the signature succeed.
TEST_F(Pkcs11CardPeers, TheContextPinGoesToThePivAppletAfterAnotherProgramSelectsAnother)
{
    const ToolRun made = RunTool(Pkcs11Tool(pivSlot_, "--login --pin " + pin_ +
                                                          " --keypairgen --key-type EC:prime256v1 --label ctx-key"));
    ASSERT_EQ(made.status, 0) << made.out;
    std::string pinHex;
    for (unsigned char c : pin_) {
        char b[3];
        snprintf(b, sizeof b, "%02X", c);
        pinHex += b;
    }
    CallsInChild([&] {
        LoadedModule m;
        ASSERT_TRUE(m);
        const CK_SLOT_ID slot = m.SlotOf(serial_);
        ASSERT_NE(slot, 0u);
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(m->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        ASSERT_EQ(m.Login(h, pin_), CKR_OK);
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG n = 0;
        ASSERT_EQ(m.FindKey(h, "ctx-key", &key, &n), CKR_OK);
        ASSERT_EQ(n, 1u);
        const struct {
            const char* apdu;
            const char* aid;
        } others[] = {{"00:A4:04:00:06:D2:76:00:01:24:01", "D27600012401"},
                      {"00:A4:04:00:07:A0:00:00:09:99:99:01", "A0000009999901"}};
        for (const auto& o : others) {
            SCOPED_TRACE(o.aid);
            CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
            ASSERT_EQ(m->C_SignInit(h, &ecdsa, key), CKR_OK);
            key_->control("log-clear");
            const ToolRun other = OtherProgramSends(key_->keyReader(), o.apdu);
            ASSERT_EQ(other.status, 0) << other.out;
            EXPECT_EQ(m->C_Login(h, CKU_CONTEXT_SPECIFIC,
                                 reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin_.data())), pin_.size()),
                      CKR_OK);
            CK_BYTE digest[32] = {4, 5, 6}, signature[128];
            CK_ULONG len = sizeof signature;
            EXPECT_EQ(m->C_Sign(h, digest, sizeof digest, signature, &len), CKR_OK);
            EXPECT_EQ(len, 64u);
            const std::vector<std::string> sent = TakeSentApdus(*key_);
            size_t at = 0;
            while (at < sent.size() && sent[at].find(o.aid) == std::string::npos) ++at;
            ASSERT_LT(at, sent.size()) << "the other program's SELECT is in the log";
            bool pivSelected = false, pinSent = false;
            for (size_t i = at + 1; i < sent.size(); ++i) {
                const std::string& f = sent[i];
                if (f.compare(0, 8, "00A40400") == 0 && f.find("A000000308") != std::string::npos) pivSelected = true;
                if (f.find(pinHex) == std::string::npos) continue;
                pinSent = true;
                EXPECT_TRUE(pivSelected) << "the PIN before the PIV applet's SELECT: " << f;
            }
            EXPECT_TRUE(pinSent) << "the context PIN was verified";
        }
        EXPECT_EQ(m->C_CloseSession(h), CKR_OK);
    });
}

// Answers that say another applet answered (forced on the card, one to
// five in a row) never read as a wrong PIN: C_Login succeeds when a second
// SELECT gets through, else gives a device error, and the PIN keeps all its
// tries whatever the answer.
TEST_F(Pkcs11CardPeers, AnotherAppletsAnswersAreNeverAWrongPin)
{
    CallsInChild([&] {
        LoadedModule m;
        ASSERT_TRUE(m);
        const CK_SLOT_ID slot = m.SlotOf(serial_);
        ASSERT_NE(slot, 0u);
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(m->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        for (const char* sw : {"6D00", "6E00"}) {
            for (int n = 1; n <= 5; ++n) {
                SCOPED_TRACE(std::string(sw) + " x" + std::to_string(n));
                key_->control(std::string("force-sw ") + sw + " " + std::to_string(n));
                const CK_RV rv = m.Login(h, pin_);
                // One refused SELECT is tried again; two give up.
                EXPECT_EQ(rv, n == 1 ? CKR_OK : CKR_DEVICE_ERROR);
                key_->control("clear-faults");
                if (rv == CKR_OK) {
                    EXPECT_EQ(m->C_Logout(h), CKR_OK);
                }
                CK_TOKEN_INFO info;
                ASSERT_EQ(m->C_GetTokenInfo(slot, &info), CKR_OK);
                EXPECT_EQ(info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY), 0u) << "no try was spent";
            }
        }
        EXPECT_EQ(m.Login(h, pin_), CKR_OK);
        EXPECT_EQ(m->C_CloseSession(h), CKR_OK);
    });
}

// Standard codes, one table per group, through the module's calls against
// the card: a handle never issued, PINs of lengths the card never takes, a
// CK_ULONG search value of the wrong size, and ECDSA with keys it cannot use.
TEST_F(Pkcs11CardPeers, EveryRefusalIsAStandardCode)
{
    const ToolRun made = RunTool(Pkcs11Tool(pivSlot_, "--login --pin " + pin_ +
                                                          " --keypairgen --key-type rsa:2048 --label codes-rsa"));
    ASSERT_EQ(made.status, 0) << made.out;
    CallsInChild([&] {
        LoadedModule m;
        ASSERT_TRUE(m);
        const CK_SLOT_ID slot = m.SlotOf(serial_);
        ASSERT_NE(slot, 0u);
        {
            // Before any session: C_InitToken with hexadecimal text that is
            // odd or short names no management key.
            for (const std::string& so : {std::string("ABC"), std::string("AB"), std::string(47, 'A').substr(0, 31)}) {
                SCOPED_TRACE("so pin " + so);
                EXPECT_EQ(m->C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(so.data())),
                                         so.size(), reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(
                                                        "codes                           "))),
                          CKR_PIN_INCORRECT);
            }
        }
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        // PINs the card never takes: a wrong PIN for C_Login, a length out of
        // range for C_SetPIN.
        for (const std::string& pin : {std::string(), std::string("12345"), std::string(1, '9')}) {
            SCOPED_TRACE("login pin of " + std::to_string(pin.size()));
            EXPECT_EQ(m.Login(h, pin), CKR_PIN_INCORRECT);
        }
        ASSERT_EQ(m.Login(h, pin_), CKR_OK);
        const std::string shortPin = "1234";
        EXPECT_EQ(m->C_SetPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin_.data())), pin_.size(),
                              reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(shortPin.data())), shortPin.size()),
                  CKR_PIN_LEN_RANGE);

        // A handle never issued, by call.
        const CK_OBJECT_HANDLE never = 99999;
        CK_BYTE label[64];
        CK_ATTRIBUTE read = {CKA_LABEL, label, sizeof label};
        CK_ULONG size = 0;
        CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0}, rsaPkcs = {CKM_RSA_PKCS, nullptr, 0};
        const struct {
            const char* call;
            CK_RV rv, want;
        } handles[] = {
            {"C_GetAttributeValue", m->C_GetAttributeValue(h, never, &read, 1), CKR_OBJECT_HANDLE_INVALID},
            {"C_GetObjectSize", m->C_GetObjectSize(h, never, &size), CKR_OBJECT_HANDLE_INVALID},
            {"C_DestroyObject", m->C_DestroyObject(h, never), CKR_OBJECT_HANDLE_INVALID},
            {"C_SignInit", m->C_SignInit(h, &rsaPkcs, never), CKR_KEY_HANDLE_INVALID},
            {"C_DecryptInit", m->C_DecryptInit(h, &rsaPkcs, never), CKR_KEY_HANDLE_INVALID},
            {"C_VerifyInit", m->C_VerifyInit(h, &rsaPkcs, never), CKR_KEY_HANDLE_INVALID},
        };
        for (const auto& c : handles) EXPECT_EQ(c.rv, c.want) << c.call;

        // CKA_CLASS is a CK_ULONG: any other size is a bad value.
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        for (CK_ULONG len : {CK_ULONG(1), CK_ULONG(4), CK_ULONG(sizeof cls + 1)}) {
            CK_BYTE room[16] = {};
            memcpy(room, &cls, std::min<size_t>(len, sizeof cls));
            CK_ATTRIBUTE search = {CKA_CLASS, room, len};
            EXPECT_EQ(m->C_FindObjectsInit(h, &search, 1), CKR_ATTRIBUTE_VALUE_INVALID) << len << " bytes";
        }

        // ECDSA with an RSA key: refused where it starts.
        CK_OBJECT_HANDLE rsaKey = 0;
        CK_ULONG n = 0;
        ASSERT_EQ(m.FindKey(h, "codes-rsa", &rsaKey, &n), CKR_OK);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(m->C_SignInit(h, &ecdsa, rsaKey), CKR_KEY_TYPE_INCONSISTENT);

        // A session private key has no card to sign with: the answer RSA
        // keys give (in the handlers' own tests) for an EC key too.
        static const CK_BYTE kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        CK_BYTE value[32];
        for (size_t i = 0; i < sizeof value; ++i) value[i] = CK_BYTE(0x11 + i);
        CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
        CK_KEY_TYPE ec = CKK_EC;
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_ATTRIBUTE sessionKey[] = {{CKA_CLASS, &privClass, sizeof privClass}, {CKA_KEY_TYPE, &ec, sizeof ec},
                                     {CKA_TOKEN, &no, sizeof no},           {CKA_SIGN, &yes, sizeof yes},
                                     {CKA_EC_PARAMS, const_cast<CK_BYTE*>(kP256), sizeof kP256},
                                     {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE sessionEc = 0;
        ASSERT_EQ(m->C_CreateObject(h, sessionKey, 6, &sessionEc), CKR_OK);
        ASSERT_EQ(m->C_SignInit(h, &ecdsa, sessionEc), CKR_OK);
        CK_BYTE digest[32] = {7}, signature[128];
        CK_ULONG len = sizeof signature;
        EXPECT_EQ(m->C_Sign(h, digest, sizeof digest, signature, &len), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(m->C_CloseSession(h), CKR_OK);
    });
}

namespace {

std::vector<void*> g_appTokens;

uint32_t OnAppEvent(void* token, uint32_t event)
{
    if (event == 1) g_appTokens.push_back(token);  // arrived
    return 0;
}

}  // namespace

// An EC key made through the app interface (no attribute data of its own):
// its private key answers every standard attribute of its class, and says
// it neither decrypts nor unwraps.
TEST_F(Pkcs11CardPeers, AnAppInterfaceEcKeyAnswersEveryPrivateKeyAttributeTruthfully)
{
    const auto conf = ReadKeyConf(key_->keyConfigPath());
    const std::string adminKey = conf.at("secrets.piv_management_key");
    // The EC private keys on the card, as a logged-in session lists them.
    auto ecPrivateKeys = [&](LoadedModule& m, CK_SESSION_HANDLE h) {
        CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
        CK_KEY_TYPE ec = CKK_EC;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &privClass, sizeof privClass}, {CKA_KEY_TYPE, &ec, sizeof ec}};
        std::set<CK_OBJECT_HANDLE> out;
        if (m->C_FindObjectsInit(h, search, 2) != CKR_OK) return out;
        CK_OBJECT_HANDLE keys[32];
        CK_ULONG n = 0;
        if (m->C_FindObjects(h, keys, 32, &n) == CKR_OK) out.insert(keys, keys + n);
        m->C_FindObjectsFinal(h);
        return out;
    };
    CallsInChild([&] {
        std::set<CK_OBJECT_HANDLE> before;
        {
            LoadedModule m;
            ASSERT_TRUE(m);
            CK_SESSION_HANDLE h = 0;
            ASSERT_EQ(m->C_OpenSession(m.SlotOf(serial_), CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
            ASSERT_EQ(m.Login(h, pin_), CKR_OK);
            before = ecPrivateKeys(m, h);
        }
        void* lib = dlopen(PeerKey::Module().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(lib) << dlerror();
        using Acquire = uint32_t (*)(uint32_t, bool, uint32_t (*)(void*, uint32_t));
        using Detect = uint32_t (*)();
        using SetToken = uint32_t (*)(void*);
        using AuthPin = uint32_t (*)(int, const char*);
        using Generate = uint32_t (*)(uint8_t, int, int, const char*, const char*, char*, int, int, const char*);
        auto acquire = reinterpret_cast<Acquire>(dlsym(lib, "Q_MiniAcquireContext"));
        auto detect = reinterpret_cast<Detect>(dlsym(lib, "Q_MiniDetectChange"));
        auto setToken = reinterpret_cast<SetToken>(dlsym(lib, "Q_SetMiniToken"));
        auto authPin = reinterpret_cast<AuthPin>(dlsym(lib, "Q_PivAuthPin"));
        auto generate = reinterpret_cast<Generate>(dlsym(lib, "Q_PivGenerateKey"));
        ASSERT_TRUE(acquire && detect && setToken && authPin && generate);
        ASSERT_EQ(acquire(0x01010001u, true, OnAppEvent), 0u);
        ASSERT_EQ(detect(), 0u);
        // The PIV card's token: the one that takes its management key.
        bool admin = false;
        for (void* token : g_appTokens) {
            ASSERT_EQ(setToken(token), 0u);
            if ((admin = authPin(4, adminKey.c_str()) == 0)) break;
        }
        ASSERT_TRUE(admin) << g_appTokens.size() << " tokens";
        ASSERT_EQ(generate(0x95, 1, 5, nullptr, nullptr, nullptr, -1, -1, nullptr), 0u) << "P-256 in a retired slot";
        setToken(nullptr);

        LoadedModule m;
        ASSERT_TRUE(m);
        const CK_SLOT_ID slot = m.SlotOf(serial_);
        ASSERT_NE(slot, 0u);
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(m->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        ASSERT_EQ(m.Login(h, pin_), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> made;
        for (CK_OBJECT_HANDLE k : ecPrivateKeys(m, h))
            if (!before.count(k)) made.push_back(k);
        ASSERT_EQ(made.size(), 1u) << "the generated key is listed";
        for (CK_OBJECT_HANDLE key : made) {
            const CK_ATTRIBUTE_TYPE standard[] = {
                CKA_CLASS,          CKA_TOKEN,           CKA_PRIVATE,           CKA_MODIFIABLE,    CKA_LABEL,
                CKA_KEY_TYPE,       CKA_ID,              CKA_START_DATE,        CKA_END_DATE,      CKA_DERIVE,
                CKA_LOCAL,          CKA_KEY_GEN_MECHANISM, CKA_SUBJECT,         CKA_SENSITIVE,     CKA_DECRYPT,
                CKA_SIGN,           CKA_SIGN_RECOVER,    CKA_UNWRAP,            CKA_EXTRACTABLE,   CKA_ALWAYS_SENSITIVE,
                CKA_NEVER_EXTRACTABLE, CKA_WRAP_WITH_TRUSTED, CKA_ALWAYS_AUTHENTICATE, CKA_EC_PARAMS};
            for (CK_ATTRIBUTE_TYPE type : standard) {
                CK_ATTRIBUTE a = {type, nullptr, 0};
                EXPECT_EQ(m->C_GetAttributeValue(h, key, &a, 1), CKR_OK) << std::hex << "attribute 0x" << type;
            }
            CK_ATTRIBUTE secret = {CKA_VALUE, nullptr, 0};
            EXPECT_EQ(m->C_GetAttributeValue(h, key, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
            const struct {
                CK_ATTRIBUTE_TYPE type;
                CK_BBOOL value;
            } truths[] = {{CKA_DECRYPT, CK_FALSE}, {CKA_UNWRAP, CK_FALSE}, {CKA_SENSITIVE, CK_TRUE},
                          {CKA_EXTRACTABLE, CK_FALSE}};
            for (const auto& t : truths) {
                CK_BBOOL v = 0xEE;
                CK_ATTRIBUTE a = {t.type, &v, sizeof v};
                EXPECT_EQ(m->C_GetAttributeValue(h, key, &a, 1), CKR_OK);
                EXPECT_EQ(v, t.value) << std::hex << "attribute 0x" << t.type;
            }
        }
        EXPECT_EQ(m->C_CloseSession(h), CKR_OK);
    });
}

// A forked child starts uninitialised: the parent's session is not its own.
// It initialises, logs in, signs and finalises on its own, while the parent
// keeps signing in its logged-in session, before and after.
TEST_F(Pkcs11CardPeers, AForkedChildWorksAloneAndLeavesTheParentAsItWas)
{
    const ToolRun made = RunTool(Pkcs11Tool(pivSlot_, "--login --pin " + pin_ +
                                                          " --keypairgen --key-type EC:prime256v1 --label fork-key"));
    ASSERT_EQ(made.status, 0) << made.out;
    CallsInChild([&] {
        LoadedModule m;
        ASSERT_TRUE(m);
        const CK_SLOT_ID slot = m.SlotOf(serial_);
        ASSERT_NE(slot, 0u);
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        ASSERT_EQ(m.Login(h, pin_), CKR_OK);
        ASSERT_EQ(m.Sign(h, "fork-key"), CKR_OK);

        // The child reports each step done on a pipe; the parent signs once per
        // step, so both use the card in turn.
        int steps[2];
        ASSERT_EQ(pipe(steps), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(steps[0]);
            auto done = [&] { return write(steps[1], "s", 1) == 1; };
            // Each failed step exits with its own number.
            CK_SESSION_INFO info;
            if (m->C_GetSessionInfo(h, &info) != CKR_CRYPTOKI_NOT_INITIALIZED) _exit(10);
            if (m->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) _exit(11);
            if (m->C_Initialize(nullptr) != CKR_OK || !done()) _exit(12);
            if (m->C_GetSessionInfo(h, &info) != CKR_SESSION_HANDLE_INVALID) _exit(13);
            const CK_SLOT_ID mine = m.SlotOf(serial_);
            if (mine != slot) _exit(14);  // the same slot id in every process
            CK_SESSION_HANDLE own = 0;
            if (m->C_OpenSession(mine, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own) != CKR_OK) _exit(15);
            if (m.State(own, &info.state) != CKR_OK || info.state != CKS_RW_PUBLIC_SESSION) _exit(16);
            if (m.Login(own, pin_) != CKR_OK || !done()) _exit(17);
            for (int i = 0; i < 5; ++i)
                if (m.Sign(own, "fork-key") != CKR_OK || !done()) _exit(18);
            if (m->C_Finalize(nullptr) != CKR_OK) _exit(19);
            _exit(0);
        }
        close(steps[1]);
        int signatures = 0;
        char step = 0;
        while (read(steps[0], &step, 1) == 1) {
            EXPECT_EQ(m.Sign(h, "fork-key"), CKR_OK);
            ++signatures;
        }
        close(steps[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failed step";
        for (int i = 0; i < 3; ++i) EXPECT_EQ(m.Sign(h, "fork-key"), CKR_OK);
        CK_STATE state = 0;
        EXPECT_EQ(m.State(h, &state), CKR_OK);
        EXPECT_EQ(state, CKS_RW_USER_FUNCTIONS);
        EXPECT_EQ(signatures, 7);
        // Another process still finds the card in the parent's slot.
        const ToolRun listed = RunTool(Pkcs11Tool("", "-L"));
        EXPECT_NE(listed.out.find("(" + pivSlot_ + "): pivora smart-card slot"), std::string::npos) << listed.out;
    });
}

// The file-system card as it leaves the factory: listed without the
// initialised flag, then initialised, its user PIN set, and its SO PIN
// checked, all through the module.
TEST_F(Pkcs11BlankCardPeers, BlankFileSystemCardIsListedThenInitialised)
{
    const std::string so = kFsSoPin, user = kFsUserPin;
    ToolRun r = RunTool(Fs("-T"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(FsBlock(r.out).find("token state:   uninitialized"), std::string::npos) << r.out;
    r = RunTool(Fs("-T -v"));
    EXPECT_NE(FsBlock(r.out).find("token flags        : login required, rng\n"), std::string::npos) << r.out;
    // Nothing to log in to yet: the standard code says so.
    r = RunTool(Fs("--login --pin " + user + " --generate-random 8 --output-file /dev/null"));
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("CKR_USER_PIN_NOT_INITIALIZED"), std::string::npos) << r.out;

    r = RunTool(Fs("--init-token --so-pin " + so + " --label 'First Label'"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Token successfully initialized"), std::string::npos) << r.out;
    r = RunTool(Fs("-T"));
    const std::string block = FsBlock(r.out);
    EXPECT_NE(block.find("token label        : First Label\n"), std::string::npos) << r.out;
    EXPECT_NE(block.find("token initialized"), std::string::npos) << r.out;

    // The SO PIN is the one given; a wrong one is counted as such.
    r = RunTool(Fs("--login --login-type so --so-pin 00000000 --init-pin --pin " + user));
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("CKR_PIN_INCORRECT"), std::string::npos) << r.out;
    r = RunTool(Fs("--login --login-type so --so-pin " + so + " --init-pin --pin " + user));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("User PIN successfully initialized"), std::string::npos) << r.out;
    r = RunTool(Fs("--login --pin " + user + " --generate-random 8 --output-file /dev/null"));
    EXPECT_EQ(r.status, 0) << r.out;
    // The user PIN is not the SO's.
    r = RunTool(Fs("--login --login-type so --so-pin " + user + " --init-pin --pin " + user));
    EXPECT_NE(r.out.find("CKR_PIN_INCORRECT"), std::string::npos) << r.out;
    // An SO login needs a read/write session: random data opens a read-only one.
    r = RunTool(Fs("--login --login-type so --so-pin " + so + " --generate-random 8 --output-file /dev/null"));
    EXPECT_NE(r.out.find("CKR_SESSION_READ_ONLY_EXISTS"), std::string::npos) << r.out;

    // The SO changes its own PIN in an SO session.
    const std::string so2 = "16180339";
    r = RunTool(Fs("--login --login-type so --so-pin " + so + " --change-pin --new-pin " + so2));
    ASSERT_EQ(r.status, 0) << r.out;
    r = RunTool(Fs("--login --login-type so --so-pin " + so + " --init-pin --pin " + user));
    EXPECT_NE(r.out.find("CKR_PIN_INCORRECT"), std::string::npos) << r.out;
    r = RunTool(Fs("--login --login-type so --so-pin " + so2 + " --init-pin --pin " + user));
    EXPECT_EQ(r.status, 0) << r.out;

    // Initialising again needs the SO PIN; a wrong one leaves the card as it was.
    r = RunTool(Fs("--init-token --so-pin " + so + " --label 'Second Label'"));
    EXPECT_NE(r.status, 0) << r.out;
    r = RunTool(Fs("-T"));
    EXPECT_NE(FsBlock(r.out).find("token label        : First Label\n"), std::string::npos) << r.out;
    r = RunTool(Fs("--login --pin " + user + " --generate-random 8 --output-file /dev/null"));
    EXPECT_EQ(r.status, 0) << r.out;
    r = RunTool(Fs("--init-token --so-pin " + so2 + " --label 'Second Label'"));
    ASSERT_EQ(r.status, 0) << r.out;
    r = RunTool(Fs("-T"));
    EXPECT_NE(FsBlock(r.out).find("token label        : Second Label\n"), std::string::npos) << r.out;
    // A new application: the user PIN set before is gone with the old one.
    r = RunTool(Fs("--login --pin " + user + " --generate-random 8 --output-file /dev/null"));
    EXPECT_NE(r.status, 0) << r.out;
}

}  // namespace

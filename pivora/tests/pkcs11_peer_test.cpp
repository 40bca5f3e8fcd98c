// pkcs11-tool (OpenSC) with libpivora.so, unchanged, as its module against
// the simulated key's PIV card: information, slots and tokens, login and
// random data, a PIN change, and hotplug while the card leaves and returns.
#include "P11PeerFixture.h"

#include <sys/stat.h>

namespace {

using namespace pivtest;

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

// mdhost, the harness's command line, run as a program against the simulated
// key's cards: what a person sees when driving a card by hand.
#include <stdio.h>
#include <sys/wait.h>

#include "MdFixture.h"

namespace mdtest {
namespace {

// Runs the mdhost program as a child process on the fixture's reader and checks its printed text
// and exit code on both kinds of token. Each test goes through Run, which feeds standard input
// from a file in the simulated key's directory and returns standard output and standard error as
// one string. The tests set their exit code variable to -1 beforehand, because Run leaves it alone
// when it can't write the input or start the program. Expected values come from the token's
// configuration, or from an in-process host that is closed before mdhost runs.
class MdHostProgramTest : public MdTokenTest {
protected:
    // Runs mdhost with the arguments (standard input from stdinText); output and exit code.
    std::string Run(const std::string& args, const std::string& stdinText, int* exitCode)
    {
        const std::string input = key().dir() + "/mdhost.in";
        FILE* f = fopen(input.c_str(), "w");
        if (!f) return "cannot write " + input;
        fputs(stdinText.c_str(), f);
        fclose(f);
        // The quotes keep a reader name with spaces as one argument, and 2>&1 puts error messages
        // into the text the tests search.
        const std::string command = std::string(MDHOST_PROGRAM) + " --reader '" + Reader() + "' " + args + " < " +
                                    input + " 2>&1";
        FILE* p = popen(command.c_str(), "r");
        if (!p) return "popen failed";
        std::string out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int status = pclose(p);
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        remove(input.c_str());
        return out;
    }
};

TEST_P(MdHostProgramTest, PropsShowsTheCardsProperties)
{
    int rc = -1;
    const std::string out = Run("props", "", &rc);
    EXPECT_EQ(rc, 0) << out;
    const std::string serial = Conf(Piv() ? "piv.serial" : "xtoken.serial");
    // Each entry is searched for by itself, so other output may stand between them. The role 1
    // unblock set has one bit per role: 0x0C is roles 2 and 3, 0x04 is role 2 alone.
    const std::vector<std::string> lines = {
        "Card Serial Number: " + serial + "\n",
        Piv() ? "PIN List: 0x0000000F\n" : "PIN List: 0x00000007\n",
        "Authenticated State: 0x00000000\n",
        "Capabilities: certificate compression 1, key generation 1\n",
        "PIN Information (role 1): type 0, purpose 5, change 0x02, unblock " + std::string(Piv() ? "0x0C" : "0x04"),
        Piv() ? "Key Sizes (AT_KEYEXCHANGE): minimum 1024, default 2048, maximum 2048, step 1024\n"
              : "Key Sizes (AT_KEYEXCHANGE): minimum 1024, default 2048, maximum 4096, step 1024\n",
        "Algorithms: 3DES_112, 3DES, AES (38 bytes)\n",
        "Chaining Modes: ChainingModeCBC (34 bytes)\n",
    };
    for (const std::string& line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("still allocated"), std::string::npos) << out;
}

TEST_P(MdHostProgramTest, AnUnknownCommandShowsTheUsage)
{
    int rc = -1;
    const std::string out = Run("no-such-command", "", &rc);
    EXPECT_EQ(rc, 2);
    // The spaces around the name matter: without the trailing one, "read" would also be found in
    // "readers".
    for (const char* command : {"props", "ls", "read", "login", "readers"})
        EXPECT_NE(out.find(std::string("  ") + command + " "), std::string::npos) << out;
}

TEST_P(MdHostProgramTest, LsAndReadShowTheCardsFiles)
{
    if (Piv()) {
        std::string error;
        ASSERT_TRUE(PersonalisePivCard(Reader(), &error)) << error;
        ASSERT_TRUE(key().resetCard(Reader()));
    }
    int rc = -1;
    std::string out = Run("ls", "", &rc);
    EXPECT_EQ(rc, 0) << out;
    for (const char* name : {"cardid\n", "cardcf\n", "cardapps\n"})
        EXPECT_NE(out.find(name), std::string::npos) << name << out;
    out = Run("ls mscp", "", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("cmapfile\n"), std::string::npos) << out;

    // "read cardid" shows what the "Card Identifier" property answers.
    ASSERT_TRUE(Open());
    std::vector<uint8_t> id;
    ASSERT_EQ(host().GetProperty(kymd::CP_CARD_GUID, &id), 0u);
    std::string hex;
    for (uint8_t b : id) {
        char two[3];
        snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    // The in-process context ends here, before mdhost opens the same card from its own process.
    ASSERT_EQ(host().Delete(), 0u);
    out = Run("read cardid", "", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, hex + "\n");
}

TEST_P(MdHostProgramTest, LoginTakesThePinFromStandardInput)
{
    const std::string pin = Piv() ? Conf("piv.pin") : kFsUserPin;
    int rc = -1;
    // Replacing the first four characters keeps the PIN's length, so the card sees a wrong PIN,
    // not a malformed one. The expected 0x8010006B is SCARD_W_WRONG_CHV.
    std::string out = Run("login", "0000" + pin.substr(4) + "\n", &rc);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("CardAuthenticateEx: 0x8010006B"), std::string::npos) << out;
    out = Run("login 1", pin + "\n", &rc);
    EXPECT_EQ(rc, 0) << out;
    // State 0x02 is the bit for role 1 (1 << 1), the role given on the command line.
    EXPECT_NE(out.find("Authenticated State: 0x02\n"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Tokens, MdHostProgramTest, kBothTokens, TokenName);

}  // namespace
}  // namespace mdtest

// p11tool (GnuTLS, through p11-kit) with libpivora.so, unchanged, as its
// provider against the simulated key's PIV card and its file-system card.
#include "P11PeerFixture.h"

namespace {

using namespace pivtest;

TEST_P(Pkcs11Peers, P11toolListsTheToken)
{
    const ToolRun listed = RunTool("p11tool --provider " + Module() + " --list-tokens");
    ASSERT_EQ(listed.status, 0) << listed.out;
    // The listing may hold several tokens, so this card's entry is found by its serial number,
    // which stands in the token's URL.
    const size_t at = listed.out.find("serial=" + Serial() + ";");
    ASSERT_NE(at, std::string::npos) << listed.out;
    // Cuts the text from the serial to the next token's heading, so that a label or manufacturer
    // of another token cannot satisfy the checks. For the last token find gives npos, and substr
    // shortens the huge count to the end of the text.
    const std::string ours = listed.out.substr(at, listed.out.find("\nToken ", at) - at);
    EXPECT_NE(ours.find("Type: Hardware token"), std::string::npos) << ours;
    EXPECT_NE(ours.find(Piv() ? "Label: Norvex Token" : std::string("Label: ") + kFsLabel), std::string::npos) << ours;
    EXPECT_NE(ours.find(Piv() ? "Manufacturer: Norvex" : "Manufacturer: Kyvantis"), std::string::npos) << ours;
}

// A key and certificate written by pkcs11-tool, then listed and exported by
// p11tool (GnuTLS) with the user PIN.
TEST_P(Pkcs11Peers, P11toolListsAndExportsObjects)
{
    char dir[] = "/tmp/p11tool-objects-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so dir must be a writable array and is
    // copied to a string only afterwards.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    // The commands are joined with &&, so one status covers them all. The key is written without a
    // passphrase so that the next command can convert it without asking; the DER copies are what
    // pkcs11-tool writes to the card.
    const ToolRun made = RunTool("openssl req -new -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                                 d + "/key.pem -subj /CN=gnutls-peer -days 30 -out " + d + "/cert.pem && openssl pkey -in " +
                                 d + "/key.pem -outform DER -out " + d + "/key.der && openssl x509 -in " + d +
                                 "/cert.pem -outform DER -out " + d + "/cert.der");
    ASSERT_EQ(made.status, 0) << made.out;
    // Key and certificate share one label and one id, which is how the listing below shows them as
    // a pair.
    const std::string login = "--login --pin " + Pin() + " --label gnutls-peer --id 77 ";
    // The key goes first, because a certificate is stored under the label of a key already there.
    ToolRun w = RunTool(Tool(login + "--write-object " + d + "/key.der --type privkey"));
    ASSERT_EQ(w.status, 0) << w.out;
    w = RunTool(Tool(login + "--write-object " + d + "/cert.der --type cert"));
    ASSERT_EQ(w.status, 0) << w.out;

    // Both tokens are in the readers: the URL names this card's.
    const std::string p11tool = "GNUTLS_PIN=" + Pin() + " p11tool --provider " + Module() + " ";
    // The PIN comes from the environment, so p11tool does not stop to ask for it. The URL is
    // quoted because its semicolons would otherwise end the shell command.
    const ToolRun listed = RunTool(p11tool + "--list-all --login '" + TokenUrl() + "'");
    ASSERT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("object=gnutls-peer;type=cert"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("object=gnutls-peer;type=private"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("ID: 77"), std::string::npos) << listed.out;

    // No --login here: the certificate is to be found as a public object, unlike the private key
    // listed above.
    const ToolRun exported = RunTool(p11tool + "--export '" + TokenUrl(";object=gnutls-peer;type=cert") + "'");
    ASSERT_EQ(exported.status, 0) << exported.out;
    // openssl prints the same certificate as PEM; it is searched for within the export, which may
    // carry other text around it.
    const ToolRun expected = RunTool("openssl x509 -in " + d + "/cert.pem");
    EXPECT_NE(exported.out.find(expected.out), std::string::npos) << exported.out << expected.out;

    // p11tool stores a certificate as pkcs11-tool does: under its key's label,
    // the name of the key's container; a label no key has is refused.
    const ToolRun del = RunTool(Tool("--login --pin " + Pin() + " --delete-object --label gnutls-peer --type cert"));
    // Only the certificate is deleted. The key stays, since the write below needs a key with that
    // label.
    ASSERT_EQ(del.status, 0) << del.out;
    // Ends in an open --label, so that the two writes differ in nothing but the label and the
    // target that follow.
    const std::string write = p11tool + "--login --write --load-certificate " + d + "/cert.pem --label ";
    const ToolRun refused = RunTool(write + "'my cert' '" + TokenUrl() + "'");
    EXPECT_NE(refused.status, 0) << refused.out;
    const ToolRun stored = RunTool(write + "gnutls-peer '" + TokenUrl() + "'");
    EXPECT_EQ(stored.status, 0) << stored.out;
    const ToolRun again = RunTool(p11tool + "--list-all-certs '" + TokenUrl() + "'");
    EXPECT_NE(again.out.find("object=gnutls-peer;type=cert"), std::string::npos) << again.out;
    // A space is written as %20 in a PKCS#11 URL, so this is how a certificate left behind by the
    // refused write would appear.
    EXPECT_EQ(again.out.find("object=my%20cert"), std::string::npos) << again.out;

    for (const char* type : {"cert", "privkey"}) {
        const ToolRun del = RunTool(Tool("--login --pin " + Pin() + " --delete-object --label gnutls-peer --type " + type));
        EXPECT_EQ(del.status, 0) << del.out;
    }
    RunTool("rm -rf " + d);
}

// Runs each TEST_P above once per card, with CardName supplying the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Cards, Pkcs11Peers, ::testing::Values(Card::Piv, Card::FileSystem), CardName);

// A blank file-system card is a token too: uninitialised, and so once
// pkcs11-tool has initialised it.
TEST_F(Pkcs11BlankCardPeers, P11toolListsTheBlankCardThenTheInitialisedOne)
{
    ToolRun listed = RunTool("p11tool --provider " + Module() + " --list-tokens");
    ASSERT_EQ(listed.status, 0) << listed.out;
    size_t at = listed.out.find("serial=" + fsSerial_ + ";");
    ASSERT_NE(at, std::string::npos) << listed.out;
    std::string block = listed.out.substr(at, listed.out.find("\nToken ", at) - at);
    EXPECT_NE(block.find("Flags: RNG, Requires login, Uninitialized"), std::string::npos) << block;

    const ToolRun init = RunTool(Fs(std::string("--init-token --so-pin ") + kFsSoPin + " --label '" + kFsLabel + "'"));
    ASSERT_EQ(init.status, 0) << init.out;
    listed = RunTool("p11tool --provider " + Module() + " --list-tokens");
    // The listing is a new text, so the position is searched for again. Finding it also shows that
    // initialising the card kept its serial number.
    at = listed.out.find("serial=" + fsSerial_ + ";");
    ASSERT_NE(at, std::string::npos) << listed.out;
    block = listed.out.substr(at, listed.out.find("\nToken ", at) - at);
    EXPECT_NE(block.find(std::string("Label: ") + kFsLabel), std::string::npos) << block;
    EXPECT_EQ(block.find("Uninitialized"), std::string::npos) << block;
}

}  // namespace

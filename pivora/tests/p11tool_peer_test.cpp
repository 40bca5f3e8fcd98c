// p11tool (GnuTLS, through p11-kit) with libpivora.so, unchanged, as its
// provider against the simulated key's PIV card.
#include "P11PeerFixture.h"

namespace {

using namespace pivtest;

TEST_F(Pkcs11Peers, P11toolListsTheToken)
{
    const ToolRun listed = RunTool("p11tool --provider " + Module() + " --list-tokens");
    ASSERT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("Type: Hardware token"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("Label: Norvex Token"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("serial=" + serial_), std::string::npos) << listed.out;
}

// A key and certificate written by pkcs11-tool, then listed and exported by
// p11tool (GnuTLS) with the user PIN.
TEST_F(Pkcs11Peers, P11toolListsAndExportsObjects)
{
    char dir[] = "/tmp/p11tool-objects-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    const ToolRun made = RunTool("openssl req -new -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                                 d + "/key.pem -subj /CN=gnutls-peer -days 30 -out " + d + "/cert.pem && openssl pkey -in " +
                                 d + "/key.pem -outform DER -out " + d + "/key.der && openssl x509 -in " + d +
                                 "/cert.pem -outform DER -out " + d + "/cert.der");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string login = "--login --pin " + pin_ + " --label gnutls-peer --id 77 ";
    ToolRun w = RunTool(Tool(login + "--write-object " + d + "/key.der --type privkey"));
    ASSERT_EQ(w.status, 0) << w.out;
    w = RunTool(Tool(login + "--write-object " + d + "/cert.der --type cert"));
    ASSERT_EQ(w.status, 0) << w.out;

    const std::string p11tool = "GNUTLS_PIN=" + pin_ + " p11tool --provider " + Module() + " ";
    const ToolRun listed = RunTool(p11tool + "--list-all --login pkcs11:");
    ASSERT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("object=gnutls-peer;type=cert"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("object=gnutls-peer;type=private"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("ID: 77"), std::string::npos) << listed.out;

    const ToolRun exported = RunTool(p11tool + "--export 'pkcs11:object=gnutls-peer;type=cert'");
    ASSERT_EQ(exported.status, 0) << exported.out;
    const ToolRun expected = RunTool("openssl x509 -in " + d + "/cert.pem");
    EXPECT_NE(exported.out.find(expected.out), std::string::npos) << exported.out << expected.out;

    for (const char* type : {"cert", "privkey"}) {
        const ToolRun del = RunTool(Tool("--login --pin " + pin_ + " --delete-object --label gnutls-peer --type " + type));
        EXPECT_EQ(del.status, 0) << del.out;
    }
    RunTool("rm -rf " + d);
}

}  // namespace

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

}  // namespace

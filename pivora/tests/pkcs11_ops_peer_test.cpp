// pkcs11-tool (OpenSC) with libpivora.so, unchanged, as its module against
// the simulated key's PIV card: the mechanisms it lists and digests it
// computes through the module, checked against published vectors.
#include "P11PeerFixture.h"

#include <stdio.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace {

using namespace pivtest;

class Pkcs11OpsPeers : public Pkcs11PivPeers {};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ToHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

TEST_F(Pkcs11OpsPeers, TheToolListsSeventyMechanisms)
{
    const ToolRun list = RunTool(Tool("-M"));
    ASSERT_EQ(list.status, 0) << list.out;
    const size_t start = list.out.find("Supported mechanisms:\n");
    ASSERT_NE(start, std::string::npos) << list.out;
    std::istringstream lines(list.out.substr(start));
    std::string line;
    std::getline(lines, line);
    int count = 0;
    while (std::getline(lines, line))
        if (line.rfind("  ", 0) == 0) ++count;
    EXPECT_EQ(count, 70) << list.out;
    const std::string rows[] = {
        "  AES-CBC, hw, encrypt, decrypt, wrap, unwrap\n",
        "  ECDSA-KEY-PAIR-GEN, keySize={256,521}, hw, generate_key_pair\n",
        "  SHA256, hw, digest\n",
        "  RSA-PKCS, keySize={1024,4096}, hw, encrypt, decrypt, sign, sign_recover, verify, verify_recover, "
        "wrap, unwrap\n",
    };
    for (const std::string& row : rows) EXPECT_NE(list.out.find(row), std::string::npos) << row << list.out;
}

TEST_F(Pkcs11OpsPeers, TheToolsDigestsMatchThePublishedVectors)
{
    char dir[] = "/tmp/pkcs11-ops-peer-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
    std::ofstream(in, std::ios::binary) << "abc";
    const struct {
        const char* mechanism;
        const char* digest;
    } vectors[] = {
        {"MD5", "900150983cd24fb0d6963f7d28e17f72"},  // RFC 1321
        {"SHA-1", "a9993e364706816aba3e25717850c26c9cd0d89d"},  // FIPS 180
        {"SHA256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA384", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"SHA512",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"0x10005", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},  // the SM3 standard
    };
    for (const auto& v : vectors) {
        unlink(out.c_str());
        const ToolRun run =
            RunTool(Tool(std::string("--hash -m ") + v.mechanism + " --input-file " + in + " --output-file " + out));
        ASSERT_EQ(run.status, 0) << v.mechanism << run.out;
        EXPECT_EQ(ToHex(ReadFile(out)), v.digest) << v.mechanism << run.out;
    }
    // Listed, but no digest family.
    const ToolRun md2 = RunTool(Tool("--hash -m MD2 --input-file " + in + " --output-file " + out));
    EXPECT_NE(md2.status, 0);
    EXPECT_NE(md2.out.find("CKR_MECHANISM_INVALID"), std::string::npos) << md2.out;
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir);
}

}  // namespace

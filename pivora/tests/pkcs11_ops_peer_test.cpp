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

// Adds nothing to Pkcs11PivPeers; the separate name gives these tests a suite of their own, while
// the simulated key, the PIN and the tool runners come from the base.
class Pkcs11OpsPeers : public Pkcs11PivPeers {};

// Returns an empty string when the file cannot be opened, because the iterators then start at
// their end. A tool that wrote no output therefore shows up as a failed comparison, not as an
// error here.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The loop variable is unsigned so that bytes from 0x80 up index the digit table correctly: 0xBA
// gives digits[11] and digits[10], "ba". With a signed char the shift would give a negative index.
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
    // Counting starts at this heading, so whatever the tool prints before it cannot add to the
    // number of rows.
    const size_t start = list.out.find("Supported mechanisms:\n");
    ASSERT_NE(start, std::string::npos) << list.out;
    std::istringstream lines(list.out.substr(start));
    std::string line;
    // Takes the heading off the stream; the loop below sees the rows alone.
    std::getline(lines, line);
    int count = 0;
    // A row is known by its two leading spaces. The search from position 0 can match only at the
    // very start of the line, so spaces further in do not count.
    while (std::getline(lines, line))
        if (line.rfind("  ", 0) == 0) ++count;
    EXPECT_EQ(count, 70) << list.out;
    // The newline at the end of each row is part of the match: a mechanism that gained one more
    // capability after the last word would no longer be found.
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
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/pkcs11-ops-peer-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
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
        // Removes the digest of the previous mechanism, so a run that wrote nothing cannot pass
        // with an old file. On the first pass there is nothing to remove and the failure is
        // ignored.
        unlink(out.c_str());
        const ToolRun run =
            RunTool(Tool(std::string("--hash -m ") + v.mechanism + " --input-file " + in + " --output-file " + out));
        ASSERT_EQ(run.status, 0) << v.mechanism << run.out;
        EXPECT_EQ(ToHex(ReadFile(out)), v.digest) << v.mechanism << run.out;
    }
    // Listed, but no digest family.
    const ToolRun md2 = RunTool(Tool("--hash -m MD2 --input-file " + in + " --output-file " + out));
    // The exit status alone would also be non-zero for a mistyped option or an unreadable file;
    // the error name shows that the module refused the mechanism.
    EXPECT_NE(md2.status, 0);
    EXPECT_NE(md2.out.find("CKR_MECHANISM_INVALID"), std::string::npos) << md2.out;
    // Both files go first because rmdir removes only an empty directory.
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir);
}

// The card as it leaves the factory, with no set-up step: the tools see an
// initialised token and generate, sign, make secret keys, encrypt and store
// a certificate on it; then the tools' own personalisation, with the
// management key as the hexadecimal text they pass, resets it under a label.
TEST_F(Pkcs11OpsPeers, AFactoryCardServesTheToolsAndIsPersonalisedByThem)
{
    char made[] = "/tmp/pkcs11-factory-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string dir = made;
    auto path = [&](const std::string& name) { return dir + "/" + name; };
    // Records the failure together with the tool's output and returns the result, so that each
    // caller chooses whether to stop with ASSERT_TRUE or go on. ASSERT_EQ could not be used
    // inside, since it returns without a value.
    auto ok = [](const ToolRun& r, const std::string& what) {
        EXPECT_EQ(r.status, 0) << what << "\n" << r.out;
        return r.status == 0;
    };
    // The PIN goes with every such run, because each one is a new process and a login does not
    // outlast it.
    auto logged = [&](const std::string& args) { return RunTool(Tool("--login --pin " + pin_ + " " + args)); };
    std::ofstream(path("msg"), std::ios::binary) << "signed by a card fresh from the factory";

    const ToolRun token = RunTool(Tool("-T"));
    ASSERT_TRUE(ok(token, "token"));
    EXPECT_NE(token.out.find("token initialized"), std::string::npos) << token.out;
    EXPECT_NE(token.out.find("token label        : Norvex Token"), std::string::npos) << token.out;

    ASSERT_EQ(RunTool("openssl dgst -sha256 -binary -out " + path("msg.sha256") + " " + path("msg")).status, 0);
    // The RSA key signs the message; the EC key its digest (ECDSA takes the hash).
    const struct {
        const char* id;
        const char* type;
        const char* mechanism;
        const char* format;
        const char* input;
        const char* verify;
    } pairs[] = {{"41", "rsa:2048", "SHA256-RSA-PKCS", "", "msg", "dgst -sha256 -verify PUB -signature SIG IN"},
                 {"42", "EC:prime256v1", "ECDSA", " --signature-format openssl", "msg.sha256",
                  "pkeyutl -verify -pubin -inkey PUB -sigfile SIG -in IN"}};
    // Each pair goes through the same steps in a fixed order: generate, sign on the card, fetch
    // the public key, turn it into PEM, verify with openssl. The signature is thus judged by
    // software that shares nothing with the module.
    for (const auto& k : pairs) {
        SCOPED_TRACE(k.type);
        const std::string id = k.id;
        // The label matters later as well: the certificate is stored under factory-41, and the
        // listing after the reset is searched for these labels.
        ASSERT_TRUE(ok(logged(std::string("--keypairgen --key-type ") + k.type + " --label factory-" + id + " --id " + id),
                       "keypairgen"));
        ASSERT_TRUE(ok(logged(std::string("--sign -m ") + k.mechanism + k.format + " --id " + id + " --input-file " +
                              path(k.input) + " --output-file " + path("sig" + id)),
                       "sign"));
        // The two key types reach the same file by different ways: the RSA key is read as an
        // object, the EC key is put together from the text of the listing. Either way the next
        // step finds DER.
        if (std::string(k.type) == "rsa:2048")
            ASSERT_TRUE(ok(RunTool(Tool("--read-object --type pubkey --id " + id + " --output-file " +
                                        path("pub" + id + ".der"))),
                           "read public key"));
        else
            ASSERT_TRUE(EcPublicKeyFromListing(RunTool(Tool("-O --type pubkey --id " + id)).out, false,
                                               path("pub" + id + ".der")));
        // The PEM file serves the verification below, and pub41.pem is used again as the public
        // key of the certificate.
        ASSERT_TRUE(ok(RunTool("openssl pkey -pubin -inform DER -in " + path("pub" + id + ".der") + " -out " +
                               path("pub" + id + ".pem")),
                       "public key"));
        std::string verify = k.verify;
        verify.replace(verify.find("PUB"), 3, path("pub" + id + ".pem"));
        verify.replace(verify.find("SIG"), 3, path("sig" + id));
        verify.replace(verify.find("IN"), 2, path(k.input));
        // The result is not asserted, so a signature that fails to verify is recorded and the next
        // key is still tried.
        ok(RunTool("openssl " + verify), "openssl verifies");
    }

    // A secret key and a round trip through it. The tool asks for an
    // unextractable key, whose value must stay behind the PIN: a private one.
    const std::string iv = "000102030405060708090a0b0c0d0e0f";
    ASSERT_TRUE(ok(logged("--keygen --key-type AES:16 --private --label factory-aes --id 43"), "keygen"));
    // The message has 39 bytes, which is no multiple of the 16-byte block, so a padding mode is
    // needed: 9 bytes of padding bring it to 48. The IV's 32 hexadecimal digits are the 16 bytes
    // of one block.
    ASSERT_TRUE(ok(logged("--encrypt -m AES-CBC-PAD --iv " + iv + " --id 43 --input-file " + path("msg") +
                          " --output-file " + path("msg.enc")),
                   "encrypt"));
    ASSERT_TRUE(ok(logged("--decrypt -m AES-CBC-PAD --iv " + iv + " --id 43 --input-file " + path("msg.enc") +
                          " --output-file " + path("msg.dec")),
                   "decrypt"));
    EXPECT_EQ(ReadFile(path("msg.dec")), ReadFile(path("msg")));
    // Without this check, a module that copied its input in both directions would pass the round
    // trip.
    EXPECT_NE(ReadFile(path("msg.enc")), ReadFile(path("msg")));

    // A certificate is stored under its key's label, the name of the key's
    // container; without a label, or under a label no key has, it is refused.
    const auto ossl = [&](const std::string& args) { return ok(RunTool("openssl " + args), args); };
    ASSERT_TRUE(ossl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + path("issuer.pem")));
    ASSERT_TRUE(ossl("req -new -key " + path("issuer.pem") + " -subj /CN=factory -out " + path("req.pem")));
    // The certificate carries the card's RSA public key but is signed by the software key made
    // above; -force_pubkey makes that possible, so the card has no part in issuing it.
    ASSERT_TRUE(ossl("x509 -req -in " + path("req.pem") + " -signkey " + path("issuer.pem") + " -force_pubkey " +
                     path("pub41.pem") + " -days 30 -outform DER -out " + path("cert.der")));
    // A null refusal marks the case that must succeed. It comes last, so the refused writes are
    // tried while no certificate is stored yet.
    const struct {
        const char* label;
        const char* refusal;
    } certs[] = {{nullptr, "CKR_DATA_INVALID"}, {"no-such-key", "CKR_FUNCTION_FAILED"}, {"factory-41", nullptr}};
    for (const auto& c : certs) {
        const ToolRun w = logged("--write-object " + path("cert.der") + " --type cert --id 41" +
                                 (c.label ? std::string(" --label ") + c.label : std::string()));
        if (!c.refusal) {
            ok(w, "write the certificate");
            continue;
        }
        EXPECT_NE(w.status, 0) << w.out;
        EXPECT_NE(w.out.find(c.refusal), std::string::npos) << w.out;
    }
    ASSERT_TRUE(ok(RunTool(Tool("--read-object --type cert --id 41 --output-file " + path("cert.back"))), "read"));
    // The certificate must come back byte for byte.
    EXPECT_EQ(ReadFile(path("cert.back")), ReadFile(path("cert.der")));

    // The tools' personalisation with the key as the hex text they take.
    const std::string key = ReadKeyConf(key_->keyConfigPath()).at("secrets.piv_management_key");
    // The label has a space in it, hence the single quotes within the command.
    const ToolRun init = RunTool(Tool("--init-token --so-pin " + key + " --label 'Factory Team'"));
    ASSERT_TRUE(ok(init, "init-token"));
    const ToolRun after = RunTool(Tool("-T"));
    EXPECT_NE(after.out.find("token label        : Factory Team"), std::string::npos) << after.out;
    const ToolRun listed = logged("-O");
    // "factory-4" is the common start of factory-41 and factory-42, so one search covers both key
    // pairs.
    EXPECT_EQ(listed.out.find("factory-4"), std::string::npos) << "a reset card holds no keys\n" << listed.out;
    // A wrong key, as hex text too, changes nothing.
    std::string wrong = key;
    // Changes only the first digit, so the text keeps its length and stays hexadecimal: a leading
    // 0 becomes 1, any other digit becomes 0. The refusal is then about the key's value and not
    // its form.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_NE(RunTool(Tool("--init-token --so-pin " + wrong + " --label Other")).status, 0);
    // The label given by the accepted personalisation is still there, so the refused one did not
    // rename the token.
    EXPECT_NE(RunTool(Tool("-T")).out.find("token label        : Factory Team"), std::string::npos);
    RunTool("rm -rf " + dir);
}

}  // namespace

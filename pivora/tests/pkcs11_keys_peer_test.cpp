// pkcs11-tool (OpenSC) and OpenSSL's pkcs11 engine with libpivora.so,
// unchanged, on both cards of the simulated key: key pairs generated on the
// card, signatures checked by the openssl command with the public key the
// tool reads back, decryption of what openssl encrypted, and the tool's own
// self test. The keys are generated once for the whole suite.
#include "P11PeerFixture.h"

#include <fstream>
#include <iterator>
#include <map>

#include "CustImpCommon.h"
#include "Driver.h"
#include "KyCommon.h"
#include "ReaderDevice.h"
#include "PivToken/PivToken.h"
#include "XToken/XToken.h"

namespace {

using namespace pivtest;
using Bytes = std::vector<uint8_t>;

const char kFsPin[] = "12345678";
const char kFsLabel[] = "fs-card";

Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string HexToBytesFile(const std::string& hex, const std::string& path)
{
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return path;
}

// The objects of a listing, each its block of lines.
std::vector<std::string> Blocks(const std::string& listing)
{
    std::vector<std::string> blocks;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(at, end - at + 1);
        if (line.find(" Object;") != std::string::npos && line[0] != ' ')
            blocks.push_back(line);
        else if (!blocks.empty() && line[0] == ' ')
            blocks.back() += line;
        at = end + 1;
    }
    return blocks;
}

// A key the suite generates: on which card, with which options.
struct GenKey {
    const char* name;   // how the tests name it (also its label unless unlabelled)
    bool fs;            // on the file-system card
    const char* type;   // --key-type
    const char* extra;  // label, id, usage
};
const GenKey kKeys[] = {
    {"piv-rsa", false, "rsa:2048", "--label piv-rsa --id 11"},
    {"piv-ec256", false, "EC:prime256v1", "--label piv-ec256 --usage-sign"},
    {"piv-ec384", false, "EC:secp384r1", "--id 13"},
    {"fs-rsa", true, "rsa:2048", "--label fs-rsa --id 24"},
    {"fs-rsa-sign", true, "rsa:2048", "--label fs-rsa-sign --id 21 --usage-sign"},
    {"fs-ec521", true, "EC:secp521r1", "--label fs-ec521 --id 22"},
    {"fs-ec256", true, "EC:prime256v1", "--usage-sign"},
};

class KeysPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        options.hid = false;
        options.fsCard = true;
        key_ = kytest::SimkeyFixture::start(options, &error).release();
        ASSERT_NE(key_, nullptr) << error;
        conf_ = ReadKeyConf(key_->configPath());
        for (const auto& kv : ReadKeyConf(key_->keyConfigPath())) conf_.insert(kv);
        char dir[] = "/tmp/pkcs11-keys-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        FormatCards();
        // The PIV card keeps its configured label; the tools name it by that.
        const ToolRun slots = RunTool(HostPrefix() + "pkcs11-tool --module " + Module() + " --list-token-slots");
        const size_t at = slots.out.find("token label        : ");
        ASSERT_NE(at, std::string::npos) << slots.out;
        pivLabel_ = slots.out.substr(at + 21, slots.out.find('\n', at) - at - 21);
        ASSERT_NE(pivLabel_, kFsLabel) << slots.out;
    }
    static void TearDownTestSuite()
    {
        RunTool("rm -rf " + dir_);
        delete key_;
        key_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(key_, nullptr); }

    // Both cards come blank; the desktop side formats them (the PIV card
    // with its default management key and PIN).
    static void FormatCards()
    {
        using namespace ViZevuDorera;
        KyCommonInit();
        SetCustConfigPathForTest((BuildBinDir() + "/pivora.cfg").c_str());
        const uint8_t* pin = reinterpret_cast<const uint8_t*>(kFsPin);
        FormatCard(conf_["reader.fs_atr"], key_->fsReader(), new CxToken, [&](CTokenBase* t) {
            return t->FormatDev(kFsLabel, pin, 8, pin, 8);
        });
        FormatCard(conf_["reader.key_atr"], key_->keyReader(), new CPivToken,
                   [&](CTokenBase* t) { return static_cast<CPivToken*>(t)->Personalize(nullptr, 0); });
        SetCustConfigPathForTest(nullptr);
        DeleteCustCommon();
        KyCommonFinal();
    }
    template <typename Format>
    static void FormatCard(const std::string& atr, const std::string& reader, ViZevuDorera::CTokenBase* token,
                           Format&& format)
    {
        using namespace ViZevuDorera;
        token->AddRef();
        DriverContext* driver = nullptr;
        ASSERT_EQ(OpenDriverForAtr(atr, &driver), 0u);
        IDevice* device = TakeReaderDevice(driver, reader);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(token->Connect(device, nullptr), 0u);
        EXPECT_EQ(format(token), 0u) << reader;
        token->Release();
        device->Release();
        DriverClose(&driver);
    }

    static std::string Module() { return BuildBinDir() + "/libpivora.so"; }
    static std::string Pin(bool fs) { return fs ? kFsPin : conf_.at("piv.pin"); }
    static std::string Tool(bool fs, const std::string& args)
    {
        const std::string slot = "--token-label '" + std::string(fs ? kFsLabel : pivLabel_) + "'";
        return HostPrefix() + "pkcs11-tool --module " + Module() + " " + slot + " " + args;
    }
    static std::string Path(const std::string& name) { return dir_ + "/" + name; }
    // A key of the table, generated at its first use in this program (each
    // test runs in a program of its own).
    static const GenKey& Key(const std::string& name)
    {
        for (const GenKey& k : kKeys) {
            if (name != k.name) continue;
            if (!generated_.count(name))
                generated_[name] = RunTool(Tool(k.fs, "--login --pin " + Pin(k.fs) + " --keypairgen --key-type " +
                                                          k.type + " " + k.extra));
            return k;
        }
        throw std::runtime_error(name);
    }
    // The tool finds the key of an operation by its id; a key generated
    // without one is the card's only one with id 01.
    static std::string Select(const GenKey& k)
    {
        std::string extra = k.extra;
        if (extra.find("--id") != std::string::npos) return "--id " + extra.substr(extra.find("--id ") + 5, 2);
        return "--id 01";
    }
    // The listed objects of a key: its label, or its id when it has no label.
    static std::string Listing(const GenKey& k)
    {
        const ToolRun list = RunTool(Tool(k.fs, "--login --pin " + Pin(k.fs) + " --list-objects"));
        EXPECT_EQ(list.status, 0) << list.out;
        const std::string select = Select(k);
        const std::string want = "  ID:         " + select.substr(5) + "\n";
        std::string out;
        for (const std::string& b : Blocks(list.out))
            if (b.find(want) != std::string::npos) out += b;
        return out;
    }
    static ToolRun Logged(bool fs, const std::string& args) { return RunTool(Tool(fs, "--login --pin " + Pin(fs) + " " + args)); }

    // The key's public half as the tool reads it back, in PEM for openssl.
    static std::string PublicKey(const GenKey& k)
    {
        const std::string der = Path(std::string(k.name) + ".pub.der"), pem = Path(std::string(k.name) + ".pub.pem");
        const bool ec = std::string(k.type).rfind("EC:", 0) == 0;
        // The tool rebuilds no P-384 key ("cannot create EVP_PKEY"); that one
        // comes from its listed point, as every EC key under the sanitizer.
        if (!ec || (HostPrefix().empty() && std::string(k.type) != "EC:secp384r1")) {
            const ToolRun r = RunTool(Tool(k.fs, "--read-object --type pubkey " + Select(k) + " --output-file " + der));
            EXPECT_EQ(r.status, 0) << r.out;
        } else {
            // pkcs11-tool 0.23 reads a freed curve name when it rebuilds an EC
            // public key, which the sanitizer runtime stops.
            EcKeyFromListing(k, der);
        }
        const ToolRun p = RunTool("openssl pkey -pubin -inform DER -in " + der + " -out " + pem);
        EXPECT_EQ(p.status, 0) << p.out;
        return pem;
    }
    static void EcKeyFromListing(const GenKey& k, const std::string& der)
    {
        const std::string list = Listing(k);
        const size_t at = list.find("EC_POINT:   04");
        ASSERT_NE(at, std::string::npos) << list;
        std::string point = list.substr(at + 12, list.find('\n', at) - at - 12);
        // Skip the OCTET STRING header (04 len or 04 81 len).
        point = point.substr(point.compare(2, 2, "81") == 0 ? 6 : 4);
        const std::string type = k.type;
        const std::string prefix = type == "EC:prime256v1" ? "3059301306072a8648ce3d020106082a8648ce3d030107034200"
                                   : type == "EC:secp384r1" ? "3076301006072a8648ce3d020106052b8104002203620000"
                                                            : "30819b301006072a8648ce3d020106052b8104002303818600";
        HexToBytesFile(type == "EC:secp384r1" ? prefix.substr(0, prefix.size() - 2) + point : prefix + point, der);
    }

    static inline kytest::SimkeyFixture* key_ = nullptr;
    static inline std::map<std::string, std::string> conf_;
    static inline std::string dir_;
    static inline std::string pivLabel_;
    static inline std::map<std::string, ToolRun> generated_;
};

TEST_F(KeysPeers, KeyPairsAreGeneratedOnBothCardsWithAndWithoutLabelsAndIds)
{
    for (const GenKey& key : kKeys) {
        const GenKey& k = Key(key.name);
        const ToolRun& g = generated_[k.name];
        ASSERT_EQ(g.status, 0) << k.name << "\n" << g.out;
        EXPECT_NE(g.out.find("Key pair generated:"), std::string::npos) << g.out;
        const std::string listing = Listing(k);
        const struct {
            std::string out;
        } list{listing};
        EXPECT_EQ(Count(list.out, "Private Key Object"), 1u) << k.name << list.out;
        EXPECT_EQ(Count(list.out, "Public Key Object"), 1u) << k.name << list.out;
        const std::string extra = k.extra;
        if (extra.find("--label") == std::string::npos) {
            // Both halves share one made-up label: a GUID text.
            const size_t at = list.out.find("label:      ");
            ASSERT_NE(at, std::string::npos) << list.out;
            const std::string label = list.out.substr(at + 12, list.out.find('\n', at) - at - 12);
            EXPECT_EQ(label.size(), 36u) << list.out;
            EXPECT_EQ(Count(list.out, "label:      " + label + "\n"), 2u) << list.out;
        }
        if (extra.find("--id") == std::string::npos && extra.find("--label") != std::string::npos) {
            EXPECT_EQ(Count(list.out, "ID:         01\n"), 2u) << list.out;
        }
        // --usage-sign (and every EC pair, which asks for no encryption) makes a signature key.
        const bool signOnly = extra.find("--usage-sign") != std::string::npos;
        if (signOnly) {
            EXPECT_EQ(list.out.find("decrypt"), std::string::npos) << list.out;
        }
        if (!signOnly && std::string(k.type) == "rsa:2048") {
            EXPECT_NE(list.out.find("Usage:      decrypt, sign"), std::string::npos) << list.out;
        }
    }
}

TEST_F(KeysPeers, ThePivCardRefusesP521Cleanly)
{
    const ToolRun before = Logged(false, "--list-objects");
    const ToolRun r = Logged(false, "--keypairgen --key-type EC:secp521r1 --label piv-ec521");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("C_GenerateKeyPair"), std::string::npos) << r.out;
    const ToolRun after = Logged(false, "--list-objects");
    EXPECT_EQ(after.out, before.out);
    EXPECT_EQ(after.out.find("piv-ec521"), std::string::npos);
}

struct SignCase {
    const char* key;
    const char* mechanism;
    const char* extra;   // pkcs11-tool options
    const char* verify;  // openssl, with PUB, IN (data), DIGEST and SIG substituted
    bool digestInput;    // the tool signs the SHA-256 digest rather than the data
};
const SignCase kSignCases[] = {
    {"piv-rsa", "SHA256-RSA-PKCS", "", "dgst -sha256 -verify PUB -signature SIG IN", false},
    {"fs-rsa-sign", "SHA256-RSA-PKCS", "", "dgst -sha256 -verify PUB -signature SIG IN", false},
    {"piv-rsa", "RSA-PKCS", "", "pkeyutl -verify -pubin -inkey PUB -in IN -sigfile SIG", false},
    {"fs-rsa", "RSA-PKCS", "", "pkeyutl -verify -pubin -inkey PUB -in IN -sigfile SIG", false},
    {"piv-rsa", "SHA256-RSA-PKCS-PSS", "",
     "dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -verify PUB -signature SIG IN", false},
    {"fs-rsa-sign", "SHA256-RSA-PKCS-PSS", "",
     "dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -verify PUB -signature SIG IN", false},
    {"piv-ec256", "ECDSA", "--signature-format openssl", "pkeyutl -verify -pubin -inkey PUB -in DIGEST -sigfile SIG",
     true},
    {"piv-ec384", "ECDSA", "--signature-format openssl",
     "pkeyutl -verify -pubin -inkey PUB -in DIGEST -sigfile SIG", true},
    {"fs-ec521", "ECDSA", "--signature-format openssl", "pkeyutl -verify -pubin -inkey PUB -in DIGEST -sigfile SIG",
     true},
    {"fs-ec256", "ECDSA", "--signature-format openssl", "pkeyutl -verify -pubin -inkey PUB -in DIGEST -sigfile SIG",
     true},
};

std::string Substitute(std::string text, const std::map<std::string, std::string>& values)
{
    for (const auto& kv : values)
        for (size_t at = text.find(kv.first); at != std::string::npos; at = text.find(kv.first, at + kv.second.size()))
            text.replace(at, kv.first.size(), kv.second);
    return text;
}

TEST_F(KeysPeers, SignaturesVerifyWithOpensslAndTheReadPublicKey)
{
    const std::string in = Path("message.txt"), digest = Path("message.sha256");
    std::ofstream(in) << "a message the card signs, checked by openssl";
    ASSERT_EQ(RunTool("openssl dgst -sha256 -binary -out " + digest + " " + in).status, 0);
    int n = 0;
    for (const SignCase& c : kSignCases) {
        const GenKey& k = Key(c.key);
        ASSERT_EQ(generated_[k.name].status, 0) << generated_[k.name].out;
        const std::string sig = Path("sig" + std::to_string(n++));
        const ToolRun s = Logged(k.fs, std::string("--sign -m ") + c.mechanism + " " + Select(k) + " " + c.extra +
                                           " --input-file " + (c.digestInput ? digest : in) + " --output-file " + sig);
        ASSERT_EQ(s.status, 0) << c.key << " " << c.mechanism << "\n" << s.out;
        const std::string pub = PublicKey(k);
        const std::map<std::string, std::string> values = {{"PUB", pub}, {"SIG", sig}, {"DIGEST", digest}, {"IN", in}};
        const ToolRun v = RunTool("openssl " + Substitute(c.verify, values));
        EXPECT_EQ(v.status, 0) << c.key << " " << c.mechanism << "\n" << v.out;
        // A changed signature does not verify.
        Bytes bytes = ReadAll(sig);
        ASSERT_GT(bytes.size(), 40u);
        bytes[bytes.size() - 8] ^= 0x01;
        std::ofstream(sig, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        EXPECT_NE(RunTool("openssl " + Substitute(c.verify, values)).status, 0) << c.key << " " << c.mechanism;
    }
}

// The tool's OAEP parameters by default: SHA-256 with MGF1 over SHA-256.
const char kOaepSha256[] =
    "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256";

TEST_F(KeysPeers, TheCardDecryptsWhatOpensslEncrypted)
{
    const struct {
        const char* key;
        const char* mechanism;
        const char* pkeyopt;
    } cases[] = {
        {"piv-rsa", "RSA-PKCS", ""},
        {"piv-rsa", "RSA-PKCS-OAEP", kOaepSha256},
        {"fs-rsa", "RSA-PKCS", ""},
        {"fs-rsa", "RSA-PKCS-OAEP", kOaepSha256},
    };
    const std::string plain = Path("plain.txt");
    std::ofstream(plain) << "forty-two bytes of text for the card only";
    int n = 0;
    for (const auto& c : cases) {
        const GenKey& k = Key(c.key);
        const std::string pub = PublicKey(k), ct = Path("ct" + std::to_string(n)), out = Path("pt" + std::to_string(n));
        ++n;
        const ToolRun e = RunTool("openssl pkeyutl -encrypt -pubin -inkey " + pub + " " + c.pkeyopt + " -in " + plain +
                                  " -out " + ct);
        ASSERT_EQ(e.status, 0) << e.out;
        const ToolRun d = Logged(k.fs, std::string("--decrypt -m ") + c.mechanism + " " + Select(k) + " --input-file " +
                                           ct + " --output-file " + out);
        ASSERT_EQ(d.status, 0) << c.key << " " << c.mechanism << "\n" << d.out;
        EXPECT_EQ(ReadAll(out), ReadAll(plain)) << c.key << " " << c.mechanism;
    }
    // A signature-only key refuses to decrypt.
    const GenKey& signOnly = Key("fs-rsa-sign");
    const std::string ct = Path("ct-sign");
    ASSERT_EQ(RunTool("openssl pkeyutl -encrypt -pubin -inkey " + PublicKey(signOnly) + " -in " + plain + " -out " + ct)
                  .status,
              0);
    const ToolRun refused = Logged(true, "--decrypt -m RSA-PKCS " + Select(signOnly) + " --input-file " + ct);
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(refused.out.find("CKR_KEY_FUNCTION_NOT_PERMITTED"), std::string::npos) << refused.out;
}

TEST_F(KeysPeers, TheToolsSelfTestFindsNoErrors)
{
    Key("piv-rsa");
    ASSERT_EQ(generated_["piv-rsa"].status, 0) << generated_["piv-rsa"].out;
    const ToolRun t = Logged(false, "--test");
    EXPECT_NE(t.out.find("No errors"), std::string::npos) << t.out;
}

TEST_F(KeysPeers, OpensslsPkcs11EngineSignsByUri)
{
    const std::string cnf = Path("openssl.cnf");
    std::ofstream(cnf) << "openssl_conf = conf\n[conf]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
                          "[pkcs11]\nengine_id = pkcs11\nMODULE_PATH = "
                       << Module() << "\ninit = 0\n";
    const std::string in = Path("engine.bin");
    ASSERT_EQ(RunTool("openssl dgst -sha256 -binary -out " + in + " " + cnf).status, 0);
    const struct {
        const char* key;
        bool fs;
        const char* opts;
    } cases[] = {{"piv-rsa", false, "-pkeyopt digest:sha256"}, {"fs-ec521", true, ""}, {"piv-ec256", false, ""}};
    int n = 0;
    for (const auto& c : cases) {
        const GenKey& k = Key(c.key);
        const std::string token = std::string("token=") + (c.fs ? kFsLabel : pivLabel_) + ";";
        const std::string uri = "pkcs11:" + token + "object=" + c.key + ";type=private?pin-value=" + Pin(c.fs);
        const std::string sig = Path("engine-sig" + std::to_string(n++));
        // The card's keys ask for the PIN at each use; the engine prompts on
        // the terminal, which script(1) gives it, and the PIN is typed there.
        const std::string command = "env OPENSSL_CONF=" + cnf + " PKCS11_MODULE_PATH=" + Module() + " " +
                                    HostPrefix() + "openssl pkeyutl -engine pkcs11 -keyform engine -sign -inkey \"" +
                                    uri + "\" " + c.opts + " -in " + in + " -out " + sig;
        const ToolRun s = RunTool("echo " + Pin(c.fs) + " | script -qec '" + command + "' /dev/null");
        ASSERT_TRUE(s.status == 0 && !ReadAll(sig).empty()) << c.key << "\n" << s.out;
        const ToolRun v = RunTool("openssl pkeyutl -verify -pubin -inkey " + PublicKey(k) + " " + c.opts + " -in " + in +
                                  " -sigfile " + sig);
        EXPECT_EQ(v.status, 0) << c.key << "\n" << v.out;
    }
}

}  // namespace

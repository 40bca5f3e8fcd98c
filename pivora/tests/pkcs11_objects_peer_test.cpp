// pkcs11-tool (OpenSC) with libpivora.so, unchanged, writing, listing, reading
// and deleting objects on the simulated key's PIV card and its file-system
// card: data objects public and private, private keys made by openssl
// followed by their public keys and certificates under one label and id, and
// the refusals of the store.
#include "P11PeerFixture.h"

#include <fstream>
#include <iterator>

#include "LogLines.h"

namespace {

using namespace pivtest;
using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string Hex(const Bytes& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The block of a listing (-O lists every object) that carries this label.
std::string Labelled(const std::string& listing, const std::string& label)
{
    const size_t at = listing.find("label:      " + label + "\n");
    if (at == std::string::npos) return "";
    size_t start = listing.rfind("Object;", at);
    start = start == std::string::npos ? 0 : listing.rfind('\n', start) + 1;
    const size_t end = listing.find("Object;", at);
    return listing.substr(start, end == std::string::npos ? std::string::npos : listing.rfind('\n', end) - start);
}

// The id of one object's block, as hex.
std::string IdOf(const std::string& block)
{
    const size_t at = block.find("ID:         ");
    return at == std::string::npos ? "" : block.substr(at + 12, block.find('\n', at) - at - 12);
}

// The "Usage:" line of one object's block.
std::string UsageLine(const std::string& block)
{
    const size_t at = block.find("Usage:      ");
    return at == std::string::npos ? "" : block.substr(at, block.find('\n', at) - at);
}

// The lines of a record.
std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        if (end == std::string::npos) return out;
        at = end + 1;
    }
}

// What a listing wrote to the log, record by record: each C_GetAttributeValue
// writes its start line with its scalar arguments in one record, the object
// id's parse (enter, argument, leave) in one, and each token operation's
// enter line with its argument line in one, so seven records fewer than its
// lines (the filled template, one record of its own, left out); a C_FindObjects writes three records; the device layer writes no
// record of its own for an answer of 9000 or 61xx. Returns the number of
// C_GetAttributeValue calls seen.
size_t ExpectListingRecords(const std::vector<LogLine>& records)
{
    static const std::string op = "ViZevuDorera::CPivToken::";
    size_t calls = 0, records_ = 0, lines = 0;
    bool inCall = false;
    for (const LogLine& r : records) {
        const std::vector<std::string> lines_ = LinesOf(r.message);
        if (r.file == "Device.cpp") {
            EXPECT_EQ(r.message.find("SW 9000"), std::string::npos) << r.message;
            EXPECT_EQ(r.message.find("SW 61"), std::string::npos) << r.message;
        }
        if (lines_[0] == "++++++C_GetAttributeValue : start(hard)") {
            EXPECT_EQ(lines_.size(), 3u) << r.message;
            EXPECT_EQ(lines_.size() > 1 ? lines_[1].rfind("...........hSession: 0x", 0) : 1, 0u) << r.message;
            EXPECT_EQ(lines_.back().rfind("...........hObject: 0x", 0), 0u) << r.message;
            inCall = true;
            records_ = lines = 0;
        }
        if (lines_[0] == "++++++C_FindObjects : start(hard)") {
            EXPECT_EQ(lines_.size(), 2u) << r.message;
        }
        if (lines_[0] == op + "Pkcs11ParseObjectId enter") {
            EXPECT_EQ(lines_.size(), 3u) << r.message;
            EXPECT_EQ(lines_.size() > 1 ? lines_[1].rfind("u4ObjectId: 0x", 0) : 1, 0u) << r.message;
            EXPECT_EQ(lines_.back(), op + "Pkcs11ParseObjectId leave, ret = 0x00000000") << r.message;
        }
        for (const char* name : {"Pkcs11CheckCntObject", "CntGetInfo", "CntReadPubKey", "CntReadCert"}) {
            if (lines_[0] != op + name + " enter") continue;
            EXPECT_EQ(lines_.size(), 2u) << r.message;
            EXPECT_EQ(lines_.back().rfind("u1CntIndex: ", 0), 0u) << r.message;
        }
        if (!inCall || r.file == "P11ObjectCalls.cpp") continue;  // the template's own record
        ++records_;
        lines += lines_.size();
        if (lines_[0].rfind("------C_GetAttributeValue : end", 0) == 0) {
            EXPECT_EQ(records_ + 7, lines) << "call " << calls;
            ++calls;
            inCall = false;
        }
    }
    return calls;
}

class Pkcs11ObjectPeers : public Pkcs11Peers {
protected:
    void SetUp() override
    {
        Pkcs11Peers::SetUp();
        char dir[] = "/tmp/pkcs11-objects-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { RunTool("rm -rf " + dir_); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    ToolRun Logged(const std::string& args) { return RunTool(Tool("--login --pin " + Pin() + " " + args)); }
    void Openssl(const std::string& args)
    {
        const ToolRun r = RunTool("openssl " + args);
        ASSERT_EQ(r.status, 0) << args << "\n" << r.out;
    }
    // A key pair and a self-signed certificate: key.der (PKCS#8), pub.der, cert.der.
    void MakeKey(const std::string& name, const std::string& algorithm, const std::string& usage)
    {
        const std::string key = Path(name + ".pem");
        Openssl("genpkey " + algorithm + " -out " + key);
        Openssl("pkey -in " + key + " -outform DER -out " + Path(name + "-key.der"));
        Openssl("pkey -in " + key + " -pubout -outform DER -out " + Path(name + "-pub.der"));
        Openssl("req -new -x509 -key " + key + " -subj /CN=" + name + " -days 30 -addext keyUsage=" + usage +
                " -outform DER -out " + Path(name + "-cert.der"));
    }

    // The file-system card's containers as simkey reports them ("name:handle:keys,...").
    std::string Containers() const
    {
        const std::string status = key_->control("fs-status");
        const size_t at = status.find(" containers=");
        return at == std::string::npos ? "" : status.substr(at + 12, status.find(' ', at + 12) - at - 12);
    }

    std::string dir_;
};

TEST_P(Pkcs11ObjectPeers, DataObjectsPublicAndPrivate)
{
    WriteText(Path("public.bin"), "public bytes");
    WriteText(Path("private.bin"), "private bytes, kept behind the PIN");
    ToolRun w = Logged("--write-object " + Path("public.bin") + " --type data --label pub-data");
    ASSERT_EQ(w.status, 0) << w.out;
    w = Logged("--write-object " + Path("private.bin") + " --type data --label priv-data --private");
    ASSERT_EQ(w.status, 0) << w.out;

    const ToolRun open = RunTool(Tool("-O"));
    ASSERT_EQ(open.status, 0) << open.out;
    EXPECT_NE(open.out.find("label:          'pub-data'"), std::string::npos) << open.out;
    EXPECT_EQ(open.out.find("priv-data"), std::string::npos) << open.out;
    const ToolRun all = Logged("-O");
    ASSERT_EQ(all.status, 0) << all.out;
    EXPECT_NE(all.out.find("label:          'pub-data'"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("label:          'priv-data'"), std::string::npos) << all.out;

    ToolRun r = RunTool(Tool("--read-object --type data --label pub-data --output-file " + Path("pub.out")));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadAll(Path("pub.out")), ReadAll(Path("public.bin")));
    r = Logged("--read-object --type data --label priv-data --output-file " + Path("priv.out"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadAll(Path("priv.out")), ReadAll(Path("private.bin")));

    for (const char* label : {"pub-data", "priv-data"}) {
        const ToolRun d = Logged(std::string("--delete-object --type data --label ") + label);
        EXPECT_EQ(d.status, 0) << d.out;
    }
    const ToolRun after = Logged("-O");
    EXPECT_EQ(after.out.find("-data"), std::string::npos) << after.out;
}

struct KeyCase {
    const char* name;
    const char* algorithm;
    const char* usage;
    const char* keyLine;   // how -O names the private key
    const char* id;
    bool pointHex;         // an EC key: its point is checked in the listing
};

const KeyCase kKeys[] = {
    {"rsakey", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "digitalSignature", "Private Key Object; RSA", "4a11", false},
    {"eckey", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "keyAgreement", "Private Key Object; EC", "4a12", true},
};

TEST_P(Pkcs11ObjectPeers, KeyThenPublicKeyAndCertificateUnderOneId)
{
    for (const KeyCase& k : kKeys) {
        SCOPED_TRACE(k.name);
        MakeKey(k.name, k.algorithm, k.usage);
        const std::string common = std::string(" --label ") + k.name + " --id " + k.id;
        const std::string idLine = std::string("ID:         ") + k.id + "\n";
        // A certificate before its key has no container to go to.
        ToolRun early = Logged("--write-object " + Path(std::string(k.name) + "-cert.der") + " --type cert" + common);
        EXPECT_NE(early.status, 0) << early.out;

        ToolRun w = Logged("--write-object " + Path(std::string(k.name) + "-key.der") + " --type privkey" + common);
        ASSERT_EQ(w.status, 0) << w.out;
        w = Logged("--write-object " + Path(std::string(k.name) + "-pub.der") + " --type pubkey" + common);
        ASSERT_EQ(w.status, 0) << w.out;
        w = Logged("--write-object " + Path(std::string(k.name) + "-cert.der") + " --type cert" + common);
        ASSERT_EQ(w.status, 0) << w.out;

        const ToolRun listed = Logged("-O");
        ASSERT_EQ(listed.status, 0) << listed.out;
        EXPECT_NE(listed.out.find(k.keyLine), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("Certificate Object; type = X.509 cert"), std::string::npos) << listed.out;
        EXPECT_EQ(Count(listed.out, std::string("label:      ") + k.name + "\n"), 3u) << listed.out;
        EXPECT_EQ(Count(listed.out, idLine), 3u) << listed.out;

        ToolRun r = RunTool(Tool("--read-object --type cert --label " + std::string(k.name) + " --output-file " +
                                 Path("cert.out")));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(ReadAll(Path("cert.out")), ReadAll(Path(std::string(k.name) + "-cert.der")));
        const Bytes spki = ReadAll(Path(std::string(k.name) + "-pub.der"));
        if (k.pointHex) {
            // CKA_EC_POINT: a DER OCTET STRING of the point that ends openssl's SubjectPublicKeyInfo.
            ASSERT_GE(spki.size(), 65u);
            EXPECT_NE(listed.out.find("EC_POINT:   0441" + Hex(Bytes(spki.end() - 65, spki.end()))),
                      std::string::npos)
                << listed.out;
        }
        // pkcs11-tool 0.23 reads a freed curve name when it rebuilds an EC
        // public key, so whether it gets through depends on its heap: an EC
        // key is read back by p11tool instead, an RSA key by pkcs11-tool.
        if (!k.pointHex) {
            r = RunTool(Tool("--read-object --type pubkey --label " + std::string(k.name) + " --output-file " +
                             Path("pub.out")));
            ASSERT_EQ(r.status, 0) << r.out;
        } else {
            r = RunTool(HostPrefix() + "GNUTLS_PIN=" + Pin() + " p11tool --provider " + Module() + " --login --outfile " + Path("pub.pem") +
                        " --export-pubkey '" +
                        TokenUrl(std::string(";object=") + k.name + ";type=public") + "'");
            ASSERT_EQ(r.status, 0) << r.out;
            r = RunTool("openssl pkey -pubin -in " + Path("pub.pem") + " -outform DER -out " + Path("pub.out"));
            ASSERT_EQ(r.status, 0) << r.out;
        }
        const ToolRun parsed = RunTool("openssl pkey -pubin -inform DER -in " + Path("pub.out") +
                                       " -outform DER -out " + Path("pub.norm"));
        ASSERT_EQ(parsed.status, 0) << parsed.out;
        EXPECT_EQ(ReadAll(Path("pub.norm")), spki);

        // Each object goes with its attribute data, and the last key object
        // takes its container along. simkey shows the file-system card's
        // containers after each deletion ("pP": private and public half of
        // the first pair), none at the end. (On the PIV card that waits for
        // the token to keep a deleted key half out of its container map; see
        // the store's delete.)
        const char* const types[] = {"cert", "privkey", "pubkey"};
        const char* const keysAfter[] = {":pP", ":-P", nullptr};
        for (size_t i = 0; i < 3; ++i) {
            const ToolRun d = Logged(std::string("--delete-object --type ") + types[i] + " --label " + k.name);
            EXPECT_EQ(d.status, 0) << types[i] << "\n" << d.out;
            if (Piv()) continue;
            const std::string left = Containers();
            if (keysAfter[i]) {
                EXPECT_NE(left.find(keysAfter[i]), std::string::npos) << types[i] << ": " << left;
            } else {
                EXPECT_EQ(left, "") << types[i];
            }
        }
        const ToolRun after = Logged("-O");
        EXPECT_EQ(Count(after.out, idLine), 0u) << after.out;
        EXPECT_EQ(after.out.find("CN=" + std::string(k.name)), std::string::npos) << after.out;
    }
}

TEST_P(Pkcs11ObjectPeers, LongLabelsAndForeignCertificatesAreRefusedWithNothingStored)
{
    MakeKey("long", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "digitalSignature");
    const std::string label(40, 'L');
    ToolRun w = Logged("--write-object " + Path("long-key.der") + " --type privkey --id 01 --label " + label);
    EXPECT_NE(w.status, 0) << w.out;
    w = Logged("--write-object " + Path("long-key.der") + " --type privkey --id 01 --label owner");
    ASSERT_EQ(w.status, 0) << w.out;
    MakeKey("other", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "digitalSignature");
    w = Logged("--write-object " + Path("other-cert.der") + " --type cert --id 01 --label owner");
    EXPECT_NE(w.status, 0) << w.out;
    const ToolRun listed = Logged("-O");
    EXPECT_EQ(listed.out.find(label), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("Certificate Object"), std::string::npos) << listed.out;
    w = Logged("--delete-object --type privkey --label owner");
    EXPECT_EQ(w.status, 0) << w.out;
}

// A key and certificate put in slot 9A by another front end have no
// attribute data: the objects are built from the container, labelled with
// its name, and share the SHA-1 of the public key (RSAPublicKey DER) as id.
// A key pair generated for derivation derives: the secret equals openssl's
// with the card's public key. One generated for signing says it cannot, and
// is refused when asked.
TEST_P(Pkcs11ObjectPeers, GeneratedEcKeysDeriveAsTheirAttributesSay)
{
    const struct {
        const char* curve;
        const char* opensslCurve;
        const char* id;
        size_t secret;
    } curves[] = {{"prime256v1", "P-256", "51", 32}, {"secp384r1", "P-384", "52", 48}};
    for (const auto& c : curves) {
        SCOPED_TRACE(c.curve);
        const std::string id = c.id, label = std::string("derive-") + c.id;
        ToolRun r = Logged(std::string("--keypairgen --key-type EC:") + c.curve + " --usage-derive --label " + label +
                           " --id " + id);
        ASSERT_EQ(r.status, 0) << r.out;
        r = Logged("-O --type privkey");
        const std::string block = Labelled(r.out, label);
        EXPECT_NE(UsageLine(block).find("derive"), std::string::npos) << r.out;
        const std::string keyId = IdOf(block);  // the tool derives with the key it finds by id
        EXPECT_EQ(keyId, id) << block;
        r = RunTool(Tool("-O --type pubkey"));
        ASSERT_TRUE(EcPublicKeyFromListing(Labelled(r.out, label), c.secret == 48, Path("card-pub.der"))) << r.out;
        Openssl("pkey -pubin -inform DER -in " + Path("card-pub.der") + " -out " + Path("card-pub.pem"));
        Openssl(std::string("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + c.opensslCurve + " -out " +
                Path("peer.pem"));
        Openssl("pkey -in " + Path("peer.pem") + " -pubout -outform DER -out " + Path("peer-pub.der"));
        Openssl("pkeyutl -derive -inkey " + Path("peer.pem") + " -peerkey " + Path("card-pub.pem") + " -out " +
                Path("ossl.secret"));
        r = Logged("--derive -m ECDH1-DERIVE --id " + keyId + " --input-file " + Path("peer-pub.der") +
                   " --output-file " + Path("p11.secret"));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(ReadAll(Path("p11.secret")), ReadAll(Path("ossl.secret")));
        EXPECT_EQ(ReadAll(Path("p11.secret")).size(), c.secret);
        Logged("--delete-object --type privkey --label " + label);
        Logged("--delete-object --type pubkey --label " + label);
    }
    ToolRun r = Logged("--keypairgen --key-type EC:prime256v1 --usage-sign --label derive-53 --id 53");
    ASSERT_EQ(r.status, 0) << r.out;
    r = Logged("-O --type privkey");
    EXPECT_EQ(UsageLine(Labelled(r.out, "derive-53")), "Usage:      sign") << r.out;
    const std::string signId = IdOf(Labelled(r.out, "derive-53"));
    r = Logged("--derive -m ECDH1-DERIVE --id " + signId + " --input-file " + Path("peer-pub.der") + " --output-file " +
               Path("p11.refused"));
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("CKR_KEY_FUNCTION_NOT_PERMITTED"), std::string::npos) << r.out;
    Logged("--delete-object --type privkey --label derive-53");
    Logged("--delete-object --type pubkey --label derive-53");
}

// A second certificate written for a key that has one is refused with the
// card unchanged; once the first is deleted the second is written.
TEST_P(Pkcs11ObjectPeers, ASecondCertificateForAKeyIsRefusedUntilTheFirstIsDeleted)
{
    ToolRun r = Logged("--keypairgen --key-type EC:prime256v1 --label holder --id 62");
    ASSERT_EQ(r.status, 0) << r.out;
    r = RunTool(Tool("-O --type pubkey"));
    ASSERT_TRUE(EcPublicKeyFromListing(Labelled(r.out, "holder"), false, Path("holder-pub.der"))) << r.out;
    Openssl("pkey -pubin -inform DER -in " + Path("holder-pub.der") + " -out " + Path("holder-pub.pem"));
    Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + Path("issuer.pem"));
    Openssl("req -new -key " + Path("issuer.pem") + " -subj /CN=holder -out " + Path("req.pem"));
    for (const char* name : {"first", "second"})
        Openssl("x509 -req -in " + Path("req.pem") + " -signkey " + Path("issuer.pem") + " -force_pubkey " +
                Path("holder-pub.pem") + " -set_serial " + (name[0] == 'f' ? "1" : "2") +
                " -days 30 -outform DER -out " + Path(std::string(name) + ".der"));
    const struct {
        const char* step;
        const char* args;
        const char* refusal;
        const char* onCard;
    } steps[] = {
        {"first", "--write-object FILE/first.der --type cert --label holder --id 62", nullptr, "first.der"},
        {"second over it", "--write-object FILE/second.der --type cert --label holder --id 62",
         "CKR_TEMPLATE_INCONSISTENT", "first.der"},
        {"first deleted", "--delete-object --type cert --label holder", nullptr, nullptr},
        {"second", "--write-object FILE/second.der --type cert --label holder --id 62", nullptr, "second.der"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        std::string args = step.args;
        if (args.find("FILE") != std::string::npos) args.replace(args.find("FILE"), 4, dir_);
        r = Logged(args);
        if (step.refusal) {
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_NE(r.out.find(step.refusal), std::string::npos) << r.out;
        } else {
            ASSERT_EQ(r.status, 0) << r.out;
        }
        unlink(Path("back.der").c_str());
        r = RunTool(Tool("--read-object --type cert --label holder --output-file " + Path("back.der")));
        if (!step.onCard) {
            EXPECT_NE(r.status, 0) << r.out;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(ReadAll(Path("back.der")), ReadAll(Path(step.onCard)));
    }
}

// An EC key imported for derivation, then its public key: the private key
// says it derives, and does, giving openssl's secret.
TEST_P(Pkcs11ObjectPeers, ImportedEcKeysForDerivationDerive)
{
    MakeKey("agree", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "keyAgreement");
    ToolRun r =
        Logged("--write-object " + Path("agree-key.der") + " --type privkey --usage-derive --label agree --id 61");
    ASSERT_EQ(r.status, 0) << r.out;
    r = Logged("--write-object " + Path("agree-pub.der") + " --type pubkey --label agree --id 61");
    ASSERT_EQ(r.status, 0) << r.out;
    r = Logged("-O --type privkey");
    EXPECT_NE(UsageLine(Labelled(r.out, "agree")).find("derive"), std::string::npos) << r.out;
    Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + Path("peer.pem"));
    Openssl("pkey -in " + Path("peer.pem") + " -pubout -outform DER -out " + Path("peer-pub.der"));
    Openssl("pkey -in " + Path("agree.pem") + " -pubout -out " + Path("agree-pub.pem"));
    Openssl("pkeyutl -derive -inkey " + Path("peer.pem") + " -peerkey " + Path("agree-pub.pem") + " -out " +
            Path("ossl.secret"));
    r = Logged("--derive -m ECDH1-DERIVE --id 61 --input-file " + Path("peer-pub.der") + " --output-file " +
               Path("p11.secret"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadAll(Path("p11.secret")), ReadAll(Path("ossl.secret")));
    EXPECT_EQ(ReadAll(Path("p11.secret")).size(), 32u);
}

// The tool's default key pairs (sign and decrypt or derive) on a card as it
// comes: five go to five key places (on the PIV card the authentication,
// card-authentication, key-management and two retired slots) and every one
// signs, checked by openssl with the public key the card gives.
TEST_P(Pkcs11ObjectPeers, TheToolsDefaultKeyPairsAllSign)
{
    WriteText(Path("message.txt"), "signed by each of the tool's default key pairs");
    Openssl("dgst -sha256 -binary -out " + Path("message.sha256") + " " + Path("message.txt"));
    const struct {
        const char* type;
        bool ec, p384;
    } pairs[] = {{"rsa:2048", false, false},
                 {"EC:prime256v1", true, false},
                 {"EC:secp384r1", true, true},
                 {"rsa:2048", false, false},
                 {"EC:prime256v1", true, false}};
    int n = 0;
    for (const auto& k : pairs) {
        const std::string id = "7" + std::to_string(++n), label = "default-" + id;
        SCOPED_TRACE(label + " " + k.type);
        ToolRun r = Logged(std::string("--keypairgen --key-type ") + k.type + " --label " + label + " --id " + id);
        ASSERT_EQ(r.status, 0) << r.out;
        r = Logged("-O --type privkey");
        EXPECT_NE(UsageLine(Labelled(r.out, label)).find("sign"), std::string::npos) << r.out;
        const std::string sig = Path(label + ".sig");
        r = k.ec ? Logged("--sign -m ECDSA --signature-format openssl --id " + id + " --input-file " +
                          Path("message.sha256") + " --output-file " + sig)
                 : Logged("--sign -m SHA256-RSA-PKCS --id " + id + " --input-file " + Path("message.txt") +
                          " --output-file " + sig);
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string pub = Path(label + "-pub.der");
        if (k.ec) {
            r = RunTool(Tool("-O --type pubkey"));
            ASSERT_TRUE(EcPublicKeyFromListing(Labelled(r.out, label), k.p384, pub)) << r.out;
        } else {
            r = RunTool(Tool("--read-object --type pubkey --id " + id + " --output-file " + pub));
            ASSERT_EQ(r.status, 0) << r.out;
        }
        Openssl("pkey -pubin -inform DER -in " + pub + " -out " + Path(label + "-pub.pem"));
        if (k.ec)
            Openssl("pkeyutl -verify -pubin -inkey " + Path(label + "-pub.pem") + " -sigfile " + sig + " -in " +
                    Path("message.sha256"));
        else
            Openssl("dgst -sha256 -verify " + Path(label + "-pub.pem") + " -signature " + sig + " " +
                    Path("message.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, Pkcs11ObjectPeers, ::testing::Values(Card::Piv, Card::FileSystem), CardName);

class Pkcs11PivObjectPeers : public Pkcs11ObjectPeers {};

TEST_P(Pkcs11PivObjectPeers, SlotKeyWithoutAttributeDataIsListedFromItsContainer)
{
    const auto conf = ReadKeyConf(key_->keyConfigPath());
    const ToolRun made = RunTool(std::string(PIVORA_SLOT_KEY_PEER) + " " + conf.at("secrets.piv_management_key") + " " +
                                 Pin() + " 9A");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string name = made.out.substr(0, made.out.find('\n'));
    ASSERT_FALSE(name.empty());

    ToolRun r = RunTool(Tool("--read-object --type cert --label " + name + " --output-file " + Path("slot.der")));
    ASSERT_EQ(r.status, 0) << r.out;
    const ToolRun digest =
        RunTool("openssl x509 -inform DER -in " + Path("slot.der") + " -pubkey -noout | openssl rsa -pubin "
                "-RSAPublicKey_out -outform DER 2>/dev/null | openssl dgst -sha1 -r");
    ASSERT_EQ(digest.status, 0) << digest.out;
    const std::string sha1 = digest.out.substr(0, 40);
    ASSERT_EQ(sha1.find_first_not_of("0123456789abcdef"), std::string::npos) << digest.out;

    const ToolRun listed = Logged("-O");
    ASSERT_EQ(listed.status, 0) << listed.out;
    EXPECT_EQ(Count(listed.out, "label:      " + name + "\n"), 3u) << listed.out;
    EXPECT_EQ(Count(listed.out, "ID:         " + sha1 + "\n"), 3u) << listed.out;
    EXPECT_NE(listed.out.find("Private Key Object; RSA"), std::string::npos) << listed.out;
    // The public key's size comes from its modulus.
    EXPECT_NE(listed.out.find("Public Key Object; RSA 2048 bits"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("subject:    DN: CN=Slot key, O=Norvex"), std::string::npos) << listed.out;
    LogLines log;
    const ToolRun open = RunTool(Tool("-O"));
    EXPECT_EQ(Count(open.out, "ID:         " + sha1 + "\n"), 2u) << open.out;  // no private key
    // The listing's records: the certificate and public key read from the
    // container, each attribute read a reread of the object.
    EXPECT_GE(ExpectListingRecords(log.Drain()), 2u);

    // Reading the public key gives the certificate's key.
    r = RunTool(Tool("--read-object --type pubkey --label " + name + " --output-file " + Path("slot-pub.der")));
    ASSERT_EQ(r.status, 0) << r.out;
    const ToolRun a = RunTool("openssl pkey -pubin -inform DER -in " + Path("slot-pub.der") + " -outform PEM");
    const ToolRun b = RunTool("openssl x509 -inform DER -in " + Path("slot.der") + " -pubkey -noout");
    ASSERT_EQ(a.status, 0) << a.out;
    EXPECT_EQ(a.out, b.out);

    // A changed attribute is kept in new attribute data; the container keeps its name.
    const ToolRun set = Logged("--set-id 99 --type privkey --label " + name);
    ASSERT_EQ(set.status, 0) << set.out;
    const ToolRun again = Logged("-O");
    EXPECT_EQ(Count(again.out, "label:      " + name + "\n"), 3u) << again.out;
    EXPECT_EQ(Count(again.out, "ID:         " + sha1 + "\n"), 2u) << again.out;
    EXPECT_EQ(Count(again.out, "ID:         99\n"), 1u) << again.out;
}

// Keys the desktop program makes or imports go into their container's
// exchange half. From the authentication, signature and card-authentication
// slots they sign through the tool, checked by openssl against the
// certificate the program wrote; from the key-management slot they do not,
// and say so in their attributes.
TEST_P(Pkcs11PivObjectPeers, ProgramKeysSignFromTheSlotsMadeForSigning)
{
    const auto conf = ReadKeyConf(key_->keyConfigPath());
    const std::string peer = std::string(PIVORA_SLOT_KEY_PEER) + " " + conf.at("secrets.piv_management_key") + " " +
                             Pin() + " ";
    // An imported key: openssl's P-256 key and certificate in a PKCS#12 file.
    MakeKey("imported", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "digitalSignature");
    Openssl("pkcs12 -export -inkey " + Path("imported.pem") + " -in " + Path("imported-cert.der") +
            " -certpbe AES-256-CBC -keypbe AES-256-CBC -passout pass:peer -out " + Path("imported.p12"));
    WriteText(Path("message.txt"), "signed by a key the desktop program put in its slot");
    Openssl("dgst -sha256 -binary -out " + Path("message.sha256") + " " + Path("message.txt"));
    const struct {
        const char* slot;
        bool imported;
        bool signs;
    } cases[] = {{"9C", false, true}, {"9E", true, true}, {"9D", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        const std::string slot = c.slot;
        const ToolRun made = RunTool(peer + slot + (c.imported ? " " + Path("imported.p12") + " peer" : ""));
        ASSERT_EQ(made.status, 0) << made.out;
        const std::string name = made.out.substr(0, made.out.find('\n'));
        ASSERT_FALSE(name.empty());
        ToolRun r = RunTool(Tool("--read-object --type cert --label " + name + " --output-file " + Path(slot + ".der")));
        ASSERT_EQ(r.status, 0) << r.out;
        Openssl("x509 -inform DER -in " + Path(slot + ".der") + " -pubkey -noout -out " + Path(slot + "-pub.pem"));
        // The key's id, for the tool to find it by.
        const ToolRun listed = Logged("-O --type privkey");
        const size_t at = listed.out.find("label:      " + name + "\n");
        ASSERT_NE(at, std::string::npos) << listed.out;
        const size_t idAt = listed.out.find("ID:         ", at);
        ASSERT_NE(idAt, std::string::npos) << listed.out;
        const std::string id = listed.out.substr(idAt + 12, listed.out.find('\n', idAt) - idAt - 12);
        const size_t usageAt = listed.out.find("Usage:      ", at);
        ASSERT_NE(usageAt, std::string::npos) << listed.out;
        const std::string usage = listed.out.substr(usageAt, listed.out.find('\n', usageAt) - usageAt);
        EXPECT_EQ(usage.find("sign") != std::string::npos, c.signs) << usage;

        const std::string sig = Path(slot + ".sig");
        const ToolRun signed_ =
            c.imported ? Logged("--sign -m ECDSA --signature-format openssl --id " + id + " --input-file " +
                                Path("message.sha256") + " --output-file " + sig)
                       : Logged("--sign -m SHA256-RSA-PKCS --id " + id + " --input-file " + Path("message.txt") +
                                " --output-file " + sig);
        if (!c.signs) {
            EXPECT_NE(signed_.status, 0) << signed_.out;
            EXPECT_NE(signed_.out.find("CKR_KEY_FUNCTION_NOT_PERMITTED"), std::string::npos) << signed_.out;
            continue;
        }
        ASSERT_EQ(signed_.status, 0) << signed_.out;
        if (c.imported)
            Openssl("pkeyutl -verify -pubin -inkey " + Path(slot + "-pub.pem") + " -sigfile " + sig + " -in " +
                    Path("message.sha256"));
        else
            Openssl("dgst -sha256 -verify " + Path(slot + "-pub.pem") + " -signature " + sig + " " + Path("message.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, Pkcs11PivObjectPeers, ::testing::Values(Card::Piv), CardName);

}  // namespace

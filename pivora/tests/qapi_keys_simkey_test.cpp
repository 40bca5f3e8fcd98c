// PIV keys through the built library against the simulated key's PIV applet
// over a private pcscd: the key exports (generation with certificate or
// request, PKCS#12 and DER import, reading a slot back) and the token's key
// operations on the containers they make (signatures, decryption, ECDH).
// Every signature, certificate, request and secret is checked by the openssl
// command, not by the library.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KyCommon.h"
#include "KyKeyBlob.h"
#include "MiniApi_i.h"
#include "SimkeyFixture.h"
#include "pivora_qapi.h"
#include "support/NotCertificates.h"

using ViZevuDorera::IMiniToken;

namespace {

using Bytes = std::vector<uint8_t>;

// The return codes are written out as numbers, so these tests pin the values a caller sees: a
// renumbered code fails here even where its name stays the same.
const uint32_t kParam = 0xE0600007u;
const uint32_t kBadData = 0xE0600003u;
const uint32_t kInvalidArg = 0xE0603004u;
const uint32_t kMoreData = 0xE060300Cu;
const uint32_t kNoContainer = 0xE0603105u;
const uint32_t kNotSupported = 0xE0600013u;
const uint32_t kSecurityStatus = 0xE0600014u;
// Not a return code: it goes in as the hash argument of the RSA signing calls.
const uint32_t kHashSha256 = 0x80000003u;

// Tokens reported by the library, in order of arrival. The pointers are borrowed. The list
// outlives a test, which is why SetUp empties it before it registers the callback.
std::vector<IMiniToken*> g_arrived;

// The library calls this back while Q_MiniDetectChange runs, so SetUp can count the arrivals right
// after that call. It also makes the new token the current one, which the Q_Piv calls work on
// without being given a token; after a second arrival the later token would be current.
uint32_t OnEvent(IMiniToken* token, uint32_t event)
{
    if (event == KY_DEVICE_ARRIVED) {
        g_arrived.push_back(token);
        Q_SetMiniToken(token);
    }
    return 0;
}

// The status stays -1 unless the shell ran and ended by itself, so a tool that never started can't
// pass for one that succeeded.
struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs a shell command line, which may be a chain joined with &&, and collects what it prints. The
// status is then that of the first command that failed, or 0 when the whole chain went through.
ToolRun Shell(const std::string& command)
{
    ToolRun r;
    // The parentheses make 2>&1 cover the whole chain. Without them it would apply to the last
    // command alone, and the error text of an earlier one would be missing from the failure
    // message.
    if (FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        // Reached after fread has seen the end of the output. Closing the pipe earlier could stop
        // a tool that is still writing and change its status.
        int status = pclose(p);
        // A tool killed by a signal has no exit code; it is reported as -1 and so fails the checks
        // for 0.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

// A file that can't be opened reads as empty, so callers check the status of the tool that wrote
// it first.
Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces an older file of the same name. The stream closes when the function returns, so a tool
// started next finds all the bytes.
void WriteAll(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Collects six bits per character and gives out a byte whenever eight are there. "TQ==" gives T =
// 19 and Q = 16, so acc = 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 = 77 is the one byte, and
// the 4 bits left over are dropped.
Bytes FromBase64(const std::string& text)
{
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        size_t v = kAlphabet.find(c);
        // Line breaks, the = padding and terminators are skipped, so wrapped and unwrapped text
        // decode alike.
        if (v == std::string::npos) continue;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // The cast keeps the low eight bits. Bits given out earlier stay above them in acc and
            // are shifted out in time, which is harmless as the type is unsigned.
            out.push_back(uint8_t(acc >> bits));
        }
    }
    return out;
}

// ECDSA-Sig-Value of r || s.
Bytes EcdsaDer(const Bytes& rs)
{
    // One DER INTEGER. Leading zeros go, since DER wants the shortest form, but the last byte
    // stays so that zero still has a value. A value with its top bit set gets a zero in front, or
    // it would read as negative: 00 8F becomes 8F and then 02 02 00 8F.
    auto integer = [](const uint8_t* p, size_t n) {
        while (n > 1 && p[0] == 0) ++p, --n;
        Bytes v(p, p + n);
        if (v[0] & 0x80) v.insert(v.begin(), 0);
        Bytes out{0x02, uint8_t(v.size())};
        out.insert(out.end(), v.begin(), v.end());
        return out;
    };
    // Both halves have the same fixed width, so the middle of the buffer is where s begins.
    size_t c = rs.size() / 2;
    Bytes body = integer(rs.data(), c), s = integer(rs.data() + c, c);
    body.insert(body.end(), s.begin(), s.end());
    Bytes out{0x30};
    // From 128 bytes on, DER needs the marker 81 before the length byte. The curves tested here
    // stay below that: for P-384 the body is at most 2 * (2 + 49) = 102 bytes.
    if (body.size() >= 0x80) out.push_back(0x81);
    out.push_back(uint8_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// One key algorithm as both sides name it: algType goes to Q_PivGenerateKey, opensslKey is pasted
// after "-newkey" and so brings its own -pkeyopt for a curve. An RSA signature is size bytes long,
// an ECDSA one twice that.
struct AlgCase {
    int algType;
    bool rsa;
    uint32_t size;  // modulus or coordinate bytes
    const char* opensslKey;
    const char* name;
};

// Drives the generation tests, one per row, and PfxImport, which passes over types 3 and 4.
const AlgCase kAlgs[] = {{1, true, 128, "rsa:1024", "Rsa1024"},
                         {2, true, 256, "rsa:2048", "Rsa2048"},
                         {3, true, 384, "rsa:3072", "Rsa3072"},
                         {4, true, 512, "rsa:4096", "Rsa4096"},
                         {5, false, 32, "ec -pkeyopt ec_paramgen_curve:P-256", "P256"},
                         {6, false, 48, "ec -pkeyopt ec_paramgen_curve:P-384", "P384"}};

// Each test gets a newly started simulated key, so no container or PIN state carries over from
// another one. SetUp verifies the management key but not the user PIN; a test that needs the PIN
// calls UserPin itself, which lets others check the refusal without it.
class QapiKeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        options.hid = false;
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        // Reads the key's settings into one flat map: a line "pin = X" below "[piv]" is kept as
        // conf_["piv.pin"] = X. Lines without an equals sign store nothing, and a value may itself
        // contain one, since the first splits the line.
        std::ifstream in(key_->keyConfigPath());
        std::string line, section;
        while (std::getline(in, line)) {
            if (line.size() > 2 && line[0] == '[') section = line.substr(1, line.find(']') - 1);
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            // A text of blanks alone has no first character to keep; it is caught here, as substr
            // would throw on that position.
            auto trim = [](std::string s) {
                size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
                return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
            };
            conf_[section + "." + trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
        }
        // Ends in a slash so that file names can be appended directly. The paths go into shell
        // commands without quotes, so the directory name must hold no spaces.
        dir_ = key_->dir() + "/";
        KyCommonInit();  // the test's own key generation
        // A pointer left by an earlier test would break the count below and would be taken as
        // token_ although its key is gone.
        g_arrived.clear();
        // The callback is handed over here and used by the detection that follows, so this order
        // is needed. Exactly one arrival is required: with two, token_ and the library's current
        // token could differ.
        ASSERT_EQ(Q_MiniAcquireContext(KY_MINIAPI_VERSION, true, OnEvent), 0u);
        ASSERT_EQ(Q_MiniDetectChange(), 0u);
        ASSERT_EQ(g_arrived.size(), 1u);
        token_ = g_arrived[0];
        // Done once for the whole test: the key generations and imports below rely on it and don't
        // repeat it.
        ASSERT_EQ(Q_PivAuthPin(KY_PIN_ID_ADMIN, conf_["secrets.piv_management_key"].c_str()), 0u);
    }
    // The token is deselected while its reader still exists, and the simulated key is stopped
    // last.
    void TearDown() override
    {
        Q_SetMiniToken(nullptr);
        KyCommonFinal();
        key_.reset();
    }

    // Verifies the user PIN on the current token. A failed ASSERT leaves this helper but not the
    // test that called it, so the next step that needs the PIN fails as well.
    void UserPin() { ASSERT_EQ(Q_PivAuthPin(KY_PIN_ID_USER, conf_["piv.pin"].c_str()), 0u); }

    // The container bound to a slot, found through the listed containers.
    int IndexOfSlot(uint8_t slot)
    {
        // n goes in as the room in the list and comes back as the number of containers. The
        // entries are container indexes, not positions, so the entry is returned and not i. The
        // result is -1 if no container has the slot or the listing fails.
        uint8_t list[32];
        uint32_t n = sizeof list;
        if (token_->CntList(list, &n) != 0) return -1;
        for (uint32_t i = 0; i < n; ++i) {
            BlkCntInfoTag info{};
            if (token_->CntGetInfo(list[i], &info) == 0 && info.m_u1KeyId == slot) return list[i];
        }
        return -1;
    }
    // Taken before and after a refused call to show that no container was left behind. A failed
    // listing also counts as 0.
    uint32_t ContainerCount()
    {
        uint8_t list[32];
        uint32_t n = sizeof list;
        return token_->CntList(list, &n) == 0 ? n : 0;
    }
    // The slot's certificate through Q_PivReadCert, as DER.
    Bytes SlotCert(uint8_t slot)
    {
        // Form 2 writes the certificate as Base64 text, for which 4096 characters are room for
        // 3072 bytes of DER. strnlen keeps the read inside the buffer even if the text had no
        // terminator.
        std::vector<char> out(4096, 0);
        EXPECT_EQ(Q_PivReadCert(slot, 2, out.data()), 0u);
        return FromBase64(std::string(out.data(), strnlen(out.data(), out.size())));
    }
    // The certificate's public key as a PEM file for openssl.
    std::string PubKeyFile(const Bytes& certDer, const std::string& name)
    {
        // The name chooses the files: the same name overwrites the key of the round before, so a
        // test that needs several keys at once must pass different names. The path is returned
        // even if openssl failed, and the failure is recorded here.
        WriteAll(dir_ + name + ".der", certDer);
        ToolRun r = Shell("openssl x509 -inform DER -in " + dir_ + name + ".der -pubkey -noout > " + dir_ +
                      name + ".pub");
        EXPECT_EQ(r.status, 0) << r.out;
        return dir_ + name + ".pub";
    }
    // An ECDSA or PKCS#1 v1.5 SHA-256 signature by the slot's key checked by openssl.
    void ExpectSignsSha256(int index, bool rsa, uint32_t size, const std::string& pub)
    {
        // The digest is a fixed pattern, 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so every byte
        // differs and a swapped or cut digest wouldn't verify.
        Bytes digest(32);
        for (size_t i = 0; i < digest.size(); ++i) digest[i] = uint8_t(i * 7 + 1);
        WriteAll(dir_ + "digest.bin", digest);
        Bytes sig(1024);
        uint32_t sigLen = uint32_t(sig.size());
        if (rsa) {
            // With flags 0 the token gets the bare digest and adds the DigestInfo and the padding
            // itself; the hash number tells it which DigestInfo to use.
            ASSERT_EQ(token_->CntRsaSign(uint8_t(index), 1, 0, 0, kHashSha256, digest.data(), 32, sig.data(), &sigLen),
                      0u);
            ASSERT_EQ(sigLen, size);
            sig.resize(sigLen);
        } else {
            ASSERT_EQ(token_->CntEccSign(uint8_t(index), 1, digest.data(), 32, sig.data(), &sigLen), 0u);
            // The token returns r and s side by side at full width, 64 bytes for P-256 and 96 for
            // P-384. openssl expects them as a DER sequence, hence the conversion below.
            ASSERT_EQ(sigLen, 2 * size);
            sig.resize(sigLen);
            sig = EcdsaDer(sig);
        }
        WriteAll(dir_ + "sig.bin", sig);
        // For RSA openssl must be told the hash, so that it looks for a SHA-256 DigestInfo around
        // the 32 bytes. For ECDSA it takes the input as the digest already.
        ToolRun r = Shell("openssl pkeyutl -verify -pubin -inkey " + pub + " -in " + dir_ + "digest.bin -sigfile " + dir_ +
                      "sig.bin" + (rsa ? " -pkeyopt digest:sha256" : ""));
        EXPECT_EQ(r.status, 0) << r.out;
    }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    std::map<std::string, std::string> conf_;
    std::string dir_;
    // Borrowed from the library through g_arrived; set once SetUp has seen the arrival.
    IMiniToken* token_ = nullptr;
};

// gtest names the case by its algorithm.
void PrintTo(const AlgCase& a, std::ostream* os) { *os << a.name; }

// One algorithm per test, so that the long RSA generations run side by side.
class QapiGeneratedKeysTest : public QapiKeysTest, public ::testing::WithParamInterface<AlgCase> {};

// Every algorithm, generated with and without policies: the self-signed
// certificate verifies, and the key signs for openssl.
TEST_P(QapiGeneratedKeysTest, GeneratedKeysWithCertificateSign)
{
    const AlgCase& a = GetParam();
    // The first round passes -1 for both policies and so leaves them to the defaults; the second
    // sets them to 0 and 1. The rounds use different slots, and each one empties its slot at the
    // end.
    for (bool policies : {false, true}) {
        SCOPED_TRACE(std::string(a.opensslKey) + (policies ? " with policies" : ""));
        uint8_t slot = policies ? 0x9D : 0x9A;
        UserPin();  // the certificate is signed on the card
        // PIN policy 1 (never): the key signs without a PIN.
        ASSERT_EQ(Q_PivGenerateKey(slot, 2, a.algType, "CN=Generated,O=Norvex", nullptr, nullptr,
                                   policies ? 0 : -1, policies ? 1 : -1, nullptr),
                  0u);
        Bytes cert = SlotCert(slot);
        ASSERT_FALSE(cert.empty());
        WriteAll(dir_ + "gen.der", cert);
        // The generated certificate is turned into PEM so that it can serve as its own trust
        // anchor in the next command.
        ToolRun pem = Shell("openssl x509 -inform DER -in " + dir_ + "gen.der -out " + dir_ + "gen.pem");
        ASSERT_EQ(pem.status, 0) << pem.out;
        // openssl doesn't check the signature of a trusted self-signed certificate unless asked.
        // Without -check_ss_sig a certificate with a broken signature would verify here too.
        ToolRun verify = Shell("openssl verify -check_ss_sig -CAfile " + dir_ + "gen.pem " + dir_ + "gen.pem");
        EXPECT_EQ(verify.status, 0) << verify.out;
        int index = IndexOfSlot(slot);
        ASSERT_GE(index, 0);
        // The public key comes from the certificate and the signature from the card, so this also
        // shows that the certificate belongs to the key in the slot.
        ExpectSignsSha256(index, a.rsa, a.size, PubKeyFile(cert, "gen"));
        ASSERT_EQ(Q_DeletePivCert(slot, 3), 0u);
    }
}

// gtest allows letters, digits and underscores in these names and wants each one unique, so the
// short name is used and not opensslKey with its colons and spaces.
INSTANTIATE_TEST_SUITE_P(EveryAlgorithm, QapiGeneratedKeysTest, ::testing::ValuesIn(kAlgs),
                         [](const ::testing::TestParamInfo<AlgCase>& info) { return std::string(info.param.name); });

TEST_F(QapiKeysTest, RequestsVerify)
{
    // Form 3 writes a certificate request to the text buffer instead of storing a certificate. The
    // request is signed with the new key, so openssl can check it with the public key inside it.
    // The types are RSA-2048, P-256 and P-384.
    UserPin();
    for (int algType : {2, 5, 6}) {
        SCOPED_TRACE(algType);
        std::vector<char> out(4096, 0);
        ASSERT_EQ(Q_PivGenerateKey(0x9C, 3, algType, "CN=Request,O=Norvex", nullptr, out.data(), -1, -1, nullptr), 0u);
        std::string text(out.data(), strnlen(out.data(), out.size()));
        // The text must end inside the buffer; a length of 4096 would mean that no terminator was
        // written.
        ASSERT_LT(text.size(), 4096u);
        WriteAll(dir_ + "req.der", FromBase64(text));
        ToolRun r = Shell("openssl req -inform DER -in " + dir_ + "req.der -verify -noout -subject");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Request"), std::string::npos) << r.out;
        UserPin();  // slot 9C asks for the PIN before each use
    }
}

TEST_F(QapiKeysTest, GenerateRefusesBeforeMakingAContainer)
{
    // Each call below has to fail on its arguments. The container count and the first byte of the
    // buffer are compared once at the end, so a container or text left by any of them shows.
    uint32_t before = ContainerCount();
    std::vector<char> out(4096, 0);
    EXPECT_EQ(Q_PivGenerateKey(0x9A, 1, 7, nullptr, nullptr, nullptr, -1, -1, nullptr), kInvalidArg) << "P-521";
    EXPECT_EQ(Q_PivGenerateKey(0x9A, 1, 8, nullptr, nullptr, nullptr, -1, -1, nullptr), kParam);
    EXPECT_EQ(Q_PivGenerateKey(0x9A, 4, 2, nullptr, nullptr, nullptr, -1, -1, nullptr), kParam);
    // Under PIN policy 3 the new key needs the PIN right before it signs the request. The call is
    // therefore refused up front when the PIN is absent or is one of the two texts tried next, and
    // not after the key has been made.
    EXPECT_EQ(Q_PivGenerateKey(0x9A, 3, 5, "CN=x", nullptr, out.data(), 0, 3, nullptr), kParam) << "no pin";
    EXPECT_EQ(Q_PivGenerateKey(0x9A, 3, 5, "CN=x", nullptr, out.data(), 0, 3, std::string(33, 'A').c_str()), kParam);
    EXPECT_EQ(Q_PivGenerateKey(0x9A, 3, 5, "CN=x", nullptr, out.data(), 0, 3, std::string(32, 'G').c_str()), kParam);
    EXPECT_EQ(Q_PivReadCert(0x9A, 3, out.data()), kParam);
    EXPECT_EQ(ContainerCount(), before);
    EXPECT_EQ(out[0], 0);
}

TEST_F(QapiKeysTest, KeyOnlyLeavesOutAlone)
{
    // The filler does two jobs: it shows that a key-only generation writes nothing, and after
    // Q_PivReadCert it marks where the written text ends.
    std::vector<char> out(4096, '#');  // no Base64 character
    ASSERT_EQ(Q_PivGenerateKey(0x9C, 1, 2, nullptr, nullptr, out.data(), -1, -1, nullptr), 0u);
    EXPECT_EQ(out[0], '#');
    int index = IndexOfSlot(0x9C);
    ASSERT_GE(index, 0);
    KyKeyBlob pub{};
    ASSERT_EQ(token_->CntReadPubKey(uint8_t(index), 1, &pub), 0u);
    EXPECT_EQ(pub.keyType, 1u);
    EXPECT_EQ(pub.keyLen, 256u);
    // The result is held back until the slot lookup has been checked, so if the slot lost its
    // container, that is reported first. Form 1 gives the public key, which can be read although
    // the slot has no certificate.
    uint32_t rc = Q_PivReadCert(0x9C, 1, out.data());
    uint8_t found = 0;
    ASSERT_EQ(token_->GetCntIndexBySlot(0x9C, &found), 0u);
    EXPECT_EQ(found, index);
    ASSERT_EQ(rc, 0u);
    std::string text(out.data(), out.size());
    // Cuts at the first untouched filler. A terminator before it stays in the text and is skipped
    // by FromBase64.
    text = text.substr(0, text.find('#'));
    ASSERT_LE(text.size(), 4095u) << "never more than the text room";
    WriteAll(dir_ + "spki.der", FromBase64(text));
    ToolRun r = Shell("openssl pkey -pubin -inform DER -in " + dir_ + "spki.der -noout -text");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("2048 bit"), std::string::npos) << r.out;
    // Tag 02, then 82 for a length of two bytes, then 01 01 = 257. The 00 that follows keeps the
    // number positive, so the 256 modulus bytes start right after this pattern.
    static const uint8_t kModulusStart[] = {0x02, 0x82, 0x01, 0x01, 0x00};  // INTEGER of 257 bytes
    Bytes spki = ReadAll(dir_ + "spki.der");
    Bytes modulus(pub.u.rsa.n, pub.u.rsa.n + 256);
    // Compares two ways out of the library: the modulus from the exported text and the one
    // CntReadPubKey returned must be the same bytes.
    auto at = std::search(spki.begin(), spki.end(), kModulusStart, kModulusStart + sizeof kModulusStart);
    ASSERT_NE(at, spki.end());
    EXPECT_EQ(Bytes(at + sizeof kModulusStart, at + sizeof kModulusStart + 256), modulus);
}

// PKCS#12 files of openssl import; a wrong password or a broken file is
// refused without a container.
TEST_F(QapiKeysTest, PfxImport)
{
    for (const AlgCase& a : kAlgs) {
        if (a.algType == 3 || a.algType == 4) continue;  // the largest keys are covered by generation
        SCOPED_TRACE(a.opensslKey);
        std::string key = dir_ + "p.key", crt = dir_ + "p.crt", pfx = dir_ + "p.pfx";
        ToolRun r = Shell("openssl req -x509 -newkey " + std::string(a.opensslKey) + " -nodes -keyout " + key +
                      " -out " + crt + " -subj /CN=Pfx -days 30 && openssl pkcs12 -export -inkey " + key + " -in " +
                      crt + " -out " + pfx + " -passout pass:secret1");
        ASSERT_EQ(r.status, 0) << r.out;
        uint32_t before = ContainerCount();
        // The wrong password is tried while the slot is empty, so a container made too early would
        // raise the count.
        EXPECT_NE(Q_PivImportPfx(0x9D, pfx.c_str(), "wrong", -1, -1), 0u);
        EXPECT_EQ(ContainerCount(), before);
        // Half the algorithms with policies 0 and 1: the key then signs without a PIN.
        const bool policies = a.algType == 1 || a.algType == 6;
        ASSERT_EQ(Q_PivImportPfx(0x9D, pfx.c_str(), "secret1", policies ? 0 : -1, policies ? 1 : -1), 0u);
        ToolRun der = Shell("openssl x509 -in " + crt + " -outform DER -out " + dir_ + "p.der");
        ASSERT_EQ(der.status, 0) << der.out;
        Bytes cert = SlotCert(0x9D);
        // Compared byte for byte with openssl's DER of the same certificate, so storing it on the
        // card and reading it back must not change it.
        EXPECT_EQ(cert, ReadAll(dir_ + "p.der"));
        int index = IndexOfSlot(0x9D);
        ASSERT_GE(index, 0);
        if (!policies) UserPin();
        ExpectSignsSha256(index, a.rsa, a.size, PubKeyFile(cert, "p"));
        ASSERT_EQ(Q_DeletePivCert(0x9D, 3), 0u);
    }
    std::string broken = dir_ + "broken.pfx";
    // The outer sequence announces 0x0100 = 256 bytes, but three follow. The exact code is left
    // open here, while the empty file below has to give kBadData.
    WriteAll(broken, Bytes{0x30, 0x82, 0x01, 0x00, 0x02, 0x01, 0x03});
    uint32_t before = ContainerCount();
    EXPECT_NE(Q_PivImportPfx(0x9D, broken.c_str(), "secret1", -1, -1), 0u);
    WriteAll(broken, Bytes{});
    EXPECT_EQ(Q_PivImportPfx(0x9D, broken.c_str(), "secret1", -1, -1), kBadData);
    EXPECT_EQ(ContainerCount(), before);
}

// DER keys in PKCS#1, SEC1 and PKCS#8 form import with their certificate
// and sign; keys that do not parse leave no container.
TEST_F(QapiKeysTest, DerKeyImport)
{
    // One way of encoding a private key. algorithm and convert are pasted into the openssl command
    // line; size means the same as in AlgCase.
    struct Form {
        const char* name;
        const char* algorithm;
        const char* convert;  // the key file to DER
        bool rsa;
        uint32_t size;
    };
    // openssl rsa writes PKCS#8 unless -traditional is given, so the PKCS#1 rows need that option.
    // openssl ec writes the SEC1 form by itself.
    const Form kForms[] = {
        {"PKCS#1 RSA-2048", "RSA -pkeyopt rsa_keygen_bits:2048", "openssl rsa -traditional -outform DER", true, 256},
        {"PKCS#8 RSA-1024", "RSA -pkeyopt rsa_keygen_bits:1024", "openssl pkcs8 -topk8 -nocrypt -outform DER", true,
         128},
        {"PKCS#1 RSA-3072", "RSA -pkeyopt rsa_keygen_bits:3072", "openssl rsa -traditional -outform DER", true, 384},
        {"PKCS#8 RSA-4096", "RSA -pkeyopt rsa_keygen_bits:4096", "openssl pkcs8 -topk8 -nocrypt -outform DER", true,
         512},
        {"SEC1 P-256", "EC -pkeyopt ec_paramgen_curve:P-256", "openssl ec -outform DER", false, 32},
        {"PKCS#8 P-384", "EC -pkeyopt ec_paramgen_curve:P-384", "openssl pkcs8 -topk8 -nocrypt -outform DER", false,
         48},
        {"SEC1 P-384", "EC -pkeyopt ec_paramgen_curve:P-384", "openssl ec -outform DER", false, 48},
    };
    for (const Form& f : kForms) {
        // One key file per form, imported with and without policies: the
        // slot is emptied between the two.
        SCOPED_TRACE(f.name);
        std::string key = dir_ + "k.pem", der = dir_ + "k.der", crt = dir_ + "k.crt";
        // One chain makes the key, its DER form and a matching certificate. The certificate is
        // signed from the PEM file, so it fits the key whatever form the DER file has.
        ToolRun r = Shell(std::string("openssl genpkey -algorithm ") + f.algorithm + " -out " + key + " && " + f.convert +
                          " -in " + key + " -out " + der + " && openssl req -x509 -new -key " + key + " -subj /CN=Der" +
                          " -days 30 -outform DER -out " + crt);
        ASSERT_EQ(r.status, 0) << r.out;
        const Bytes keyDer = ReadAll(der), cert = ReadAll(crt);
        for (bool policies : {false, true}) {
            SCOPED_TRACE(policies ? "with policies" : "without policies");
            ASSERT_EQ(Q_PivImportOtherCert(0x9E, cert.data(), uint32_t(cert.size()), keyDer.data(),
                                           uint32_t(keyDer.size()), policies ? 0 : -1, policies ? 1 : -1),
                      0u);
            EXPECT_EQ(SlotCert(0x9E), cert);
            int index = IndexOfSlot(0x9E);
            ASSERT_GE(index, 0);
            if (!policies) UserPin();  // without policies the key asks for the PIN once
            ExpectSignsSha256(index, f.rsa, f.size, PubKeyFile(cert, "k"));
            ASSERT_EQ(Q_DeletePivCert(0x9E, 3), 0u);
        }
    }
    uint32_t before = ContainerCount();
    // In turn: a sequence that holds a single INTEGER 0 and no key numbers, an OCTET STRING where
    // a sequence should be, and a sequence that announces 16 bytes but has two.
    const Bytes kBroken[] = {{0x30, 0x03, 0x02, 0x01, 0x00}, {0x04, 0x02, 0x01, 0x02}, {0x30, 0x10, 0x02, 0x01}};
    for (const Bytes& b : kBroken) EXPECT_NE(Q_PivImportOtherCert(0x9E, nullptr, 0, b.data(), uint32_t(b.size()), -1, -1), 0u);
    // One byte more than 4096. The expected code is kParam and not kBadData: the length is
    // refused, not the content.
    Bytes big(4097, 0x30);
    EXPECT_EQ(Q_PivImportOtherCert(0x9E, nullptr, 0, big.data(), uint32_t(big.size()), -1, -1), kParam);
    EXPECT_EQ(ContainerCount(), before);
}

// Bytes that are no certificate are refused as bad data before the card is
// asked: into an empty slot and into one with a key and its certificate,
// alone or beside a good key. No container is made and the card, as
// opensc-tool reads it (the slot's certificate object and key), is as it was.
TEST_F(QapiKeysTest, BytesThatAreNoCertificateNeverReachTheCard)
{
    ToolRun r = Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir_ +
                      "n.key -subj /CN=Not\\ Stored -days 30 -outform DER -out " + dir_ + "n.der && openssl pkcs8 " +
                      "-topk8 -nocrypt -in " + dir_ + "n.key -outform DER -out " + dir_ + "n.p8");
    ASSERT_EQ(r.status, 0) << r.out;
    const Bytes cert = ReadAll(dir_ + "n.der"), key = ReadAll(dir_ + "n.p8");
    ASSERT_GT(cert.size(), 300u);
    UserPin();
    // Gives slot 9A a key and a certificate, so that the refusals can be tried over something that
    // could be lost.
    ASSERT_EQ(Q_PivGenerateKey(0x9A, 2, 5, "CN=Held", nullptr, nullptr, -1, -1, nullptr), 0u);
    // Ties OpenSC to its PIV driver, so that it doesn't try other card types on the reader.
    std::ofstream(dir_ + "opensc.conf") << "app default {\n  card_drivers = PIV-II;\n}\n";
    // The slot's certificate object (GET DATA) and key metadata, as the card answers them.
    auto cardSlot = [&](const char* object, const char* slot) {
        ToolRun read = Shell("OPENSC_CONF=" + dir_ + "opensc.conf opensc-tool -r '" + key_->keyReader() +
                             "' -s 00:A4:04:00:09:A0:00:00:03:08:00:00:10:00 -s 00:CB:3F:FF:05:5C:03:" + object +
                             ":00 -s 00:F7:00:" + slot + ":00");
        EXPECT_EQ(read.status, 0) << read.out;
        return read.out;
    };
    const struct {
        uint8_t slot;
        const char* object;
        const char* hex;
        bool held;
    } kSlots[] = {{0x9E, "5F:C1:01", "9E", false}, {0x9A, "5F:C1:05", "9A", true}};
    for (const auto& slot : kSlots) {
        const std::string before = cardSlot(slot.object, slot.hex);
        size_t answered = 0;
        // Counts the commands that the card answered with a status of 90. This shows that the
        // probe really read the slot: otherwise two equal error listings would pass as an
        // unchanged card.
        for (size_t at = before.find("(SW1=0x90"); at != std::string::npos; at = before.find("(SW1=0x90", at + 1))
            ++answered;
        EXPECT_EQ(answered, slot.held ? 3u : 1u) << before;  // SELECT, then the object and the key when held
        const uint32_t containers = ContainerCount();
        // Each set of bad bytes is sent twice, without a key and with a good one, so a key that is
        // fine can't carry a bad certificate onto the card.
        for (const pivtest::NotCertificate& bad : pivtest::NotCertificates(cert)) {
            SCOPED_TRACE(bad.name + " into " + slot.hex);
            EXPECT_EQ(Q_PivImportOtherCert(slot.slot, bad.bytes.data(), uint32_t(bad.bytes.size()), nullptr, 0, -1, -1),
                      kBadData);
            EXPECT_EQ(Q_PivImportOtherCert(slot.slot, bad.bytes.data(), uint32_t(bad.bytes.size()), key.data(),
                                           uint32_t(key.size()), -1, -1),
                      kBadData);
            EXPECT_EQ(ContainerCount(), containers);
        }
        EXPECT_EQ(cardSlot(slot.object, slot.hex), before);
    }
    // The certificate itself goes in.
    ASSERT_EQ(Q_PivImportOtherCert(0x9E, cert.data(), uint32_t(cert.size()), key.data(), uint32_t(key.size()), -1, -1),
              0u);
    // The same key and certificate are accepted by slot 9E, so the refusals above were due to the
    // bad bytes and not to the slot or the key.
    EXPECT_EQ(SlotCert(0x9E), cert);
}

// An RSA key whose modulus INTEGER has 255 value bytes is no accepted size.
TEST_F(QapiKeysTest, ShortModulusIsBadData)
{
    // 2040 bits are 255 bytes. The top bit is set, so the INTEGER carries a leading zero and is
    // 256 bytes long: going by the encoded length alone, the key would pass for RSA-2048.
    ToolRun r = Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2040 -out " + dir_ +
                  "s.pem && openssl rsa -traditional -outform DER -in " + dir_ + "s.pem -out " + dir_ + "s.der");
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes der = ReadAll(dir_ + "s.der");
    uint32_t before = ContainerCount();
    EXPECT_EQ(Q_PivImportOtherCert(0x9A, nullptr, 0, der.data(), uint32_t(der.size()), -1, -1), kBadData);
    EXPECT_EQ(ContainerCount(), before);
}

// The message of a PKCS#1 v1.5 encryption block (00 02 PS 00 M).
Bytes Pkcs1Message(const Bytes& block)
{
    // The shortest block is 11 bytes: 00 02, eight of padding and the 00 that ends it. The padding
    // holds no zero, so the first one found is the separator. With 128 bytes and a message of 11,
    // there are 114 of padding, the zero is at 116 and the message starts at 117. A block without
    // a separator gives an empty result.
    if (block.size() < 11 || block[0] != 0 || block[1] != 2) return {};
    for (size_t i = 2; i < block.size(); ++i)
        if (block[i] == 0) return Bytes(block.begin() + long(i) + 1, block.end());
    return {};
}

// Raw, PKCS#1 v1.5 and PSS signatures of RSA keys and the decryption of
// openssl's encryption, each checked by openssl.
TEST_F(QapiKeysTest, RsaSignaturesAndDecryption)
{
    for (int algType : {1, 2}) {
        SCOPED_TRACE(algType);
        const uint32_t k = algType == 1 ? 128 : 256;
        // The PIN is for the certificate's signature during generation. The key itself gets PIN
        // policy 1, so the many operations below need no further verification.
        UserPin();
        ASSERT_EQ(Q_PivGenerateKey(0x9A, 2, algType, "CN=Rsa", nullptr, nullptr, 0, 1, nullptr), 0u);
        std::string pub = PubKeyFile(SlotCert(0x9A), "rsa");
        uint8_t index = uint8_t(IndexOfSlot(0x9A));
        Bytes digest(32, 0x5C);
        WriteAll(dir_ + "d.bin", digest);

        // len is room on entry and length on return. With a null buffer the call succeeds and
        // reports k; with one byte too few it fails with kMoreData but still reports k, so a
        // caller can retry. len is therefore set anew before each call.
        uint32_t len = 0;
        EXPECT_EQ(token_->CntRsaSign(index, 1, 0, 0, kHashSha256, digest.data(), 32, nullptr, &len), 0u);
        EXPECT_EQ(len, k) << "size query";
        Bytes sig(k);
        len = k - 1;
        EXPECT_EQ(token_->CntRsaSign(index, 1, 0, 0, kHashSha256, digest.data(), 32, sig.data(), &len), kMoreData);
        EXPECT_EQ(len, k);
        len = k;
        EXPECT_EQ(token_->CntRsaSign(index, 1, 2, 32, kHashSha256, digest.data(), 20, sig.data(), &len), kInvalidArg)
            << "a PSS digest of the wrong length";

        // The block as given: openssl recovers it unchanged.
        Bytes block(k, 0xA5);
        // Raw RSA needs a number smaller than the modulus. The modulus has its top bit set, so a
        // leading zero byte is enough to keep the block below it.
        block[0] = 0x00;
        len = k;
        // Flag 1 with k bytes of data: the input fills the whole block, so nothing is left to pad
        // and it is signed as it stands.
        ASSERT_EQ(token_->CntRsaSign(index, 1, 1, 0, kHashSha256, block.data(), k, sig.data(), &len), 0u);
        WriteAll(dir_ + "s.bin", sig);
        ToolRun r = Shell("openssl pkeyutl -verifyrecover -pubin -inkey " + pub + " -in " + dir_ +
                          "s.bin -pkeyopt rsa_padding_mode:none -out " + dir_ + "rec.bin");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(ReadAll(dir_ + "rec.bin"), block);

        // DigestInfo added by the token, and by the caller with padding left to the token.
        static const uint8_t kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        // The prefix ends in 04 20, which announces the 32 digest bytes appended next. That makes
        // 19 + 32 = 51 bytes, in line with the outer 30 31: two header bytes and 49 more.
        Bytes info(kSha256Info, kSha256Info + sizeof kSha256Info);
        info.insert(info.end(), digest.begin(), digest.end());
        struct SignCase {
            uint32_t flags;
            const Bytes* data;
        };
        // Both ways must lead to the same kind of signature: flags 0 with the bare digest, and
        // flag 1 with the complete 51 bytes, which the token then pads to k.
        for (const SignCase& c : {SignCase{0, &digest}, SignCase{1, &info}}) {
            len = k;
            ASSERT_EQ(token_->CntRsaSign(index, 1, c.flags, 0, kHashSha256, c.data->data(), uint32_t(c.data->size()),
                                         sig.data(), &len),
                      0u);
            WriteAll(dir_ + "s.bin", sig);
            r = Shell("openssl pkeyutl -verify -pubin -inkey " + pub + " -in " + dir_ + "d.bin -sigfile " + dir_ +
                      "s.bin -pkeyopt digest:sha256");
            EXPECT_EQ(r.status, 0) << "flags " << c.flags << ": " << r.out;
        }

        len = k;
        // Flag 2 selects PSS, and the 32 after it is the salt length. openssl is told the same
        // length below and would reject a signature with another salt.
        ASSERT_EQ(token_->CntRsaSign(index, 1, 2, 32, kHashSha256, digest.data(), 32, sig.data(), &len), 0u);
        WriteAll(dir_ + "s.bin", sig);
        r = Shell("openssl pkeyutl -verify -pubin -inkey " + pub + " -in " + dir_ + "d.bin -sigfile " + dir_ +
                  "s.bin -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32");
        EXPECT_EQ(r.status, 0) << "PSS: " << r.out;

        Bytes message = {'s', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y'};
        WriteAll(dir_ + "m.bin", message);
        r = Shell("openssl pkeyutl -encrypt -pubin -inkey " + pub + " -in " + dir_ + "m.bin -out " + dir_ + "c.bin");
        ASSERT_EQ(r.status, 0) << r.out;
        Bytes cipher = ReadAll(dir_ + "c.bin"), plain(k);
        ASSERT_EQ(cipher.size(), k);
        len = k;
        // The input has to be exactly one modulus long; one byte less is answered with kMoreData
        // even though the output has room enough.
        EXPECT_EQ(token_->CntRsaDec(index, cipher.data(), k - 1, plain.data(), &len), kMoreData);
        len = k;
        ASSERT_EQ(token_->CntRsaDec(index, cipher.data(), k, plain.data(), &len), 0u);
        // The token returns the whole decrypted block with its padding, k bytes, so the message
        // has to be taken out by Pkcs1Message.
        EXPECT_EQ(len, k);
        EXPECT_EQ(Pkcs1Message(plain), message);
        ASSERT_EQ(Q_DeletePivCert(0x9A, 3), 0u);
    }
}

TEST_F(QapiKeysTest, EcdhEqualsOpenssl)
{
    struct Curve {
        int algType;
        const char* name;
        uint32_t c;
    };
    // The same secret is computed from both ends: openssl uses the peer's private key and the
    // card's public key, the card uses its own private key and the peer's point. Equal results
    // show that the card used the key its certificate names.
    for (const Curve& curve : {Curve{5, "P-256", 32}, Curve{6, "P-384", 48}}) {
        SCOPED_TRACE(curve.name);
        UserPin();
        ASSERT_EQ(Q_PivGenerateKey(0x9A, 2, curve.algType, "CN=Ecdh", nullptr, nullptr, -1, -1, nullptr), 0u);
        std::string pub = PubKeyFile(SlotCert(0x9A), "ec");
        uint8_t index = uint8_t(IndexOfSlot(0x9A));
        std::string peer = dir_ + "peer.pem";
        ToolRun r = Shell(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + curve.name +
                          " -out " + peer + " && openssl pkey -in " + peer + " -pubout -outform DER -out " + dir_ +
                          "peer.der && openssl pkeyutl -derive -inkey " + peer + " -peerkey " + pub + " -out " +
                          dir_ + "z.bin");
        ASSERT_EQ(r.status, 0) << r.out;
        Bytes spki = ReadAll(dir_ + "peer.der");
        ASSERT_GT(spki.size(), 2 * curve.c + 1);
        // The point is the last thing in the public key structure, so counting from the end avoids
        // parsing it. A P-256 structure is 91 bytes, of which the last 64 are X and Y.
        Bytes xy(spki.end() - long(2 * curve.c), spki.end());  // X || Y, without the 04
        Bytes secret(64);
        // 16 bytes are too few for either curve, so the call must fail and report the size of one
        // coordinate, 32 or 48. The second call gives 64, which is enough for both.
        uint32_t len = 16;
        EXPECT_EQ(token_->ECDH(index, xy.data(), uint32_t(xy.size()), secret.data(), &len), kMoreData);
        EXPECT_EQ(len, curve.c);
        len = uint32_t(secret.size());
        UserPin();
        ASSERT_EQ(token_->ECDH(index, xy.data(), uint32_t(xy.size()), secret.data(), &len), 0u);
        secret.resize(len);
        EXPECT_EQ(secret, ReadAll(dir_ + "z.bin"));
        ASSERT_EQ(Q_DeletePivCert(0x9A, 3), 0u);
    }
    // An RSA-1024 key now takes the slot, to show that the key's type is checked before an
    // agreement is tried.
    ASSERT_EQ(Q_PivGenerateKey(0x9A, 1, 1, nullptr, nullptr, nullptr, -1, -1, nullptr), 0u);
    uint8_t point[64] = {}, secret[32];
    uint32_t len = sizeof secret;
    EXPECT_EQ(token_->ECDH(uint8_t(IndexOfSlot(0x9A)), point, sizeof point, secret, &len), kInvalidArg) << "RSA key";
}

// Where new keys land: the slot table for containers without a slot, the
// given reference for an import, and the refusals before the card.
TEST_F(QapiKeysTest, SlotChoice)
{
    struct Step {
        const char* name;
        uint32_t keySpec;
        uint8_t expected;
    };
    // None of these containers names a slot, so the token picks one: keySpec 1 takes 9A, keySpec 2
    // takes 9C, and the next keySpec 1 finds 9A in use and goes to 9E. The order of the rows
    // matters.
    const Step kSteps[] = {{"first", 1, 0x9A}, {"second", 2, 0x9C}, {"third", 1, 0x9E}};
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.name);
        uint8_t index = 0;
        ASSERT_EQ(token_->CntCreate(s.name, &index, 0), 0u);
        KyKeyBlob pub{};
        ASSERT_EQ(token_->CntGenKeyPair(index, s.keySpec, 0x01000103, &pub), 0u);
        // 259 is 0x103, the lower half of the algorithm number 0x01000103 passed above.
        EXPECT_EQ(pub.keyType, 259u);
        EXPECT_EQ(pub.keyLen, 32u);
        BlkCntInfoTag info{};
        ASSERT_EQ(token_->CntGetInfo(index, &info), 0u);
        // A container has a place for each kind of key: keySpec 2 fills m_sigKey, keySpec 1 fills
        // m_exKey. The same choice picks the blob to compare below.
        EXPECT_EQ((s.keySpec == 2 ? info.m_sigKey : info.m_exKey).m_u1KeyId, s.expected);
        KyKeyBlob sign{}, exch{};
        uint32_t found = 0;
        ASSERT_EQ(token_->CntReadPubKey(index, &found, &sign, &exch), 0u);
        EXPECT_EQ(found, s.keySpec);
        EXPECT_EQ(memcmp((s.keySpec == 2 ? sign : exch).u.ecc.X, pub.u.ecc.X, 32), 0);
    }
    uint8_t index = 0;
    ASSERT_EQ(token_->CntCreate("imported", &index, 0), 0u);
    KyKeyBlob key{};
    // The type is set beforehand because KyGenKeyPair takes it from the blob that it then fills.
    key.keyType = 259;
    ASSERT_EQ(KyGenKeyPair(&key), 0u);
    // Here a key reference is given, so the new key goes to 0x82 and not to the next slot from the
    // table.
    ASSERT_EQ(token_->CntImportKeyPair(index, 1, &key, 0x82), 0u);
    BlkCntInfoTag info{};
    ASSERT_EQ(token_->CntGetInfo(index, &info), 0u);
    EXPECT_EQ(info.m_exKey.m_u1KeyId, 0x82);
    KyKeyBlob pub{};
    ASSERT_EQ(token_->CntReadPubKey(index, 1, &pub), 0u);
    EXPECT_EQ(memcmp(pub.u.ecc.Y, key.u.ecc.Y, 32), 0) << "the imported key's public half";
    EXPECT_EQ(token_->CntReadPubKey(index, 2, &pub), 0xE060310Au) << "no signature key";

    // Each call spoils one argument and leaves the others acceptable, so the code it returns can
    // be tied to that argument.
    KyKeyBlob out{};
    EXPECT_EQ(token_->CntGenKeyPair(index, 1, 0x02090105, &out), kInvalidArg) << "P-521";
    EXPECT_EQ(token_->CntGenKeyPair(24, 1, 0x01000103, &out), kNoContainer);
    EXPECT_EQ(token_->CntGenKeyPair(index, 3, 0x01000103, &out), kInvalidArg);
    EXPECT_EQ(token_->CntGenKeyPair(index, 1, 0x01000103, nullptr), kInvalidArg);
    EXPECT_EQ(token_->CntImportKeyPair(index, 1, nullptr, 0), kInvalidArg);
    EXPECT_EQ(token_->CntGenKeyPair(20, 1, 0x01000103, &out), kNoContainer) << "no such record";
}

// Under PIN policy 3 a key needs a verification before each use.
TEST_F(QapiKeysTest, PolicyThreeAsksBeforeEachUse)
{
    // No PIN is needed so far: a key-only generation signs nothing, and the management key was
    // verified in SetUp.
    ASSERT_EQ(Q_PivGenerateKey(0x9A, 1, 5, nullptr, nullptr, nullptr, 0, 3, nullptr), 0u);
    uint8_t index = uint8_t(IndexOfSlot(0x9A));
    uint8_t digest[32] = {1, 2, 3}, sig[64];
    uint32_t len = sizeof sig;
    UserPin();
    EXPECT_EQ(token_->CntEccSign(index, 1, digest, 32, sig, &len), 0u);
    len = sizeof sig;
    // The first signature used up the verification, so the same call is refused. The third one
    // works after a new PIN, which shows that the refusal did no lasting harm to the key.
    EXPECT_EQ(token_->CntEccSign(index, 1, digest, 32, sig, &len), kSecurityStatus);
    UserPin();
    len = sizeof sig;
    EXPECT_EQ(token_->CntEccSign(index, 1, digest, 32, sig, &len), 0u);

    // The request export verifies with the given PIN right before it signs.
    std::vector<char> out(4096, 0);
    // No UserPin comes before this call: the PIN handed over as the last argument has to be the
    // one that lets the key sign the request.
    ASSERT_EQ(Q_PivGenerateKey(0x9C, 3, 5, "CN=Policy", nullptr, out.data(), 0, 3, conf_["piv.pin"].c_str()), 0u);
    WriteAll(dir_ + "req.der", FromBase64(std::string(out.data(), strnlen(out.data(), out.size()))));
    ToolRun r = Shell("openssl req -inform DER -in " + dir_ + "req.der -verify -noout");
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(QapiKeysTest, TemporaryPairAndMinidriverForms)
{
    KyKeyBlob pub;
    // Filled with a value other than zero, so the zeros expected in d prove that the call cleared
    // the field and didn't just leave it alone.
    memset(&pub, 0x77, sizeof pub);
    ASSERT_EQ(token_->GenTempKeyPair(0x01000103, &pub), 0u);
    EXPECT_EQ(pub.keyType, 259u);
    EXPECT_EQ(pub.keyLen, 32u);
    EXPECT_EQ(Bytes(pub.u.ecc.d, pub.u.ecc.d + 32), Bytes(32, 0)) << "no private half leaves the token";
    EXPECT_NE(Bytes(pub.u.ecc.X, pub.u.ecc.X + 32), Bytes(32, 0));
    EXPECT_EQ(token_->GenTempKeyPair(0x01000104, &pub), kInvalidArg);
    ASSERT_EQ(token_->GenTempKeyPair(0x08000001, &pub), 0u);
    EXPECT_EQ(pub.keyType, 1u);
    EXPECT_EQ(pub.keyLen, 256u);
    // The exponent 65537 comes as four bytes with a leading zero, so exponentLen must be 4 and not
    // 3.
    EXPECT_EQ(Bytes(pub.u.rsa.e, pub.u.rsa.e + pub.u.rsa.exponentLen), (Bytes{0x00, 0x01, 0x00, 0x01}));
    // The top bit of the first byte is set, so the modulus has its full 2048 bits and starts at
    // n[0].
    EXPECT_EQ(pub.u.rsa.n[0] & 0x80, 0x80);
    EXPECT_EQ(Bytes(pub.u.rsa.d, pub.u.rsa.d + 256), Bytes(256, 0));

    uint8_t index = 0;
    ASSERT_EQ(token_->CntCreate("md", &index, 0), 0u);
    // Unlike CntGenKeyPair in SlotChoice, which runs on the management key alone, this call also
    // wants the user PIN. The same arguments succeed once it is verified.
    EXPECT_EQ(token_->MDCntGenKeyPair(index, 2, 0x01000103, &pub), kSecurityStatus) << "PIN not verified";
    UserPin();
    ASSERT_EQ(token_->MDCntGenKeyPair(index, 2, 0x01000103, &pub), 0u);
    // The minidriver keeps the key sizes itself: the key shows through its public half.
    KyKeyBlob sign{};
    uint32_t found = 0;
    ASSERT_EQ(token_->CntReadPubKey(index, &found, &sign, nullptr), 0u);
    EXPECT_EQ(found, 2u);
    EXPECT_EQ(memcmp(sign.u.ecc.X, pub.u.ecc.X, 32), 0);

    // The session key calls must say that they are not supported and not return 0, or a caller
    // would go on with a handle that was never set.
    uint64_t handle = 0;
    uint8_t buf[16] = {};
    EXPECT_EQ(token_->ImportSessionKey(index, 1, 1, buf, 16, &handle), kNotSupported);
    EXPECT_EQ(token_->ImportSessionKey2(1, buf, 16, &handle), kNotSupported);
    EXPECT_EQ(token_->DestorySessionKey(handle), kNotSupported);
    EXPECT_EQ(token_->SKeyDecInit(handle, 1, 1, buf, 16), kNotSupported);
    EXPECT_EQ(token_->SKeyDecUpdate(handle, buf, 16, buf), kNotSupported);
    EXPECT_EQ(token_->SKeyDecFinal(handle, buf, 16, buf), kNotSupported);
}

// OpenSC after pivora: the certificates the key exports wrote in the four
// standard slots are listed and read back unchanged by pkcs15-tool, and the
// opensc-pkcs11 module signs with the 9A and 9C keys for openssl.
TEST_F(QapiKeysTest, OpenScReadsWhatTheExportsWrote)
{
    // The PIN is verified again before the second generation, because each of the two signs a
    // certificate with its new key.
    UserPin();
    ASSERT_EQ(Q_PivGenerateKey(0x9A, 2, 2, "CN=Auth", nullptr, nullptr, -1, -1, nullptr), 0u);
    UserPin();
    ASSERT_EQ(Q_PivGenerateKey(0x9C, 2, 5, "CN=Sign", nullptr, nullptr, -1, -1, nullptr), 0u);
    std::string key = dir_ + "o.key", crt = dir_ + "o.crt", pfx = dir_ + "o.pfx";
    ToolRun r = Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + crt +
                      " -subj /CN=KeyManagement -days 30 && openssl pkcs12 -export -inkey " + key + " -in " + crt +
                      " -out " + pfx + " -passout pass:pfxpass");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(Q_PivImportPfx(0x9D, pfx.c_str(), "pfxpass", -1, -1), 0u);
    r = Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + key + " && openssl ec -in " + key +
              " -outform DER -out " + dir_ + "o.der && openssl req -x509 -new -key " + key +
              " -subj /CN=CardAuth -days 30 -outform DER -out " + dir_ + "o9e.der");
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes keyDer = ReadAll(dir_ + "o.der"), cert9e = ReadAll(dir_ + "o9e.der");
    ASSERT_EQ(Q_PivImportOtherCert(0x9E, cert9e.data(), uint32_t(cert9e.size()), keyDer.data(),
                                   uint32_t(keyDer.size()), -1, -1),
              0u);

    // With file caching off, OpenSC must read the certificates from the card itself and can't show
    // a copy kept from an earlier run.
    std::ofstream(dir_ + "opensc.conf")
        << "app default {\n  card_drivers = PIV-II;\n  framework pkcs15 { use_file_caching = no; }\n}\n";
    const std::string env = "OPENSC_CONF=" + dir_ + "opensc.conf ";
    const std::string reader = " -r '" + key_->keyReader() + "'";
    ToolRun listing = Shell(env + "pkcs15-tool" + reader + " -D");
    ASSERT_EQ(listing.status, 0) << listing.out;
    for (const char* want : {"X.509 Certificate [Certificate for PIV Authentication]",
                             "X.509 Certificate [Certificate for Digital Signature]",
                             "X.509 Certificate [Certificate for Key Management]",
                             "X.509 Certificate [Certificate for Card Authentication]"})
        EXPECT_NE(listing.out.find(want), std::string::npos) << want << "\n" << listing.out;

    struct Slot {
        uint8_t slot;
        const char* id;
    };
    // Public key files by slot, used after the loop for checking the signatures. Each slot has its
    // own file name, so no later round overwrites them.
    std::map<uint8_t, std::string> pubs;
    for (const Slot& s : {Slot{0x9A, "01"}, Slot{0x9C, "02"}, Slot{0x9D, "03"}, Slot{0x9E, "04"}}) {
        SCOPED_TRACE(s.id);
        Bytes der = SlotCert(s.slot);
        ASSERT_FALSE(der.empty());
        if (s.slot == 0x9E) {
            EXPECT_EQ(der, cert9e);
        }
        std::string name = std::string("c") + s.id;
        pubs[s.slot] = PubKeyFile(der, name);
        // OpenSC reads the certificate and openssl turns it back into DER, so it can be compared
        // with the bytes that the library returned for the slot.
        ToolRun back = Shell(env + "pkcs15-tool" + reader + " --read-certificate " + s.id + " > " + dir_ + name +
                             ".pem && openssl x509 -in " + dir_ + name + ".pem -outform DER -out " + dir_ + name +
                             ".back");
        ASSERT_EQ(back.status, 0) << back.out;
        EXPECT_EQ(ReadAll(dir_ + name + ".back"), der);
    }

    const std::string p11 = env + "pkcs11-tool --module /usr/lib/x86_64-linux-gnu/opensc-pkcs11.so --slot-index 0";
    const std::string msg = dir_ + "msg";
    WriteAll(msg, Bytes{'p', 'i', 'v', 'o', 'r', 'a'});
    ToolRun sign = Shell(p11 + " --login --pin " + conf_["piv.pin"] + " --sign -m SHA256-RSA-PKCS --id 01 -i " + msg +
                         " -o " + dir_ + "rsa.sig");
    ASSERT_EQ(sign.status, 0) << sign.out;
    ToolRun verify = Shell("openssl dgst -sha256 -verify " + pubs[0x9A] + " -signature " + dir_ + "rsa.sig " + msg);
    EXPECT_EQ(verify.status, 0) << verify.out;
    // The ECDSA mechanism signs a digest that is ready, so openssl hashes the message first.
    // SHA256-RSA-PKCS above hashes it itself and gets the message as it is.
    ToolRun digest = Shell("openssl dgst -sha256 -binary -out " + dir_ + "md " + msg);
    ASSERT_EQ(digest.status, 0) << digest.out;
    // The openssl format gives the signature as a DER sequence, so it needs no conversion by
    // EcdsaDer.
    sign = Shell(p11 + " --login --pin " + conf_["piv.pin"] + " --sign -m ECDSA --id 02 --signature-format openssl -i " +
                 dir_ + "md -o " + dir_ + "ec.sig");
    ASSERT_EQ(sign.status, 0) << sign.out;
    verify = Shell("openssl pkeyutl -verify -pubin -inkey " + pubs[0x9C] + " -in " + dir_ + "md -sigfile " + dir_ +
                   "ec.sig");
    EXPECT_EQ(verify.status, 0) << verify.out;
}

// The value lengths of the INTEGERs of an RSAPrivateKey, without leading zeros.
std::vector<size_t> IntegerLengths(const Bytes& der)
{
    std::vector<size_t> out;
    // Reads a DER length at p and moves p past it. Below 80 the byte is the length; otherwise its
    // low seven bits count the bytes that follow: 82 01 00 gives 1 and then 1 * 256 + 0 = 256.
    // at() throws if the data ends too early.
    auto length = [&der](size_t& p) {
        uint8_t b = der.at(p++);
        if (b < 0x80) return size_t(b);
        size_t n = 0;
        for (int k = 0; k < (b & 0x7F); ++k) n = n << 8 | der.at(p++);
        return n;
    };
    size_t i = 1;
    if (der.empty() || der[0] != 0x30) return out;
    // Called to step over the outer length; the value isn't needed, as the loop runs to the end of
    // the data or to the first element that is no INTEGER.
    length(i);
    while (i < der.size() && der[i] == 0x02) {
        ++i;
        // length moves i to the first value byte before end is computed, so end is the start of
        // the next element. It has to be fixed here, since the loop below moves i past the zeros.
        size_t n = length(i), end = i + n;
        while (n > 0 && der.at(i) == 0) ++i, --n;
        out.push_back(n);
        i = end;
    }
    return out;
}

// An RSA-1024 key made by OpenSSL in this process, as PKCS#1 DER, with its
// PEM form written to pemPath. Empty on failure.
Bytes NewRsa1024(const std::string& pemPath)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
    if (!key) return {};
    unsigned char* der = nullptr;
    // With a null pointer OpenSSL allocates the output itself, so the bytes are copied and the
    // buffer is given back with OPENSSL_free.
    const int len = i2d_PrivateKey(key.get(), &der);  // RSAPrivateKey for an RSA key
    if (len <= 0) return {};
    Bytes out(der, der + len);
    OPENSSL_free(der);
    FILE* f = fopen(pemPath.c_str(), "w");
    // No cipher and no password: the PEM file is written unencrypted, so openssl can read it later
    // without asking.
    const bool written = f && PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f) fclose(f);
    return written ? out : Bytes();
}

// A PKCS#1 key with a private number shorter than its nominal length
// (about one key in forty) still imports and signs. The keys are made in
// this process: a search through tool runs costs seconds.
TEST_F(QapiKeysTest, ShortPrivateNumbersImport)
{
    Bytes der;
    // At about one key in forty, 400 attempts all miss with a chance of roughly 0.975 to the power
    // of 400, or 4 in 100000. The loop ends at the first hit, so short.pem still holds that same
    // key.
    for (int attempt = 0; attempt < 400 && der.empty(); ++attempt) {
        Bytes candidate = NewRsa1024(dir_ + "short.pem");  // the last one written is the one kept
        ASSERT_FALSE(candidate.empty());
        std::vector<size_t> lengths = IntegerLengths(candidate);
        ASSERT_EQ(lengths.size(), 9u);
        // A PKCS#1 key has nine numbers: the version, the modulus, the public exponent, then at
        // index 3 the private exponent with 128 bytes. Indexes 4 to 8 are the primes, their
        // exponents and the coefficient, each half as long. A value with a leading zero byte
        // counts as short.
        bool shortNumber = lengths[3] < 128;
        for (size_t k = 4; k < 9; ++k) shortNumber = shortNumber || lengths[k] < 64;
        if (shortNumber) der = candidate;
    }
    ASSERT_FALSE(der.empty()) << "no key with a short number in 400";
    ToolRun r = Shell("openssl req -x509 -new -key " + dir_ + "short.pem -subj /CN=Short -days 30 -outform DER -out " +
                      dir_ + "short.crt");
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes cert = ReadAll(dir_ + "short.crt");
    // The policies 0 and 1 let the key sign without a PIN, so none is verified in this test.
    ASSERT_EQ(Q_PivImportOtherCert(0x9E, cert.data(), uint32_t(cert.size()), der.data(), uint32_t(der.size()), 0, 1),
              0u);
    int index = IndexOfSlot(0x9E);
    ASSERT_GE(index, 0);
    ExpectSignsSha256(index, true, 128, PubKeyFile(cert, "short"));
}

TEST_F(QapiKeysTest, NoCurrentTokenIsParam)
{
    // Only the selection is taken away; the card is still there with the management key verified.
    // The kParam results below therefore come from the missing current token.
    ASSERT_EQ(Q_SetMiniToken(nullptr), 0u);
    std::vector<char> out(4096, 0);
    const uint8_t der[] = {0x30, 0x00};
    std::string pfx = dir_ + "none.pfx";
    // The file exists, so the import can't fail just because there is nothing to open.
    WriteAll(pfx, Bytes{0x30, 0x00});
    EXPECT_EQ(Q_PivGenerateKey(0x9A, 1, 2, nullptr, nullptr, nullptr, -1, -1, nullptr), kParam);
    EXPECT_EQ(Q_PivImportPfx(0x9A, pfx.c_str(), "x", -1, -1), kParam);
    EXPECT_EQ(Q_PivImportOtherCert(0x9A, der, sizeof der, nullptr, 0, -1, -1), kParam);
    EXPECT_EQ(Q_PivReadCert(0x9A, 2, out.data()), kParam);
    EXPECT_EQ(out[0], 0);
}

}  // namespace

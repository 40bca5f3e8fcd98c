// The PIV applet driven by OpenSC as an independent host over the private
// pcscd: its PIV driver (forced, no file caching), piv-tool, pkcs15-tool and
// the opensc-pkcs11 module through pkcs11-tool. Signatures and decryptions
// are checked with the openssl command against the public key the card gave.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "SimkeyFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kModule = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
constexpr const char* kFactoryKey = "A7:3C:5E:91:D2:48:B6:0F:6A:C1:E3:57:29:8D:14:BF:93:E6:2A:7C:5D:38:F2:C4";
constexpr const char* kSelect = "00:A4:04:00:09:A0:00:00:03:08:00:00:10:00";

struct ToolRun {
    int status = -1;
    std::string out;
};

ToolRun run(const std::string& cmd) {
    ToolRun r;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The value of a one-byte-tag TLV (lengths up to 82 form) in data, or empty.
Bytes tlvValue(const Bytes& data, uint8_t tag) {
    size_t i = 0;
    while (i + 2 <= data.size()) {
        uint8_t t = data[i++];
        size_t len = data[i++];
        if (len == 0x81 && i < data.size()) len = data[i++];
        else if (len == 0x82 && i + 1 < data.size()) {
            len = size_t(data[i]) << 8 | data[i + 1];
            i += 2;
        }
        if (i + len > data.size()) return {};
        if (t == tag) return Bytes(data.begin() + long(i), data.begin() + long(i + len));
        i += len;
    }
    return {};
}

// A SubjectPublicKeyInfo in PEM from the card's public-key template, by OpenSSL.
std::string publicKeyPem(const Bytes& tmpl, bool rsa) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM *n = nullptr, *e = nullptr;
    Bytes point;
    if (rsa) {
        Bytes mod = tlvValue(tmpl, 0x81), exp = tlvValue(tmpl, 0x82);
        n = BN_bin2bn(mod.data(), int(mod.size()), nullptr);
        e = BN_bin2bn(exp.data(), int(exp.size()), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    } else {
        point = tlvValue(tmpl, 0x86);
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "EC", nullptr);
    EVP_PKEY* key = nullptr;
    std::string pem;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        pem.assign(data, size_t(len));
        BIO_free(bio);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return pem;
}

class PivOpenSc : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        env_ = kytest::SimkeyFixture::start({}, &error);
        ASSERT_TRUE(env_) << error;
        dir_ = env_->dir();
        // OpenSC's PIV driver only, nothing cached between the tools' runs;
        // the PKCS#11 module unblocks the PIN with C_SetPIN outside a login.
        writeFile(dir_ + "/opensc.conf",
                  "app default {\n  card_drivers = PIV-II;\n  framework pkcs15 { use_file_caching = no; }\n}\n"
                  "app opensc-pkcs11 {\n  pkcs11 { user_pin_unblock_style = set_pin_in_unlogged_session; }\n}\n");
        setenv("OPENSC_CONF", (dir_ + "/opensc.conf").c_str(), 1);
        writeFile(dir_ + "/admin.key", std::string(kFactoryKey) + "\n");
    }
    static void TearDownTestSuite() { env_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(env_) << "the simulated key did not start";
    }

    static std::string reader() { return "-r '" + env_->keyReader() + "'"; }
    static std::string p11() { return std::string("pkcs11-tool --module ") + kModule + " --slot-index 0"; }

    // piv-tool authenticated with the management key in keyFile (mutual
    // authentication with 3DES, the form OpenSC 0.23 gets right).
    static ToolRun pivTool(const std::string& args, const std::string& keyFile = dir_ + "/admin.key") {
        return run("PIV_EXT_AUTH_KEY='" + keyFile + "' piv-tool " + reader() + " -A M:9B:03 " + args);
    }

    // The data of the last answer of an opensc-tool run (SELECT, then apdu).
    static Bytes cardAnswer(const std::string& apdu, std::string* sw = nullptr) {
        ToolRun r = run("opensc-tool " + reader() + " -s " + kSelect + " -s " + apdu);
        size_t at = r.out.rfind("Received (SW1=0x");
        if (at == std::string::npos) return {};
        if (sw) *sw = r.out.substr(at + 16, 2) + r.out.substr(at + 27, 2);
        Bytes out;
        std::istringstream lines(r.out.substr(at));
        std::string line;
        std::getline(lines, line);
        std::regex hexLine("^((?:[0-9A-F]{2} ){1,16})");
        while (std::getline(lines, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, hexLine)) break;
            std::istringstream bytes(m[1].str());
            std::string b;
            while (bytes >> b) out.push_back(uint8_t(std::stoul(b, nullptr, 16)));
        }
        return out;
    }

    // The public key of a slot, read from the card's key metadata, as PEM in a file.
    static std::string slotPublicKey(const std::string& slot, bool rsa) {
        Bytes meta = cardAnswer("00:F7:00:" + slot + ":00");
        std::string path = dir_ + "/" + slot + ".pub.pem";
        writeFile(path, publicKeyPem(tlvValue(meta, 0x04), rsa));
        return path;
    }

    // A certificate for the card's public key, issued by the test CA, in PEM.
    static std::string certificateFor(const std::string& slot, const std::string& pub) {
        const std::string ca = dir_ + "/ca";
        if (readFile(ca + ".pem").empty()) {
            ToolRun r = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + ca +
                        ".key -out " + ca + ".pem -subj /CN=Test-CA -days 2");
            EXPECT_EQ(r.status, 0) << r.out;
        }
        const std::string cert = dir_ + "/" + slot + ".crt";
        ToolRun r = run("openssl req -new -key " + ca + ".key -subj /CN=card-" + slot + " | openssl x509 -req -force_pubkey " +
                    pub + " -CA " + ca + ".pem -CAkey " + ca + ".key -set_serial 0x" + slot + " -days 2 -out " + cert);
        EXPECT_EQ(r.status, 0) << r.out;
        return cert;
    }

    static std::unique_ptr<kytest::SimkeyFixture> env_;
    static std::string dir_;
};

std::unique_ptr<kytest::SimkeyFixture> PivOpenSc::env_;
std::string PivOpenSc::dir_;

TEST_F(PivOpenSc, NamesAPivCardAndAuthenticatesTheManagementKey) {
    ToolRun name = run("opensc-tool " + reader() + " -n");
    EXPECT_EQ(name.status, 0) << name.out;
    EXPECT_NE(name.out.find("Personal Identity Verification Card"), std::string::npos) << name.out;

    // piv-tool -s runs its APDU only once the authentication succeeded.
    ToolRun right = pivTool("-s 00:EE:01:00:00");
    EXPECT_EQ(right.status, 0) << right.out;
    EXPECT_NE(right.out.find("Received (SW1=0x90, SW2=0x00)"), std::string::npos) << right.out;

    std::string wrongKey = kFactoryKey;
    wrongKey.replace(0, 2, "A5");  // not a parity bit: another 3DES key
    writeFile(dir_ + "/wrong.key", wrongKey + "\n");
    ToolRun wrong = pivTool("-s 00:EE:01:00:00", dir_ + "/wrong.key");
    EXPECT_NE(wrong.status, 0) << wrong.out;
    EXPECT_EQ(wrong.out.find("Received (SW1=0x90"), std::string::npos) << wrong.out;
}

TEST_F(PivOpenSc, GeneratesCertifiesSignsAndDecrypts) {
    // piv-tool 0.23 sends GENERATE and the card answers it, but that version
    // cannot turn the answer into a key file with OpenSSL 3; the public key is
    // read back from the card's key metadata instead.
    pivTool("-G 9A:07");
    pivTool("-G 9C:11");
    Bytes meta9a = cardAnswer("00:F7:00:9A:00");
    Bytes meta9c = cardAnswer("00:F7:00:9C:00");
    EXPECT_EQ(tlvValue(meta9a, 0x01), Bytes{0x07});
    EXPECT_EQ(tlvValue(meta9a, 0x03), Bytes{0x01});  // generated on the card
    EXPECT_EQ(tlvValue(meta9c, 0x01), Bytes{0x11});
    const std::string pub9a = slotPublicKey("9A", true);
    const std::string pub9c = slotPublicKey("9C", false);
    ASSERT_NE(readFile(pub9a).find("BEGIN PUBLIC KEY"), std::string::npos);
    ASSERT_NE(readFile(pub9c).find("BEGIN PUBLIC KEY"), std::string::npos);

    // piv-tool's exit status after -C is not meaningful in 0.23; the
    // certificates are read back instead.
    const std::string cert9a = certificateFor("9A", pub9a), cert9c = certificateFor("9C", pub9c);
    pivTool("-C 9A -i " + cert9a);
    pivTool("-C 9C -i " + cert9c);
    for (const auto& [id, cert] : {std::pair{"01", cert9a}, std::pair{"02", cert9c}}) {
        ToolRun back = run("pkcs15-tool " + reader() + " --read-certificate " + id);
        EXPECT_EQ(back.status, 0) << back.out;
        EXPECT_NE(back.out.find(readFile(cert)), std::string::npos) << back.out;
    }

    ToolRun listing = run("pkcs15-tool " + reader() + " -D");
    EXPECT_EQ(listing.status, 0) << listing.out;
    for (const char* want : {"Private RSA Key [PIV AUTH key]", "Private EC Key [SIGN key]",
                             "X.509 Certificate [Certificate for PIV Authentication]",
                             "X.509 Certificate [Certificate for Digital Signature]", "ModLength      : 2048",
                             "FieldLength    : 256"})
        EXPECT_NE(listing.out.find(want), std::string::npos) << want << "\n" << listing.out;

    const std::string msg = dir_ + "/message";
    writeFile(msg, "signed and sealed by the simulated key");
    ToolRun rsaSign = run(p11() + " --login --pin 123456 --sign -m SHA256-RSA-PKCS --id 01 -i " + msg + " -o " + dir_ +
                      "/rsa.sig");
    EXPECT_EQ(rsaSign.status, 0) << rsaSign.out;
    ToolRun rsaVerify = run("openssl dgst -sha256 -verify " + pub9a + " -signature " + dir_ + "/rsa.sig " + msg);
    EXPECT_EQ(rsaVerify.status, 0) << rsaVerify.out;
    EXPECT_NE(rsaVerify.out.find("Verified OK"), std::string::npos) << rsaVerify.out;

    // 9C asks for the PIN before each use: pkcs11-tool gives it again for the operation.
    run("openssl dgst -sha256 -binary -out " + dir_ + "/digest " + msg);
    ToolRun ecSign = run(p11() + " --login --pin 123456 --sign -m ECDSA --id 02 --signature-format openssl -i " + dir_ +
                     "/digest -o " + dir_ + "/ec.sig");
    EXPECT_EQ(ecSign.status, 0) << ecSign.out;
    ToolRun ecVerify = run("openssl pkeyutl -verify -pubin -inkey " + pub9c + " -in " + dir_ + "/digest -sigfile " + dir_ +
                       "/ec.sig");
    EXPECT_EQ(ecVerify.status, 0) << ecVerify.out;
    EXPECT_NE(ecVerify.out.find("Signature Verified Successfully"), std::string::npos) << ecVerify.out;

    ToolRun seal = run("openssl pkeyutl -encrypt -pubin -inkey " + pub9a + " -in " + msg + " -out " + dir_ + "/sealed");
    ASSERT_EQ(seal.status, 0) << seal.out;
    ToolRun open = run(p11() + " --login --pin 123456 --decrypt -m RSA-PKCS --id 01 -i " + dir_ + "/sealed -o " + dir_ +
                   "/opened");
    EXPECT_EQ(open.status, 0) << open.out;
    EXPECT_EQ(readFile(dir_ + "/opened"), readFile(msg));

    // Without the PIN the card refuses the key.
    ToolRun noPin = run(p11() + " --sign -m SHA256-RSA-PKCS --id 01 -i " + msg + " -o " + dir_ + "/none.sig");
    EXPECT_NE(noPin.status, 0) << noPin.out;
}

TEST_F(PivOpenSc, WrongPinsCountDownAndThePinChangesAndUnblocks) {
    auto tries = [] {
        Bytes meta = cardAnswer("00:F7:00:80:00");
        Bytes t = tlvValue(meta, 0x06);
        return t.size() == 2 ? int(t[0]) : -1;
    };
    EXPECT_EQ(tries(), 3);
    for (int left : {2, 1}) {
        ToolRun wrong = run(p11() + " --login --pin 654321 -O");
        EXPECT_NE(wrong.status, 0) << wrong.out;
        EXPECT_NE(wrong.out.find("CKR_PIN_INCORRECT"), std::string::npos) << wrong.out;
        EXPECT_EQ(tries(), left);
    }
    ToolRun change = run(p11() + " --login --pin 123456 --change-pin --new-pin 24681357");
    EXPECT_EQ(change.status, 0) << change.out;
    EXPECT_EQ(tries(), 3);
    EXPECT_EQ(tlvValue(cardAnswer("00:F7:00:80:00"), 0x05), Bytes{0x00});  // no longer the factory PIN
    EXPECT_NE(run(p11() + " --login --pin 123456 -O").status, 0);

    for (int i = 0; i < 3; ++i) run(p11() + " --login --pin 11112222 -O");
    EXPECT_EQ(tries(), 0);
    ToolRun blocked = run(p11() + " --login --pin 24681357 -O");
    EXPECT_NE(blocked.out.find("CKR_PIN_LOCKED"), std::string::npos) << blocked.out;

    ToolRun unlock = run(p11() + " --unlock-pin --puk 12345678 --new-pin 135790");
    EXPECT_EQ(unlock.status, 0) << unlock.out;
    EXPECT_EQ(tries(), 3);
    ToolRun login = run(p11() + " --login --pin 135790 -O");
    EXPECT_EQ(login.status, 0) << login.out;
}

}  // namespace

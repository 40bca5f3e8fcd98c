// A fixture for minidriver tests that change a card: a simulated key of the
// test's own (fresh PINs, keys and files each test), its card prepared as it
// reaches Windows (PIV personalised, the file-system card formatted), a
// context acquired through the host harness, and the credentials of each
// role with the management-key answer computed with OpenSSL.
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MdFixture.h"

namespace mdtest {

using Bytes = std::vector<uint8_t>;

inline Bytes BytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The 8-byte answer to a management-key challenge: 3DES (ECB) of the
// challenge under the 24-byte key.
inline Bytes TripleDesAnswer(const Bytes& key, const Bytes& challenge)
{
    Bytes out(challenge.size() + 8);
    int len = 0, fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, challenge.data(), int(challenge.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(len + fin));
    return out;
}

struct ToolRun {
    int status = -1;
    std::string out;
};

// A shell command with its output (standard error too) and exit status.
inline ToolRun Shell(const std::string& command)
{
    ToolRun r;
    if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        const int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

class MdCardTest : public ::testing::TestWithParam<TokenKind> {
protected:
    // The file-system card's PINs as this fixture formats it.
    static constexpr const char* kFsSoPin = "24681357";
    static constexpr const char* kFsUserPin = "13572468";

    void SetUp() override
    {
        MdHost::ResetAccounting();
        std::string error;
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        options.hid = false;
        options.fsCard = true;
        if (bio_) {
            // The key writes its factory state at the first start; the finger
            // goes into that file before the second.
            char tmpl[] = "/tmp/pivora-md-XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            stateDir_ = tmpl;
            options.statePath = stateDir_ + "/key.state";
            options.autoTouch = true;
            key_ = kytest::SimkeyFixture::start(options, &error);
            ASSERT_TRUE(key_) << error;
            key_.reset();
            ASSERT_NO_FATAL_FAILURE(EnrollFinger(options.statePath));
        }
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        conf_ = ReadConf(key_->configPath());
        for (const auto& kv : ReadConf(key_->keyConfigPath())) conf_[kv.first] = kv.second;
        std::string library = MdHost::DefaultLibrary();
        if (bio_) {
            ASSERT_NO_FATAL_FAILURE(library = BiometricModule());
        }
        ASSERT_NO_FATAL_FAILURE(Prepare());
        ASSERT_TRUE(host_.Load(&error, library)) << error;
        ASSERT_TRUE(host_.Connect(Reader(), &error)) << error;
        host_.Fill();
        ASSERT_EQ(CodeText(host_.Acquire()), CodeText(0));
        Sent();
    }
    void TearDown() override
    {
        if (host_.Live()) {
            EXPECT_EQ(host_.Delete(), 0u);
        }
        EXPECT_EQ(MdHost::Outstanding(), 0u) << "blocks the module left allocated";
        EXPECT_EQ(MdHost::Faults(), 0u) << MdHost::FaultText();
    }
    ~MdCardTest() override
    {
        if (stateDir_.empty()) return;
        key_.reset();  // the key writes its state file when it stops
        Shell("rm -rf '" + stateDir_ + "'");
    }

    bool Piv() const { return GetParam() == TokenKind::Piv; }
    const std::string& Reader() const { return Piv() ? key_->keyReader() : key_->fsReader(); }
    std::string Atr() const { return conf_.at(Piv() ? "reader.key_atr" : "reader.fs_atr"); }
    static std::string BuildDir()
    {
        const char* dir = getenv("KY_TEST_BUILD_DIR");
        return dir ? dir : MDHOST_TEST_BUILD_DIR;
    }
    std::string ConfigPath() const { return bio_ ? moduleDir_ + "/pivora.cfg" : BuildDir() + "/bin/pivora.cfg"; }

    // A copy of the module in a folder of its own, beside a configuration
    // with external authentication on and the test confirmation library.
    std::string BiometricModule()
    {
        moduleDir_ = key_->dir() + "/module";
        std::string xml = ReadText(BuildDir() + "/pivora/config/KyConfig.xml");
        const std::string off = "<u1 name=\"CFG_PIV_ENABLE_EXTAUTH\" value=\"0x00\"/>";
        const size_t at = xml.find(off);
        EXPECT_NE(at, std::string::npos) << "no external-authentication switch in the configuration";
        if (at != std::string::npos)
            xml.replace(at, off.size(),
                        "<u1 name=\"CFG_PIV_ENABLE_EXTAUTH\" value=\"0x01\"/><string name=\"CFG_PIV_CONFIRM_LIBRARY\">"
                        "<en_US>libpivora-confirm-test.so</en_US></string>");
        const std::string cmd = "mkdir -p '" + moduleDir_ + "' && cp '" + BuildDir() + "/bin/libpivora.so' '" +
                                BuildDir() + "/tests/libpivora-confirm-test.so' '" + moduleDir_ + "/' && cat > '" +
                                moduleDir_ + "/KyConfig.xml' && cd '" + moduleDir_ + "' && '" + BuildDir() +
                                "/bin/kyar' create pivora.cfg KyConfig.xml=KyConfig.xml";
        FILE* p = popen(cmd.c_str(), "w");
        EXPECT_NE(p, nullptr);
        if (p) {
            fwrite(xml.data(), 1, xml.size(), p);
            EXPECT_EQ(pclose(p), 0) << cmd;
        }
        return moduleDir_ + "/libpivora.so";
    }
    static std::string ReadText(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The state file is CBOR: the empty "fingers" array (text key 67
    // "fingers", then 80) becomes one finger {index 1, name "thumb"}.
    static void EnrollFinger(const std::string& path)
    {
        std::string state = ReadText(path);
        const std::string empty = std::string("\x67" "fingers\x80", 9);
        const size_t at = state.find(empty);
        ASSERT_NE(at, std::string::npos) << "no empty finger list in the key's state file";
        const std::string one = std::string("\x67" "fingers\x81\xA2\x65" "index\x01\x64" "name\x65" "thumb", 28);
        state.replace(at, empty.size(), one);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << state;
    }

    // Formats or personalises the card through the token layer, in a program of its own.
    void Prepare()
    {
        std::string cmd = "'" + BuildDir() + "/tests/pivora_md_prepare' " + (!Piv() ? "fs" : bio_ ? "pivbio" : "piv") +
                          " " + Atr() + " '" + Reader() + "' '" + ConfigPath() + "'";
        if (!Piv()) cmd += std::string(" ") + kFsSoPin + " " + kFsUserPin;
        if (Piv() && bio_) cmd += " " + conf_.at("piv.pin");
        ToolRun run = Shell(cmd);
        ASSERT_EQ(run.status, 0) << cmd << "\n" << run.out;
        // The card forgets the preparation's logins, as a card newly inserted.
        ASSERT_TRUE(key_->resetCard(Reader()));
    }

    // Role credentials.
    Bytes UserPin() const { return BytesOf(Piv() ? conf_.at("piv.pin") : kFsUserPin); }
    Bytes Puk() const { return BytesOf(conf_.at("piv.puk")); }
    // The 24-byte key the management-key answer is made with.
    Bytes AdminKey() const
    {
        if (Piv()) return FromHex(conf_.at("secrets.piv_management_key"));
        unsigned char digest[32];
        unsigned int len = 0;
        const std::string so = kFsSoPin;
        EVP_Digest(so.data(), so.size(), digest, &len, EVP_sha256(), nullptr);
        return Bytes(digest, digest + 24);
    }

    // A fresh challenge of the card, answered with key.
    Bytes Answer(const Bytes& key)
    {
        PBYTE challenge = nullptr;
        DWORD len = 0;
        DWORD r = host_.Call(&CARD_DATA::pfnCardGetChallengeEx, kymd::PIN_ID(kymd::ROLE_ADMIN), &challenge, &len,
                             DWORD(0));
        EXPECT_EQ(CodeText(r), CodeText(0));
        if (r != 0) return {};
        EXPECT_EQ(len, 8u);
        Bytes c(challenge, challenge + len);
        host_.Free(challenge);
        return TripleDesAnswer(key, c);
    }
    Bytes Answer() { return Answer(AdminKey()); }

    DWORD AuthState()
    {
        DWORD state = 0xDEAD;
        EXPECT_EQ(host_.GetDword(kymd::CP_CARD_AUTHENTICATED_STATE, &state), 0u);
        return state;
    }

    // The command APDUs the key received since the last call.
    std::vector<std::string> Sent() { return pivtest::TakeSentApdus(*key_); }

    bool bio_ = false;  // set by a derived constructor: finger, biometric login, confirmation library
    std::string moduleDir_;
    std::string stateDir_;  // the key's state file while bio_, removed at the end
    std::unique_ptr<kytest::SimkeyFixture> key_;
    std::map<std::string, std::string> conf_;
    MdHost host_;
};

}  // namespace mdtest

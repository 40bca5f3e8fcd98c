// GoogleTest fixture for the minidriver's tests: the simulated key on a
// private pcscd with both its cards (PIV on the key's reader, the
// file-system card on the third reader), a loaded host per test, and the key's
// configuration values.
//
//   class MyTest : public mdtest::MdTokenTest {};       // parameterised by token kind
//   TEST_P(MyTest, Something) { ASSERT_TRUE(Open()); host().GetProperty(...); }
//   INSTANTIATE_TEST_SUITE_P(Tokens, MyTest, mdtest::kBothTokens, mdtest::TokenName);
//
// The pcscd and simkey are started once per test program (SetUpTestSuite of
// MdSuite, the file-system card formatted with kFsSoPin and kFsUserPin) and shared by its tests; each test gets a fresh host. TearDown
// deletes the context and checks that nothing the module handed out is left
// allocated and no foreign or double free happened.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MdHost.h"
#include "SimkeyFixture.h"
#include "WireLog.h"

namespace mdtest {

enum class TokenKind { Piv, FileSystem };

inline void PrintTo(TokenKind kind, std::ostream* os) { *os << (kind == TokenKind::Piv ? "PIV" : "file system"); }

inline std::string TokenName(const ::testing::TestParamInfo<TokenKind>& info)
{
    return info.param == TokenKind::Piv ? "Piv" : "FileSystem";
}

inline const auto kBothTokens = ::testing::Values(TokenKind::Piv, TokenKind::FileSystem);

// "section.name" -> value of a "[section]" / "name = value" file.
inline std::map<std::string, std::string> ReadConf(const std::string& path)
{
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line, section;
    auto trim = [](std::string s) {
        const size_t a = s.find_first_not_of(" \t\r");
        const size_t b = s.find_last_not_of(" \t\r");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        out[section + "." + trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return out;
}

// The file-system card's PINs after the suite formats it.
inline const std::string kFsSoPin = "11223344";
inline const std::string kFsUserPin = "12345678";

class MdSuite {
public:
    // The shared key (started on first use, stopped at program exit).
    static kytest::SimkeyFixture* Key(std::string* error)
    {
        static std::unique_ptr<kytest::SimkeyFixture> key;
        static std::string failure;
        if (!key && failure.empty()) {
            kytest::SimkeyOptions options;
            options.nfcCard = false;  // one PIV token: the key on its own reader only
            options.hid = false;
            options.fsCard = true;
            key = kytest::SimkeyFixture::start(options, &failure);
            if (!key && failure.empty()) failure = "the simulated key did not start";
            // Windows meets the file-system card personalised, never blank.
            if (key && !FormatFileSystemCard(key->fsReader(), kFsSoPin, kFsUserPin, &failure)) key.reset();
            if (key) key->control("log-clear");
        }
        if (!key && error) *error = failure;
        return key.get();
    }
    // The device file's and the key's own values (a later file's value wins).
    static const std::map<std::string, std::string>& Conf()
    {
        static std::map<std::string, std::string> conf;
        if (conf.empty()) {
            kytest::SimkeyFixture* key = Key(nullptr);
            if (key) {
                conf = ReadConf(key->configPath());
                for (const auto& kv : ReadConf(key->keyConfigPath())) conf[kv.first] = kv.second;
            }
        }
        return conf;
    }
};

class MdTokenTest : public ::testing::TestWithParam<TokenKind> {
protected:
    void SetUp() override
    {
        MdHost::ResetAccounting();
        std::string error;
        key_ = MdSuite::Key(&error);
        ASSERT_NE(key_, nullptr) << error;
        ASSERT_TRUE(host_.Load(&error)) << error;
    }
    void TearDown() override
    {
        if (host_.Live()) {
            EXPECT_EQ(host_.Delete(), 0u);
        }
        EXPECT_EQ(MdHost::Outstanding(), 0u) << "blocks the module left allocated";
        EXPECT_EQ(MdHost::Faults(), 0u) << MdHost::FaultText();
    }
    bool Piv() const { return GetParam() == TokenKind::Piv; }
    const std::string& Reader() const { return Piv() ? key_->keyReader() : key_->fsReader(); }
    // Connects to this kind's card and fills the table (version 7).
    ::testing::AssertionResult Connect(DWORD version = kymd::CARD_DATA_CURRENT_VERSION)
    {
        std::string error;
        if (!host_.Connect(Reader(), &error)) return ::testing::AssertionFailure() << error;
        host_.Fill(version);
        return ::testing::AssertionSuccess();
    }
    // Connects and acquires a context.
    ::testing::AssertionResult Open()
    {
        ::testing::AssertionResult connected = Connect();
        if (!connected) return connected;
        const DWORD r = host_.Acquire();
        if (r != 0) return ::testing::AssertionFailure() << "CardAcquireContext: " << CodeText(r);
        return ::testing::AssertionSuccess();
    }
    MdHost& host() { return host_; }
    kytest::SimkeyFixture& key() { return *key_; }
    std::string Conf(const std::string& name) const
    {
        auto it = MdSuite::Conf().find(name);
        return it == MdSuite::Conf().end() ? std::string() : it->second;
    }
    // The command APDUs the key received since the last call.
    std::vector<std::string> Sent() { return pivtest::TakeSentApdus(*key_); }

    kytest::SimkeyFixture* key_ = nullptr;
    MdHost host_;
};

}  // namespace mdtest

// Two keys open at once: each handle reports its own key's name, ids and
// CTAP version, and each key's PIN-token request follows its own version,
// whichever key was connected last. Key A is one simulated key on the HID
// bus (CTAP 2.1); key B another, with other ids, in its own reader.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "support/DeviceWays.h"
#include "SimkeyFixture.h"
#include "fidolane_abi.h"

namespace {

using keytest::Way;

constexpr uint16_t kVendorId = 0x7A6B;
constexpr uint16_t kProductIdA = 0x0A10;
constexpr uint16_t kProductIdB = 0x0A20;
const char kSerialA[] = "SK0000000001";
const char kSerialB[] = "SK0000000002";

// The build's device file with key B's own ids.
std::string WriteKeyBConfig(const std::string& folder)
{
    std::ifstream in(TWO_KEYS_DEVICE_CONF);
    std::stringstream text;
    text << in.rdbuf();
    std::string conf = text.str();
    conf = std::regex_replace(conf, std::regex("ccid_product_id *= *\\S+"), "ccid_product_id = 0x0A20");
    conf = std::regex_replace(conf, std::regex("serial *= *\\S+"), std::string("serial = ") + kSerialB);
    conf = std::regex_replace(conf, std::regex("user_id *= *\\S+"), "user_id = 920afa2e05a80204f53c2105586add01");
    conf = std::regex_replace(conf, std::regex("aaguid *= *\\S+"), "aaguid = 6d2fbce0ee5a9cfab35dffcf42287c6e");
    const std::string path = folder + "/key-b.conf";
    std::ofstream(path) << conf;
    return path;
}

std::string SerialOf(const BlkDevInfoTag& info)
{
    return std::string(info.m_szDevSn, std::min<uint32_t>(info.m_u4DevSnLen, sizeof info.m_szDevSn));
}

class TwoKeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/two-keys-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
        std::string error;
        kytest::SimkeyOptions a;
        a.pcscd = false;
        a.autoTouch = true;
        keyA_ = kytest::SimkeyFixture::start(a, &error);
        ASSERT_TRUE(keyA_) << error;
        kytest::SimkeyOptions b;
        b.hid = false;
        b.autoTouch = true;
        b.configPath = WriteKeyBConfig(folder_);
        keyB_ = kytest::SimkeyFixture::start(b, &error);
        ASSERT_TRUE(keyB_) << error;
        KyFidoInit(keytest::AcceptAll, keytest::AcceptAllCards);
        nameA_ = keytest::DeviceNameOf(*keyA_, Way::FidoHid);
        nameB_ = keyB_->keyReader();
        ASSERT_FALSE(nameA_.empty());
        ASSERT_EQ(KyFidoConnect(nameA_.c_str(), &a_), 0u);
        ASSERT_EQ(KyFidoConnect(nameB_.c_str(), &b_), 0u);
    }
    void TearDown() override
    {
        if (a_) KyFidoDisconnect(a_);
        if (b_) KyFidoDisconnect(b_);
        keyA_.reset();
        keyB_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    BlkDevInfoTag Info(void* h)
    {
        BlkDevInfoTag info;
        memset(&info, 0, sizeof info);
        EXPECT_EQ(KyFidoGetDevInfo(h, &info), 0u);
        return info;
    }
    void ExpectKeyA(const BlkDevInfoTag& info)
    {
        EXPECT_EQ(std::string(info.m_szDevName), nameA_);
        EXPECT_EQ(info.m_u4DevNameLen, nameA_.size());
        EXPECT_EQ(info.m_u2Vid, kVendorId);
        EXPECT_EQ(info.m_u2Pid, kProductIdA);
        EXPECT_EQ(info.m_u4FidoType, 1u) << "key A lists FIDO_2_1";
        EXPECT_EQ(info.m_u1TokenType, KY_DEVKIND_FIDO_HID);
        EXPECT_EQ(SerialOf(info), kSerialA);
    }
    void ExpectKeyB(const BlkDevInfoTag& info)
    {
        EXPECT_EQ(std::string(info.m_szDevName), nameB_);
        EXPECT_EQ(info.m_u4DevNameLen, nameB_.size());
        EXPECT_EQ(info.m_u2Vid, kVendorId);
        EXPECT_EQ(info.m_u2Pid, kProductIdB);
        EXPECT_EQ(info.m_u4FidoType, 0u) << "a smart-card connection has no probe";
        EXPECT_EQ(info.m_u1TokenType, KY_DEVKIND_KEY_CCID);
        EXPECT_EQ(SerialOf(info), kSerialB);
    }

    std::string folder_;
    std::unique_ptr<kytest::SimkeyFixture> keyA_, keyB_;
    std::string nameA_, nameB_;
    void* a_ = nullptr;
    void* b_ = nullptr;
};

TEST_F(TwoKeysTest, EachHandleReportsItsOwnKey)
{
    ExpectKeyA(Info(a_));
    ExpectKeyB(Info(b_));
    // Key A connected again, after B: B still reports itself.
    ASSERT_EQ(KyFidoDisconnect(a_), 0u);
    a_ = nullptr;
    ASSERT_EQ(KyFidoConnect(nameA_.c_str(), &a_), 0u);
    ExpectKeyB(Info(b_));
    ExpectKeyA(Info(a_));
}

// Key A speaks CTAP 2.1, so its credential token is asked for with the
// credential-management permission (clientPIN subcommand 09, permissions
// 04), although key B, connected last, has no such probe result.
TEST_F(TwoKeysTest, CredentialRequestsFollowTheirOwnKey)
{
    const std::string pin = "123456";
    const auto* p = reinterpret_cast<const uint8_t*>(pin.data());
    ASSERT_EQ(KyFidoSetPin(a_, p, uint32_t(pin.size())), 0u);
    ASSERT_EQ(keyA_->control("log-clear"), "OK");
    BlkEnumCredentialsTag creds;
    memset(&creds, 0, sizeof creds);
    EXPECT_EQ(KyFidoEnumCredential(a_, p, uint32_t(pin.size()), &creds), 0u);
    const std::string log = keyA_->control("log");
    // clientPIN (06) with pinUvAuthProtocol 1 and the subcommand.
    EXPECT_TRUE(std::regex_search(log, std::regex("06A[0-9A-F]01010209"))) << log;
    EXPECT_FALSE(std::regex_search(log, std::regex("06A[0-9A-F]01010205"))) << log;
}

}  // namespace

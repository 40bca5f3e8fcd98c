// The shared key derivation of version-7 key injection: its two settings
// (default name, fixed text) read from ky-device.conf with the built-in
// defaults equal to the shipped file, and the derivation itself against the
// layout computed here with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DeviceConfSyntax.h"
#include "MdKeyOps.h"
#include "MdSharedKeyConfig.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ViZevuDorera::MdSharedKeyConfig;
using ViZevuDorera::ParseMdSharedKeyConfig;

Bytes Sha256(const uint8_t* p, size_t n)
{
    Bytes out(32);
    unsigned len = 0;
    EVP_Digest(p, n, out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// D1 = SHA-256(name), D2 = SHA-256(text); the 96-byte block D1[0..15],
// D2[8..21], D1[0..15], D2[8..31], zeros; HMAC-SHA-256 keyed with the name.
Bytes Expected(const Bytes& name, const std::string& text)
{
    const Bytes d1 = Sha256(name.data(), name.size());
    const Bytes d2 = Sha256(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    Bytes block(96, 0);
    std::copy(d1.begin(), d1.begin() + 16, block.begin());
    std::copy(d2.begin() + 8, d2.begin() + 22, block.begin() + 16);
    std::copy(d1.begin(), d1.begin() + 16, block.begin() + 30);
    std::copy(d2.begin() + 8, d2.end(), block.begin() + 46);
    Bytes out(32);
    unsigned len = 0;
    HMAC(EVP_sha256(), name.data(), int(name.size()), block.data(), block.size(), out.data(), &len);
    return out;
}

TEST(MdSharedKey, ShippedFileEqualsTheBuiltInDefaults)
{
    std::ifstream in(KY_SOURCE_DEVICE_CONF);
    std::stringstream text;
    text << in.rdbuf();
    MdSharedKeyConfig parsed, defaults;
    memset(parsed.defaultName, 0, sizeof parsed.defaultName);
    memset(parsed.fixedText, 0, sizeof parsed.fixedText);
    std::string error;
    ASSERT_TRUE(ParseMdSharedKeyConfig(text.str(), &parsed, &error)) << error;
    EXPECT_EQ(Bytes(parsed.defaultName, parsed.defaultName + 16), Bytes(defaults.defaultName, defaults.defaultName + 16));
    EXPECT_STREQ(parsed.fixedText, defaults.fixedText);
    EXPECT_EQ(strlen(defaults.fixedText), 22u);
}

TEST(MdSharedKey, MalformedValuesLeaveTheSettingsAlone)
{
    const char* bad[] = {
        "[minidriver]\nshared_key_default_name = 00112233\n",                           // too short
        "[minidriver]\nshared_key_default_name = zz0e9a3c71b24f86a2c4e17b09f3d658\n",   // not hex
        "[minidriver]\nshared_key_fixed_text = twenty-one characters\n",                // 21 characters
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        MdSharedKeyConfig cfg, before;
        std::string error;
        EXPECT_FALSE(ParseMdSharedKeyConfig(text, &cfg, &error));
        EXPECT_EQ(error.find("00112233"), std::string::npos) << "a value in the error text";
        EXPECT_EQ(memcmp(&cfg, &before, sizeof cfg), 0);
    }
    MdSharedKeyConfig cfg;
    std::string error;
    ASSERT_TRUE(ParseMdSharedKeyConfig("[minidriver]\nshared_key_fixed_text = another-text-of-22-ch.\n", &cfg, &error))
        << error;
    EXPECT_STREQ(cfg.fixedText, "another-text-of-22-ch.");
}

// Each line rule of the file, over the fixed text.
TEST(MdSharedKey, EachLineRuleOfTheFile)
{
    const conftest::Setting fixedText{"minidriver", "shared_key_fixed_text", "another-text-of-22-ch.",
                                      "a-second-text-22-chars"};
    conftest::ExpectEachSyntaxCase(fixedText, MdSharedKeyConfig().fixedText, false,
                                   [](const std::string& text, std::string* value) {
                                       MdSharedKeyConfig cfg;
                                       const bool taken = ParseMdSharedKeyConfig(text, &cfg, nullptr);
                                       *value = cfg.fixedText;
                                       return taken;
                                   });
}

TEST(MdSharedKey, DerivationFollowsTheLayout)
{
    const MdSharedKeyConfig defaults;
    const Bytes name = {'p', 'a', 'r', 't', 'n', 'e', 'r'};
    Bytes out(32);
    kymd::pivora::MDDeriveSharedKey(32, name.data(), out.data(), uint32_t(name.size()));
    EXPECT_EQ(out, Expected(name, defaults.fixedText));
    // Without a name the default name is used.
    kymd::pivora::MDDeriveSharedKey(32, nullptr, out.data(), 0);
    EXPECT_EQ(out, Expected(Bytes(defaults.defaultName, defaults.defaultName + 16), defaults.fixedText));
    // Lengths are clamped to 8..32 bytes: a prefix of the same key.
    Bytes shortKey(32, 0xEE);
    kymd::pivora::MDDeriveSharedKey(4, name.data(), shortKey.data(), uint32_t(name.size()));
    const Bytes full = Expected(name, defaults.fixedText);
    EXPECT_EQ(Bytes(shortKey.begin(), shortKey.begin() + 8), Bytes(full.begin(), full.begin() + 8));
    EXPECT_EQ(shortKey[8], 0xEE);
}

}  // namespace

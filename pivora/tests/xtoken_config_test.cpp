// The [xtoken] settings of ky-device.conf: the shipped file holds the values
// the library has built in, and a malformed value leaves the values alone.
#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <sstream>

#include "DeviceConfSyntax.h"
#include "ScriptedDevice.h"
#include "TestFiles.h"
#include "XTokenConfig.h"

using namespace ViZevuDorera;
using pivtest::Hex;
using Bytes = std::vector<uint8_t>;

namespace {

// A file that can't be opened gives an empty string, not an error, so callers must check the text
// before relying on it.
std::string ReadText(const char* path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(XTokenConfigTest, ShippedFileHoldsTheBuiltInValues)
{
    const std::string text = ReadText(PIVORA_TEST_DEVICE_CONF);
    // Stops here on an unreadable file or a missing section, before the parser is asked anything.
    ASSERT_NE(text.find("[xtoken]"), std::string::npos);
    XTokenConfig parsed;
    memset(static_cast<void*>(&parsed), 0, sizeof parsed);  // every value must come from the file
    std::string error;
    ASSERT_TRUE(ParseXTokenConfig(text, &parsed, &error)) << error;
    const XTokenConfig builtIn;
    // The literals pin the values apart from the library, so changing the file and the built-in
    // defaults together still fails.
    EXPECT_EQ(Bytes(parsed.deviceAuthKey, parsed.deviceAuthKey + 32),
              Hex("271bdefa5e0fca7af887cd944a567267be6baeec7fae8004cbf1cc6d4518a149"));
    EXPECT_EQ(Bytes(parsed.appRecordHead, parsed.appRecordHead + 16), Hex("f187e1b4bbd69577a8410bf8278ee23f"));
    EXPECT_EQ(Bytes(parsed.smOpenField, parsed.smOpenField + 5), Hex("84d2bfbf96"));
    EXPECT_EQ(Bytes(parsed.smDerivField, parsed.smDerivField + 5), Hex("dee7036955"));
    // Compares the whole object, so a non-zero built-in value that the file leaves out shows up as
    // zeros against the default.
    EXPECT_EQ(memcmp(&parsed, &builtIn, sizeof parsed), 0);
    EXPECT_EQ(memcmp(&ActiveXTokenConfig(), &builtIn, sizeof builtIn), 0);
}

TEST(XTokenConfigTest, MalformedValuesLeaveTheValuesAlone)
{
    // In order: four bytes for a five-byte field, six bytes for it, the right length with two
    // characters that aren't hex digits, and a name with no equals sign.
    const char* bad[] = {
        "[xtoken]\nsm_open_field = 84d2bfbf\n",
        "[xtoken]\nsm_open_field = 84d2bfbf9600\n",
        "[xtoken]\ndevice_auth_key = zz1128373438a25fd98ee0f9f215112beadf9146e7ad39190c6ec8075bc98a19\n",
        "[xtoken]\napp_record_head\n",
    };
    for (const char* text : bad) {
        // Made anew for each text, so a value changed by one case can't carry over into the next.
        XTokenConfig cfg;
        const XTokenConfig before;
        std::string error;
        EXPECT_FALSE(ParseXTokenConfig(text, &cfg, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_EQ(memcmp(&cfg, &before, sizeof cfg), 0) << text;
    }
    // Other sections and unknown names are not this reader's.
    XTokenConfig cfg;
    // The value 1 under [key] would be too short for this field, so success shows that the section
    // was passed over.
    ASSERT_TRUE(ParseXTokenConfig("[key]\nsm_open_field = 1\n[xtoken]\nother = x\nsm_open_field = 0102030405\n",
                                  &cfg, nullptr));
    EXPECT_EQ(Bytes(cfg.smOpenField, cfg.smOpenField + 5), Hex("0102030405"));
}

// Each line rule of the file, over one [xtoken] field.
TEST(XTokenConfigTest, EachLineRuleOfTheFile)
{
    // Both sample values differ from the built-in 84d2bfbf96, so the bytes read back tell whether
    // a line was taken.
    const conftest::Setting openField{"xtoken", "sm_open_field", "0102030405", "0a0b0c0d0e"};
    conftest::ExpectEachSyntaxCase(openField, "84d2bfbf96", false, [](const std::string& text, std::string* value) {
        XTokenConfig cfg;
        const bool taken = ParseXTokenConfig(text, &cfg, nullptr);
        static const char kDigits[] = "0123456789abcdef";
        value->clear();
        // Writes the high half of each byte first, in lower case like the samples: 0x0a gives
        // "0a". After a refused text this reports whatever the configuration still holds.
        for (uint8_t b : cfg.smOpenField) *value += {kDigits[b >> 4], kDigits[b & 15]};
        return taken;
    });
}

// The card keeps its own copy of the shared values; both sides must agree.
TEST(XTokenConfigTest, HostAndCardHoldTheSameSharedValues)
{
    auto host = pivtest::ReadKeyConf(PIVORA_TEST_DEVICE_CONF);
    auto card = pivtest::ReadKeyConf(PIVORA_TEST_CARD_CONF);
    for (const char* name : {"xtoken.device_auth_key", "xtoken.app_record_head", "xtoken.sm_open_field",
                             "xtoken.sm_derivation_field"}) {
        // Without this check, a name missing from both files would pass as two equal empty
        // strings.
        ASSERT_FALSE(host[name].empty()) << name;
        // Upper-casing both sides lets the files differ in the case of their hex digits.
        EXPECT_EQ(pivtest::Upper(host[name]), pivtest::Upper(card[name])) << name;
    }
}

}  // namespace

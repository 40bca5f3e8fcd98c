// The keyboard HOTP seed and the keyboard and interface settings through the
// exports on every device kind against the simulated key, read back through
// the key's settings as KyFidoGetDevInfo reports them.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "support/KeyConnection.h"

namespace {

using keytest::Way;

// Base of the results that carry a key's status word. Its low 16 bits are clear, so OR-ing the
// word in keeps it readable: 0xE0610000 | 0x6A80 is 0xE0616A80.
constexpr uint32_t kSw = 0xE0610000u;

class HidHotpTest : public keytest::KeyConnectionTest {
protected:
    // On NfcReader the settings exports answer KY_FIDO_ERR_NOT_SUPPORTED, so the settings tests
    // check that refusal and return early.
    bool OffersSettings() const { return way() != Way::NfcReader; }
    // The key's own reader selects the vendor applet before each setting,
    // which takes one forced status word first.
    std::string ForceNextSettingSw(const char* sw)
    {
        // With a count of 1 on KeyCcid the select would use up the forced word and the setting
        // would succeed.
        const int count = way() == Way::KeyCcid ? 2 : 1;
        return key_->control(std::string("force-sw ") + sw + " " + std::to_string(count));
    }
    // Passes the capacity in through len and gets the text length back, without the NUL. The 65
    // bytes fit the longer form, 64 hex digits and a NUL.
    std::string GenSeed(bool hex)
    {
        char text[65];
        memset(text, 'Z', sizeof text);
        uint32_t len = sizeof text;
        EXPECT_EQ(KyFidoGenSeed(h_, text, &len, hex), 0u);
        // The buffer was filled with 'Z', so a NUL here was written by the export.
        EXPECT_EQ(text[len], '\0');
        return std::string(text, len);
    }
};

// One text form of a seed. length includes the tail: 32 bytes are 64 hex digits, or 256 bits in
// 5-bit Base32 groups, which makes 52 characters and 4 padding signs, 56 in all.
struct SeedForm {
    bool hex;
    size_t length;
    const char* alphabet;
    const char* tail;
};

TEST_P(HidHotpTest, GeneratedSeedsHaveTheirTextForm)
{
    const SeedForm forms[] = {
        {true, 64, "0123456789ABCDEF", ""},
        {false, 56, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", "===="},
    };
    for (const SeedForm& f : forms) {
        std::set<std::string> seen;
        // Equal texts collapse in the set, so three entries after three draws mean that no seed
        // was repeated.
        for (int i = 0; i < 3; ++i) {
            std::string text = GenSeed(f.hex);
            ASSERT_EQ(text.size(), f.length) << text;
            // For Base32 this is 56 - 4 = 52 characters. The padding is cut off first because '='
            // is not in the alphabet.
            const std::string body = text.substr(0, f.length - strlen(f.tail));
            EXPECT_EQ(text.substr(body.size()), f.tail);
            EXPECT_EQ(body.find_first_not_of(f.alphabet), std::string::npos) << text;
            seen.insert(text);
        }
        EXPECT_EQ(seen.size(), 3u) << "each seed is new";
    }
    // With a null buffer the capacity of 0 must not turn the answer into the too-small error; the
    // parameter error comes first.
    uint32_t len = 0;
    EXPECT_EQ(KyFidoGenSeed(h_, nullptr, &len, true), KY_FIDO_ERR_PARAM);
}

TEST_P(HidHotpTest, SeedCapacityOneByteShortWritesNothing)
{
    // 64 hex digits or 56 Base32 characters, each with its NUL.
    const struct {
        bool hex;
        uint32_t needed;
    } forms[] = {{true, 65}, {false, 57}};
    for (const auto& f : forms) {
        char text[65];
        memset(text, 'Z', sizeof text);
        // The text alone would fit here, 64 or 56 characters, so a capacity check that forgets the
        // NUL is caught.
        uint32_t len = f.needed - 1;
        EXPECT_EQ(KyFidoGenSeed(h_, text, &len, f.hex), KY_FIDO_ERR_BUFFER_TOO_SMALL) << f.hex;
        EXPECT_EQ(len, f.needed - 1) << f.hex;
        // Compares the whole array, including the bytes past the stated capacity, so a partial
        // seed or a stray NUL shows.
        EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, 'Z')) << f.hex;
        len = f.needed;
        EXPECT_EQ(KyFidoGenSeed(h_, text, &len, f.hex), 0u) << f.hex;
        EXPECT_EQ(len, f.needed - 1) << f.hex;
    }
}

TEST_P(HidHotpTest, SeedIsWrittenInEitherTextFormAndDeleted)
{
    // The test relies on a key that starts without a seed; m_u1HasConfig then follows each write
    // and delete.
    EXPECT_EQ(KeySettings().m_u1HasConfig, 0);
    std::string base32 = GenSeed(false);
    ASSERT_EQ(KyFidoFlashSeed(h_, base32.c_str(), uint32_t(base32.size()), 0), 0u);
    EXPECT_EQ(KeySettings().m_u1HasConfig, 1);
    ASSERT_EQ(KyFidoDelSeed(h_), 0u);
    EXPECT_EQ(KeySettings().m_u1HasConfig, 0);

    std::string hex = GenSeed(true);
    ASSERT_EQ(KyFidoFlashSeedExt(h_, hex.c_str(), uint32_t(hex.size()), 1, 0), 0u);
    EXPECT_EQ(KeySettings().m_u1HasConfig, 1);
    // The longest seed the exports take: 64 bytes.
    const std::string longest(128, 'A');
    // 128 hex digits are 64 bytes. The seed written before is still on the key, so this also shows
    // that a write needs no delete first.
    EXPECT_EQ(KyFidoFlashSeedExt(h_, longest.c_str(), 128, 1, 0), 0u);
    ASSERT_EQ(KyFidoDelSeed(h_), 0u);
    EXPECT_EQ(KeySettings().m_u1HasConfig, 0);
}

TEST_P(HidHotpTest, BadSeedTextIsRefusedAndWritesNothing)
{
    const std::string tooLong(130, 'A');  // 65 bytes
    EXPECT_EQ(KyFidoFlashSeedExt(h_, tooLong.c_str(), 130, 1, 0), KY_FIDO_ERR_PARAM);
    // G is not a hex digit. The length is even, so the alphabet is the reason for the refusal.
    EXPECT_EQ(KyFidoFlashSeedExt(h_, "12G4", 4, 1, 0), KY_FIDO_ERR_PARAM);
    // Eight characters are a full Base32 group, which leaves '!' as the reason for the refusal.
    EXPECT_EQ(KyFidoFlashSeed(h_, "MZXW6!!!", 8, 0), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyFidoFlashSeed(h_, nullptr, 8, 0), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KeySettings().m_u1HasConfig, 0);
}

// The three switches and what the key reports for them. channel is a bit mask with fido 1, otp 2
// and ccid 4, so {0, 1, 1} gives 0x06. enableCcid keeps 0x80 in both states and only its low bit
// follows the switch.
struct InterfaceCase {
    int fido, otp, ccid;
    uint8_t channel;    // m_u1SupportChannel
    uint8_t enableOtp;  // m_u1EnableOTP
    uint8_t enableCcid; // m_u1EnableCCID
};

TEST_P(HidHotpTest, InterfaceSwitchesAreReportedBack)
{
    if (!OffersSettings()) {
        EXPECT_EQ(KyFidoSetting(h_, 1, 1, 1), KY_FIDO_ERR_NOT_SUPPORTED);
        return;
    }
    const InterfaceCase cases[] = {
        {0, 1, 1, 0x06, 1, 0x81},
        {1, 0, 1, 0x05, 0, 0x81},
        {1, 1, 0, 0x03, 1, 0x80},
        {0, 0, 0, 0x00, 0, 0x80},
        {1, 1, 1, 0x07, 1, 0x81},
    };
    // The last case switches everything on, and the refusal check after the loop builds on that
    // 0x07.
    for (const InterfaceCase& c : cases) {
        ASSERT_EQ(KyFidoSetting(h_, c.fido, c.otp, c.ccid), 0u);
        BlkDevInfoTag info = KeySettings();
        EXPECT_EQ(info.m_u1SupportChannel, c.channel) << c.fido << c.otp << c.ccid;
        EXPECT_EQ(info.m_u1EnableOTP, c.enableOtp) << c.fido << c.otp << c.ccid;
        EXPECT_EQ(info.m_u1EnableCCID, c.enableCcid) << c.fido << c.otp << c.ccid;
        // Stays 1 even in the cases that switch fido off; that switch shows in the channel mask
        // alone.
        EXPECT_EQ(info.m_u1EnableFido, 1);
    }
    // A refusal is the key's status word, not success.
    ASSERT_EQ(ForceNextSettingSw("6A80"), "OK");
    EXPECT_EQ(KyFidoSetting(h_, 0, 1, 1), kSw | 0x6A80);
    // Had the refused setting been applied, the mask would be 0x06.
    EXPECT_EQ(KeySettings().m_u1SupportChannel, 0x07);
}

TEST_P(HidHotpTest, KeyboardSettingsAreReportedBack)
{
    if (!OffersSettings()) {
        EXPECT_EQ(KyFidoEnableAutoEnter(h_, 1), KY_FIDO_ERR_NOT_SUPPORTED);
        EXPECT_EQ(KyFidoSetNumeric(h_, 1), KY_FIDO_ERR_NOT_SUPPORTED);
        EXPECT_EQ(KyFidoConfig(h_, 1, 1, 1), KY_FIDO_ERR_NOT_SUPPORTED);
        return;
    }
    // A new key starts with auto-enter on and numeric off, and the steps below depend on that
    // start.
    EXPECT_EQ(KeySettings().m_u1AutoEnter, 1);
    ASSERT_EQ(KyFidoEnableAutoEnter(h_, 0), 0u);
    EXPECT_EQ(KeySettings().m_u1AutoEnter, 0);
    // 0x100 has a low byte of 0. Auto-enter is already off here, so the value must not turn it on.
    ASSERT_EQ(KyFidoEnableAutoEnter(h_, 0x100), 0u) << "only the low byte counts: off";
    EXPECT_EQ(KeySettings().m_u1AutoEnter, 0);
    ASSERT_EQ(KyFidoEnableAutoEnter(h_, 1), 0u);
    EXPECT_EQ(KeySettings().m_u1AutoEnter, 1);

    EXPECT_EQ(KeySettings().m_u1UseNumeric, 0);
    ASSERT_EQ(KyFidoSetNumeric(h_, 1), 0u);
    EXPECT_EQ(KeySettings().m_u1UseNumeric, 1);
    ASSERT_EQ(KyFidoSetNumeric(h_, 0), 0u);
    EXPECT_EQ(KeySettings().m_u1UseNumeric, 0);

    // Several at once; -1 leaves an item alone.
    ASSERT_EQ(KyFidoConfig(h_, -1, 0, 1), 0u);
    BlkDevInfoTag info = KeySettings();
    EXPECT_EQ(info.m_u1AutoEnter, 0);
    EXPECT_EQ(info.m_u1UseNumeric, 1);
    ASSERT_EQ(KyFidoConfig(h_, -1, -1, -1), 0u);
    info = KeySettings();
    EXPECT_EQ(info.m_u1AutoEnter, 0);
    EXPECT_EQ(info.m_u1UseNumeric, 1);
    // Unlike KyFidoEnableAutoEnter, this export tests the full value: 0x100 is nonzero and means
    // on, although its low byte is 0.
    ASSERT_EQ(KyFidoConfig(h_, 3, 0x100, -1), 0u) << "the whole integer: on";
    EXPECT_EQ(KeySettings().m_u1AutoEnter, 1);

    // The first refusal stops the items after it.
    ASSERT_EQ(ForceNextSettingSw("6A80"), "OK");
    // Both later items are on and are asked to go off, so finding them still at 1 shows that they
    // were not applied after the first one failed.
    EXPECT_EQ(KyFidoConfig(h_, 5, 0, 0), kSw | 0x6A80);
    info = KeySettings();
    EXPECT_EQ(info.m_u1AutoEnter, 1);
    EXPECT_EQ(info.m_u1UseNumeric, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HidHotpTest, ::testing::ValuesIn(keytest::kWays), keytest::WayName);

}  // namespace

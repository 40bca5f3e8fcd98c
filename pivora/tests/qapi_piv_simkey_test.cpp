// The app interface's PIN and information exports through the built library,
// from a program whose folder holds no pivora.cfg, against the simulated
// key's PIV applet over a private pcscd. Expected APDUs are written from the
// PIV token's command descriptions; simkey's wire log shows what was sent.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"
#include "MiniApi_i.h"
#include "SimkeyFixture.h"
#include "kyplat_objects.h"
#include "pivora_qapi.h"
#include "support/WireLog.h"

using ViZevuDorera::IMiniToken;

namespace {

// Runs the exported Q_ calls against a simulated card and checks two things: the code or record
// returned, and the APDUs that reached the card. The fixture starts a key, takes the expected PIN,
// PUK and management key from that key's own configuration, then acquires the context and detects
// changes, which makes OnEvent collect the token and set it current. The tests mostly go through
// that current token, and use the raw pointer for calls that have no export here. Sent() returns
// the logged commands and empties the log, so its position between calls decides which frames a
// check sees.
const uint32_t kParam = 0xE0600007u;
const uint32_t kPinLen = 0xE0600004u;
const uint32_t kAuthFailed = 0xE0600006u;
const uint32_t kInvalidArg = 0xE0603004u;

// Tokens reported by OnEvent, which gets no user pointer and so needs a global. SetUp empties it
// before acquiring the context; the pointers carry no reference of their own.
std::vector<IMiniToken*> g_arrived;

// Makes the token current from inside the callback, so after Q_MiniDetectChange in SetUp the Q_
// calls already have a token to work on.
uint32_t OnEvent(IMiniToken* token, uint32_t event)
{
    if (event == KY_DEVICE_ARRIVED) {
        g_arrived.push_back(token);
        Q_SetMiniToken(token);
    }
    return 0;  // the app interface hands its callback no reference
}

// Two uppercase digits for a byte, high half first: 0x3C gives "3C". The case matters because the
// result is compared as text with wire log frames and configuration values.
std::string Hex(const std::vector<uint8_t>& b)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : b) {
        s += kDigits[c >> 4];
        s += kDigits[c & 15];
    }
    return s;
}

std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// "section.name" -> value of a "[section]" / "name = value" file.
std::map<std::string, std::string> ReadConf(const std::string& path)
{
    // With a file that cannot be opened the map stays empty, and the size checks in SetUp then
    // stop the test.
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        // The cut is made at the first '#' wherever it stands, so a value cannot contain one.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        auto trim = [](std::string s) {
            // A blank line has no first character to keep, so npos is turned into an empty string
            // before the length is computed.
            size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
            return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
        };
        line = trim(line);
        // "[piv]" has five characters, and substr(1, 3) leaves "piv". A bare "[]" is not taken as
        // a section.
        if (line.size() > 2 && line[0] == '[') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        size_t eq = line.find('=');
        // Under "[piv]", the line "pin = 123456" is stored as "piv.pin" -> "123456". The split is
        // at the first '=', so the value may hold more of them, and a repeated name keeps its last
        // value.
        if (eq != std::string::npos) out[section + "." + trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return out;
}

// Counts whole frames only: a frame with one more byte, such as a trailing Le, is a different
// string and does not count.
int Count(const std::vector<std::string>& lines, const std::string& value)
{
    int n = 0;
    for (const std::string& l : lines) n += l == value;
    return n;
}

// A line shorter than the prefix does not match, since compare then sees strings of different
// length.
bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// Holds one running simulated key for each test together with the credentials it was configured
// with. token_ is borrowed: the references belong to the library, so it must not be used once both
// the card and the current token are gone.
class QapiPivTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        options.hid = false;
        // A failed start gives a null pointer and fills error, which the assertion prints.
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        conf_ = ReadConf(key_->keyConfigPath());
        // operator[] yields an empty string for a missing entry. The size checks below catch that
        // for the PIN and the management key; 48 hex digits are a 24-byte key.
        pin_ = conf_["piv.pin"];
        puk_ = conf_["piv.puk"];
        soKey_ = conf_["secrets.piv_management_key"];
        ASSERT_EQ(pin_.size(), 6u);
        ASSERT_EQ(soKey_.size(), 48u);
        g_arrived.clear();
        // The context has to exist before changes are detected, and the arrival callback must have
        // run by the time Q_MiniDetectChange returns, because g_arrived is read right after it.
        ASSERT_EQ(Q_MiniAcquireContext(KY_MINIAPI_VERSION, true, OnEvent), 0u);
        ASSERT_EQ(Q_MiniDetectChange(), 0u);
        ASSERT_EQ(g_arrived.size(), 1u) << "no PIV token for the simulated key's card";
        token_ = g_arrived[0];
        // Detection has already talked to the card. Clearing the log here lets a test see only the
        // frames it causes itself.
        key_->control("log-clear");
    }
    void TearDown() override
    {
        // googletest runs TearDown even when an assertion stopped SetUp, so both steps must also
        // work with no token set and no key started. The library gives up its current token before
        // the simulated key stops.
        Q_SetMiniToken(nullptr);
        key_.reset();
    }
    // Command APDUs (or replies, dir "<") since the last call, as hex.
    std::vector<std::string> Wire(const char* dir = ">") { return pivtest::WireFrames(*key_, dir); }
    std::vector<std::string> Sent()
    {
        // Read first, then clear: the other order would lose the frames. Wire() alone leaves the
        // log as it is, so it can be called twice to get commands and replies of the same
        // exchange.
        std::vector<std::string> out = Wire(">");
        key_->control("log-clear");
        return out;
    }
    // Asks the token, which in turn asks the card, so the call adds frames to the log. Bit 1 is
    // set even with nothing verified; 2 stands for the user PIN, 4 for the management key and 8
    // for the PUK.
    uint32_t AuthState()
    {
        uint32_t state = 0;
        EXPECT_EQ(token_->GetAuthState(&state), 0u);
        return state;
    }
    // Blocks PIN and PUK with wrong tries, as a reset needs.
    void BlockPinAndPuk()
    {
        // Three tries match the retry limit. The wrong value has eight characters because one
        // outside 6 to 8 would be refused at the token and use up no try. The results are failures
        // by design and are not looked at.
        for (int i = 0; i < 3; ++i) {
            Q_PivAuthPin(KY_PIN_ID_USER, "99999999");
            Q_PivAuthPin(KY_PIN_ID_PUK, "99999999");
        }
    }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    std::map<std::string, std::string> conf_;
    std::string pin_, puk_, soKey_;
    IMiniToken* token_ = nullptr;
};

// Checks the information record field by field. The expected flags add up to 0x88040D: 0x5 and
// 0x8, 0x400, 0x80000 and 0x800000.
TEST_F(QapiPivTest, DeviceInformationOfAFreshCard)
{
    BlkPivDevInfoTag info;
    // A pattern instead of zeros makes any write to the record visible after the refusal.
    memset(&info, 0x5A, sizeof info);
    info.m_u4Version = 1;
    EXPECT_EQ(Q_GetDevInfo(info), kInvalidArg);
    EXPECT_EQ(uint32_t(info.m_u4Flags), 0x5A5A5A5Au) << "a refused record stays untouched";
    EXPECT_TRUE(Sent().size() <= 1u) << "only the application's select";

    // Version 0 is the one accepted here, so clearing the record also makes it valid for the call.
    memset(&info, 0, sizeof info);
    ASSERT_EQ(Q_GetDevInfo(info), 0u);
    EXPECT_EQ(uint32_t(info.m_u4TokenType), 2u);
    // RNG and login required, user PIN initialised and still the default;
    // the default management key; initialised with no minidriver files yet
    // (a PIV card needs no set-up before use).
    EXPECT_EQ(uint32_t(info.m_u4Flags), 0x5u | 0x8u | 0x80000u | 0x800000u | 0x400u);
    EXPECT_STREQ(info.m_szSerial, conf_["piv.serial"].c_str());
    EXPECT_STREQ(info.m_szLabel, "Norvex Token") << "the configured default label";
    EXPECT_STREQ(info.m_szManufacturer, "Norvex");
    EXPECT_STREQ(info.m_szModel, "PIV Token");
    EXPECT_EQ(uint32_t(info.m_u4MaxContainers), 24u);
    EXPECT_EQ(uint32_t(info.m_u4FreeContainers), 8u);
    // Both directions are read with no clear between them, so that command i and reply i belong
    // together.
    std::vector<std::string> sent = Wire(">"), replies = Wire("<");
    ASSERT_EQ(sent.size(), replies.size());
    std::string vendorReply;
    for (size_t i = 0; i < sent.size(); ++i)
        if (sent[i] == "80330000" "02BB00") vendorReply = replies[i];
    // The reply needs at least 25 data bytes and two status bytes: 50 + 4 hex digits. Without this
    // check substr below could run past the end.
    ASSERT_GE(vendorReply.size(), 2u * 25 + 4) << "the vendor information command was sent";
    // Two digits a byte: byte 9 starts at digit 18, and 16 bytes take 32 digits, which ends with
    // byte 24.
    EXPECT_EQ(Hex(std::vector<uint8_t>(info.m_u1VendorInfo, info.m_u1VendorInfo + 16)), vendorReply.substr(18, 32))
        << "bytes 9 to 24 of the reply";
    EXPECT_TRUE(AnyStartsWith(sent, "00F70080")) << "PIN metadata";
    EXPECT_TRUE(AnyStartsWith(sent, "00F7009B")) << "management-key metadata";
}

// Checks where a wrong PIN is stopped: a bad length costs no try, while a good length with a wrong
// value does.
TEST_F(QapiPivTest, UserPinLengths)
{
    struct Case {
        const char* pin;
        uint32_t result;
        // Whether a VERIFY frame carrying eight bytes is expected on the wire.
        bool sent;
    };
    // The card's default PIN has six characters: shorter is refused at the
    // token, and so is longer than the card's eight.
    const Case cases[] = {{"12345", kPinLen, false}, {"123456789", kPinLen, false}, {"999999", 0xE06163C2u, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(Q_PivAuthPin(KY_PIN_ID_USER, c.pin), c.result) << c.pin;
        std::vector<std::string> sent = Sent();
        EXPECT_EQ(AnyStartsWith(sent, "0020008008"), c.sent) << c.pin;
        if (c.sent) {
            // "999999" becomes 393939393939 plus two FF bytes. Exactly one such frame is expected,
            // since a silent repeat would use up a second try.
            EXPECT_EQ(Count(sent, "0020008008" + Hex(Bytes(c.pin)) + "FFFF"), 1) << "padded with FF to 8";
        }
    }
    // One try was lost above, so the right PIN is still accepted. The result code of that failure,
    // 0xE06163C2, ends in the card's status 63C2, whose last digit is the tries left.
    EXPECT_EQ(Q_PivAuthPin(KY_PIN_ID_USER, pin_.c_str()), 0u);
    EXPECT_EQ(AuthState(), 1u | 2u);
    EXPECT_EQ(Q_PivAuthPin(1, pin_.c_str()), kInvalidArg);
    EXPECT_EQ(Q_PivAuthPin(KY_PIN_ID_ADMIN, "0G"), kParam) << "not hexadecimal";
}

// Moves the card through four algorithms in a row. Each pass authenticates with the key left by
// the pass before, so the order of the steps and the update of current matter.
TEST_F(QapiPivTest, ManagementKeyUnderEachAlgorithm)
{
    struct Step {
        uint8_t alg;
        std::string key;
    };
    // Keys are given as hex text: 48 digits are 24 bytes, 32 are 16 and 64 are 32.
    const Step steps[] = {
        {0x03, std::string(48, '1')},
        {0x08, std::string(32, '2')},
        {0x0A, std::string(48, '3')},
        {0x0C, std::string(64, '4')},
    };
    std::string current = soKey_;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.alg);
        // A failed change ends the test, because the later steps would use a key the card does not
        // have.
        ASSERT_EQ(Q_PivChangePin(KY_PIN_ID_ADMIN, current.c_str(), s.key.c_str(), s.alg), 0u);
        std::vector<std::string> sent = Sent();
        char head[32];
        // The data is algorithm, 9B, key length and key, hence the length plus 3. For the 16-byte
        // key under 08 the head is 00FFFFFF13089B10.
        snprintf(head, sizeof head, "00FFFFFF%02X%02X9B%02X", unsigned(s.key.size() / 2 + 3), s.alg,
                 unsigned(s.key.size() / 2));
        EXPECT_EQ(Count(sent, head + s.key), 1) << "the new key with its algorithm";
        EXPECT_EQ(Q_PivAuthPin(KY_PIN_ID_ADMIN, s.key.c_str()), 0u);
        EXPECT_EQ(AuthState() & 4u, 4u);
        std::string wrong = s.key;
        // Keeps the length and alters the high half of the first byte, for example 11 to F1. In a
        // DES key the lowest bit of a byte is parity and has no effect, so a change there might
        // not make the key wrong.
        wrong[0] = wrong[0] == 'F' ? 'E' : 'F';
        EXPECT_EQ(Q_PivAuthPin(KY_PIN_ID_ADMIN, wrong.c_str()), kAuthFailed);
        // A key of another length never reaches the card.
        Sent();
        // Despite its name this key is longer in one case: 24 bytes are tried against the 16-byte
        // key, and 16 bytes against the others.
        std::string shortKey(s.key.size() == 32 ? 48 : 32, '5');
        EXPECT_EQ(Q_PivAuthPin(KY_PIN_ID_ADMIN, shortKey.c_str()), kPinLen);
        EXPECT_EQ(Q_PivChangePin(KY_PIN_ID_ADMIN, shortKey.c_str(), s.key.c_str(), 0xFF), kPinLen);
        // Two refused calls may each select the application, so up to two frames are allowed.
        EXPECT_LE(Sent().size(), 2u) << "only the selects";
        current = s.key;
    }
    // 66 digits are 33 bytes, one more than the longest key.
    EXPECT_EQ(Q_PivChangePin(KY_PIN_ID_ADMIN, current.c_str(), std::string(66, '6').c_str(), 0x11), kPinLen)
        << "a new key over 32 bytes";
    // A management key has no retry counter, which shows as all ones in both the limit and the
    // tries left. It is no longer the default after the changes above.
    BlkPinInfoTag info{};
    ASSERT_EQ(Q_PivGetPinInfo(KY_PIN_ID_ADMIN, info), 0u);
    EXPECT_EQ(info.m_u1PinKind, 0u);
    EXPECT_EQ(uint32_t(info.m_u4MaxRetry), 0xFFFFFFFFu);
    EXPECT_EQ(uint32_t(info.m_u4Remaining), 0xFFFFFFFFu);
    EXPECT_EQ(info.m_u1IsDefault, 0u);
}

// Checks the change frame and also what precedes and follows it: the old algorithm before, the new
// one after.
TEST_F(QapiPivTest, ChangeToAes256SendsTheKeyWithItsAlgorithm)
{
    const std::string aes256 = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
    ASSERT_EQ(Q_PivChangePin(KY_PIN_ID_ADMIN, soKey_.c_str(), aes256.c_str(), 0x0C), 0u);
    std::vector<std::string> sent = Sent();
    // 0x23 is 35, the 32 key bytes plus algorithm, 9B and length; 0x20 is the 32 itself.
    EXPECT_EQ(Count(sent, "00FFFFFF230C9B20" + aes256), 1);
    // The old key authenticates right before (challenge under 03, then its response).
    size_t change = 0;
    while (change < sent.size() && sent[change].rfind("00FFFFFF", 0) != 0) ++change;
    // The two frames before the change are read by index, so there must be at least two.
    ASSERT_GE(change, 2u);
    EXPECT_EQ(sent[change - 2].substr(0, 8), "0087039B");
    EXPECT_EQ(sent[change - 1].substr(0, 8), "0087039B");
    EXPECT_EQ(Q_PivAuthPin(KY_PIN_ID_ADMIN, aes256.c_str()), 0u);
    sent = Sent();
    // The challenge is expected as the second frame, so index 1 must exist.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1].substr(0, 8), "00870C9B") << "the token now challenges under AES-256";
}

// Follows the login state up and down again, then checks that a failed try shows in the PIN
// information.
TEST_F(QapiPivTest, LogoutStateAndPinInformation)
{
    EXPECT_EQ(AuthState(), 1u) << "nothing verified";
    ASSERT_EQ(Q_PivAuthPin(KY_PIN_ID_USER, pin_.c_str()), 0u);
    ASSERT_EQ(Q_PivAuthPin(KY_PIN_ID_PUK, puk_.c_str()), 0u);
    // An odd last digit of a management key is ignored.
    ASSERT_EQ(Q_PivAuthPin(KY_PIN_ID_ADMIN, (soKey_ + "7").c_str()), 0u);
    EXPECT_EQ(AuthState(), 1u | 2u | 8u | 4u);
    // Drops the login frames, because the next comparison is for the complete list in its exact
    // order.
    Sent();
    EXPECT_EQ(token_->DeAuth(2 | 8 | 4), 0u);
    // Logging out sends one command for each credential: P1 FF for user PIN and PUK, and a
    // separate command for the management key.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"0020FF80", "0020FF81", "00EE0000"}));
    EXPECT_EQ(AuthState(), 1u);
    // Reading the state sends VERIFY with no data for PIN and PUK, which asks for the status
    // without using up a try: three are still left below.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"0020008000", "0020008100", "00EE010000"}));

    BlkPinInfoTag info;
    // The pattern proves that the call fills the record itself, including the reserved byte, which
    // must come back as zero.
    memset(&info, 0x77, sizeof info);
    ASSERT_EQ(Q_PivGetPinInfo(KY_PIN_ID_USER, info), 0u);
    EXPECT_EQ(info.m_u1Reserved, 0u);
    EXPECT_EQ(info.m_u1PinKind, 1u);
    EXPECT_EQ(uint32_t(info.m_u4MinLen), 6u);
    EXPECT_EQ(uint32_t(info.m_u4MaxLen), 8u);
    EXPECT_EQ(uint32_t(info.m_u4MaxRetry), 3u);
    EXPECT_EQ(uint32_t(info.m_u4Remaining), 3u);
    EXPECT_EQ(info.m_u1IsDefault, 1u);
    // The text is built from the reported length and does not rely on a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.m_u1DefaultPin), info.m_u4DefaultPinLen), pin_);
    EXPECT_EQ(Q_PivAuthPin(KY_PIN_ID_USER, "999999"), 0xE06163C2u);
    ASSERT_EQ(Q_PivGetPinInfo(KY_PIN_ID_USER, info), 0u);
    EXPECT_EQ(uint32_t(info.m_u4Remaining), 2u);
}

TEST_F(QapiPivTest, DefaultCredentials)
{
    // Larger than the 129 bytes the call may write, so that the bytes behind them can show an
    // overrun.
    char out[200];
    memset(out, 0x7E, sizeof out);
    int len = 0;
    ASSERT_EQ(Q_PivGetDefaultPin(KY_PIN_ID_ADMIN, &len, out), 0u);
    // For the management key the length counts key bytes, 24, while the text has 48 hex digits.
    // That is why it is read up to its terminator, and the PIN and PUK by length.
    EXPECT_EQ(len, 24);
    EXPECT_EQ(std::string(out), soKey_);
    EXPECT_EQ(out[129], 0x7E) << "at most 129 bytes written";
    ASSERT_EQ(Q_PivGetDefaultPin(KY_PIN_ID_PUK, &len, out), 0u);
    EXPECT_EQ(std::string(out, size_t(len)), puk_);
    ASSERT_EQ(Q_PivGetDefaultPin(KY_PIN_ID_USER, &len, out), 0u);
    EXPECT_EQ(std::string(out, size_t(len)), pin_);
    // Three calls give three reads of the object, so the answers come from the card each time.
    EXPECT_EQ(Count(Sent(), "00CBA6D30100"), 3) << "the card's default-credential object";
}

TEST_F(QapiPivTest, FormatBlocksResetsAndPersonalises)
{
    // With another PIN set first, the default PIN can work afterwards only if the reset really
    // happened.
    ASSERT_EQ(Q_PivChangePin(KY_PIN_ID_USER, pin_.c_str(), "24681357", 0), 0u);
    Sent();
    ASSERT_EQ(Q_FormatDev(), 0u);
    std::vector<std::string> sent = Sent();
    // Wrong tries (FF x 8) until each credential is blocked: three each.
    EXPECT_EQ(Count(sent, "0020008008FFFFFFFFFFFFFFFF"), 3);
    EXPECT_EQ(Count(sent, "0020008108FFFFFFFFFFFFFFFF"), 3);
    // The reset may be sent with or without a trailing 00, so both forms are counted and the sum
    // must be one.
    EXPECT_EQ(Count(sent, "00FB000000") + Count(sent, "00FB0000"), 1) << "one reset";
    // The default key and PIN work again; the card carries the minidriver files.
    EXPECT_EQ(Q_PivAuthPin(KY_PIN_ID_USER, pin_.c_str()), 0u);
    EXPECT_EQ(Q_PivAuthPin(KY_PIN_ID_ADMIN, soKey_.c_str()), 0u);
    BlkPivDevInfoTag info{};
    ASSERT_EQ(Q_GetDevInfo(info), 0u);
    EXPECT_EQ(info.m_u4Flags & 0x400u, 0x400u) << "initialised";
    EXPECT_EQ(info.m_u4Flags & 0x80000u, 0x80000u) << "the default PIN again";
    EXPECT_STREQ(info.m_szLabel, "Norvex Token");
    // Personalise without a reset: the files are written again.
    Sent();
    // With no key passed the default management key still opens the card, since the format above
    // restored it.
    ASSERT_EQ(token_->Personalize(nullptr, 0), 0u);
    sent = Sent();
    EXPECT_EQ(Count(sent, "00FB000000") + Count(sent, "00FB0000"), 0);
    EXPECT_TRUE(AnyStartsWith(sent, "00EF019B")) << "one-step management-key authentication";
    ASSERT_EQ(Q_GetDevInfo(info), 0u);
    EXPECT_EQ(info.m_u4Flags & 0x400u, 0x400u);
    // Here the key is raw bytes and not hex text, so these 16 characters are 16 bytes where 24 are
    // needed.
    EXPECT_EQ(token_->Personalize(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16), kParam)
        << "a 16-byte key under 3DES fails in the first step";
}

// After the reset the card is back at a 24-byte key although it held a 32-byte one before, so the
// format must not go on using the AES-256 setting.
TEST_F(QapiPivTest, FormatAfterTheCardMovedToAes256)
{
    const std::string aes256(64, 'C');
    ASSERT_EQ(Q_PivChangePin(KY_PIN_ID_ADMIN, soKey_.c_str(), aes256.c_str(), 0x0C), 0u);
    BlockPinAndPuk();
    // A new management key for the reset card, under the configured algorithm.
    std::vector<uint8_t> newKey(24, 0x3C);
    ASSERT_EQ(token_->FormatDev("Team card", newKey.data(), uint32_t(newKey.size()), nullptr, 0), 0u);
    // FormatDev takes raw bytes but Q_PivAuthPin takes hex text, so the same key is converted: 24
    // times "3C".
    EXPECT_EQ(Q_PivAuthPin(KY_PIN_ID_ADMIN, Hex(newKey).c_str()), 0u);
    EXPECT_EQ(Q_PivAuthPin(KY_PIN_ID_ADMIN, soKey_.c_str()), kAuthFailed);
    BlkPivDevInfoTag info{};
    ASSERT_EQ(Q_GetDevInfo(info), 0u);
    EXPECT_STREQ(info.m_szLabel, "Team card");
    EXPECT_EQ(info.m_u4Flags & 0x800000u, 0u) << "not the default key";
    // 20 bytes do not fit the 24-byte key of the configured algorithm.
    EXPECT_EQ(token_->FormatDev(nullptr, newKey.data(), 20, nullptr, 0), kInvalidArg) << "not the algorithm's length";
}

// Text written into the log ring since the reader was opened.
std::string Drain(CKyShmLogger& reader)
{
    std::string all;
    // One record is reused for all reads, so its message is copied into the string before the next
    // read overwrites it.
    static KyLogRecord rec;
    while (reader.Read(&rec)) all += std::string(rec.message) + "\n";
    return all;
}

std::string ReadAll(const std::string& path)
{
    // Binary mode and iterators keep zero bytes and line ends as they are, which the search in the
    // shared block needs.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(QapiPivTest, NoCredentialInTheLogOrTheSharedBlock)
{
    // The library opened its log ring when it was loaded, before this
    // program's own object prefix was set: the reader goes to that ring.
    ASSERT_EQ(KyCommonInit(), 0u);
    // Copied into a string at once, because setenv below may invalidate the pointer getenv
    // returned.
    std::string ownPrefix = getenv("KY_OBJECT_PREFIX");
    // For user id 1000 the prefix is "ky-1000-". It is in place only while the reader opens.
    setenv("KY_OBJECT_PREFIX", ("ky-" + std::to_string(getuid()) + "-").c_str(), 1);
    CKyShmLogger reader;
    KyResult opened = reader.Open(true);
    // Put back before the result is checked, so a failed open does not leave the changed prefix
    // behind. The search for the shared block below needs the program's own one.
    setenv("KY_OBJECT_PREFIX", ownPrefix.c_str(), 1);
    ASSERT_EQ(opened, 0u);
    // Discards what is already in the ring, so that the text examined later comes from the calls
    // below.
    Drain(reader);
    const std::string newPin = "73912864", newPuk = "46028153";
    const std::string newKey = "5B2E9F4C7A1D3E6B8C0F2A4D6E8B1C3F5A7D9E2B4C6F8A1D";
    // The calls build on one another: each new credential is set before it is used, and the
    // unblock needs the new PUK.
    ASSERT_EQ(Q_PivChangePin(KY_PIN_ID_USER, pin_.c_str(), newPin.c_str(), 0), 0u);
    ASSERT_EQ(Q_PivChangePin(KY_PIN_ID_PUK, puk_.c_str(), newPuk.c_str(), 0), 0u);
    ASSERT_EQ(Q_PivAuthPin(KY_PIN_ID_USER, newPin.c_str()), 0u);
    ASSERT_EQ(Q_PivChangePin(KY_PIN_ID_ADMIN, soKey_.c_str(), newKey.c_str(), 0xFF), 0u);
    ASSERT_EQ(Q_PivAuthPin(KY_PIN_ID_ADMIN, newKey.c_str()), 0u);
    const uint8_t unblockPin[] = {'8', '6', '4', '2', '0', '9', '7', '5'};
    ASSERT_EQ(Q_PivUnblock(KY_PIN_ID_PUK, reinterpret_cast<const uint8_t*>(newPuk.data()), 8, unblockPin, 8), 0u);
    std::string log = Drain(reader);
    reader.Close();
    KyCommonFinal();
    // Without this check an empty or wrong ring would pass all the searches below.
    EXPECT_NE(log.find("ViZevuDorera::CPivToken::ChangePin enter"), std::string::npos) << "the ring holds our lines";
    // A PIN may show up as text or as the hex of its bytes, as in an APDU dump, so both forms are
    // searched for the PINs and new PUK. The management keys are hex text already.
    std::vector<std::string> secrets = {newPin, newPuk, pin_, puk_, "86420975", newKey, soKey_,
                                        Hex(Bytes(newPin)), Hex(Bytes(newPuk)), Hex(Bytes(pin_))};
    for (const std::string& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << s;

    const char* prefix = getenv("KY_OBJECT_PREFIX");
    ASSERT_TRUE(prefix);
    int blocks = 0;
    const std::string folder = kyplat::ObjectFolder();
    DIR* dir = opendir(folder.c_str());
    ASSERT_TRUE(dir);
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        // Only this program's blocks of this one kind are examined; other objects in the folder
        // are passed over.
        if (name.compare(0, strlen(prefix), prefix) != 0 || name.find("SHARE_MEMORY") == std::string::npos ||
            name.find("MDPivToken") == std::string::npos)
            continue;
        ++blocks;
        std::string block = ReadAll(folder + "/" + name);
        std::vector<uint8_t> keyBytes;
        // A block would hold the key in binary, so the hex text is turned into its 24 bytes: "5B"
        // becomes 0x5B.
        for (size_t i = 0; i < newKey.size(); i += 2) keyBytes.push_back(uint8_t(std::stoul(newKey.substr(i, 2), nullptr, 16)));
        for (const std::string& s : {newPin, newPuk, std::string("86420975"), std::string(keyBytes.begin(), keyBytes.end())})
            EXPECT_EQ(block.find(s), std::string::npos) << name;
    }
    closedir(dir);
    // Zero blocks would mean that nothing was searched.
    EXPECT_EQ(blocks, 1) << "the token's shared block";
}

// The program sees tokens as opaque pointers: listing and events leave it no
// reference to give back, so repeated listings do not keep a token alive.
TEST_F(QapiPivTest, ListingsAndEventsLeaveNoReferenceBehind)
{
    // Takes a reference, gives it back and subtracts it: a returned 3 means 2 were held. The probe
    // leaves the count unchanged.
    auto refs = [](IMiniToken* t) {
        uint32_t n = t->AddRef();
        t->Release();
        return n - 1;
    };
    uint32_t before = refs(token_);
    EXPECT_EQ(before, 2u) << "the manager's table and the current token";
    // Many rounds make a leak plain: one lost reference a round would raise the count from 2 to
    // 52.
    for (int i = 0; i < 50; ++i) {
        IMiniToken* list[32];
        uint32_t count = 0;
        ASSERT_EQ(Q_MiniListDevice(list, count), 0u);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(list[0], token_);
        ASSERT_EQ(Q_MiniDetectChange(), 0u);
    }
    EXPECT_EQ(refs(token_), before);
    ASSERT_EQ(key_->control("remove"), "OK");
    // The reader has to report the card as gone before changes are detected, or the manager could
    // still find it there.
    ASSERT_TRUE(key_->waitForCard(key_->keyReader(), false));
    ASSERT_EQ(Q_MiniDetectChange(), 0u);
    EXPECT_EQ(refs(token_), 1u) << "only the current token's own reference";

    // Without a current token every token export refuses.
    ASSERT_EQ(Q_SetMiniToken(nullptr), 0u);
    BlkPivDevInfoTag info{};
    EXPECT_EQ(Q_GetDevInfo(info), kParam);
    EXPECT_EQ(Q_PivAuthPin(KY_PIN_ID_USER, pin_.c_str()), kParam);
    EXPECT_EQ(Q_PivChangePin(KY_PIN_ID_USER, pin_.c_str(), pin_.c_str(), 0), kParam);
    EXPECT_EQ(Q_PivUnblock(KY_PIN_ID_PUK, nullptr, 0, nullptr, 0), kParam);
    int len = 0;
    char out[129];
    EXPECT_EQ(Q_PivGetDefaultPin(KY_PIN_ID_USER, &len, out), kParam);
    EXPECT_EQ(Q_FormatDev(), kParam);
}

}  // namespace

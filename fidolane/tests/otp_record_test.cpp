// Records, list limits and the plain write's command forms, against
// scripted replies: every length from the key stays inside its field.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "Otp/OtpAccounts.h"
#include "Otp/OtpCodes.h"
#include "Otp/OtpPlainWrite.h"
#include "Otp/OtpRecord.h"
#include "KyCommon.h"
#include "KyEcc.h"
#include "fidolane_abi.h"

namespace {

// Answers each command with the next scripted reply and keeps the commands.
struct ScriptedKey {
    std::deque<OtpBytes> replies;
    std::vector<OtpBytes> sent;
    std::vector<bool> sensitive;
    OtpTransmit Transmit()
    {
        return [this](const uint8_t* apdu, uint32_t len, uint8_t* reply, uint32_t* replyLen, bool s) -> uint32_t {
            sent.emplace_back(apdu, apdu + len);
            sensitive.push_back(s);
            // A spent script answers 6F 00, an error status from the key, while the transport
            // itself reports success. 0x1000 below is a failed transport instead, for a reply
            // larger than the caller's buffer.
            OtpBytes r = replies.empty() ? OtpBytes{0x6F, 0x00} : replies.front();
            if (!replies.empty()) replies.pop_front();
            if (r.size() > *replyLen) return 0x1000;
            std::copy(r.begin(), r.end(), reply);
            *replyLen = uint32_t(r.size());
            return 0;
        };
    }
};

OtpBytes WithSw(OtpBytes data, uint16_t sw = 0x9000)
{
    data.push_back(uint8_t(sw >> 8));
    data.push_back(uint8_t(sw));
    return data;
}

// A list record: TOTP without touch carries a code tail.
OtpBytes Record(uint8_t type, uint8_t touch, const std::string& issuer, const std::string& name,
                const std::string& code)
{
    // Seven bytes come before the issuer's text, the last of them its length. A type 0 record with
    // an empty issuer and the name a0 is 7 + 0 + 1 + 2 = 10 bytes; a type 1 record without touch
    // adds a length byte and the code.
    OtpBytes r{type, 0xC1, 0x00, 0x1E, 6, touch, uint8_t(issuer.size())};
    r.insert(r.end(), issuer.begin(), issuer.end());
    r.push_back(uint8_t(name.size()));
    r.insert(r.end(), name.begin(), name.end());
    if (type == 1 && touch != 1) {
        r.push_back(uint8_t(code.size()));
        r.insert(r.end(), code.begin(), code.end());
    }
    return r;
}

class OtpRecordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(KyCommonInit(), 0u); }
};

TEST_F(OtpRecordTest, ParseBoundsEveryTextByItsField)
{
    // The limits are 64 each for issuer and name and 17 for the code, one more being refused. The
    // first case makes a record of 7 + 64 + 1 + 64 + 1 + 17 = 154 bytes, which must be accepted
    // whole.
    struct Case {
        const char* what;
        size_t issuer, name, code;
        bool ok;
    };
    const Case cases[] = {
        {"all at their limits", 64, 64, 17, true},
        {"issuer of 65", 65, 1, 6, false},
        {"name of 65", 0, 65, 6, false},
        {"code of 18", 0, 1, 18, false},
        {"empty texts", 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        OtpBytes rec = Record(1, 0, std::string(c.issuer, 'i'), std::string(c.name, 'n'), std::string(c.code, '7'));
        BlkAccInfoTag work;
        const uint32_t n = ParseAccountRecord(&work, rec.data(), uint32_t(rec.size()));
        EXPECT_EQ(n, c.ok ? rec.size() : 0u) << c.what;
        if (c.ok) {
            EXPECT_EQ(strlen(work.m_szIssuer), c.issuer) << c.what;
            EXPECT_EQ(strlen(work.m_szName), c.name) << c.what;
            EXPECT_EQ(strlen(work.m_szOtp), c.code) << c.what;
        }
    }
    // A record cut short at any byte is refused.
    OtpBytes rec = Record(1, 0, "iss", "name", "123456");
    BlkAccInfoTag work;
    // The record is 22 bytes, so the lengths 0 to 21 are tried, with cuts in the header, inside
    // each text and right before a length byte.
    for (uint32_t len = 0; len < rec.size(); ++len) EXPECT_EQ(ParseAccountRecord(&work, rec.data(), len), 0u) << len;
    EXPECT_EQ(ParseAccountRecord(nullptr, rec.data(), uint32_t(rec.size())), 0u);
}

TEST_F(OtpRecordTest, ListSkipsCodesOfTouchAndHotpRecordsAndStopsAt100)
{
    // The first two records have no code tail. A parser that looked for one would take the next
    // record's type byte, 0 and then 1, as a code length and lose its place, so the third entry
    // coming out right shows that no tail was expected.
    OtpBytes list = Record(1, 1, "", "touch", "");
    OtpBytes more = Record(0, 0, "x", "hotp", "");
    list.insert(list.end(), more.begin(), more.end());
    more = Record(1, 0, "", "totp", "123456");
    list.insert(list.end(), more.begin(), more.end());
    std::vector<BlkAccInfoTag> entries(kOtpMaxEntries);
    int32_t count = 0;
    ASSERT_EQ(OtpParseAccountList(list.data(), uint32_t(list.size()), false, entries.data(), &count), 0u);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(entries[0].m_szOtp, "");
    EXPECT_STREQ(entries[1].m_szOtp, "");
    EXPECT_STREQ(entries[2].m_szName, "totp");
    EXPECT_STREQ(entries[2].m_szOtp, "123456");

    // This is 20 more than the limit. The extra records are dropped without an error, and entry 99
    // being a99 shows that the first 100 are kept in order.
    OtpBytes many;
    for (int i = 0; i < 120; ++i) {
        OtpBytes r = Record(0, 0, "", "a" + std::to_string(i), "");
        many.insert(many.end(), r.begin(), r.end());
    }
    ASSERT_EQ(OtpParseAccountList(many.data(), uint32_t(many.size()), false, entries.data(), &count), 0u);
    EXPECT_EQ(count, 100);
    EXPECT_STREQ(entries[99].m_szName, "a99");

    // Records a0 to a9 are 10 bytes each; 45 bytes end inside the fifth.
    // A partial last record is malformed unless the list area cut it.
    EXPECT_EQ(OtpParseAccountList(many.data(), 45, false, entries.data(), &count), KY_FIDO_ERR_RESPONSE);
    EXPECT_EQ(OtpParseAccountList(many.data(), 45, true, entries.data(), &count), 0u);
    EXPECT_EQ(count, 4);
}

TEST_F(OtpRecordTest, ListOverTheAreaStopsAt8192Bytes)
{
    // Chunks of 1000 bytes of records, each announcing more, forever.
    OtpBytes chunk;
    // The loop adds its last record at 990 bytes, so a chunk ends up with 67 records and 1005
    // bytes. Eight chunks are 8040 bytes, below 8192, and the ninth passes it: that makes the
    // first list reply and eight continuations.
    while (chunk.size() + 10 <= 1000) {
        OtpBytes r = Record(0, 0, "", "abcdefg", "");  // 15 bytes
        chunk.insert(chunk.end(), r.begin(), r.end());
    }
    // The top bit of a chunk's first byte says that more follows; it shares that byte with the
    // type of the first record, here 0.
    chunk[0] |= 0x80;
    ScriptedKey key;
    key.replies.push_back(WithSw({0x00, 0x10, 0x00, 0x20}));
    // 20 chunks are more than the call may fetch, so it stops at the limit of the list area and
    // not because the script runs out.
    for (int i = 0; i < 20; ++i) key.replies.push_back(WithSw(chunk));
    auto list = std::make_unique<BlkEnumAccInfoTag>();
    int count = -1;
    ASSERT_EQ(OtpReadAccounts(key.Transmit(), nullptr, 100, OtpListForm{}, list.get(), &count), 0u);
    EXPECT_EQ(list->m_nMax, 32);
    EXPECT_EQ(count, 100);
    // Account info, Calculate all, then continuations until 8192 bytes were held.
    EXPECT_EQ(key.sent.size(), 2u + 8u);
    EXPECT_EQ(key.sent[1], (OtpBytes{0x80, 0xC5, 0x05, 0x00, 0x00, 0x00, 0x09, 0x03, 0, 0, 0, 0, 0, 0, 0, 100}));
    EXPECT_EQ(key.sent[2], (OtpBytes{0x80, 0xC5, 0x05, 0x01, 0x00, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 100}));
}

TEST_F(OtpRecordTest, ListOfOneByteLengthFormAndRefusedInfo)
{
    ScriptedKey key;
    // The refused info command is not an error: the maximum falls back to 50. 6A83 to the list
    // command counts as an empty list, again with result 0.
    key.replies.push_back(WithSw({}, 0x6D00));
    key.replies.push_back(WithSw({}, 0x6A83));
    auto list = std::make_unique<BlkEnumAccInfoTag>();
    list->m_nCount = 9;
    int count = -1;
    OtpListForm form{false, false};
    ASSERT_EQ(OtpReadAccounts(key.Transmit(), nullptr, 1700049625, form, list.get(), &count), 0u);
    EXPECT_EQ(list->m_nMax, 50);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list->m_nCount, 9);
    // 12:00:25 goes out as 12:00:31.
    const uint32_t t = 1700049631;
    // The time given is 25 seconds into a 30-second step, and the one sent is 1 second into the
    // next. The time 100 in the test above is 10 seconds into its step and goes out unchanged.
    EXPECT_EQ(key.sent[1], (OtpBytes{0x80, 0xC5, 0x05, 0x00, 0x09, 0x03, 0, 0, 0, 0, uint8_t(t >> 24),
                                     uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)}));
}

TEST_F(OtpRecordTest, CodesNeverExceedTheCallersBuffer)
{
    // 31 characters and the NUL just fill a capacity of 32, so 32 characters are refused, and so
    // are 8 for a capacity of 8.
    struct Case {
        uint8_t len;
        size_t actual;  // characters that follow the length byte
        uint32_t cap;
        uint32_t result;
    };
    const Case cases[] = {
        {6, 6, 32, 0},
        {31, 31, 32, 0},
        {32, 32, 32, KY_FIDO_ERR_RESPONSE},
        {200, 200, 32, KY_FIDO_ERR_RESPONSE},
        {8, 6, 32, KY_FIDO_ERR_RESPONSE},  // claims more than the reply holds
        {8, 8, 8, KY_FIDO_ERR_RESPONSE},   // no room for the NUL
    };
    for (const Case& c : cases) {
        ScriptedKey key;
        OtpBytes reply{c.len};
        reply.insert(reply.end(), c.actual, '1');
        key.replies.push_back(WithSw(reply));
        // The buffer is larger than the capacities in the table and filled with 0x7F, so a write
        // past the capacity shows in the loop below. After an error the first byte must be
        // untouched too.
        char code[40];
        memset(code, 0x7F, sizeof code);
        EXPECT_EQ(OtpRefreshHotp(key.Transmit(), nullptr, "n", nullptr, code, c.cap), c.result) << int(c.len);
        if (c.result == 0) {
            EXPECT_EQ(strlen(code), c.len);
        } else {
            EXPECT_EQ(code[0], 0x7F);
        }
        for (size_t i = c.cap; i < sizeof code; ++i) ASSERT_EQ(code[i], 0x7F) << int(c.len);
    }
    // A TOTP code reply whose code does not fit the 17-character field.
    ScriptedKey key;
    // The caller's 32 bytes would hold 18 characters; it is the record's own field that refuses
    // them.
    key.replies.push_back(WithSw(Record(1, 0, "", "n", std::string(18, '9'))));
    char code[32] = {};
    EXPECT_EQ(OtpRefreshTotp(key.Transmit(), nullptr, 100, "n", nullptr, 30, code, sizeof code), KY_FIDO_ERR_RESPONSE);
    EXPECT_STREQ(code, "");
}

TEST_F(OtpRecordTest, AddArgumentChecksSendNothing)
{
    const std::string name65(65, 'n');
    struct Case {
        const char* what;
        OtpAccountSpec spec;
    };
    // Starts from one default spec with a name and lets each case break one thing, so the refusal
    // belongs to that field. The spec holds plain pointers, which is why name65 must live as long
    // as the cases.
    auto spec = [](auto change) {
        OtpAccountSpec s;
        s.name = "name";
        change(s);
        return s;
    };
    const Case cases[] = {
        {"NULL name", spec([](OtpAccountSpec& s) { s.name = nullptr; })},
        {"empty name", spec([](OtpAccountSpec& s) { s.name = ""; })},
        {"algorithm 0", spec([](OtpAccountSpec& s) { s.alg = 0; })},
        {"algorithm 3", spec([](OtpAccountSpec& s) { s.alg = 3; })},
        {"period 65536", spec([](OtpAccountSpec& s) { s.period = 65536; })},
        {"period -1", spec([](OtpAccountSpec& s) { s.period = -1; })},
        {"TOTP period 0", spec([](OtpAccountSpec& s) { s.period = 0; })},
        {"digits 3", spec([](OtpAccountSpec& s) { s.digits = 3; })},
        {"digits 11", spec([](OtpAccountSpec& s) { s.digits = 11; })},
        {"touch 2", spec([](OtpAccountSpec& s) { s.needTouch = 2; })},
        {"name of 65", spec([&](OtpAccountSpec& s) { s.name = name65.c_str(); })},
        {"issuer of 65", spec([&](OtpAccountSpec& s) { s.issuer = name65.c_str(); })},
    };
    for (const Case& c : cases) {
        ScriptedKey key;
        EXPECT_EQ(OtpAddAccount(key.Transmit(), nullptr, c.spec, OtpBytes{1, 2, 3}), KY_FIDO_ERR_PARAM) << c.what;
        EXPECT_TRUE(key.sent.empty()) << c.what;
    }
    ScriptedKey key;
    EXPECT_EQ(OtpAddAccount(key.Transmit(), nullptr, spec([](OtpAccountSpec&) {}), OtpBytes(65, 1)), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(OtpAddAccount(key.Transmit(), nullptr, spec([](OtpAccountSpec&) {}), OtpBytes{}), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(OtpDeleteAccount(key.Transmit(), nullptr, nullptr, nullptr), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(OtpDeleteAccount(key.Transmit(), nullptr, name65.c_str(), nullptr), KY_FIDO_ERR_PARAM);
    EXPECT_TRUE(key.sent.empty());
}

TEST_F(OtpRecordTest, SecretDecoding)
{
    // Lower case is accepted, but a character outside the alphabet refuses the whole text instead
    // of being skipped. Base32 drops leftover bits, so 103 characters give 64 bytes, while a half
    // byte in hex is refused.
    struct Case {
        const char* text;
        bool hex;
        size_t len;  // 0: refused
    };
    const std::string b32of65(104, 'A');  // 104 Base32 characters are 65 bytes
    const std::string b32of64(103, 'A');  // 515 bits: 64 bytes
    // Two hex digits make a byte: 128 digits are the 64-byte limit and 130 are one byte over. The
    // table borrows the character pointers of these strings, so they have to be declared before it
    // and outlive it.
    const std::string hex64(128, 'a'), hex65(130, 'a');
    const Case cases[] = {
        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", false, 20},
        {"gezdgnbvgy3tqojq", false, 10},
        {"GEZ!GNBV", false, 0},
        {"", false, 0},
        {b32of64.c_str(), false, 64},
        {b32of65.c_str(), false, 0},
        {"3132333", true, 0},  // a last odd digit is half a byte
        {"313233", true, 3},
        {"31G2", true, 0},
        {"", true, 0},
        {hex64.c_str(), true, 64},
        {hex65.c_str(), true, 0},
    };
    for (const Case& c : cases) {
        OtpBytes secret;
        const uint32_t r = c.hex ? OtpDecodeHexSecret(c.text, &secret) : OtpDecodeBase32Secret(c.text, &secret);
        EXPECT_EQ(r, c.len ? 0u : KY_FIDO_ERR_PARAM) << c.text;
        if (c.len) {
            EXPECT_EQ(secret.size(), c.len) << c.text;
        }
    }
    OtpBytes secret;
    EXPECT_EQ(OtpDecodeBase32Secret(nullptr, &secret), KY_FIDO_ERR_PARAM);
}

// A real P-256 device key for the scripted key to hand out.
OtpBytes DeviceKey()
{
    KyEccKey* ecc = nullptr;
    // The private half is discarded, so nothing here can decrypt what is written; the tests look
    // at the form of the commands and at whether two of them differ.
    uint8_t priv[32], pub[64];
    EXPECT_EQ(KyEccNew(KY_CURVE_P256, &ecc), 0u);
    EXPECT_EQ(KyEccGenKeyPair(ecc, priv, pub), 0u);
    KyEccFree(&ecc);
    return OtpBytes(pub, pub + 64);
}

TEST_F(OtpRecordTest, PlainWriteLengthForms)
{
    // The body is a 64-byte host key and the padded record. 175 pads to 176 and makes 240, which
    // fits one length byte, 0xF0. 176 is already whole blocks, takes another 16 and makes 256, so
    // the length moves to the three-byte form 00 01 00.
    struct Case {
        uint32_t recordLen;
        OtpBytes header;  // the APDU up to the host key
        size_t cLen;
    };
    const Case cases[] = {
        {10, {0x80, 0xC5, 0x05, 0x02, 0x50}, 16},
        {175, {0x80, 0xC5, 0x05, 0x02, 0xF0}, 176},
        {176, {0x80, 0xC5, 0x05, 0x02, 0x00, 0x01, 0x00}, 192},
        {201, {0x80, 0xC5, 0x05, 0x02, 0x00, 0x01, 0x10}, 208},
    };
    const OtpBytes deviceKey = DeviceKey();
    for (const Case& c : cases) {
        ScriptedKey key;
        key.replies = {WithSw(deviceKey), WithSw({})};
        OtpBytes record(c.recordLen, 0x11);
        ASSERT_EQ(OTPWriteRecordPlain(key.Transmit(), record.data(), c.recordLen), 0u) << c.recordLen;
        ASSERT_EQ(key.sent.size(), 2u);
        EXPECT_EQ(key.sent[0], (OtpBytes{0x80, 0xC5, 0x01, 0x00, 0x00}));
        const OtpBytes& w = key.sent[1];
        ASSERT_EQ(w.size(), c.header.size() + 64 + c.cLen) << c.recordLen;
        EXPECT_EQ(OtpBytes(w.begin(), w.begin() + long(c.header.size())), c.header) << c.recordLen;
    }
    // Two writes of one record differ: a new host pair each time.
    ScriptedKey key;
    key.replies = {WithSw(deviceKey), WithSw({}), WithSw(deviceKey), WithSw({})};
    OtpBytes record(10, 0x22);
    ASSERT_EQ(OTPWriteRecordPlain(key.Transmit(), record.data(), 10), 0u);
    ASSERT_EQ(OTPWriteRecordPlain(key.Transmit(), record.data(), 10), 0u);
    EXPECT_NE(key.sent[1], key.sent[3]);
}

TEST_F(OtpRecordTest, PlainWriteRefusals)
{
    const OtpBytes deviceKey = DeviceKey();
    // A result of 0 in this table stands for no fixed code: the answer then only has to lie in
    // 0xE060xxxx, apart from 0xE061xxxx, which carries the key's status words.
    struct Case {
        const char* what;
        OtpBytes keyReply;
        uint32_t result;
    };
    const Case cases[] = {
        {"65 key bytes", WithSw(OtpBytes(65, 4)), 1},
        {"63 key bytes", WithSw(OtpBytes(63, 4)), 1},
        {"refused", WithSw({}, 0x6982), 0xE0616982u},
        {"no point of the curve", WithSw(OtpBytes(64, 0)), 0},  // any common-library code
    };
    OtpBytes record(10, 0x33);
    for (const Case& c : cases) {
        ScriptedKey key;
        key.replies = {c.keyReply, WithSw({})};
        const uint32_t r = OTPWriteRecordPlain(key.Transmit(), record.data(), 10);
        if (c.result) {
            EXPECT_EQ(r, c.result) << c.what;
        } else {
            EXPECT_EQ(r & 0xFFFF0000u, 0xE0600000u) << c.what;
        }
        EXPECT_EQ(key.sent.size(), 1u) << c.what << ": nothing written";
    }
    ScriptedKey key;
    key.replies = {WithSw(deviceKey), WithSw({}, 0x6A80)};
    EXPECT_EQ(OTPWriteRecordPlain(key.Transmit(), record.data(), 10), 0xE0616A80u);
    // 202 would pad to the same 208 bytes as 201, so the limit is on the record's own length and
    // not on the space it takes.
    OtpBytes big(202, 1);
    EXPECT_EQ(OTPWriteRecordPlain(key.Transmit(), big.data(), 202), KY_FIDO_ERR_PARAM);
}

// Replies that carry codes are flagged so that the carriage keeps them out of the log.
TEST_F(OtpRecordTest, ExchangesCarryingCodesAreSensitive)
{
    ScriptedKey key;
    // The replies are used in order: account info, which has no codes and so is the one exchange
    // not flagged, then the list, the TOTP code and the HOTP code.
    key.replies = {WithSw({0, 0, 0, 50}), WithSw(Record(1, 0, "", "n", "123456")),
                   WithSw(Record(1, 0, "", "n", "123456")), WithSw({6, '1', '2', '3', '4', '5', '6'})};
    auto list = std::make_unique<BlkEnumAccInfoTag>();
    char code[32];
    ASSERT_EQ(OtpReadAccounts(key.Transmit(), nullptr, 100, OtpListForm{}, list.get(), nullptr), 0u);
    ASSERT_EQ(OtpRefreshTotp(key.Transmit(), nullptr, 100, "n", nullptr, 30, code, sizeof code), 0u);
    ASSERT_EQ(OtpRefreshHotp(key.Transmit(), nullptr, "n", nullptr, code, sizeof code), 0u);
    EXPECT_EQ(key.sensitive, (std::vector<bool>{false, true, true, true}));
}

}  // namespace

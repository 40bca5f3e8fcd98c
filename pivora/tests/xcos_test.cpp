// The file-system applet's command layer on a recording device: the APDUs of
// every operation byte for byte (written from the applet's command table,
// "SM" marking those sent with the secure-messaging context), how replies are
// read, and the replies that are refused. Cryptograms and encrypted values
// were computed once with the openssl command line.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <string.h>

#include <functional>

#include "KyCommon.h"
#include "KyEcc.h"
#include "KyKeyBlob.h"
#include "MiniResult.h"
#include "ScriptedDevice.h"
#include "XToken/XTokenCos.h"

using namespace ViZevuDorera;
using pivtest::Hex;
using pivtest::ScriptedDevice;
using Bytes = std::vector<uint8_t>;

namespace {

// Handles travel as two bytes, high byte first, so these two show up as 1234 and 0007 in the
// expected commands.
const uint16_t kApp = 0x1234;
const uint16_t kCnt = 0x0007;
// The 15 bytes of this name are the length 0F in the commands that delete or open the application.
// Blanks in the expected hex are there for reading and are removed by Norm.
const std::string kAppName = "4461 5A657A655A65 72757275526576";  // DaZezeZeruruRev
const std::string kCardId = "636172646964";                      // cardid

// Gives n rising byte values as hex, wrapping after FF: Seq(0x80, 256) runs from 80 to FF and then
// from 00 to 7F. Because neighbouring bytes differ, data taken from a wrong offset shows up in the
// comparison.
std::string Seq(uint8_t from, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02X", uint8_t(from + i));
        s += b;
    }
    return s;
}

// n counts bytes, so the text has 2n digits.
std::string Zeros(size_t n)
{
    return std::string(2 * n, '0');
}

// Produces the same form as Norm, upper case without blanks, so recorded and expected commands can
// be compared as text.
std::string HexOf(const Bytes& b)
{
    std::string s;
    char c[3];
    for (uint8_t x : b) {
        snprintf(c, sizeof c, "%02X", x);
        s += c;
    }
    return s;
}

// Lets the tables be written with blanks between fields and in either case.
std::string Norm(const std::string& hex)
{
    std::string s;
    for (char c : hex)
        if (c != ' ') s += char(toupper(c));
    return s;
}

// A 288-byte GET INFO reply with maxApduData at 224.
std::string InfoReply(uint16_t maxApdu, size_t len = 288)
{
    Bytes r(len, 0x41);
    // Fields are filled in just when the reply is long enough to hold them, so a shorter length
    // cannot write past the end. The 287 and 289 byte replies in the tests still carry a valid
    // command size and are wrong in their length alone.
    if (len >= 234) {
        // Bytes 200 to 223 hold 0 to 23, so each four-byte number has its own value: the one at
        // offset 216 reads 10111213.
        for (int i = 0; i < 24; ++i) r[200 + i] = uint8_t(i);
        r[224] = uint8_t(maxApdu >> 8);
        r[225] = uint8_t(maxApdu);
        r[230] = 0;
    }
    return HexOf(r);
}

// Runs the command layer against a device that answers from a script and records what it was sent,
// along with whether the session context was used. No card and no encryption take part, so
// expected commands can be written in clear.
class XCosTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KyCommonInit();
        dev = new ScriptedDevice;
        // The fixture keeps a reference of its own, so dev stays valid for the tests whatever cos
        // does with its device. TearDown detaches the device from cos first and gives this
        // reference up last.
        dev->AddRef();
        cos.SetDevice(dev);
        cos.SetSmContext(&sm);
    }
    void TearDown() override
    {
        cos.SetDevice(nullptr);
        dev->Release();
        KyCommonFinal();
    }
    // Replies are used up in the order queued. A command with no reply left is answered as a
    // success without data, which cases with an empty reply list, such as Logout, depend on.
    void Reply(const std::string& hex, uint16_t sw = 0x9000) { dev->Script(hex, sw); }
    // The commands sent, "SM " in front of the wrapped ones.
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> out;
        // sent and wrapped are parallel lists: the flag at i belongs to the command at i.
        for (size_t i = 0; i < dev->sent.size(); ++i) out.push_back((dev->wrapped[i] ? "SM " : "") + HexOf(dev->sent[i]));
        return out;
    }
    void ExpectSent(const std::vector<std::string>& apdus, const char* what)
    {
        // The mark is cut off before Norm and put back after it, because Norm would remove its
        // blank and it would no longer match what Sent produces.
        std::vector<std::string> expected;
        for (const std::string& a : apdus)
            expected.push_back(a.compare(0, 3, "SM ") == 0 ? "SM " + Norm(a.substr(3)) : Norm(a));
        EXPECT_EQ(Sent(), expected) << what;
        // Clearing after the comparison lets the next case start from nothing. Replies left unused
        // go too, so they cannot answer a later case's command.
        dev->sent.clear();
        dev->wrapped.clear();
        dev->replies.clear();
    }

    ScriptedDevice* dev = nullptr;
    SmContext sm{};
    CxTokenCos cos;
};

// One operation: its replies, the exact commands, its result.
struct OpCase {
    const char* name;
    std::vector<std::pair<std::string, uint16_t>> replies;
    // A std::function rather than a plain pointer, because some operations capture the test's
    // local output variables by reference.
    std::function<KyResult(CxTokenCos&)> op;
    std::vector<std::string> apdus;
    KyResult result;
};

TEST_F(XCosTest, CommandTable)
{
    // Shared outputs of the captured operations. The table checks commands and results; what is
    // stored here is not compared.
    uint8_t challenge[8];
    uint16_t handle = 0;
    const Bytes pin = {'1', '2', '3', '4', '5', '6'}, newPin = {'6', '5', '4', '3', '2', '1'};
    // Static, so that lambdas without a capture list can still use it.
    static const Bytes devKey = Hex("271bdefa5e0fca7af887cd944a567267be6baeec7fae8004cbf1cc6d4518a149");
    const OpCase cases[] = {
        {"SelectApplet", {}, [](CxTokenCos& c) { return xcos::SelectApplet(c); },
         {"00A4040008 F000000343 4E4701"}, 0},
        {"SetLabel", {}, [](CxTokenCos& c) { return xcos::SetLabel(c, "abc", 3); }, {"8002000003 616263"}, 0},
        {"SetLabel of 33 bytes", {}, [](CxTokenCos& c) { return xcos::SetLabel(c, "abcdefghijabcdefghijabcdefghijabc", 33); },
         {}, KY_ERR_PARAM},
        {"GetChallenge", {{Seq(1, 8), 0x9000}}, [&](CxTokenCos& c) { return xcos::GetChallenge(c, challenge, 8); },
         {"SM 80500000000008"}, 0},
        {"DeviceAuth", {{Seq(0, 32), 0x9000}, {"", 0x9000}},
         [](CxTokenCos& c) { return xcos::DeviceAuth(c, devKey.data()); },
         {"80500000000020",
          "8010000300 0020 199308471454664044e0a0d32df141971fdb848e87e23f87801fade95e4de90c"},
         0},
        {"CreateApplication", {},
         [](CxTokenCos& c) {
             // The 128 data bytes (0080) add up as 16 in front, the 15-byte name filled to 32, two
             // PIN blocks of 36 and 8 at the end. Each PIN block is 24 bytes filled to 32,
             // followed by the retry count 0000000A, the ten tries a new PIN reports. The SO PIN
             // comes before the user PIN.
             return xcos::CreateApplication(c, reinterpret_cast<const uint8_t*>("12345678"), 8,
                                            reinterpret_cast<const uint8_t*>("123456"), 6);
         },
         {"SM 8020000000 0080 f187e1b4bbd69577a8410bf8278ee23f" + kAppName + Zeros(17) +
          "ef797c8118f02dfb649607dd5d3f8c7623048c9c063d532c" + Zeros(8) + "0000000A" +
          "8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca" + Zeros(8) + "0000000A 00000011 0000 FFFF"},
         0},
        {"DeleteApplication of none", {{"", 0x6A88}}, [](CxTokenCos& c) { return xcos::DeleteApplication(c); },
         {"8024000000000F" + kAppName}, 0},
        {"OpenApplication: handle from bytes 8 and 9", {{"0102030405060708 1234", 0x9000}},
         [&](CxTokenCos& c) { return xcos::OpenApplication(c, &handle); }, {"8026000000000F" + kAppName}, 0},
        {"OpenApplication of none", {{"", 0x6A8B}}, [&](CxTokenCos& c) { return xcos::OpenApplication(c, &handle); },
         {"8026000000000F" + kAppName}, KY_ERR_FILE_NOT_FOUND},
        {"VerifyPin", {{"0102030405060708", 0x9000}},
         [&](CxTokenCos& c) { return xcos::VerifyPin(c, kApp, XCOS_PIN_USER, pin.data(), 6); },
         {"SM 80500000000008", "SM 8018000100000A 1234 9ec2f458df48ab3b"}, 0},
        {"VerifyPin, wrong", {{"0102030405060708", 0x9000}, {"", 0x63C4}},
         [&](CxTokenCos& c) { return xcos::VerifyPin(c, kApp, XCOS_PIN_USER, pin.data(), 6); },
         {"SM 80500000000008", "SM 8018000100000A 1234 9ec2f458df48ab3b"}, KY_ERR_CARD_SW | 0x63C4},
        {"ChangePin of the authenticating PIN", {{"0102030405060708", 0x9000}},
         [&](CxTokenCos& c) {
             // When a PIN authorises its own change the instruction is 16, with P2 naming the PIN.
             // The 43 data bytes (2B) are the handle, 8 bytes answering the challenge, the new
             // value filled from 24 to 32 bytes, and the last argument as one byte.
             return xcos::ChangePin(c, kApp, XCOS_PIN_USER, pin.data(), 6, XCOS_PIN_USER, newPin.data(), 6, 0);
         },
         {"SM 80500000000008",
          "SM 801600010000 2B 1234 9ec2f458df48ab3b 481f6cc0511143ccdd7e2d1b1b94faf0a700a8b49cd13922" + Zeros(8) + "00"},
         0},
        {"ChangePin of the other PIN", {{"0102030405060708", 0x9000}},
         [&](CxTokenCos& c) {
             // When another PIN authorises the change the instruction becomes 1A and P2 names the
             // authorising PIN, here the SO's. The answer to the challenge equals that of the case
             // above, since PIN bytes and challenge are the same. The last byte carries the
             // argument 5.
             return xcos::ChangePin(c, kApp, XCOS_PIN_SO, pin.data(), 6, XCOS_PIN_USER, newPin.data(), 6, 5);
         },
         {"SM 80500000000008",
          "SM 801A00000000 2B 1234 9ec2f458df48ab3b 481f6cc0511143ccdd7e2d1b1b94faf0a700a8b49cd13922" + Zeros(8) + "05"},
         0},
        {"ChangePinByResponse", {},
         [](CxTokenCos& c) {
             // The caller brings both the answer and the finished 32-byte value, so no challenge
             // is requested and the bytes go out unchanged. 2 + 8 + 32 + 1 gives the same length
             // 2B as ChangePin.
             static const Bytes value = Hex(Seq(0x40, 32)), response = Hex(Seq(0x90, 8));
             return xcos::ChangePinByResponse(c, kApp, XCOS_PIN_SO, response.data(), 8, XCOS_PIN_USER, value.data(), 3);
         },
         {"SM 801A000000002B 1234" + Seq(0x90, 8) + Seq(0x40, 32) + "03"}, 0},
        {"VerifyResponse", {},
         [](CxTokenCos& c) {
             // The answer was computed elsewhere, so unlike VerifyPin no challenge comes first.
             // The data is the handle and the 8 bytes, 0A in all.
             static const Bytes response = Hex(Seq(0x90, 8));
             return xcos::VerifyResponse(c, kApp, XCOS_PIN_SO, response.data(), 8);
         },
         {"SM 801800000000 0A 1234" + Seq(0x90, 8)}, 0},
        {"Logout", {}, [](CxTokenCos& c) { return xcos::Logout(c, kApp, XCOS_PIN_USER); }, {"801C000100 0002 1234"}, 0},
        {"CreateDirectory", {}, [](CxTokenCos& c) { return xcos::CreateDirectory(c, kApp, "mscp", 1); },
         {"8030123400002C 6D7363702F" + Zeros(27) + "00000000 FFFFFFFF 00000001"}, 0},
        {"CreateFile", {}, [](CxTokenCos& c) { return xcos::CreateFile(c, kApp, "mscp", "cmapfile", 86, 1); },
         {"8030123400002C 6D7363702F636D617066696C65" + Zeros(19) + "00000056 FFFFFFFF 00000001"}, 0},
        {"DeleteDirectory", {}, [](CxTokenCos& c) { return xcos::DeleteDirectory(c, kApp, "mscp"); },
         {"8032123400 0005 6D7363702F"}, 0},
        {"DeleteFile", {}, [](CxTokenCos& c) { return xcos::DeleteFile(c, kApp, nullptr, "cardid"); },
         {"8032123400 0006" + kCardId}, 0},
        {"a path of 256 characters", {},
         [](CxTokenCos& c) { return xcos::DeleteFile(c, kApp, "mscp", std::string(251, 'a').c_str()); }, {},
         KY_ERR_MORE_DATA},
        {"a file path beyond the entry's 32 bytes", {},
         [](CxTokenCos& c) { return xcos::CreateFile(c, kApp, "mscp", std::string(28, 'a').c_str(), 1, 7); }, {},
         KY_ERR_INVALID_ARG},
        {"ReadBinary at 0x10005", {{Seq(0, 16), 0x9000}},
         [](CxTokenCos& c) {
             // The offset field has 16 bits and its third byte travels in P2: 0x10005 becomes P2
             // 01 and offset 0005. The 14 data bytes are handle, offset, length and name length,
             // two bytes each, then the six of the name.
             uint8_t out[16];
             uint32_t len = sizeof out;
             return xcos::ReadBinary(c, kApp, "cardid", 0x10005, 16, out, &len);
         },
         {"8038000100 000E 1234 0005 0010 0006" + kCardId}, 0},
        {"UpdateBinary at 0x10000 with more to come", {},
         [](CxTokenCos& c) {
             // P1 is 01 because more data is to follow, and P2 01 is again the third offset byte.
             // Name and data each have their own two-byte length in front.
             const uint8_t data[] = {0xAA, 0xBB, 0xCC};
             return xcos::UpdateBinary(c, kApp, "cardid", 0x10000, data, 3, true);
         },
         {"803A010100 0011 1234 0000 0006" + kCardId + "0003 AABBCC"}, 0},
        {"UpdateBinary of a missing file", {{"", 0x6A93}},
         [](CxTokenCos& c) {
             // Without more to come P1 is 00. The status 6A93 becomes KY_ERR_FILE_NOT_FOUND
             // instead of being passed on as a raw card status.
             const uint8_t data[] = {0xAA};
             return xcos::UpdateBinary(c, kApp, "cardid", 0, data, 1, false);
         },
         {"803A000000 000F 1234 0000 0006" + kCardId + "0001 AA"}, KY_ERR_FILE_NOT_FOUND},
        {"CreateContainer", {{"0007", 0x9000}},
         [&](CxTokenCos& c) { return xcos::CreateContainer(c, kApp, "Container00", &handle); },
         {"8040000000 000D 1234 436F6E7461696E65723030"}, 0},
        {"OpenContainerByIndex creates a missing one", {{"", 0x6A91}, {"0009", 0x9000}},
         [&](CxTokenCos& c) { return xcos::OpenContainerByIndex(c, kApp, 3, true, &handle); },
         {"8042000000 000D 1234 436F6E7461696E65723033", "8040000000 000D 1234 436F6E7461696E65723033"}, 0},
        {"OpenContainer of three bytes", {{"000700", 0x9000}},
         [&](CxTokenCos& c) { return xcos::OpenContainer(c, kApp, "Container00", &handle); },
         {"8042000000 000D 1234 436F6E7461696E65723030"}, KY_ERR_BAD_DATA},
        {"DeleteContainer", {}, [](CxTokenCos& c) { return xcos::DeleteContainer(c, kApp, "Container31"); },
         {"8048000000 000D 1234 436F6E7461696E65723331"}, 0},
        {"DeleteKey, exchange public key", {},
         [](CxTokenCos& c) { return xcos::DeleteKey(c, kApp, kCnt, 1, true, false); },
         {"8079000000 0008 1234 0007 00000004"}, 0},
        {"DeleteKey, signature pair", {},
         [](CxTokenCos& c) { return xcos::DeleteKey(c, kApp, kCnt, 2, true, true); },
         {"8079000000 0008 1234 0007 00000000"}, 0},
        {"DeleteKey of neither half", {}, [](CxTokenCos& c) { return xcos::DeleteKey(c, kApp, kCnt, 1, false, false); },
         {}, 0},
        {"DestroySessionKey", {}, [](CxTokenCos& c) { return xcos::DestroySessionKey(c, 0x1234FFFF00000005ull); },
         {"SM 80C4000006 1234FFFF 0005"}, 0},
        {"SessionDecryptInit", {},
         [](CxTokenCos& c) {
             // The handle splits into 12340007 for application and container and 0005 for the key.
             // Algorithm 8 and mode 1 combine to 00800002. Then come the IV length, the IV and
             // eight zero bytes: 4 + 2 + 4 + 2 + 16 + 8 = 36, or 24 in hex.
             static const Bytes iv = Hex(Seq(0xA0, 16));
             return xcos::SessionDecryptInit(c, 0x1234000700000005ull, 8, 1, iv.data(), 16);
         },
         {"SM 80AC000000 0024 12340007 0005 00800002 0010" + Seq(0xA0, 16) + Zeros(8)}, 0},
        {"SessionDecryptUpdate", {{Seq(0x30, 16), 0x9000}},
         [](CxTokenCos& c) {
             // The data has no length field of its own; the card gets it from the command length,
             // 4 + 2 + 16 = 22 (16 in hex).
             static const Bytes in = Hex(Seq(0x10, 16));
             uint8_t out[16];
             return xcos::SessionDecryptUpdate(c, 0x1234000700000005ull, in.data(), 16, out);
         },
         {"SM 80B0000000 0016 12340007 0005" + Seq(0x10, 16)}, 0},
        {"SessionDecryptFinal, short reply", {{Seq(0x30, 15), 0x9000}},
         [](CxTokenCos& c) {
             // The plaintext must be as long as the ciphertext, so 15 bytes for 16 are refused
             // although the card reported success.
             static const Bytes in = Hex(Seq(0x10, 16));
             uint8_t out[16];
             return xcos::SessionDecryptFinal(c, 0x1234000700000005ull, in.data(), 16, out);
         },
         {"SM 80B2000000 0016 12340007 0005" + Seq(0x10, 16)}, KY_ERR_BAD_DATA},
    };
    for (const OpCase& c : cases) {
        // Replies have to be queued before the operation runs. ExpectSent then also empties the
        // queue for the next case.
        for (const auto& r : c.replies) Reply(r.first, r.second);
        EXPECT_EQ(c.op(cos), c.result) << c.name;
        ExpectSent(c.apdus, c.name);
    }
}

TEST_F(XCosTest, InformationRecord)
{
    XCosInfo info{};
    Reply(InfoReply(0x0400));
    ASSERT_EQ(xcos::GetInfo(cos, &info), 0u);
    // The unary plus hands EXPECT_EQ a value instead of a reference to the field inside the
    // record.
    EXPECT_EQ(+info.maxApduData, 0x0400);
    EXPECT_EQ(cos.maxApduData, 0x0400u);
    EXPECT_EQ(+info.numbers[4], 0x10111213u);  // total memory at 216
    EXPECT_EQ(+info.numbers[5], 0x14151617u);  // free memory at 220
    ExpectSent({"8004000000"}, "GetInfo");
    // A zero largest-command field stands for 2048.
    Reply(InfoReply(0));
    ASSERT_EQ(xcos::GetInfo(cos, &info), 0u);
    // The default goes into cos, where the file calls read it, so a card that reports 0 does not
    // lead to pieces of no size.
    EXPECT_EQ(cos.maxApduData, 2048u);
    for (size_t len : {287, 289}) {
        Reply(InfoReply(0x0400, len));
        // The fill pattern shows whether a refused reply reached the record. One byte too few and
        // one too many are both tried, as the length must be exactly 288.
        memset(&info, 0x5A, sizeof info);
        EXPECT_EQ(xcos::GetInfo(cos, &info), KY_ERR_BAD_DATA) << len;
        EXPECT_EQ(+info.maxApduData, 0x5A5A) << len << ": the record was written";
    }
}

TEST_F(XCosTest, PinStateAndLoginState)
{
    XCosPinState state{};
    // Three bytes are retry limit, tries left and the to-be-changed flag. The login flag would be
    // a fourth byte, and without it verified is false.
    Reply("0A0901");
    ASSERT_EQ(xcos::GetPinState(cos, kApp, XCOS_PIN_USER, &state), 0u);
    EXPECT_EQ(state.retryLimit, 10);
    EXPECT_EQ(state.triesLeft, 9);
    EXPECT_TRUE(state.toBeChanged);
    EXPECT_FALSE(state.verified);
    ExpectSent({"SM 8014000100 0002 1234"}, "GetPinState");
    // Two bytes lack the to-be-changed flag, so the reply is refused instead of being read in
    // part.
    Reply("0A09");
    EXPECT_EQ(xcos::GetPinState(cos, kApp, XCOS_PIN_USER, &state), KY_ERR_BAD_DATA);
    ExpectSent({"SM 8014000100 0002 1234"}, "GetPinState of two bytes");
    bool so = true, user = false;
    // The login state takes two PIN queries, SO first and then user, and comes from the fourth
    // byte of each reply. The flags start with the opposite values to prove that both are written.
    Reply("0A0A0000");
    Reply("0A0A0001");
    ASSERT_EQ(xcos::GetLoginState(cos, kApp, &so, &user), 0u);
    EXPECT_FALSE(so);
    EXPECT_TRUE(user);
    ExpectSent({"SM 8014000000 0002 1234", "SM 8014000100 0002 1234"}, "GetLoginState");
}

TEST_F(XCosTest, FileInformation)
{
    uint32_t size = 0, ac = 0;
    // Size is bytes 0 to 3, hex 10 for 16, and the access condition bytes 8 to 11. The four bytes
    // between them are not reported.
    Reply("00000010 00000000 00000003");
    ASSERT_EQ(xcos::GetFileInfo(cos, kApp, nullptr, "cardid", &size, &ac), 0u);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(ac, 3u);
    ExpectSent({"8036123400 0006" + kCardId}, "GetFileInfo");
    // The access condition is bytes 8 to 11: eight bytes cannot carry it.
    size = ac = 77;
    Reply("00000010 00000000");
    EXPECT_EQ(xcos::GetFileInfo(cos, kApp, "mscp", "cmapfile", &size, &ac), KY_ERR_BAD_DATA);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(ac, 77u);
    ExpectSent({"8036123400 000D 6D7363702F636D617066696C65"}, "GetFileInfo of 8 bytes");
    Reply("", 0x6A93);
    EXPECT_EQ(xcos::GetFileInfo(cos, kApp, nullptr, "cardid", &size, &ac), KY_ERR_FILE_NOT_FOUND);
    ExpectSent({"8036123400 0006" + kCardId}, "GetFileInfo of a missing file");
}

TEST_F(XCosTest, WholeFileReadInPieces)
{
    // Offset 0 and length 0 ask for as much as the card gives; 6A9E means more follows.
    Reply("01020304", 0x6A9E);
    Reply("050607");
    uint8_t out[16] = {};
    uint32_t len = sizeof out;
    // len goes in as the room in the buffer and comes out as the total, 4 + 3 = 7. The second
    // command's offset 0004 is the number of bytes received so far.
    ASSERT_EQ(xcos::ReadFile(cos, kApp, nullptr, "cardid", out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len), Hex("01020304050607"));
    ExpectSent({"8038000000 000E 1234 0000 0000 0006" + kCardId, "8038000000 000E 1234 0004 0000 0006" + kCardId},
               "ReadFile");

    // A piece beyond the room left: the length so far plus that piece.
    Reply("01020304", 0x6A9E);
    Reply("05060708");
    // Four bytes fit into six, the next four do not. The reported 8 covers what has been read up
    // to then and need not be the whole file, since reading stops there.
    len = 6;
    EXPECT_EQ(xcos::ReadFile(cos, kApp, nullptr, "cardid", out, &len), KY_ERR_MORE_DATA);
    EXPECT_EQ(len, 8u);
    ExpectSent({"8038000000 000E 1234 0000 0000 0006" + kCardId, "8038000000 000E 1234 0004 0000 0006" + kCardId},
               "ReadFile too small");

    // Without a buffer: the size from GET FILE INFO.
    Reply("00000056 00000000 00000001");
    // Hex 56 is 86. The file itself is not read, so the one command sent is GET FILE INFO.
    len = 0;
    ASSERT_EQ(xcos::ReadFile(cos, kApp, "mscp", "cmapfile", nullptr, &len), 0u);
    EXPECT_EQ(len, 86u);
    ExpectSent({"8036123400 000D 6D7363702F636D617066696C65"}, "ReadFile size");

    // A missing file is reported from the first read; no separate query is sent to find out
    // whether it exists.
    Reply("", 0x6A93);
    len = sizeof out;
    EXPECT_EQ(xcos::ReadFile(cos, kApp, nullptr, "cardid", out, &len), KY_ERR_FILE_NOT_FOUND);
    ExpectSent({"8038000000 000E 1234 0000 0000 0006" + kCardId}, "ReadFile missing");

    // A partial read of length 0 is refused before anything is sent.
    len = sizeof out;
    // On the wire a length of 0 means as much as the card gives, so passing a caller's 0 through
    // would read more than was asked for.
    EXPECT_EQ(xcos::ReadBinary(cos, kApp, "cardid", 0, 0, out, &len), KY_ERR_INVALID_ARG);
    ExpectSent({}, "ReadBinary of 0 bytes");
}

TEST_F(XCosTest, WholeFileReadCarriesTheThirdOffsetByteInP2)
{
    // A piece is 0x1800 bytes here: ten of them end at 0xF000 and eleven at 0x10800. That is the
    // first piece boundary beyond 16 bits, hence eleven full pieces and one last byte.
    const size_t piece = XCOS_REPLY_LEN;
    // Each piece is filled with its own number and answered with 6A9E, which keeps the read going.
    // The single AA that follows ends it with the normal status.
    for (int i = 0; i < 11; ++i) dev->Script(Bytes(piece, uint8_t(i)), 0x6A9E);
    Reply("AA");
    Bytes out(11 * piece + 1);
    uint32_t len = uint32_t(out.size());
    ASSERT_EQ(xcos::ReadFile(cos, kApp, nullptr, "cardid", out.data(), &len), 0u);
    // The buffer is exactly as large as the file, so this also shows that a full buffer is not
    // taken for one that is too small.
    EXPECT_EQ(len, out.size());
    EXPECT_EQ(out.back(), 0xAA);
    ASSERT_EQ(dev->sent.size(), 12u);
    // 10 pieces in: offset 0xF000; 11 pieces in: 0x10800, its third byte in P2.
    EXPECT_EQ(HexOf(dev->sent[10]), Norm("8038000000 000E 1234 F000 0000 0006" + kCardId));
    EXPECT_EQ(HexOf(dev->sent[11]), Norm("8038000100 000E 1234 0800 0000 0006" + kCardId));
}

TEST_F(XCosTest, WholeFileWriteInPieces)
{
    // The 8 are four fields of two bytes: handle, offset, path length and data length. 14 bytes
    // therefore go as 6, 6 and 2 at offsets 0, 6 and 12. The full commands carry exactly 20 data
    // bytes (hex 14).
    cos.maxApduData = 20;  // pieces of 20 - 6 - 8 = 6 bytes
    const Bytes data = Hex(Seq(1, 14));
    ASSERT_EQ(xcos::WriteFile(cos, kApp, nullptr, "cardid", data.data(), uint32_t(data.size())), 0u);
    ExpectSent({"803A010000 0014 1234 0000 0006" + kCardId + "0006" + Seq(1, 6),
                "803A010000 0014 1234 0006 0006" + kCardId + "0006" + Seq(7, 6),
                "803A000000 0010 1234 000C 0006" + kCardId + "0002" + Seq(13, 2)},
               "WriteFile");
    // The first failing piece ends the write.
    Reply("", 0x6A84);
    // The other two pieces are not sent after the error, and a status with no mapping of its own
    // comes back inside KY_ERR_CARD_SW.
    EXPECT_EQ(xcos::WriteFile(cos, kApp, nullptr, "cardid", data.data(), uint32_t(data.size())),
              KY_ERR_CARD_SW | 0x6A84);
    ExpectSent({"803A010000 0014 1234 0000 0006" + kCardId + "0006" + Seq(1, 6)}, "WriteFile failing");
    // maxApduData comes from the card once when not known.
    cos.maxApduData = 0;
    Reply(InfoReply(0x0400));
    ASSERT_EQ(xcos::WriteFile(cos, kApp, nullptr, "cardid", data.data(), 3), 0u);
    ExpectSent({"8004000000", "803A000000 0011 1234 0000 0006" + kCardId + "0003" + Seq(1, 3)}, "WriteFile asks");
}

TEST_F(XCosTest, Enumeration)
{
    // The card lists full paths, a directory ending in a slash, each closed by a zero, with an
    // empty entry at the end.
    const std::string list = HexOf(Bytes{'c', 'a', 'r', 'd', 'i', 'd', 0, 'm', 's', 'c', 'p', '/', 0, 'm', 's', 'c',
                                          'p', '/', 'c', 'm', 'a', 'p', 'f', 'i', 'l', 'e', 0, 'e', 'm', 'p', 't', 'y',
                                          '/', 0, 0});
    // The root case keeps the paths without a slash. A directory case keeps what lies below it
    // with the prefix removed. The empty directory exists, so it succeeds with length 0 and no
    // closing zero, while one that is not in the list is an error.
    struct Case {
        const char* dir;
        KyResult result;
        Bytes names;
    } cases[] = {
        {nullptr, 0, Bytes{'c', 'a', 'r', 'd', 'i', 'd', 0, 0}},
        {"mscp", 0, Bytes{'c', 'm', 'a', 'p', 'f', 'i', 'l', 'e', 0, 0}},
        {"empty", 0, Bytes{}},
        {"pkcs11", KY_ERR_DIR_NOT_FOUND, Bytes{}},
    };
    for (const Case& c : cases) {
        Reply(list);
        char out[64];
        memset(out, 0x7F, sizeof out);
        uint32_t len = sizeof out;
        EXPECT_EQ(xcos::EnumFiles(cos, kApp, c.dir, out, &len), c.result) << (c.dir ? c.dir : "root");
        if (c.result == 0) {
            ASSERT_EQ(len, c.names.size());
            EXPECT_EQ(Bytes(out, out + len), c.names);
        }
        // The command is the same for every case and carries no directory: the card returns
        // everything and the selection happens on the host.
        ExpectSent({"8034123400 0000"}, c.dir ? c.dir : "root");
    }
    Reply(list);
    char small[4];
    uint32_t len = sizeof small;
    EXPECT_EQ(xcos::EnumFiles(cos, kApp, "mscp", small, &len), KY_ERR_MORE_DATA);
    // The needed size is reported on failure: eight characters, their zero and the closing one.
    EXPECT_EQ(len, 10u);
    ExpectSent({"8034123400 0000"}, "too small");
}

TEST_F(XCosTest, PublicKeys)
{
    KyKeyBlob key;
    // RSA-2048: modulus and exponent.
    Reply(Seq(0x80, 256) + "00010001");
    // The signature key is asked for with P1 00 and a two-byte bit length, 0800 for 2048. The
    // reply is 256 bytes of modulus followed by four of exponent.
    ASSERT_EQ(xcos::GenerateKeyPair(cos, kApp, kCnt, 2, KY_KEYTYPE_RSA, 2048, &key), 0u);
    EXPECT_EQ(key.keyType, KY_KEYTYPE_RSA);
    EXPECT_EQ(key.keyLen, 256u);
    EXPECT_EQ(key.u.rsa.n[0], 0x80);
    EXPECT_EQ(key.u.rsa.exponentLen, 4u);
    EXPECT_EQ(Bytes(key.u.rsa.e, key.u.rsa.e + 4), Hex("00010001"));
    ExpectSent({"8054000000 0006 1234 0007 0800"}, "RSA generation");
    // P-256 exchange key.
    Reply(Seq(0x01, 64));
    ASSERT_EQ(xcos::GenerateKeyPair(cos, kApp, kCnt, 1, KY_CURVE_P256, 256, &key), 0u);
    EXPECT_EQ(key.keyType, KY_CURVE_P256);
    // X takes the first 32 bytes, 01 to 20, so Y begins with 21.
    EXPECT_EQ(key.u.ecc.Y[0], 0x21);
    ExpectSent({"8070010100 0008 1234 0007 00000100"}, "P-256 generation");
    // P-521: 68-byte coordinates with two bytes of padding; bits rounded to 544.
    Reply("0000" + Seq(0x10, 66) + "0000" + Seq(0x60, 66));
    // 544 bits are 68 bytes, which is why the command asks for hex 220 and not 209. The two
    // padding bytes in front of each coordinate are dropped: X starts with 10, and Y ends with 60
    // + 65, or A1 in hex.
    ASSERT_EQ(xcos::GenerateKeyPair(cos, kApp, kCnt, 2, KY_CURVE_P521, 521, &key), 0u);
    EXPECT_EQ(key.keyType, KY_CURVE_P521);
    EXPECT_EQ(key.keyLen, 66u);
    EXPECT_EQ(key.u.ecc.X[0], 0x10);
    EXPECT_EQ(key.u.ecc.Y[65], 0x60 + 65);
    ExpectSent({"8070000300 0008 1234 0007 00000220"}, "P-521 generation");
    // READ PUBLIC KEY leads with the bit length.
    Reply("00000180" + Seq(0x01, 96));
    // The bit length picks both type and layout: hex 180 is 384, so 96 bytes follow as two
    // coordinates of 48.
    ASSERT_EQ(xcos::ReadPublicKey(cos, kApp, kCnt, 2, &key), 0u);
    EXPECT_EQ(key.keyType, KY_CURVE_P384);
    ExpectSent({"8088000000 0004 1234 0007"}, "ReadPublicKey");
    Reply("00000209" + Zeros(136));
    // Here the card states the true 521 bits (hex 209), although the coordinates still come as 68
    // bytes each, 136 in all.
    ASSERT_EQ(xcos::ReadPublicKey(cos, kApp, kCnt, 1, &key), 0u);
    EXPECT_EQ(key.keyType, KY_CURVE_P521);
    ExpectSent({"8088010000 0004 1234 0007"}, "ReadPublicKey P-521");
    // Other lengths are refused.
    for (const std::string& bad : {"00000100" + Zeros(63), "00000800" + Zeros(259), "00001080" + Zeros(528 + 4), std::string("000001")}) {
        // In turn: P-256 with 63 bytes instead of 64, RSA-2048 with 259 instead of 260, a modulus
        // of 4224 bits whose data length does match, and a reply too short to hold the bit length.
        Reply(bad);
        EXPECT_EQ(xcos::ReadPublicKey(cos, kApp, kCnt, 1, &key), KY_ERR_BAD_DATA) << bad.size();
        ExpectSent({"8088010000 0004 1234 0007"}, "bad public key");
    }
    // The temporary key: short form, exactly n + 4 bytes.
    Reply(Seq(0x80, 128) + "00010001");
    // The temporary key belongs to no application, so the data is the bit length alone, and the
    // command length is a single byte where generation in a container uses three.
    ASSERT_EQ(xcos::GenerateTempKeyPair(cos, 1024, &key), 0u);
    EXPECT_EQ(key.keyLen, 128u);
    ExpectSent({"8054010102 0400"}, "temporary key");
    Reply(Seq(0x80, 127) + "00010001");
    // 127 + 4 bytes are one short of the 132 that 1024 bits require.
    EXPECT_EQ(xcos::GenerateTempKeyPair(cos, 1024, &key), KY_ERR_BAD_DATA);
    ExpectSent({"8054010102 0400"}, "temporary key short");
}

TEST_F(XCosTest, PrivateKeyOperations)
{
    // RSA signature with the exchange key: exactly as many bytes as sent.
    const Bytes in = Hex(Seq(0, 128));
    uint8_t out[128];
    Reply(Seq(0x40, 128));
    // P1 tells the keys apart: 12 for the exchange key and 02 for the signature key, as in the two
    // commands here. The data is the container's address and the block, 4 + 128 = 132 or 84 in
    // hex.
    ASSERT_EQ(xcos::RsaSign(cos, kApp, kCnt, 1, in.data(), 128, out), 0u);
    EXPECT_EQ(out[0], 0x40);
    ExpectSent({"SM 8058120000 0084 1234 0007" + Seq(0, 128)}, "RsaSign");
    Reply(Seq(0x40, 127));
    // A reply one byte shorter than the block is refused, not filled up.
    EXPECT_EQ(xcos::RsaSign(cos, kApp, kCnt, 2, in.data(), 128, out), KY_ERR_BAD_DATA);
    ExpectSent({"SM 8058020000 0084 1234 0007" + Seq(0, 128)}, "RsaSign short");

    // A 20-byte digest on P-256 gets 12 zero bytes in front.
    const Bytes digest = Hex(Seq(0xD0, 20));
    uint8_t sig[132];
    Reply("01020304" + Seq(0x20, 64));
    // The reply starts with four bytes that are not part of the signature; r and s follow as 32
    // bytes each. The zeros go in front so that the digest keeps its value as a number: 12 + 20 =
    // 32.
    ASSERT_EQ(xcos::EccSign(cos, kApp, kCnt, 2, 32, digest.data(), 20, sig), 0u);
    EXPECT_EQ(Bytes(sig, sig + 64), Hex(Seq(0x20, 64)));
    ExpectSent({"SM 8074020000 0024 1234 0007" + Zeros(12) + Seq(0xD0, 20)}, "EccSign P-256");
    // A longer digest keeps its first L bytes.
    const Bytes longDigest = Hex(Seq(0x01, 48));
    Reply("01020304" + Seq(0x20, 64));
    // Cutting to the leftmost bytes is what ECDSA prescribes for a digest longer than the curve
    // order, so a verifier that does the same agrees with the card.
    ASSERT_EQ(xcos::EccSign(cos, kApp, kCnt, 1, 32, longDigest.data(), 48, sig), 0u);
    ExpectSent({"SM 8074120000 0024 1234 0007" + Seq(0x01, 32)}, "EccSign long digest");
    Reply("01020304" + Seq(0x20, 63));
    EXPECT_EQ(xcos::EccSign(cos, kApp, kCnt, 2, 32, digest.data(), 20, sig), KY_ERR_BAD_DATA);
    ExpectSent({"SM 8074020000 0024 1234 0007" + Zeros(12) + Seq(0xD0, 20)}, "EccSign short");
    // P-521: the digest fitted to 68 bytes; r from bytes 6 to 71, s from 74 to 139.
    const Bytes d64 = Hex(Seq(0x01, 64));
    Reply("01020304 0000" + Seq(0x10, 66) + "0000" + Seq(0x80, 66));
    // The field is 68 bytes here, not 66, so a 64-byte digest gets four zeros in front. The reply
    // is 4 + 2 + 66 + 2 + 66 = 140 bytes, and the caller gets 132 without the padding.
    ASSERT_EQ(xcos::EccSign(cos, kApp, kCnt, 2, 66, d64.data(), 64, sig), 0u);
    EXPECT_EQ(Bytes(sig, sig + 132), Hex(Seq(0x10, 66) + Seq(0x80, 66)));
    ExpectSent({"SM 8074020000 0048 1234 0007" + Zeros(4) + Seq(0x01, 64)}, "EccSign P-521");
    // A reply of 2n + 4 bytes cannot carry s at bytes 74 to 139.
    Reply("01020304 0000" + Seq(0x10, 66) + "0000" + Seq(0x80, 62));
    // 136 bytes would satisfy a check made with the 66-byte length. The padded layout needs 140,
    // or s would be read past the end of the reply.
    EXPECT_EQ(xcos::EccSign(cos, kApp, kCnt, 2, 66, d64.data(), 64, sig), KY_ERR_BAD_DATA);
    ExpectSent({"SM 8074020000 0048 1234 0007" + Zeros(4) + Seq(0x01, 64)}, "EccSign P-521 short");

    // ECDH: P-256 point as it is, the secret the first half of the reply.
    const Bytes p256 = Hex(Seq(0x01, 64));
    uint8_t secret[66];
    uint32_t secretLen = sizeof secret;
    Reply(Seq(0x70, 64));
    // The reply has the size of a point and just its first 32 bytes are handed out. secretLen is
    // the buffer size on entry and the secret's length on return, so it is set again before each
    // call.
    ASSERT_EQ(xcos::Ecdh(cos, kApp, kCnt, p256.data(), 64, secret, &secretLen), 0u);
    EXPECT_EQ(Bytes(secret, secret + secretLen), Hex(Seq(0x70, 32)));
    ExpectSent({"SM 8082100000 0044 1234 0007" + Seq(0x01, 64)}, "Ecdh P-256");
    // P-521: 00 00 X 00 00 Y; 66 bytes of secret from reply bytes 2 to 67.
    const Bytes p521 = Hex(Seq(0x01, 132));
    secretLen = sizeof secret;
    Reply("0000" + Seq(0x30, 66) + "0000" + Seq(0x90, 66));
    // The caller passes 132 bytes without padding and the layer inserts two zeros before each
    // coordinate, making 136 with 4 in front, hex 8C. The second half starts at 01 + 66, hex 43.
    ASSERT_EQ(xcos::Ecdh(cos, kApp, kCnt, p521.data(), 132, secret, &secretLen), 0u);
    EXPECT_EQ(Bytes(secret, secret + secretLen), Hex(Seq(0x30, 66)));
    ExpectSent({"SM 8082100000 008C 1234 0007 0000" + Seq(0x01, 66) + "0000" + Seq(0x01 + 66, 66)}, "Ecdh P-521");
    secretLen = sizeof secret;
    Reply(Seq(0x70, 63));
    // Even though a 63-byte reply would contain the whole secret, it is not a full point and is
    // refused.
    EXPECT_EQ(xcos::Ecdh(cos, kApp, kCnt, p256.data(), 64, secret, &secretLen), KY_ERR_BAD_DATA);
    ExpectSent({"SM 8082100000 0044 1234 0007" + Seq(0x01, 64)}, "Ecdh short");
}

TEST_F(XCosTest, SessionKeys)
{
    // The codes for 1 to 32 are the value shifted left by 20 bits, so 8 becomes 00800000. Other
    // algorithms give 0.
    struct Code {
        uint32_t alg, code;
    } codes[] = {{1, 0x00100000}, {2, 0x00200000}, {4, 0x00400000}, {8, 0x00800000},
                 {16, 0x01000000}, {32, 0x02000000}, {64, 0}, {0x400, 0}};
    for (const Code& c : codes) EXPECT_EQ(SessionAlgCode(c.alg), c.code) << c.alg;
    // Mode 0 is code 1 and mode 1 is code 2. Mode 8 gives 0, and FF marks a mode that has no code.
    EXPECT_EQ(SessionModeCode(0), 1u);
    EXPECT_EQ(SessionModeCode(1), 2u);
    EXPECT_EQ(SessionModeCode(8), 0u);
    EXPECT_EQ(SessionModeCode(2), 0xFFu);

    uint64_t handle = 0;
    const Bytes wrapped = Hex(Seq(0x00, 128));
    Reply("0005");
    ASSERT_EQ(xcos::ImportSessionKey(cos, kApp, kCnt, 1, 8, wrapped.data(), 128, &handle), 0u);
    // The card returns just the two-byte key number. The layer builds the handle from application,
    // container and that number: 1234, 0007 and 00000005.
    EXPECT_EQ(handle, 0x1234000700000005ull);
    ExpectSent({"SM 80A0000100 008C 1234 0007 00800000 00000080" + Seq(0x00, 128)}, "ImportSessionKey");
    const Bytes key = Hex(Seq(0x40, 32));
    Reply("0102");
    ASSERT_EQ(xcos::ImportSessionKey2(cos, kApp, 32, key.data(), 32, &handle), 0u);
    // No container is given, so FFFF takes its place both in the command and in the handle.
    EXPECT_EQ(handle, 0x1234FFFF00000102ull);
    ExpectSent({"SM 80A0010100 002C 1234 FFFF 02000000 00000020" + Seq(0x40, 32)}, "ImportSessionKey2");
    // The value 7 must survive the refused reply, so that the caller never holds a handle built
    // from a malformed answer.
    handle = 7;
    Reply("010203");
    EXPECT_EQ(xcos::ImportSessionKey2(cos, kApp, 32, key.data(), 32, &handle), KY_ERR_BAD_DATA);
    EXPECT_EQ(handle, 7u);
    ExpectSent({"SM 80A0010100 002C 1234 FFFF 02000000 00000020" + Seq(0x40, 32)}, "ImportSessionKey2 of 3 bytes");
}

TEST_F(XCosTest, ContainerInformation)
{
    XCosContainerInfo info{};
    // The record is 19 bytes: one in front, the two key states and four numbers of four bytes. The
    // signature key's state comes before the exchange key's.
    Reply("00 03 01 00000001 00000002 00000003 00000004");
    ASSERT_EQ(xcos::GetContainerInfoByIndex(cos, kApp, 0, &info), 0u);
    EXPECT_EQ(info.signKey, 3);
    EXPECT_EQ(info.exchangeKey, 1);
    EXPECT_EQ(+info.numbers[3], 4u);
    ExpectSent({"804A000000 000D 1234 436F6E7461696E65723030"}, "GetContainerInfo");
    Reply("00 03 01 00000001 00000002 00000003 000000");
    EXPECT_EQ(xcos::GetContainerInfoByIndex(cos, kApp, 0, &info), KY_ERR_BAD_DATA);
    ExpectSent({"804A000000 000D 1234 436F6E7461696E65723030"}, "GetContainerInfo of 18 bytes");
    // Indexes run from 0 to 31, so 32 is rejected before any command is built.
    EXPECT_EQ(xcos::GetContainerInfoByIndex(cos, kApp, 32, &info), KY_ERR_NO_CONTAINER);
    ExpectSent({}, "index 32");
}

TEST_F(XCosTest, NoDeviceOrNoContextSendsNothing)
{
    uint8_t buf[8];
    cos.SetSmContext(nullptr);
    // These commands need the secure channel. Without a session block they fail rather than go out
    // in the clear, and VerifyPin already stops at its challenge.
    EXPECT_EQ(xcos::GetChallenge(cos, buf, 8), KY_ERR_NO_DEVICE);
    EXPECT_EQ(xcos::VerifyPin(cos, kApp, 1, buf, 6), KY_ERR_NO_DEVICE);
    ExpectSent({}, "no context");
    // Plain commands still go.
    EXPECT_EQ(xcos::Logout(cos, kApp, 1), 0u);
    ExpectSent({"801C000100 0002 1234"}, "plain without a context");

    // This object has no device at all, so even commands that never need the channel fail. The
    // fixture's recorder staying empty shows that nothing reached it.
    CxTokenCos bare;
    XCosInfo info;
    EXPECT_EQ(xcos::SelectApplet(bare), KY_ERR_NO_DEVICE);
    EXPECT_EQ(xcos::GetInfo(bare, &info), KY_ERR_NO_DEVICE);
    ExpectSent({}, "no device");
}

}  // namespace

// KyQRDecode on images drawn here: QR codes from the qrencode library and an
// EAN-13 bar code, written with OpenCV, decoded and compared with the texts
// that went in; and the files that are not images at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qrencode.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"
#include "fidolane_abi.h"

namespace {

// These texts hold "&" themselves, so a result cannot be split at that character. The secret value
// is repeated as a literal in the log test at the end; change both together, or that test searches
// for something that was never decoded.
const char kTotp[] = "otpauth://totp/Example:alice@example.com?secret=JBFHX9CSUMMI2IFV&issuer=Example";
const char kHotp[] = "otpauth://hotp/Bank:bob?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&counter=7&digits=8";
// The thirteenth digit is the check digit: the first twelve, weighted 1, 3, 1, 3 and so on, add up
// to 83, and 7 brings that to 90. Ean13Modules copies it as given, so another number must bring
// its own.
const char kEan13[] = "5901234123457";

const uint8_t kWhite = 255;

// A QR symbol as dark (true) and light modules.
std::vector<std::vector<bool>> QrModules(const std::string& text)
{
    // Version 0 lets the library take the smallest symbol that fits: both otpauth texts, 79 and 82
    // bytes, need version 5 at level M, which is 37 modules wide.
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile
    // here; the test of code below then keeps a null pointer from being read.
    EXPECT_NE(code, nullptr);
    std::vector<std::vector<bool>> m;
    if (!code) return m;
    m.assign(code->width, std::vector<bool>(code->width));
    // The library stores one byte per module, row by row, and only its lowest bit tells dark from
    // light; the other bits describe the module and must be masked off.
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x) m[y][x] = (code->data[y * code->width + x] & 1) != 0;
    QRcode_free(code);
    return m;
}

// Draws the symbol with its top-left module at (left, top), module pixels square.
void DrawQr(cv::Mat& img, const std::string& text, int left, int top, int module)
{
    // Only dark modules are painted, so the image must be light already and the caller's offsets
    // must leave the light margin a scanner needs around the symbol.
    auto m = QrModules(text);
    for (size_t y = 0; y < m.size(); ++y)
        for (size_t x = 0; x < m[y].size(); ++x)
            if (m[y][x])
                cv::rectangle(img, cv::Rect(left + int(x) * module, top + int(y) * module, module, module),
                              cv::Scalar(0), cv::FILLED);
}

// EAN-13 modules: guard, six left digits in L/G sets by the first digit's
// parity, centre guard, six right digits in the R set, guard.
std::string Ean13Modules(const std::string& digits)
{
    static const char* const kL[] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                     "0110001", "0101111", "0111011", "0110111", "0001011"};
    // Indexed by the first digit, which has no bars of its own and is carried by this choice
    // alone: a leading 5 gives LGGLLG.
    static const char* const kParity[] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                          "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"};
    // An R code is the L code with bars and spaces swapped: 0 is 0001101 in L and 1110010 in R.
    auto rSet = [](int d) {
        std::string s = kL[d];
        for (char& c : s) c = c == '0' ? '1' : '0';
        return s;
    };
    std::string out = "101";
    const char* parity = kParity[digits[0] - '0'];
    for (int i = 1; i <= 6; ++i) {
        int d = digits[i] - '0';
        // The G code is the R code read backwards, so 0 becomes 0100111. In 5901234123457 the 9
        // takes its L code and the 0 after it takes this one.
        std::string r = rSet(d);
        out += parity[i - 1] == 'L' ? std::string(kL[d]) : std::string(r.rbegin(), r.rend());
    }
    out += "01010";
    for (int i = 7; i <= 12; ++i) out += rSet(digits[i] - '0');
    // The parts add up to 3 + 42 + 5 + 42 + 3 = 95 modules.
    return out + "101";
}

void DrawEan13(cv::Mat& img, const std::string& digits, int left, int top, int module, int height)
{
    std::string bars = Ean13Modules(digits);
    for (size_t i = 0; i < bars.size(); ++i)
        if (bars[i] == '1')
            cv::rectangle(img, cv::Rect(left + int(i) * module, top, module, height), cv::Scalar(0), cv::FILLED);
}

// The result for two symbols in either scanner order. The texts themselves
// may hold "&" (otpauth parameters), so the result is compared whole.
::testing::AssertionResult IsPairResult(const std::string& got, const std::string& a, const std::string& b)
{
    if (got == a + "&" + b + "&" || got == b + "&" + a + "&") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "result: " << got;
}

class QrDecodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the template must be a writable
        // array and is copied to dir_ only afterwards.
        char tmpl[] = "/tmp/ky-qr-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // imwrite takes the codec from the extension in the name, so the name also decides the file
    // format under test.
    std::string Write(const std::string& name, const cv::Mat& img)
    {
        std::string path = dir_ + "/" + name;
        EXPECT_TRUE(cv::imwrite(path, img));
        return path;
    }
    std::string WriteBytes(const std::string& name, const std::string& bytes)
    {
        std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is handed out.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static cv::Mat Blank(int w, int h) { return cv::Mat(h, w, CV_8UC1, cv::Scalar(kWhite)); }

    // Decodes with a large buffer; the result code goes to *rv.
    static std::string Decode(const std::string& path, uint32_t* rv)
    {
        std::vector<char> buf(0x10000, '\x7F');
        // The length goes in as the capacity and comes back as the size of the result, which is
        // why the string below is built from it and not from a terminator.
        uint32_t len = uint32_t(buf.size());
        *rv = KyQRDecode(path.c_str(), buf.data(), &len);
        if (*rv != KY_FIDO_OK) return {};
        return std::string(buf.data(), len);
    }

    std::string dir_;
};

TEST_F(QrDecodeTest, OneCodeGivesItsTextAndAmpersand)
{
    cv::Mat img = Blank(400, 400);
    DrawQr(img, kTotp, 40, 40, 5);
    uint32_t rv = 0;
    EXPECT_EQ(Decode(Write("one.png", img), &rv), std::string(kTotp) + "&");
    EXPECT_EQ(rv, KY_FIDO_OK);
}

TEST_F(QrDecodeTest, TwoCodesGiveBothTexts)
{
    // At 5 pixels a module each symbol is 185 pixels wide, so the two cover columns 30 to 214 and
    // 400 to 584, with a light gap between them.
    cv::Mat img = Blank(760, 400);
    DrawQr(img, kTotp, 30, 40, 5);
    DrawQr(img, kHotp, 400, 40, 5);
    uint32_t rv = 0;
    EXPECT_TRUE(IsPairResult(Decode(Write("two.png", img), &rv), kTotp, kHotp));
    EXPECT_EQ(rv, KY_FIDO_OK);
}

TEST_F(QrDecodeTest, QrCodeAndLinearBarcode)
{
    cv::Mat img = Blank(520, 560);
    DrawQr(img, kTotp, 40, 40, 4);
    DrawEan13(img, kEan13, 60, 420, 3, 100);
    uint32_t rv = 0;
    EXPECT_TRUE(IsPairResult(Decode(Write("mixed.png", img), &rv), kTotp, kEan13));
    EXPECT_EQ(rv, KY_FIDO_OK);
}

TEST_F(QrDecodeTest, ScaledNoisyAndColourScreenshots)
{
    cv::Mat sharp = Blank(420, 420);
    DrawQr(sharp, kHotp, 50, 50, 4);

    cv::Mat scaled;  // a non-integer scale blurs the module edges
    // A module of 4 pixels becomes 5.48 pixels wide, so its edges fall between pixels and turn
    // grey.
    cv::resize(sharp, scaled, cv::Size(), 1.37, 1.37, cv::INTER_AREA);

    cv::Mat noisy = sharp.clone();
    std::mt19937 rng(20261217);
    std::uniform_int_distribution<int> noise(-60, 60);
    for (int y = 0; y < noisy.rows; ++y)
        for (int x = 0; x < noisy.cols; ++x) {
            uint8_t& p = noisy.at<uint8_t>(y, x);
            // The sum is clamped, not wrapped: 255 + 10 stays 255 instead of becoming 9. White
            // pixels end at 195 or more and black ones at 60 or less, so the two stay apart.
            p = cv::saturate_cast<uint8_t>(p + noise(rng));
        }

    cv::Mat colour;  // a screenshot in colour: dark blue on pale yellow
    cv::Mat mask = sharp < 128;
    colour.create(sharp.size(), CV_8UC3);
    colour.setTo(cv::Scalar(200, 250, 255));
    colour.setTo(cv::Scalar(120, 30, 20), mask);

    struct Case {
        const char* file;
        cv::Mat img;
    } cases[] = {{"scaled.png", scaled}, {"noisy.png", noisy}, {"colour.bmp", colour}, {"grey.jpg", sharp}};
    for (const Case& c : cases) {
        uint32_t rv = 0;
        EXPECT_EQ(Decode(Write(c.file, c.img), &rv), std::string(kHotp) + "&") << c.file;
        EXPECT_EQ(rv, KY_FIDO_OK) << c.file;
    }
}

TEST_F(QrDecodeTest, ImageWithoutCodeGivesEmptyResult)
{
    cv::Mat noise(300, 300, CV_8UC1);
    cv::randu(noise, 0, 256);
    for (const std::string& path : {Write("blank.png", Blank(300, 200)), Write("noise.png", noise)}) {
        char buf[8] = "xxxxxxx";
        uint32_t len = sizeof buf;
        // No code found is a success with length 0, and not even a terminator is written; a
        // failure would leave the length as it was.
        EXPECT_EQ(KyQRDecode(path.c_str(), buf, &len), KY_FIDO_OK) << path;
        EXPECT_EQ(len, 0u) << path;
        EXPECT_STREQ(buf, "xxxxxxx") << path;
    }
}

TEST_F(QrDecodeTest, BufferExactlyLargeEnoughAndOneByteShort)
{
    cv::Mat img = Blank(400, 400);
    DrawQr(img, kTotp, 40, 40, 5);
    std::string path = Write("fit.png", img);
    const std::string want = std::string(kTotp) + "&";

    // The buffer has exactly the 80 bytes of text and ampersand, so the call must not ask for room
    // for a terminator.
    std::vector<char> exact(want.size());
    uint32_t len = uint32_t(exact.size());
    ASSERT_EQ(KyQRDecode(path.c_str(), exact.data(), &len), KY_FIDO_OK);
    EXPECT_EQ(len, want.size());
    EXPECT_EQ(std::string(exact.data(), len), want);

    // One byte short: nothing written, the length included.
    std::vector<char> shortBuf(want.size() + 8, '#');
    len = uint32_t(want.size() - 1);
    EXPECT_EQ(KyQRDecode(path.c_str(), shortBuf.data(), &len), KY_FIDO_ERR_BUFFER_TOO_SMALL);
    // The length is not raised to the size needed, so a caller cannot learn that size from this
    // error.
    EXPECT_EQ(len, want.size() - 1);
    EXPECT_EQ(std::count(shortBuf.begin(), shortBuf.end(), '#'), long(shortBuf.size()));

    // Without a buffer and without room the length stays as well.
    len = 0;
    EXPECT_EQ(KyQRDecode(path.c_str(), nullptr, &len), KY_FIDO_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 0u);
}

TEST_F(QrDecodeTest, BadArgumentsTouchNothing)
{
    char buf[4] = "abc";
    uint32_t len = 4;
    EXPECT_EQ(KyQRDecode(nullptr, buf, &len), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyQRDecode("", buf, &len), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(len, 4u);
    EXPECT_STREQ(buf, "abc");

    // The image is a readable one, so that the missing length pointer is the only reason for the
    // refusal.
    cv::Mat img = Blank(400, 400);
    DrawQr(img, kTotp, 40, 40, 5);
    EXPECT_EQ(KyQRDecode(Write("nolen.png", img).c_str(), buf, nullptr), KY_FIDO_ERR_PARAM);
}

// A PNG of one white pixel whose header then claims width x height; the
// header's checksum is made right so that only the size is wrong.
std::string PngClaiming(std::vector<uint8_t> png, uint32_t width, uint32_t height)
{
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    // The header chunk follows the 8-byte signature with 4 bytes of length and 4 of type, which
    // puts the width at 16, the height at 20 and the checksum at 29, each with its high byte
    // first.
    put32(16, width);
    put32(20, height);
    uint32_t crc = 0xFFFFFFFFu;  // CRC-32 over the chunk type and data (bytes 12..28)
    for (size_t i = 12; i < 29; ++i) {
        crc ^= png[i];
        // The bracket is all ones when the low bit is set and zero otherwise, so the polynomial is
        // applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    put32(29, ~crc);
    return std::string(png.begin(), png.end());
}

TEST_F(QrDecodeTest, FilesThatAreNotReadableImages)
{
    cv::Mat img = Blank(400, 400);
    DrawQr(img, kTotp, 40, 40, 5);
    std::vector<uint8_t> png;
    ASSERT_TRUE(cv::imencode(".png", img, png));
    std::vector<uint8_t> tiny;
    ASSERT_TRUE(cv::imencode(".png", Blank(1, 1), tiny));

    std::string sparse = dir_ + "/huge.png";  // over a gigabyte of nothing, without using the disk
    int fd = open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (1LL << 30) + 1), 0);
    close(fd);

    // Each entry fails in its own way, yet all must give the one parameter error and leave buffer
    // and length alone. The giant header claims 4.9 thousand million pixels in a file of a few
    // bytes.
    const std::string paths[] = {
        dir_ + "/missing.png",
        WriteBytes("empty.png", ""),
        WriteBytes("text.png", "otpauth://totp/not-an-image"),
        WriteBytes("truncated.png", std::string(png.begin(), png.begin() + long(png.size() / 2))),
        WriteBytes("giant.png", PngClaiming(tiny, 70000, 70000)),
        sparse,
        dir_,  // a directory
    };
    for (const std::string& path : paths) {
        char buf[4] = "abc";
        uint32_t len = 4;
        EXPECT_EQ(KyQRDecode(path.c_str(), buf, &len), KY_FIDO_ERR_PARAM) << path;
        EXPECT_EQ(len, 4u) << path;
        EXPECT_STREQ(buf, "abc") << path;
    }
}

TEST_F(QrDecodeTest, LogsThePathButNeverTheText)
{
    ASSERT_EQ(KyCommonInit(), KY_OK);
    CKyShmLogger reader;
    ASSERT_EQ(reader.Open(true), KY_OK);
    static KyLogRecord rec;
    // Older records are read away first, so that the log collected below holds only what comes
    // after this point.
    while (reader.Read(&rec)) {
    }

    cv::Mat img = Blank(400, 400);
    DrawQr(img, kTotp, 40, 40, 5);
    std::string path = Write("logged.png", img);
    uint32_t rv = 0;
    EXPECT_EQ(Decode(path, &rv), std::string(kTotp) + "&");

    std::string log;
    while (reader.Read(&rec)) log += std::string(rec.message) + "\n";
    reader.Close();
    KyCommonFinal();
    // Finding the path proves that the log was really captured; on an empty log the check for the
    // secret below would pass without meaning anything.
    EXPECT_NE(log.find("pszImgPath=" + path), std::string::npos) << log;
    EXPECT_EQ(log.find("JBFHX9CSUMMI2IFV"), std::string::npos) << log;
}

}  // namespace

// The PIV card's virtual files on a scripted card: classification, the key
// slots' objects, the access check asked of the card each time, certificate
// objects and the root-certificate file over five objects.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "DeviceConfSyntax.h"
#include "LogLines.h"
#include "MiniResult.h"
#include "PivToken/PivDeviceConf.h"
#include "PivToken/PivTlv.h"
#include "PivToken/PivVFile.h"
#include "ScriptedDevice.h"
#include "TestFiles.h"

using namespace ViZevuDorera;
using pivtest::Hex;
using pivtest::ScriptedDevice;

namespace {

// The tests share one scripted device, which keeps the commands it was sent in sent and the
// prepared answers in replies. A command with no prepared answer succeeds with no data, so many
// tests of writes script nothing and look at the sent bytes.
class PivVFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The device is reference counted. The fixture takes a reference of its own here and gives
        // it back in TearDown, so tests can read dev->sent whatever the object under test does
        // with the device.
        dev = new ScriptedDevice;
        dev->AddRef();
        vfile.SetDevice(dev);
    }
    void TearDown() override
    {
        // The device is detached before the fixture's reference goes, so vfile has let go of it by
        // the time the last Release may destroy it.
        vfile.SetDevice(nullptr);
        dev->Release();
    }
    // The commands as the card sees them, chained pieces joined: header and data.
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> Commands() const
    {
        // Pieces gather in data until a command without the chaining bit arrives; that last piece
        // supplies the header of the joined entry. The header kept is INS, P1 and P2. The class
        // byte is left out because the chaining bit makes it differ between the pieces of one
        // command.
        std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> out;
        std::vector<uint8_t> data;
        for (const auto& apdu : dev->sent) {
            // Byte 4 is the data length and the data start at byte 5. Taking exactly that many
            // bytes leaves a trailing Le out: 00CB3FFF05 5C035FFF03 00 gives the five bytes
            // 5C035FFF03. A bare five-byte command adds nothing.
            if (apdu.size() > 5) data.insert(data.end(), apdu.begin() + 5, apdu.begin() + 5 + apdu[4]);
            // Class bit 0x10 says that more pieces follow, so the data stay collected and no entry
            // is made yet.
            if (apdu[0] & 0x10) continue;
            out.push_back({std::vector<uint8_t>(apdu.begin() + 1, apdu.begin() + 4), data});
            data.clear();
        }
        return out;
    }
    // The PUT DATA writes: object tag and value.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> ObjectWrites() const
    {
        // Each write carries two TLVs in a row, 5C with the object's tag and 53 with its value.
        // The checks are EXPECT and not ASSERT because a fatal gtest assertion needs a function
        // returning void.
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
        for (const auto& c : Commands()) {
            if (c.first[0] != 0xDB) continue;
            const auto& d = c.second;
            PivTlv tag, value;
            EXPECT_EQ(PivTlvRead(d.data(), uint32_t(d.size()), &tag), KY_OK);
            EXPECT_EQ(tag.tag, 0x5Cu);
            EXPECT_EQ(PivTlvRead(d.data() + tag.size, uint32_t(d.size() - tag.size), &value), KY_OK);
            EXPECT_EQ(value.tag, 0x53u);
            uint32_t id = 0;
            // The tag bytes are big-endian: 5F, C1, 05 grow to 0x5F, 0x5FC1 and 0x5FC105.
            for (uint32_t i = 0; i < tag.length; ++i) id = id << 8 | tag.value[i];
            out.push_back({id, std::vector<uint8_t>(value.value, value.value + value.length)});
        }
        return out;
    }
    // Wraps a value as the card returns it to GET DATA, in a 53 TLV, so that a value caught by
    // ObjectWrites can be scripted as the answer to a later read.
    static std::vector<uint8_t> Answer53(const std::vector<uint8_t>& value)
    {
        KyWipedBytes out;
        PivTlvPut(out, 0x53, value.data(), uint32_t(value.size()));
        return std::vector<uint8_t>(out.begin(), out.end());
    }

    ScriptedDevice* dev = nullptr;
    CPivVFile vfile;
};

TEST(PivVFileClass, FilesAreClassifiedByDirectoryAndName)
{
    struct Case {
        const char* dir;
        const char* name;
        PivFileClass cls;
    };
    // A null and an empty directory both mean the root, and names compare without regard to case.
    // The special names count only in their own directory: cardid under mscp, or msroots in the
    // root, is an ordinary listed file. A container certificate is kxc or ksc with exactly two hex
    // digits, so kxc0 and kxc000 are listed files too. A null or empty file name is refused.
    const Case cases[] = {
        {nullptr, nullptr, PIV_FILE_REFUSED}, {"mscp", "", PIV_FILE_REFUSED},
        {nullptr, "cardid", PIV_FILE_CARDID}, {"", "CardID", PIV_FILE_CARDID},
        {nullptr, "cardcf", PIV_FILE_CARDCF}, {nullptr, "cardapps", PIV_FILE_CARDAPPS},
        {"mscp", "cmapfile", PIV_FILE_CMAPFILE}, {"MSCP", "msroots", PIV_FILE_MSROOTS},
        {"mscp", "kxc00", PIV_FILE_CNT_CERT}, {"mscp", "KSC1F", PIV_FILE_CNT_CERT},
        {"mscp", "kxc0", PIV_FILE_LISTED}, {"mscp", "kxc000", PIV_FILE_LISTED},
        {nullptr, "kxc00", PIV_FILE_LISTED}, {nullptr, "msroots", PIV_FILE_LISTED},
        {"mscp", "cardid", PIV_FILE_LISTED}, {"other", "cmapfile", PIV_FILE_LISTED},
        {nullptr, "notes", PIV_FILE_LISTED},
    };
    // The null names are replaced in the message because streaming a null char pointer is
    // undefined behaviour.
    for (const Case& c : cases)
        EXPECT_EQ(CPivVFile::ClassifyFile(c.dir, c.name), c.cls)
            << (c.dir ? c.dir : "(root)") << "/" << (c.name ? c.name : "(null)");
}

TEST(PivVFileClass, KeySlotObjectsComeFromTheOneTable)
{
    struct Case {
        uint8_t ref;
        uint32_t kind, expected;
    };
    // In both slots shown with kinds 4 and 5, the kind 5 object lies 0x40 above the kind 4 one:
    // 5FFF10 and 5FFF50 for 9A, 5FFF27 and 5FFF67 for 95. A reference that is no key slot here
    // (9B) or an unknown kind (7) gives 0, which stands for no object.
    const Case cases[] = {
        {0x9A, 4, 0x5FFF10}, {0x9A, 5, 0x5FFF50}, {0x9A, 3, 0x5FFF28}, {0x9E, 3, 0x5FFF2B},
        {0x95, 4, 0x5FFF27}, {0x95, 5, 0x5FFF67}, {0x95, 3, 0x5FFF3F}, {0x9B, 4, 0},
        {0x9A, 7, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CPivVFile::VendorObjectOfKey(c.ref, c.kind), c.expected) << int(c.ref);
    // The numbered slots run on from 5FC10D for 82, so 8B, nine further on, gives 5FC116. A
    // reference without a certificate object gives 0.
    EXPECT_EQ(CPivVFile::CertObjectOfKey(0x9C), 0x5FC10Au);
    EXPECT_EQ(CPivVFile::CertObjectOfKey(0x8B), 0x5FC116u);
    EXPECT_EQ(CPivVFile::CertObjectOfKey(0x80), 0u);
    // With a KeyInfo the object comes from the record and not from the slot table, which is why
    // the reference may be 0. The record's p11Object counts only while KEYINFO_CERT_OBJECT is set;
    // without the flag the same value is ignored.
    KeyInfo info{};
    info.p11Object = 0x5FFF30;
    EXPECT_EQ(CPivVFile::VendorObjectOfKey(0, 3, &info), 0u);
    info.flags = KEYINFO_CERT_OBJECT;
    EXPECT_EQ(CPivVFile::VendorObjectOfKey(0, 3, &info), 0x5FFF30u);
    // Both ends of the range 5FC10D to 5FC120 are tried here, and its upper neighbour 5FC121
    // below. The identifiers 5FC102 and 5FC10C lie between certificate objects but hold other
    // data, so a plain range check over them all would fail.
    for (uint32_t id : {0x5FC101u, 0x5FC105u, 0x5FC10Au, 0x5FC10Bu, 0x5FC10Du, 0x5FC120u})
        EXPECT_TRUE(CPivVFile::IsCertObject(id)) << std::hex << id;
    for (uint32_t id : {0x5FC102u, 0x5FC10Cu, 0x5FC121u, 0u})
        EXPECT_FALSE(CPivVFile::IsCertObject(id)) << std::hex << id;
}

// Which references the card is asked about, and what it answers.
struct AccessCase {
    // The condition number is the one stored with a file or directory. The replies are data and
    // status word in the order the card gives them, and asked holds the exact commands expected,
    // so an empty list means the decision is made without the card.
    uint32_t condition;
    PivAccessOp op;
    bool directory;
    std::vector<std::pair<const char*, uint16_t>> replies;
    std::vector<const char*> asked;
    KyResult expected;
};

TEST_F(PivVFileTest, AccessIsCheckedAgainstTheCardEachTime)
{
    // The first command is VERIFY without data: it uses up no try and answers 9000 if the PIN is
    // verified, or 63Cx with x tries left. The second asks about the management key, and its one
    // data byte is 01 when authenticated and 00 when not.
    const char* pin = "0020008000";
    const char* admin = "00EE010000";
    // For files, condition 1 reads freely and writes with the PIN or, failing that, the management
    // key, asked in that order. Condition 3 reads freely and writes with the management key alone.
    // Conditions 5 and 6 read with the PIN and with the management key. Directories differ:
    // condition 2 lets the management key write and condition 3 refuses a write unasked.
    // Conditions 0 and 4 are refused without a command.
    const AccessCase cases[] = {
        {1, PivAccessOp::Read, false, {}, {}, KY_OK},
        {1, PivAccessOp::Write, false, {{"", 0x9000}}, {pin}, KY_OK},
        {1, PivAccessOp::Write, false, {{"", 0x63C3}, {"01", 0x9000}}, {pin, admin}, KY_OK},
        {1, PivAccessOp::Write, false, {{"", 0x63C3}, {"00", 0x9000}}, {pin, admin}, KY_ERR_SECURITY_STATUS},
        {2, PivAccessOp::Read, false, {}, {}, KY_ERR_SECURITY_STATUS},
        {3, PivAccessOp::Read, false, {}, {}, KY_OK},
        {3, PivAccessOp::Write, false, {{"00", 0x9000}}, {admin}, KY_ERR_SECURITY_STATUS},
        {3, PivAccessOp::Write, false, {{"01", 0x9000}}, {admin}, KY_OK},
        {5, PivAccessOp::Read, false, {{"", 0x9000}}, {pin}, KY_OK},
        {6, PivAccessOp::Read, false, {{"01", 0x9000}}, {admin}, KY_OK},
        {0x80000007u, PivAccessOp::Write, false, {}, {}, KY_OK},
        {0x80000008u, PivAccessOp::Read, false, {{"", 0x63C0}}, {pin}, KY_ERR_SECURITY_STATUS},
        {0, PivAccessOp::Read, false, {}, {}, KY_ERR_SECURITY_STATUS},
        {4, PivAccessOp::Read, false, {}, {}, KY_ERR_SECURITY_STATUS},
        {1, PivAccessOp::Write, true, {{"", 0x63C2}, {"01", 0x9000}}, {pin, admin}, KY_OK},
        {2, PivAccessOp::Write, true, {{"00", 0x9000}}, {admin}, KY_ERR_SECURITY_STATUS},
        {3, PivAccessOp::Write, true, {}, {}, KY_ERR_SECURITY_STATUS},
    };
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.condition << (c.op == PivAccessOp::Read ? " read" : " write")
                                        << (c.directory ? " dir" : " file"));
        // Commands and unused answers of the previous case must go, or they would shift the
        // comparison of this one.
        dev->sent.clear();
        dev->replies.clear();
        for (const auto& r : c.replies) dev->Script(r.first, r.second);
        EXPECT_EQ(vfile.CheckAccess(c.condition, c.op, c.directory), c.expected);
        // The count is compared fatally first, since the loop below indexes sent by the expected
        // list. It also catches a needless second question, such as asking for the management key
        // after the PIN was found verified.
        ASSERT_EQ(dev->sent.size(), c.asked.size());
        for (size_t i = 0; i < c.asked.size(); ++i) EXPECT_EQ(dev->sent[i], Hex(c.asked[i]));
    }
}

TEST_F(PivVFileTest, CertificateObjectsAreWrittenAndReadInTheirFormat)
{
    // A small DER sequence stands in for the certificate: the object code wraps the bytes and does
    // not ask for a real one.
    const std::vector<uint8_t> cert = Hex("3003020105");
    ASSERT_EQ(vfile.WriteCertObject(cert.data(), uint32_t(cert.size()), 0x5FC105), KY_OK);
    ASSERT_EQ(dev->sent.size(), 1u);
    // The lengths build up from inside: 7005 with five bytes is 7, 710100 is 3 and FE00 is 2,
    // which makes the 0C of tag 53. With its two header bytes and the five of 5C035FC105 the
    // command data come to 19, or 13 hex.
    EXPECT_EQ(dev->sent[0], Hex("00DB3FFF 13 5C035FC105 530C 7005 3003020105 710100 FE00"));

    dev->Script(Hex("530C 7005 3003020105 710100 FE00"));
    uint8_t out[16];
    uint32_t len = sizeof out;
    ASSERT_EQ(vfile.ReadCertObject(0x5FC105, out, &len), KY_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + len), cert);

    struct Bad {
        const char* answer;
    };
    // Among these answers are a certificate of no bytes (7000), a 71 value of 01 where only 00 is
    // accepted, and a 71 standing where the 70 should come first. They must be reported as damage
    // and not as an empty certificate, which is what a missing object gives.
    const Bad bad[] = {{"5307 7000 710100 FE00"}, {"530A 7005 3003020105 FE00"}, {"530A 7005 3003020105 7100"},
                       {"530C 7005 3003020105 710101 FE00"}, {"5307 7105 3003020105"}, {"5305 7006 30030201"}};
    for (const Bad& b : bad) {
        dev->Script(b.answer);
        // The length goes in as the buffer's size and comes out as the data's, so it is set again
        // before each read.
        len = sizeof out;
        EXPECT_EQ(vfile.ReadCertObject(0x5FC105, out, &len), KY_ERR_BAD_DATA) << b.answer;
    }
}

TEST_F(PivVFileTest, MissingOrUnknownCertificateObjectsReadEmpty)
{
    uint8_t out[16];
    uint32_t len = sizeof out;
    // 5FC102 is no certificate object, so the answer is success with length 0 and the card is not
    // asked.
    EXPECT_EQ(vfile.ReadCertObject(0x5FC102, out, &len), KY_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(dev->sent.empty());
    // The status 6A82, object not found, also reads as success with length 0. A caller therefore
    // has to look at the length, not just at the result, to know whether there is a certificate.
    dev->Script("", 0x6A82);
    len = sizeof out;
    EXPECT_EQ(vfile.ReadCertObject(0x5FC10A, out, &len), KY_OK);
    EXPECT_EQ(len, 0u);
    // Other refusals must not pass for a missing certificate: 6982 comes back as a security error.
    dev->Script("", 0x6982);
    EXPECT_EQ(vfile.ReadCertObject(0x5FC10A, out, &len), KY_ERR_SECURITY_STATUS);
}

TEST_F(PivVFileTest, CertificateWritesOutsideTheRulesAreRefused)
{
    // This is one byte more than fits: 6144 less the 4 bytes of tag and length in front and the 5
    // closing bytes is 6135, and the buffer has 6136.
    std::vector<uint8_t> cert(6144 - 4 - 5 + 1);
    // Ten bytes would fit, so this refusal is due to the object identifier alone.
    EXPECT_EQ(vfile.WriteCertObject(cert.data(), 10, 0x5FC102), KY_ERR_INVALID_ARG);
    EXPECT_EQ(vfile.WriteCertObject(cert.data(), uint32_t(cert.size()), 0x5FC105), KY_ERR_INVALID_ARG);
    EXPECT_TRUE(dev->sent.empty());
    // Deleting an object that is not a certificate's fails without a command too: the single
    // command counted below belongs to the delete after it.
    EXPECT_EQ(vfile.DeleteCertObject(0x5FFF10), KY_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(vfile.DeleteCertObject(0x5FC101), KY_OK);
    ASSERT_EQ(dev->sent.size(), 1u);
    // Deleting is a PUT DATA with an empty 53; the object is overwritten with nothing.
    EXPECT_EQ(dev->sent[0], Hex("00DB3FFF07 5C035FC101 5300"));
}

std::vector<uint8_t> RootsFile(uint32_t n)
{
    std::vector<uint8_t> file(n);
    // i * 7 alone repeats after 256 bytes. The slowly growing i / 251 breaks that: byte 0 is 0 and
    // byte 256 is 1, so blocks swapped or shifted by 256 bytes show up in the comparison.
    for (uint32_t i = 0; i < n; ++i) file[i] = uint8_t(i * 7 + i / 251);
    return file;
}

// The card holds 6144 bytes of object: 70 82 17F7, 6135 bytes of certificate,
// 71 01 00 FE 00 fill it exactly; one byte more is refused before any APDU.
TEST_F(PivVFileTest, ACertificateFillingTheObjectExactlyIsWritten)
{
    std::vector<uint8_t> cert(6135);
    for (size_t i = 0; i < cert.size(); ++i) cert[i] = uint8_t(i * 5 + 3);
    ASSERT_EQ(vfile.WriteCertObject(cert.data(), uint32_t(cert.size()), 0x5FC10A), KY_OK);
    // The object is far larger than one command's data, which a single length byte limits to 255.
    // ObjectWrites joins the chained pieces, so one write here means one complete object.
    auto writes = ObjectWrites();
    ASSERT_EQ(writes.size(), 1u);
    const std::vector<uint8_t>& object = writes[0].second;
    ASSERT_EQ(object.size(), 6144u);
    EXPECT_EQ(std::vector<uint8_t>(object.begin(), object.begin() + 4), Hex("708217F7"));
    EXPECT_EQ(std::vector<uint8_t>(object.begin() + 4, object.end() - 5), cert);
    EXPECT_EQ(std::vector<uint8_t>(object.end() - 5, object.end()), Hex("710100FE00"));
    // The sent commands are cleared so that the last check sees the refused write alone.
    dev->sent.clear();
    cert.push_back(0);
    EXPECT_EQ(vfile.WriteCertObject(cert.data(), uint32_t(cert.size()), 0x5FC10A), KY_ERR_INVALID_ARG);
    EXPECT_TRUE(dev->sent.empty());
}

TEST_F(PivVFileTest, TheLargestRootsFileFillsFiveObjectsAndReadsBack)
{
    // Five objects of 4096 bytes hold 20480, and the four bytes of tag and length at the start
    // leave 20476 for the file.
    auto file = RootsFile(20476);
    ASSERT_EQ(vfile.WriteRoots(PIV_ROOTS_FIRST_OBJECT, PIV_ROOTS_MAX_OBJECTS, file.data(), 20476), KY_OK);
    auto writes = ObjectWrites();
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[0].first, 0x5FFF05u);
    // The header appears once and gives the length of the whole file, 4FFC or 20476, not that of
    // the first piece. The first object therefore carries 4092 bytes of the file and the next four
    // carry 4096 raw bytes each.
    EXPECT_EQ(std::vector<uint8_t>(writes[0].second.begin(), writes[0].second.begin() + 4), Hex("82824FFC"));
    EXPECT_EQ(writes[0].second.size(), 4096u);
    for (uint32_t i = 1; i < 5; ++i) {
        EXPECT_EQ(writes[i].first, 0x5FFF05u + i);
        EXPECT_EQ(writes[i].second.size(), 4096u);
    }
    // The written values are played back as the card's answers in the same order, so the reader is
    // tested against what the writer really produced.
    for (const auto& w : writes) dev->Script(Answer53(w.second));
    // Eight bytes beyond the stated length hold 0xCD, and the loop at the end shows that the read
    // did not touch them.
    std::vector<uint8_t> back(20476 + 8, 0xCD);
    uint32_t len = 20476;
    ASSERT_EQ(vfile.ReadRoots(back.data(), &len), KY_OK);
    EXPECT_EQ(len, 20476u);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 20476), file);
    for (size_t i = 20476; i < back.size(); ++i) ASSERT_EQ(back[i], 0xCD);
}

TEST_F(PivVFileTest, ARootsFileOneByteTooLargeIsRefused)
{
    auto file = RootsFile(20477);
    // The size is checked before the first object goes out. A refusal halfway would leave the
    // card's former file partly overwritten.
    EXPECT_EQ(vfile.WriteRoots(PIV_ROOTS_FIRST_OBJECT, PIV_ROOTS_MAX_OBJECTS, file.data(), 20477), KY_ERR_NO_KEY_SLOT);
    EXPECT_TRUE(dev->sent.empty());
}

TEST_F(PivVFileTest, EmptyRootsAndTheirSizeQuery)
{
    // An empty file is stored as 82 01 00, a single zero byte, so that it can be told from a
    // deleted one, which is an empty object.
    ASSERT_EQ(vfile.WriteRoots(PIV_ROOTS_FIRST_OBJECT, PIV_ROOTS_MAX_OBJECTS, nullptr, 0), KY_OK);
    ASSERT_EQ(ObjectWrites().size(), 1u);
    EXPECT_EQ(ObjectWrites()[0].second, Hex("820100"));
    dev->Script("5303 820100");
    uint32_t len = 0;
    // With a null buffer the call only reports the length. That length is 1 and not 0, because the
    // stored zero byte counts as content.
    EXPECT_EQ(vfile.ReadRoots(nullptr, &len), KY_OK);
    EXPECT_EQ(len, 1u);
    dev->Script("5303 820100");
    // The 0xCD is there to show that the zero afterwards was really written by the read.
    uint8_t one = 0xCD;
    len = 1;
    EXPECT_EQ(vfile.ReadRoots(&one, &len), KY_OK);
    EXPECT_EQ(one, 0);
    // Two bytes do not fit into one: the result is KY_ERR_MORE_DATA and the length tells the
    // caller what to allocate.
    dev->Script("5304 82020102");
    uint8_t small[1];
    len = 1;
    EXPECT_EQ(vfile.ReadRoots(small, &len), KY_ERR_MORE_DATA);
    EXPECT_EQ(len, 2u);
    // An object with nothing in it, as a delete leaves it, means that there is no file.
    dev->Script("5300");
    len = 1;
    EXPECT_EQ(vfile.ReadRoots(small, &len), KY_ERR_FILE_NOT_FOUND);
}

TEST_F(PivVFileTest, DamagedRootsAreBadData)
{
    struct Case {
        std::vector<const char*> answers;
    };
    // In the last case the length 0A asks for ten bytes. The five objects allowed bring 2, 2, 2, 2
    // and 1, which is nine, so the read has to stop although a sixth answer is waiting. In the
    // third, one byte is missing after the first object and the next piece brings two.
    const Case cases[] = {
        {{"5303 830100"}},                     // another tag
        {{"5302 8285"}},                       // a length field of five bytes
        {{"5303 820201", "5302 0203"}},        // a piece longer than what is missing
        {{"5304 820A0102", "5302 0304", "5302 0506", "5302 0708", "5301 09", "5301 0A"}},  // a sixth object
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers[0]);
        // A case may end before its answers are used up, so the queue is emptied for each one.
        dev->replies.clear();
        for (const char* a : c.answers) dev->Script(a);
        uint8_t out[16];
        uint32_t len = sizeof out;
        EXPECT_EQ(vfile.ReadRoots(out, &len), KY_ERR_BAD_DATA);
    }
}

TEST_F(PivVFileTest, AFailedLaterRootsObjectEmptiesTheFirst)
{
    // The first object's command data are 4096 bytes of value, 4 of tag and length of the 53 and 5
    // naming the object: 4105, or 17 pieces of at most 255. The second holds the other 908 bytes
    // of 5004, and with the same 9 added makes 917, or 4 pieces.
    auto file = RootsFile(5000);
    // The first object goes out in 17 pieces, the second in 4: its last fails.
    for (int i = 0; i < 17 + 3; ++i) dev->Script("", 0x9000);
    dev->Script("", 0x6A84);
    EXPECT_EQ(vfile.WriteRoots(PIV_ROOTS_FIRST_OBJECT, PIV_ROOTS_MAX_OBJECTS, file.data(), 5000), KY_ERR_CARD_FULL);
    auto writes = ObjectWrites();
    // The three writes are the first object, the second whose last piece failed, and the first
    // again. The first object's header promises 5000 bytes, which a reader would seek in objects
    // that were not completed, so it is replaced by an empty file. The caller still gets the error
    // of the failed write, not the success of this clean-up.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[2].first, 0x5FFF05u);
    EXPECT_EQ(writes[2].second, Hex("820100"));
}

TEST_F(PivVFileTest, RootsBeyondTheObjectLimitAreDropped)
{
    auto file = RootsFile(5000);
    // With a limit of one object the call succeeds and writes the first 4096 bytes of the 5004
    // only, so success does not mean that the whole file was stored. This differs from a file too
    // large for five objects, which is refused.
    EXPECT_EQ(vfile.WriteRoots(PIV_ROOTS_FIRST_OBJECT, 1, file.data(), 5000), KY_OK);
    auto writes = ObjectWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].second.size(), 4096u);
}

TEST(PivVFileRecords, LayoutsOfTheStoredRecords)
{
    // These records are stored as their raw bytes, as StoredMap and StoreList do here, so a change
    // in size or offset would make existing data unreadable.
    EXPECT_EQ(sizeof(ContainerRecord), 112u);
    EXPECT_EQ(sizeof(KeyInfo), 12u);
    EXPECT_EQ(sizeof(VirtualFileEntry), 16u);
    ContainerRecord r{};
    r.exKey.keyRef = 0x9A;
    r.exKey.certObject = 0x5FC105;
    // The bytes are looked at directly to fix the offsets: the key reference at 100 and the
    // certificate object at 104.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&r);
    EXPECT_EQ(b[100], 0x9A);
    EXPECT_EQ(std::vector<uint8_t>(b + 104, b + 108), Hex("05C15F00"));  // little-endian
}


// The device-information record with the serial "abc" (MD5 900150983CD2...).
std::vector<uint8_t> DeviceInfo(const std::string& serial)
{
    // The length of the serial is at byte 23 and its characters start at 24; the record is filled
    // up to at least 40 bytes. For "abc" 27 bytes would do, and the record has 40.
    std::vector<uint8_t> record(std::max<size_t>(24 + serial.size(), 40), 0);
    record[23] = uint8_t(serial.size());
    std::copy(serial.begin(), serial.end(), record.begin() + 24);
    return record;
}

const char* const kAbcMd5 = "900150983CD24FB0D6963F7D28E17F72";

// For tests of the file list, which lives in the device's cache under the card's id and not in a
// card object. The id is fetched in SetUp, and since vfile keeps it, the answers a test scripts
// later are not used up by that question.
class PivVFileListTest : public PivVFileTest {
protected:
    void SetUp() override
    {
        PivVFileTest::SetUp();
        dev->Script(DeviceInfo("abc"));
        const uint8_t* id = nullptr;
        ASSERT_EQ(vfile.GetCardId(&id), KY_OK);
        // Forgets the command for the device information, so that tests count just their own.
        dev->sent.clear();
    }
    // Returns the stored bytes of a cache item, or null if there is none. Tests need the
    // difference: a deleted list file leaves an item of size 0, while a list that was not yet
    // written has no item at all.
    std::vector<uint8_t>* Item(const char* name)
    {
        auto id = Hex(kAbcMd5);
        auto it = dev->cache.find(ScriptedDevice::CacheKey(id.data(), name));
        return it == dev->cache.end() ? nullptr : &it->second.second;
    }
    // Writes the entries straight into the cache, past the checks of the file calls, so that tests
    // can set up full or damaged lists.
    void StoreList(const std::vector<VirtualFileEntry>& list)
    {
        auto id = Hex(kAbcMd5);
        dev->WriteCache(id.data(), 1, "kymdvfilelist", reinterpret_cast<const uint8_t*>(list.data()),
                        uint32_t(list.size() * sizeof(VirtualFileEntry)));
    }
    static VirtualFileEntry Entry(const char* name, bool dir, uint16_t children = 0, uint32_t access = 1)
    {
        // Zeroing first gives a short name its NUL and its padding, which matter because the entry
        // is stored and compared as raw bytes.
        VirtualFileEntry e{};
        e.accessCondition = access;
        e.childCount = children;
        e.isDirectory = dir;
        memcpy(e.name, name, strnlen(name, sizeof e.name));  // not NUL-terminated when full
        return e;
    }
    std::vector<std::string> Names(const char* dir)
    {
        std::vector<std::string> names;
        EXPECT_EQ(vfile.ListFileNames(dir, &names), KY_OK);
        return names;
    }
};

TEST_F(PivVFileTest, TheCardIdIsTheMd5OfTheSerialAskedOnce)
{
    dev->Script(DeviceInfo("abc"));
    const uint8_t* id = nullptr;
    ASSERT_EQ(vfile.GetCardId(&id), KY_OK);
    EXPECT_EQ(std::vector<uint8_t>(id, id + 16), Hex(kAbcMd5));
    // The second call is answered from what vfile kept; the single command counted below shows it.
    EXPECT_EQ(vfile.GetCardId(&id), KY_OK);
    ASSERT_EQ(dev->sent.size(), 1u);
    EXPECT_EQ(dev->sent[0], Hex("005C000000"));
    // The id is kept per object, so a new one has to ask again. An empty serial is then refused
    // instead of being hashed, as its digest would be the same for different cards.
    CPivVFile other;
    other.SetDevice(dev);
    dev->Script(DeviceInfo(""));
    EXPECT_EQ(other.GetCardId(&id), KY_ERR_BAD_DATA);
}

TEST_F(PivVFileListTest, AFreshCardStoresItsListWithMscpAtTheFirstWrite)
{
    std::vector<VirtualFileEntry> list;
    // With nothing stored, reading supplies a list with one entry in memory and does not save it.
    // Only the change below writes the list, then with both entries.
    ASSERT_EQ(vfile.ReadFileList(&list), KY_OK);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(Item("kymdvfilelist"), nullptr);
    ASSERT_EQ(vfile.VFCreateDirectory("certs", 2), KY_OK);
    ASSERT_NE(Item("kymdvfilelist"), nullptr);
    // Each entry takes 16 bytes: the access condition in 4 and the child count in 2, both
    // little-endian, then the directory flag, and 9 for the name with its NUL.
    EXPECT_EQ(*Item("kymdvfilelist"),
              Hex("01000000 0000 01 6D73637000000000 00  02000000 0000 01 6365727473000000 00"));
}

TEST_F(PivVFileListTest, AListFileReadsItsZerosAndEmptyOncePurged)
{
    // A new list file has its size at once and reads as that many zeros. Its content is a cache
    // item of its own, under a path built from directory and name.
    ASSERT_EQ(vfile.ListFileCreate("mscp", "kxc00", 10, 1), KY_OK);
    ASSERT_NE(Item("\\kymdvfile\\mscp\\kxc00"), nullptr);
    uint8_t out[16];
    memset(out, 0xCD, sizeof out);
    uint32_t len = sizeof out;
    ASSERT_EQ(vfile.ListFileRead("mscp", "kxc00", out, &len), KY_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + len), std::vector<uint8_t>(10, 0));
    uint32_t size = 0, access = 0;
    ASSERT_EQ(vfile.ListFileInfo("mscp", "KXC00", &size, &access), KY_OK);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(access, 1u);
    // The cache may lose the content while the list still names the file. Reading then succeeds
    // with length 0; the file is missing only once the list is gone as well.
    dev->cache.erase(ScriptedDevice::CacheKey(Hex(kAbcMd5).data(), "\\kymdvfile\\mscp\\kxc00"));
    len = sizeof out;
    ASSERT_EQ(vfile.ListFileRead("mscp", "kxc00", out, &len), KY_OK);
    EXPECT_EQ(len, 0u);
    dev->cache.clear();
    EXPECT_EQ(Names("mscp"), std::vector<std::string>{});
    EXPECT_EQ(vfile.ListFileRead("mscp", "kxc00", out, &len), KY_ERR_FILE_NOT_FOUND);
}

TEST_F(PivVFileListTest, ARootFileAfterMscpFilesIsNoFileOfMscp)
{
    // Files are created for mscp, the root and app in turn, and kxc02 comes after app's file.
    // Which directory a file belongs to must therefore not follow from the order of creation.
    ASSERT_EQ(vfile.ListFileCreate("mscp", "kxc00", 0, 1), KY_OK);
    ASSERT_EQ(vfile.ListFileCreate("mscp", "ksc01", 0, 1), KY_OK);
    ASSERT_EQ(vfile.ListFileCreate(nullptr, "notes", 4, 1), KY_OK);
    ASSERT_EQ(vfile.VFCreateDirectory("app", 1), KY_OK);
    ASSERT_EQ(vfile.ListFileCreate("app", "one", 0, 1), KY_OK);
    ASSERT_EQ(vfile.ListFileCreate("mscp", "kxc02", 0, 1), KY_OK);
    EXPECT_EQ(Names("mscp"), (std::vector<std::string>{"kxc00", "ksc01", "kxc02"}));
    EXPECT_EQ(Names("app"), std::vector<std::string>{"one"});
    EXPECT_EQ(Names(nullptr), std::vector<std::string>{"notes"});
    EXPECT_EQ(vfile.VFDeleteDirectory("mscp"), KY_ERR_DIR_NOT_EMPTY);
    EXPECT_EQ(vfile.ListFileDelete("mscp", "ksc01"), KY_OK);
    EXPECT_EQ(Names("mscp"), (std::vector<std::string>{"kxc00", "kxc02"}));
    // Deleting empties the content item and takes the name off the list; the item itself stays in
    // the cache with size 0.
    EXPECT_EQ(Item("\\kymdvfile\\mscp\\ksc01")->size(), 0u);
    EXPECT_EQ(vfile.ListFileDelete("mscp", "ksc01"), KY_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(vfile.ListFileDelete("nodir", "x"), KY_ERR_DIR_NOT_FOUND);
    EXPECT_EQ(vfile.VFDeleteDirectory("nodir"), KY_ERR_DIR_NOT_FOUND);
    // Deleting the root directory clears the whole list, although it still holds files and mscp
    // alone would be refused as not empty. The list's item remains with size 0 and reads like that
    // of a fresh card.
    EXPECT_EQ(vfile.VFDeleteDirectory(""), KY_OK);
    EXPECT_EQ(Item("kymdvfilelist")->size(), 0u);
    EXPECT_EQ(Names(nullptr), std::vector<std::string>{});
}

TEST_F(PivVFileListTest, NamesAlreadyTakenAndAFullList)
{
    // Files and directories of the root share one set of names, compared without regard to case: a
    // directory cannot take a file's name, nor a file a directory's.
    ASSERT_EQ(vfile.ListFileCreate(nullptr, "notes", 0, 1), KY_OK);
    EXPECT_EQ(vfile.VFCreateDirectory("notes", 1), KY_ERR_ALREADY_EXISTS);
    EXPECT_EQ(vfile.VFCreateDirectory("MSCP", 1), KY_ERR_ALREADY_EXISTS);
    EXPECT_EQ(vfile.ListFileCreate(nullptr, "mscp", 0, 1), KY_ERR_ALREADY_EXISTS);
    EXPECT_EQ(vfile.ListFileCreate(nullptr, "NOTES", 0, 1), KY_ERR_ALREADY_EXISTS);
    EXPECT_EQ(vfile.ListFileCreate(nullptr, "big", PIV_LIST_FILE_MAX_SIZE + 1, 1), KY_ERR_INVALID_ARG);
    std::vector<VirtualFileEntry> list{Entry("mscp", true)};
    char name[9];
    // Together with mscp the loop fills the list to exactly PIV_VFILE_MAX_ENTRIES, so that one
    // more file or directory finds no room.
    for (int i = 1; i < int(PIV_VFILE_MAX_ENTRIES); ++i) {
        snprintf(name, sizeof name, "f%d", i);
        list.push_back(Entry(name, false));
    }
    StoreList(list);
    EXPECT_EQ(vfile.VFCreateDirectory("d514", 1), KY_ERR_NO_KEY_SLOT);
    EXPECT_EQ(vfile.ListFileCreate("mscp", "kxc00", 0, 1), KY_ERR_NO_KEY_SLOT);
    list.erase(list.begin());  // 512 entries without mscp: no room for it
    list.push_back(Entry("last", false));
    StoreList(list);
    std::vector<VirtualFileEntry> read;
    // Reading adds a missing mscp, which would make one entry more than the maximum, so even the
    // read fails here.
    EXPECT_EQ(vfile.ReadFileList(&read), KY_ERR_BUFFER_TOO_SMALL);
}

TEST_F(PivVFileListTest, DamagedListsAreBadDataOrRepaired)
{
    auto id = Hex(kAbcMd5);
    // A list has to be a whole number of 16-byte entries; 17 bytes are refused and not cut down to
    // one entry.
    std::vector<uint8_t> odd(17, 0);
    dev->WriteCache(id.data(), 1, "kymdvfilelist", odd.data(), uint32_t(odd.size()));
    std::vector<VirtualFileEntry> list;
    EXPECT_EQ(vfile.ReadFileList(&list), KY_ERR_BAD_DATA);
    // Child counts beyond the list, before and after "mscp", and a name without its NUL.
    VirtualFileEntry unterminated = Entry("x", false);
    memset(unterminated.name, 'n', sizeof unterminated.name);
    StoreList({Entry("a", true, 9), unterminated, Entry("mscp", true, 0, 6), Entry("b", true, 40)});
    ASSERT_EQ(vfile.ReadFileList(&list), KY_OK);
    ASSERT_EQ(list.size(), 4u);
    // A child count is lowered to the number of entries that follow. Three come after "a", so its
    // 9 becomes 3; none come after "b", so its 40 becomes 0. The ninth name byte is set to NUL,
    // and mscp gets access condition 1 whatever was stored.
    EXPECT_EQ(list[0].childCount, 3u);
    EXPECT_EQ(list[1].name[8], '\0');
    EXPECT_EQ(list[2].accessCondition, 1u);
    EXPECT_EQ(list[3].childCount, 0u);
    EXPECT_EQ(Names("a"), std::vector<std::string>{"nnnnnnnn"});  // stops at the next directory
}

TEST_F(PivVFileListTest, ListFilesAreCheckedAgainstTheCard)
{
    // Condition 6 needs the management key for reading as well as for writing, so one question to
    // the card decides each of the first two calls.
    StoreList({Entry("mscp", true), Entry("adm", false, 0, 6)});
    uint8_t out[4];
    uint32_t len = sizeof out;
    dev->Script("00");  // management key not authenticated
    EXPECT_EQ(vfile.ListFileRead(nullptr, "adm", out, &len), KY_ERR_SECURITY_STATUS);
    ASSERT_EQ(dev->sent.size(), 1u);
    EXPECT_EQ(dev->sent[0], Hex("00EE010000"));
    dev->Script("01");
    EXPECT_EQ(vfile.ListFileWrite(nullptr, "adm", out, 4), KY_OK);
    EXPECT_EQ(*Item("\\kymdvfile\\adm"), std::vector<uint8_t>(out, out + 4));
    // A new directory in the root needs the PIN or the management key. The card denies both, so
    // the call is refused.
    dev->Script("", 0x63C3);
    dev->Script("00");
    EXPECT_EQ(vfile.VFCreateDirectory("d", 1), KY_ERR_SECURITY_STATUS);
}


// One operation with the card's answers and the exact commands it must cause. An empty command
// list is a claim too: the call has to be decided without the card.
struct FileOpCase {
    const char* name;
    std::vector<std::pair<const char*, uint16_t>> replies;
    std::vector<const char*> apdus;
    KyResult expected;
    std::function<KyResult(CPivVFile&)> call;
};

// Each class of file under each operation: where it goes on the card.
TEST_F(PivVFileListTest, EachClassOfFileUnderEachOperation)
{
    const std::vector<uint8_t> four = Hex("01020304");
    // Creating first asks with E9 about the object: the answer 01 or the status 6A82 lets the
    // create go on, and 00 means that it exists. The file then starts as zeros of the given size.
    // Writing cardid reads the object first and replaces just the 16 bytes under tag 34, padding a
    // shorter value with zeros. Writing msroots has vfile check the access itself, while cardapps
    // goes straight to PUT DATA.
    const FileOpCase cases[] = {
        {"CreateCardcf",
         {{"01", 0x9000}},
         {"00E9000008 5C035FFF03 1D0101", "00DB3FFF0F 5C035FFF03 5308 8106 000000000000"},
         KY_OK, [](CPivVFile& v) { return v.VFCreateFile(nullptr, "cardcf", 6, 1); }},
        {"CreateCardcfPresent", {{"00", 0x9000}}, {"00E9000008 5C035FFF03 1D0101"}, KY_ERR_ALREADY_EXISTS,
         [](CPivVFile& v) { return v.VFCreateFile(nullptr, "cardcf", 0, 1); }},
        {"CreateCardcfOfSize5", {}, {}, KY_ERR_INVALID_ARG,
         [](CPivVFile& v) { return v.VFCreateFile(nullptr, "cardcf", 5, 1); }},
        {"CreateCardappsEmpty", {{"", 0x6A82}}, {"00E9000008 5C035FFF02 1D0101", "00DB3FFF09 5C035FFF02 5302 8100"},
         KY_OK, [](CPivVFile& v) { return v.VFCreateFile(nullptr, "cardapps", 0, 1); }},
        {"CreateCardappsOfCondition3", {}, {}, KY_ERR_INVALID_ARG,
         [](CPivVFile& v) { return v.VFCreateFile(nullptr, "cardapps", 8, 3); }},
        {"CreateCardid", {}, {}, KY_OK, [](CPivVFile& v) { return v.VFCreateFile("", "cardid", 16, 3); }},
        {"CreateCardidOfCondition1", {}, {}, KY_ERR_INVALID_ARG,
         [](CPivVFile& v) { return v.VFCreateFile("", "cardid", 16, 1); }},
        {"CreateMsrootsEmpty", {{"01", 0x9000}}, {"00E9000008 5C035FFF05 1D0101", "00DB3FFF0A 5C035FFF05 5303 820100"},
         KY_OK, [](CPivVFile& v) { return v.VFCreateFile("mscp", "msroots", 0, 1); }},
        {"CreateCmapfile", {}, {}, KY_ERR_PARAM, [](CPivVFile& v) { return v.VFCreateFile("mscp", "cmapfile", 0, 1); }},
        {"ReadCmapfile", {}, {}, KY_ERR_PARAM,
         [](CPivVFile& v) {
             uint32_t len = 0;
             return v.VFReadFile("mscp", "cmapfile", nullptr, &len);
         }},
        {"CreateEmptyName", {}, {}, KY_ERR_PARAM, [](CPivVFile& v) { return v.VFCreateFile("mscp", "", 0, 1); }},
        {"DeleteCardid", {}, {}, KY_OK, [](CPivVFile& v) { return v.VFDeleteFile(nullptr, "cardid"); }},
        {"DeleteCardcf", {}, {"00DB3FFF07 5C035FFF03 5300"}, KY_OK,
         [](CPivVFile& v) { return v.VFDeleteFile(nullptr, "cardcf"); }},
        {"DeleteMsroots", {}, {"00DB3FFF07 5C035FFF05 5300"}, KY_OK,
         [](CPivVFile& v) { return v.VFDeleteFile("mscp", "msroots"); }},
        {"WriteCardapps", {}, {"00DB3FFF0D 5C035FFF02 5306 810401020304"}, KY_OK,
         [four](CPivVFile& v) { return v.VFWriteFile(nullptr, "cardapps", four.data(), 4); }},
        {"WriteCardidPadded",
         {{"5314 3410 A0A1A2A3A4A5A6A7A8A9AAABACADAEAF FE00", 0x9000}},
         {"00CB3FFF05 5C035FC102 00", "00DB3FFF1B 5C035FC102 5314 3410 01020304000000000000000000000000 FE00"},
         KY_OK, [four](CPivVFile& v) { return v.VFWriteFile(nullptr, "cardid", four.data(), 4); }},
        {"WriteCardidOf17", {}, {}, KY_ERR_PARAM,
         [](CPivVFile& v) {
             // The cardid has 16 bytes; one more is refused before the object is read.
             uint8_t b[17] = {};
             return v.VFWriteFile(nullptr, "cardid", b, 17);
         }},
        {"WriteMsrootsNeedsTheUser", {{"", 0x63C3}, {"00", 0x9000}}, {"0020008000", "00EE010000"},
         KY_ERR_SECURITY_STATUS, [four](CPivVFile& v) { return v.VFWriteFile("mscp", "msroots", four.data(), 4); }},
        {"WriteMsroots", {{"", 0x9000}}, {"0020008000", "00DB3FFF0D 5C035FFF05 5306 820401020304"}, KY_OK,
         [four](CPivVFile& v) { return v.VFWriteFile("mscp", "msroots", four.data(), 4); }},
        {"ReadCardcf", {{"5308 8106 010203040506", 0x9000}}, {"00CB3FFF05 5C035FFF03 00"}, KY_OK,
         [](CPivVFile& v) {
             uint8_t out[6];
             uint32_t len = sizeof out;
             KyResult r = v.VFReadFile(nullptr, "cardcf", out, &len);
             // The loop below compares results and commands only, so the content read is checked
             // here in the case itself.
             EXPECT_EQ(std::vector<uint8_t>(out, out + len), Hex("010203040506"));
             return r;
         }},
        {"InfoCardapps", {{"530A 8108 0000000000000000", 0x9000}}, {"00CB3FFF05 5C035FFF02 00"}, KY_OK,
         [](CPivVFile& v) {
             uint32_t size = 0, access = 0;
             KyResult r = v.VFGetFileInfo(nullptr, "cardapps", &size, &access);
             // The size is the length under tag 81, here 08, without the headers around it. The
             // access condition is not read from the card.
             EXPECT_EQ(size, 8u);
             EXPECT_EQ(access, 1u);
             return r;
         }},
        {"InfoCardid", {}, {}, KY_OK,
         [](CPivVFile& v) {
             uint32_t size = 0, access = 0;
             KyResult r = v.VFGetFileInfo(nullptr, "cardid", &size, &access);
             // Size and condition of cardid are fixed values, which is why this case lists no
             // command.
             EXPECT_EQ(size, 16u);
             EXPECT_EQ(access, 3u);
             return r;
         }},
        {"InfoMsroots", {{"5305 8203 AABBCC", 0x9000}}, {"00CB3FFF05 5C035FFF05 00"}, KY_OK,
         [](CPivVFile& v) {
             uint32_t size = 0, access = 0;
             KyResult r = v.VFGetFileInfo("mscp", "msroots", &size, &access);
             // The size comes from the length field after tag 82 in the first object, so one read
             // is enough even for a file spread over several.
             EXPECT_EQ(size, 3u);
             EXPECT_EQ(access, 1u);
             return r;
         }},
        {"CreateContainerCertAsListFile", {}, {"0020008000"}, KY_OK,
         [](CPivVFile& v) { return v.VFCreateFile("mscp", "kxc00", 2, 1); }},
    };
    for (const FileOpCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one vfile and cache, but each starts with no commands and no answers
        // left over.
        dev->sent.clear();
        dev->replies.clear();
        for (const auto& r : c.replies) dev->Script(r.first, r.second);
        EXPECT_EQ(c.call(vfile), c.expected);
        ASSERT_EQ(dev->sent.size(), c.apdus.size());
        for (size_t i = 0; i < c.apdus.size(); ++i) EXPECT_EQ(dev->sent[i], Hex(c.apdus[i])) << i;
    }
    // The last case went into the file list and not to a card object; its entry is still there
    // after the loop, with the size it was created with.
    uint32_t size = 0, access = 0;
    ASSERT_EQ(vfile.VFGetFileInfo("mscp", "kxc00", &size, &access), KY_OK);
    EXPECT_EQ(size, 2u);
}

TEST_F(PivVFileListTest, TheRootListsCardcfAndCardappsOnlyWhenPresent)
{
    // The card is asked for cardcf and then cardapps. An empty object and the status 6A82 both
    // count as absent, while cardid is listed without either.
    dev->Script("5300");
    dev->Script("", 0x6A82);
    char names[64];
    uint32_t len = sizeof names;
    ASSERT_EQ(vfile.VFEnumFiles(nullptr, names, &len), KY_OK);
    // Each name ends in a NUL and one more closes the list, so the expected string needs its
    // explicit length.
    EXPECT_EQ(std::string(names, len), std::string("cardid\0\0", 8));
    dev->Script("5308 8106 000000000000");
    dev->Script("", 0x6A82);
    ASSERT_EQ(vfile.ListFileCreate(nullptr, "notes", 0, 1), KY_OK);
    // Starts the queue afresh, so that answers scripted before the create cannot shift those of
    // the next listing.
    dev->replies.clear();
    dev->Script("5308 8106 000000000000");
    dev->Script("", 0x6A82);
    len = 10;
    EXPECT_EQ(vfile.VFEnumFiles(nullptr, names, &len), KY_ERR_BUFFER_TOO_SMALL);
    // The length needed is reported on failure: 7 for cardid, 7 for cardcf and 6 for notes with
    // their NULs, and 1 for the closing one, which makes 21.
    EXPECT_EQ(len, 21u);
    dev->Script("5308 8106 000000000000");
    dev->Script("", 0x6A82);
    len = sizeof names;
    ASSERT_EQ(vfile.VFEnumFiles("", names, &len), KY_OK);
    EXPECT_EQ(std::string(names, len), std::string("cardid\0cardcf\0notes\0\0", 21));
    len = sizeof names;
    ASSERT_EQ(vfile.VFEnumFiles("mscp", names, &len), KY_OK);
    // A directory with no listed files gives length 0, without even the closing NUL. An unknown
    // directory is an error instead.
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(vfile.VFEnumFiles("none", names, &len), KY_ERR_DIR_NOT_FOUND);
}


// A record's name has room for 40 UTF-16 units and may fill them without a NUL, hence the limit.
// The plain cast to char suits the ASCII names used here.
std::string Text(const char16_t* name)
{
    std::string out;
    for (size_t i = 0; i < 40 && name[i]; ++i) out += char(name[i]);
    return out;
}

// Key metadata as the card gives it: tag 01 holds the algorithm, 11 for P-256 and 14 for P-384,
// and tag 04 the public key. The point is 04 followed by both coordinates: 128 hex digits are 64
// bytes, which gives the lengths 41 (65) and, with the two header bytes, 43 (67).
const std::string kP256Meta = "010111 02020102 030101 0443 8641 04" + std::string(128, 'A');
const std::string kP384Meta = "010114 02020101 030102 0463 8661 04" + std::string(192, 'B');

// Builds the card's answer for the stored container map: the raw records in a TLV with tag 81
// inside the 53.
std::vector<uint8_t> StoredMap(const std::vector<ContainerRecord>& records)
{
    KyWipedBytes inner, value, answer;
    PivTlvPut(inner, 0x81, reinterpret_cast<const uint8_t*>(records.data()),
              uint32_t(records.size() * sizeof(ContainerRecord)));
    PivTlvPut(answer, 0x53, inner.data(), uint32_t(inner.size()));
    return std::vector<uint8_t>(answer.begin(), answer.end());
}

TEST_F(PivVFileListTest, KeysIn9AAnd9CWithoutAStoredMapGiveTwoRecords9CFirst)
{
    // The answers must follow the order of the questions: 9C, 9A, 9D and 9E, then the stored map.
    // The certificate is asked for only after a slot has shown a key, so 9D and 9E take one answer
    // each.
    dev->Script(kP256Meta);                                   // 9C
    dev->Script("530C 7005 3003020105 710100 FE00");           // its certificate 5FC10A
    dev->Script(kP384Meta);                                   // 9A
    dev->Script("", 0x6A82);                                  // no certificate 5FC105
    dev->Script("", 0x6A82);                                  // 9D
    dev->Script("", 0x6A82);                                  // 9E
    dev->Script("", 0x6A82);                                  // no stored map
    ContainerRecord records[24];
    uint32_t count = 24;
    ASSERT_EQ(vfile.ReadCntMapFile(records, &count), KY_OK);
    ASSERT_EQ(count, 2u);
    const ContainerRecord& c = records[0];
    // The first record found becomes the default container when no map is stored; the one for 9A
    // is just valid.
    EXPECT_EQ(c.flags, CONTAINER_VALID | CONTAINER_DEFAULT);
    EXPECT_EQ(c.keyRef, 0x9C);
    EXPECT_EQ(c.exKey.keyRef, 0x9C);
    EXPECT_EQ(c.exKey.alg, 0x11);
    // The value 7 is the two key bits, 3, plus 4 for the certificate that was found. The record
    // for 9A has none and stays at 3.
    EXPECT_EQ(c.exKey.flags, 7);
    EXPECT_EQ(uint32_t(c.exKey.certObject), 0x5FC10Au);
    EXPECT_EQ(uint32_t(c.exKeySize), 256u);
    std::string name = Text(c.name);
    ASSERT_EQ(name.size(), 36u);
    EXPECT_EQ(name.substr(0, 14), "88D89BA2-C6B5-");
    // The name's last group is built from the slot: it begins with the key reference 9C and ends
    // with the certificate object 5FC10A. Without a certificate the digits after the reference are
    // zeros, as for 9A.
    EXPECT_EQ(name.substr(24), "9C01005FC10A");
    const ContainerRecord& a = records[1];
    EXPECT_EQ(a.flags, CONTAINER_VALID);
    EXPECT_EQ(a.keyRef, 0x9A);
    EXPECT_EQ(a.exKey.flags, 3);
    EXPECT_EQ(uint32_t(a.exKeySize), 384u);
    EXPECT_EQ(Text(a.name).substr(24), "9A0000000000");
    EXPECT_EQ(dev->sent.back(), Hex("00CB3FFF05 5C035FFF04 00"));
}

TEST_F(PivVFileListTest, AStoredMapHolding9CKeepsItsRecordWithTheCardsSizes)
{
    ContainerRecord stored{};
    stored.name[0] = u'S';
    stored.flags = CONTAINER_VALID | CONTAINER_DEFAULT;
    // The stored size and algorithm contradict the P-256 key scripted for the slot on purpose, to
    // show which side wins: the name and the flags come from the map, the algorithm and the size
    // from the card.
    stored.exKeySize = 2048;
    stored.exKey.keyRef = 0x9C;
    stored.exKey.alg = 0x07;
    stored.exKey.flags = 3;
    dev->Script(kP256Meta);
    dev->Script("", 0x6A82);
    dev->Script(kP384Meta);
    dev->Script("", 0x6A82);
    dev->Script("", 0x6A82);
    dev->Script("", 0x6A82);
    dev->Script(StoredMap({stored}));
    ContainerRecord records[24];
    uint32_t count = 24;
    ASSERT_EQ(vfile.ReadCntMapFile(records, &count), KY_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(Text(records[0].name), "S");
    EXPECT_EQ(records[0].keyRef, 0x9C);
    EXPECT_EQ(records[0].exKey.alg, 0x11);
    EXPECT_EQ(uint32_t(records[0].exKeySize), 256u);
    // The key in 9A has no stored record and is added after the stored one.
    EXPECT_EQ(records[1].exKey.keyRef, 0x9A);
    EXPECT_EQ(records[1].flags, CONTAINER_VALID);  // the stored record stays the default
}

// Which halves of a slot's key are objects is the stored map's: a half deleted
// while the card keeps the key for the other does not come back.
TEST_F(PivVFileListTest, AStoredMapKeepsWhichHalvesOfTheCardsKeyAreThere)
{
    const struct {
        uint8_t stored;
        uint8_t merged;
    } cases[] = {{3, 3}, {1, 1}, {2, 2}, {5, 1}};  // the certificate bit is the card's: none here
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.stored));
        ContainerRecord stored{};
        stored.name[0] = u'S';
        stored.flags = CONTAINER_VALID;
        stored.exKey.keyRef = 0x9C;
        stored.exKey.alg = 0x11;
        stored.exKey.flags = c.stored;
        dev->Script(kP256Meta);  // 9C holds a key
        dev->Script("", 0x6A82);
        dev->Script("", 0x6A82);  // 9A, 9D, 9E hold none
        dev->Script("", 0x6A82);
        dev->Script("", 0x6A82);
        dev->Script(StoredMap({stored}));
        ContainerRecord records[24];
        uint32_t count = 24;
        ASSERT_EQ(vfile.ReadCntMapFile(records, &count), KY_OK);
        ASSERT_EQ(count, 1u);
        // In the last case the stored 5 is 4 for the certificate and 1 for one half. The card has
        // no certificate, so the 4 is dropped, and the half the map lacks is not added: 1 remains.
        EXPECT_EQ(records[0].exKey.flags, c.merged);
        EXPECT_EQ(records[0].exKey.alg, 0x11);
        EXPECT_EQ(uint32_t(records[0].exKeySize), 256u);
    }
}

TEST_F(PivVFileListTest, TwentyFiveRecordsDoNotFitTwentyFour)
{
    for (int i = 0; i < 4; ++i) dev->Script("", 0x6A82);
    std::vector<ContainerRecord> stored(25);
    for (auto& r : stored) r.flags = CONTAINER_VALID;
    dev->Script(StoredMap(stored));
    ContainerRecord records[24];
    uint32_t count = 24;
    EXPECT_EQ(vfile.ReadCntMapFile(records, &count), KY_ERR_MORE_DATA);
    // The count comes back as the number of records there are, so the caller can come again with
    // enough room.
    EXPECT_EQ(count, 25u);
}

// The merged map goes to the log as its heading and each record in hex on a
// line of its own, in as few records as the record's text allows.
TEST_F(PivVFileListTest, TheMergedMapIsLoggedALinePerContainerInFewRecords)
{
    pivtest::LogLines log;
    const char kHeading[] = "ViZevuDorera::CPivVFile::ReadCntMapFile container info after merged:";
    const struct {
        // The heading is 68 characters. With 17 containers the text has 68 + 17 * 225 = 3893
        // characters and fits one record; with 18 it would have 4118 and needs a second.
        size_t containers;
        size_t records;  // 112-byte containers, 224 hex digits and a line break each, 4096 characters a record
    } cases[] = {{1, 1}, {2, 1}, {17, 1}, {18, 2}, {24, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.containers);
        for (int i = 0; i < 4; ++i) dev->Script("", 0x6A82);  // no key in a slot
        std::vector<ContainerRecord> stored(c.containers);
        for (size_t i = 0; i < stored.size(); ++i) {
            stored[i].flags = CONTAINER_VALID;
            // Each record gets its own letter and object number, so lines that are swapped, lost
            // or doubled show up in the comparison.
            stored[i].name[0] = char16_t(u'a' + i);
            stored[i].exKey.certObject = uint32_t(0x5FC100 + i);
        }
        dev->Script(StoredMap(stored));
        // Throws away what was logged so far, so that the lines gathered below belong to this
        // read.
        log.Drain();
        ContainerRecord records[24];
        uint32_t count = 24;
        ASSERT_EQ(vfile.ReadCntMapFile(records, &count), KY_OK);
        ASSERT_EQ(count, c.containers);
        std::vector<std::string> texts;
        for (const pivtest::LogLine& l : log.Drain()) {
            // Other sources may log during the read as well; only the lines of the map's own
            // source file are compared.
            if (l.file != "PivVFileMap.cpp") continue;
            EXPECT_EQ(l.level, KY_LOG_TRACE);
            EXPECT_LE(l.message.size(), 4096u);
            texts.push_back(l.message);
        }
        EXPECT_EQ(texts.size(), c.records);
        std::string all;
        // A split between log records falls at a line break, which is itself left out. Putting it
        // back between the texts must give the whole text again, with no container's line cut in
        // two.
        for (const std::string& t : texts) all += (all.empty() ? "" : "\n") + t;
        std::string expected = kHeading;
        for (uint32_t i = 0; i < count; ++i) {
            expected += "\n";
            for (size_t b = 0; b < sizeof records[i]; ++b) {
                char two[3];
                snprintf(two, sizeof two, "%02X", reinterpret_cast<const uint8_t*>(&records[i])[b]);
                expected += two;
            }
        }
        EXPECT_EQ(all, expected);
    }
}

TEST_F(PivVFileListTest, ACardRefusalWhileBuildingTheMapIsReturned)
{
    dev->Script("", 0x6982);
    ContainerRecord records[24];
    uint32_t count = 24;
    // Only a missing key may pass as an empty slot. Another refusal ends the build, since going on
    // would make the container look deleted.
    EXPECT_EQ(vfile.ReadCntMapFile(records, &count), KY_ERR_SECURITY_STATUS);
    dev->Script("", 0x6A82);
    ContainerRecord one;
    // Filling the record with 0xEE shows that an empty slot clears it: the call succeeds, and the
    // caller sees from the zero flags that there is no key.
    memset(&one, 0xEE, sizeof one);
    EXPECT_EQ(vfile.BuildSlotContainer(0x9D, &one), KY_OK);
    EXPECT_EQ(one.flags, 0);
    EXPECT_EQ(one.exKey.keyRef, 0);
}

// The card's own defaults: nine header bytes, then PIN, PUK and management key.
const char kDefaultsReply[] = "504956020120250904 8006313131313131 81083232323232323232 9B03AABBCC";

TEST_F(PivVFileTest, TheCardsOwnDefaultsArePickedByPinId)
{
    struct Case {
        // The identifiers are not the tags of the reply: 2 picks the entry under 80, 8 the one
        // under 81, and both 9B and 4 the management key under 9B.
        uint8_t pinId;
        const char* value;
    } cases[] = {{2, "313131313131"}, {8, "3232323232323232"}, {0x9B, "AABBCC"}, {4, "AABBCC"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.pinId));
        dev->sent.clear();
        dev->Script(kDefaultsReply);
        uint8_t out[16];
        uint32_t len = sizeof out;
        ASSERT_EQ(vfile.GetDefaultCredential(c.pinId, out, &len), KY_OK);
        EXPECT_EQ(std::vector<uint8_t>(out, out + len), Hex(c.value));
        EXPECT_EQ(dev->sent, std::vector<std::vector<uint8_t>>{Hex("00CBA6D30100")});
    }
    dev->Script(kDefaultsReply);
    // With a null buffer the call succeeds and gives the length. A buffer that is too small is an
    // error, but it reports the needed length as well.
    uint32_t len = 0;
    ASSERT_EQ(vfile.GetDefaultCredential(8, nullptr, &len), KY_OK);
    EXPECT_EQ(len, 8u);
    dev->Script(kDefaultsReply);
    uint8_t small[7];
    len = sizeof small;
    EXPECT_EQ(vfile.GetDefaultCredential(8, small, &len), KY_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 8u);
}

TEST_F(PivVFileTest, MalformedDefaultsAreBadData)
{
    // The PIN is asked for in each case, yet a missing management key or a cut PUK spoils the
    // reply as well: the whole reply is checked before a value is taken from it.
    const char* replies[] = {
        "504956020120250904",                                  // the header alone
        "5049560201202509",                                    // not even the header
        "504956020120250904 8006313131",                       // the PIN beyond the reply
        "504956020120250904 8006313131313131 8108323232323232", // the PUK beyond the reply
        "504956020120250904 8006313131313131 81083232323232323232", // no management key
        "504956020120250904 8006313131313131 81083232323232323232 9B", // its length missing
    };
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        dev->Script(reply);
        uint8_t out[16];
        uint32_t len = sizeof out;
        EXPECT_EQ(vfile.GetDefaultCredential(2, out, &len), KY_ERR_BAD_DATA);
    }
}

TEST_F(PivVFileTest, WithoutTheCardsDefaultsAFailingDeviceInformationIsReturned)
{
    // When the card does not give its defaults, the device information decides what comes next. If
    // that fails too, its error is returned and no fallback value is handed out, since the kind of
    // device is not known.
    dev->Script("", 0x6A86);
    dev->Script("", 0x6A82);
    uint8_t out[16];
    uint32_t len = sizeof out;
    EXPECT_EQ(vfile.GetDefaultCredential(2, out, &len), KY_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(dev->sent, (std::vector<std::vector<uint8_t>>{Hex("00CBA6D30100"), Hex("005C000000")}));
}

// An unknown device (another device-information prefix): the fallback, here
// the shipped values (PUK "50917384").
TEST_F(PivVFileTest, AnotherDeviceGetsTheFallback)
{
    // The first answer refuses the question for the card's defaults. The second is a
    // device-information record whose ninth byte is 05, where the header of the defaults reply
    // above has 04.
    dev->Script("", 0x6A86);
    dev->Script("504956020120250905 0000000000000000000000000000000000000000000000000000000000");
    uint8_t out[16];
    uint32_t len = sizeof out;
    ASSERT_EQ(vfile.GetDefaultCredential(8, out, &len), KY_OK);
    EXPECT_EQ(std::string(out, out + len), "50917384");
}

TEST(PivVFileDefaults, WithoutADeviceNothingIsAsked)
{
    CPivVFile lone;
    uint8_t out[32];
    uint32_t len = sizeof out;
    EXPECT_EQ(lone.GetDefaultCredential(2, out, &len), KY_ERR_NO_DEVICE);
    // A missing length pointer is reported before the missing device.
    EXPECT_EQ(lone.GetDefaultCredential(2, out, nullptr), KY_ERR_PARAM);
}

TEST(PivVFileDefaults, TheDeviceConfigurationOverridesTheBuiltInFallback)
{
    PivFallbackCredentials cfg;
    std::string error;
    // Only the [piv] section counts: the key of the same name under [key] is passed over, as are
    // the unknown key and the text after a # sign.
    ASSERT_TRUE(ParsePivDeviceConf("[key]\ndefault_user_pin = 000000\n"
                                   "[piv]\n# comment\ndefault_user_pin = 864200 # trailing\n"
                                   "default_puk = 11223344\ndefault_management_key = "
                                   "00112233445566778899AABBCCDDEEFF\nother = 1\n",
                                   &cfg, &error))
        << error;
    EXPECT_EQ(std::string(cfg.userPin.begin(), cfg.userPin.end()), "864200");
    EXPECT_EQ(std::string(cfg.puk.begin(), cfg.puk.end()), "11223344");
    EXPECT_EQ(cfg.managementKey, Hex("00112233445566778899AABBCCDDEEFF"));

    // A default-constructed object holds the built-in values, which stay in force for whatever the
    // file does not replace.
    PivFallbackCredentials builtIn;
    EXPECT_EQ(std::string(builtIn.userPin.begin(), builtIn.userPin.end()), "907351");
    EXPECT_EQ(std::string(builtIn.puk.begin(), builtIn.puk.end()), "50917384");
    EXPECT_EQ(builtIn.managementKey, Hex("A73C5E91D248B60F6AC1E357298D14BF93E62A7C5D38F2C4"));
    const char* bad[] = {
        "[piv]\ndefault_user_pin =\n",
        "[piv]\ndefault_user_pin = 123456789\n",
        "[piv]\ndefault_management_key = 0011223344556677\n",       // 8 bytes: no algorithm's
        "[piv]\ndefault_management_key = 00112233445566778899AABBCCDDEEFG\n",
        "[piv]\ndefault_puk\n",
        "[piv\n",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // The parse starts from a filled object, so the checks below show that a refused file
        // leaves the earlier values as they were.
        PivFallbackCredentials kept = cfg;
        EXPECT_FALSE(ParsePivDeviceConf(text, &kept, &error));
        EXPECT_EQ(kept.userPin, cfg.userPin);
        EXPECT_EQ(kept.managementKey, cfg.managementKey);
        EXPECT_EQ(error.find("864200"), std::string::npos);
    }
}

// Each line rule of the file, over the fallback user PIN.
TEST(PivVFileDefaults, EachLineRuleOfTheFile)
{
    const conftest::Setting userPin{"piv", "default_user_pin", "13572468", "24681357"};
    conftest::ExpectEachSyntaxCase(userPin, "907351", false, [](const std::string& text, std::string* value) {
        PivFallbackCredentials cfg;
        // The error text is optional; a null pointer is allowed when just the outcome matters.
        const bool taken = ParsePivDeviceConf(text, &cfg, nullptr);
        value->assign(cfg.userPin.begin(), cfg.userPin.end());
        return taken;
    });
}

// $KY_DEVICE_CONF names the file the fallback comes from; a file that does
// not parse leaves the built-in values.
TEST(PivVFileDefaults, TheFallbackIsReadFromTheNamedDeviceConfiguration)
{
    pivtest::TempDir dir;
    struct Case {
        const char* text;
        // The first case sets all three values and the second breaks the length rule for the PIN
        // with nine digits. The three values are joined into one string, so a fallback that
        // replaced just one of them would show.
        const char* expected;  // PIN, PUK and key as "pin/puk/keyhex"
    } cases[] = {
        {"[key]\nvendor_id = 0x7A6B\n[piv]\ndefault_user_pin = 13572468\ndefault_puk = 86420864\n"
         "default_management_key = 000102030405060708090A0B0C0D0E0F000102030405060708090A0B0C0D0E0F\n",
         "13572468/86420864/000102030405060708090A0B0C0D0E0F000102030405060708090A0B0C0D0E0F"},
        {"[piv]\ndefault_user_pin = 123456789\n",
         "907351/50917384/A73C5E91D248B60F6AC1E357298D14BF93E62A7C5D38F2C4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = dir.path() + "/ky-device.conf";
        pivtest::WriteFile(path, c.text);
        setenv("KY_DEVICE_CONF", path.c_str(), 1);
        PivFallbackCredentials cfg = LoadPivFallbackCredentials();
        // The variable belongs to the whole process and is removed at once, so that later tests do
        // not read a file from this test's directory.
        unsetenv("KY_DEVICE_CONF");
        std::string seen = std::string(cfg.userPin.begin(), cfg.userPin.end()) + "/" +
                           std::string(cfg.puk.begin(), cfg.puk.end()) + "/" +
                           pivtest::Hex(cfg.managementKey.data(), uint32_t(cfg.managementKey.size()));
        EXPECT_EQ(seen, c.expected);
    }
}

}  // namespace

// BER-TLV of the PIV command layer (reader, depth limit, builder) and the
// broken card answers every parser refuses without writing past a buffer.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "MiniResult.h"
#include "PivToken/PivCos.h"
#include "PivToken/PivTlv.h"
#include "ScriptedDevice.h"

using namespace ViZevuDorera;
using pivtest::Hex;
using pivtest::ScriptedDevice;

namespace {

// Repeats hex text, not bytes: Fill("00", 128) is 256 characters that Hex turns into 128 bytes.
std::string Fill(const char* byte, unsigned n)
{
    std::string s;
    for (unsigned i = 0; i < n; ++i) s += byte;
    return s;
}

TEST(PivTlvReader, TagsOfOneTwoAndThreeBytes)
{
    struct Case {
        const char* hex;
        // length counts the value alone, size the whole element with its header: 5FC105 01 00 has
        // a length of 1 and a size of 3 + 1 + 1 = 5.
        uint32_t tag, length, size;
    };
    // A first byte whose low five bits are all set announces more tag bytes, and each later byte
    // with its top bit set announces another. So 53 stands alone, 7F is followed by 49, and in 5F
    // C1 05 the C1 leads on to 05.
    const Case cases[] = {
        {"53 02 AABB", 0x53, 2, 4},
        {"7F49 03 010203", 0x7F49, 3, 6},
        {"5FC105 01 00", 0x5FC105, 1, 5},
        {"5F2F 00", 0x5F2F, 0, 3},
        {"BF0C 00", 0xBF0C, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        auto data = Hex(c.hex);
        PivTlv tlv;
        ASSERT_EQ(PivTlvRead(data.data(), uint32_t(data.size()), &tlv), KY_OK);
        EXPECT_EQ(tlv.tag, c.tag);
        EXPECT_EQ(tlv.length, c.length);
        EXPECT_EQ(tlv.size, c.size);
    }
}

TEST(PivTlvReader, LengthFormsOfUpToFourBytes)
{
    struct Case {
        std::string hex;
        KyResult result;
        uint32_t length;
    };
    // Leading zeros in a length are accepted, as in 83 000101 for 257, although the builder writes
    // the shortest form. In the wrapping case the header is 6 bytes, and 6 + FFFFFFFF is 5 in 32
    // bits, which would seem to fit in the 7 bytes given. The bound therefore has to be checked
    // without that sum.
    const Case cases[] = {
        {"53 81 80" + Fill("00", 128), KY_OK, 128},
        {"53 82 0100" + Fill("00", 256), KY_OK, 256},
        {"53 83 000101" + Fill("00", 257), KY_OK, 257},
        {"53 84 00000102" + Fill("00", 258), KY_OK, 258},
        {"53 85 0000000001 00", KY_ERR_BAD_DATA, 0},   // five length bytes
        {"53 80 00 00", KY_ERR_BAD_DATA, 0},           // indefinite form
        {"53 82 01", KY_ERR_BAD_DATA, 0},              // length field cut short
        {"53 05 0102", KY_ERR_BAD_DATA, 0},            // value beyond the data
        {"53 84 FFFFFFFF 00", KY_ERR_BAD_DATA, 0},     // length that would wrap
        {"7F", KY_ERR_BAD_DATA, 0},                    // tag cut short
        {"5FC1", KY_ERR_BAD_DATA, 0},
        {"5FC1C1 01 00", KY_ERR_BAD_DATA, 0},          // four-byte tag
        {"53", KY_ERR_BAD_DATA, 0},
    };
    for (const Case& c : cases) {
        // The hex text of the long values runs to hundreds of characters, so the trace shows just
        // its start.
        SCOPED_TRACE(c.hex.substr(0, 24));
        auto data = Hex(c.hex);
        PivTlv tlv;
        EXPECT_EQ(PivTlvRead(data.data(), uint32_t(data.size()), &tlv), c.result);
        // The length in a refused case is a filler and is not compared.
        if (c.result == KY_OK) {
            EXPECT_EQ(tlv.length, c.length);
        }
    }
    PivTlv tlv;
    // A null pointer with a nonzero length is refused as bad data and not read.
    EXPECT_EQ(PivTlvRead(nullptr, 4, &tlv), KY_ERR_BAD_DATA);
}

TEST(PivTlvReader, FindWalksSiblingsAndStopsAtDamage)
{
    // Three siblings: 01 with one byte, 02 with two, 04 with three. Finding 04 means stepping over
    // 3 and then 4 bytes. Tag 05 is reported as not found once the walk reaches the end of sound
    // data.
    auto data = Hex("01 01 11 02 02 0102 04 03 860100");
    PivTlv tlv;
    ASSERT_EQ(PivTlvFind(data.data(), uint32_t(data.size()), 0x04, &tlv), KY_OK);
    EXPECT_EQ(tlv.length, 3u);
    EXPECT_EQ(PivTlvFind(data.data(), uint32_t(data.size()), 0x05, &tlv), KY_ERR_NOT_FOUND);
    // Element 02 claims 9 bytes where 2 remain. The wanted tag has not been met by then, and the
    // result must be bad data, so that a damaged answer is not taken for one that merely lacks the
    // tag.
    auto damaged = Hex("01 01 11 02 09 0102");
    EXPECT_EQ(PivTlvFind(damaged.data(), uint32_t(damaged.size()), 0x04, &tlv), KY_ERR_BAD_DATA);
    // PivTlvSingle wants one element that fills the data exactly. Both elements together are
    // refused, the first 2 bytes alone pass, and a different tag is bad data here, not "not found"
    // as with PivTlvFind.
    auto two = Hex("53 00 53 00");
    EXPECT_EQ(PivTlvSingle(two.data(), uint32_t(two.size()), 0x53, &tlv), KY_ERR_BAD_DATA);
    EXPECT_EQ(PivTlvSingle(two.data(), 2, 0x53, &tlv), KY_OK);
    EXPECT_EQ(PivTlvSingle(two.data(), 2, 0x7C, &tlv), KY_ERR_BAD_DATA);
}

// A constructed value nested n deep: 7C { 7C { ... 7C 00 } }.
std::vector<uint8_t> Nested(unsigned n)
{
    // Built from the inside out: each round wraps what is there so far and swaps it into inner.
    // The first round wraps nothing and gives 7C 00, the second gives 7C 02 7C 00.
    KyWipedBytes inner;
    for (unsigned i = 0; i < n; ++i) {
        KyWipedBytes outer;
        PivTlvPut(outer, 0x7C, inner.data(), uint32_t(inner.size()));
        inner.swap(outer);
    }
    return std::vector<uint8_t>(inner.begin(), inner.end());
}

TEST(PivTlvReader, NestingIsBoundedByTheDepthLimit)
{
    // Both sides of the limit are tried: exactly PIV_TLV_MAX_DEPTH levels pass and one more is
    // refused, so a limit that is off by one shows up.
    auto ok = Nested(PIV_TLV_MAX_DEPTH);
    EXPECT_EQ(PivTlvCheck(ok.data(), uint32_t(ok.size())), KY_OK);
    auto deep = Nested(PIV_TLV_MAX_DEPTH + 1);
    EXPECT_EQ(PivTlvCheck(deep.data(), uint32_t(deep.size())), KY_ERR_BAD_DATA);
    // The outer element is sound, 4 bytes announced and 4 present. The fault shows only when the
    // check goes down into the value.
    auto bad = Hex("7C 04 81 05 0102");  // inner length beyond its parent
    EXPECT_EQ(PivTlvCheck(bad.data(), uint32_t(bad.size())), KY_ERR_BAD_DATA);
}

TEST(PivTlvBuilder, MinimalLengthsAndObjectTags)
{
    struct Case {
        uint32_t tag, length;
        const char* header;
    };
    // The lengths sit on the edges between the forms: 7F is the last that fits in one byte, 80
    // needs 81, 100 needs 82 and 10000 needs 83.
    const Case cases[] = {
        {0x53, 0, "5300"},           {0x53, 0x7F, "537F"},           {0x53, 0x80, "538180"},
        {0x53, 0xFF, "5381FF"},      {0x53, 0x100, "53820100"},      {0x7F49, 3, "7F4903"},
        {0x5FC105, 0x10000, "5FC10583010000"},
    };
    for (const Case& c : cases) {
        KyWipedBytes value(c.length, 0xEE), out;
        PivTlvPut(out, c.tag, value.data(), c.length);
        auto header = Hex(c.header);
        // This must stop the test on a mismatch: std::equal below reads header.size() bytes from
        // out and would run past the end of a shorter one.
        ASSERT_EQ(out.size(), header.size() + c.length) << c.header;
        EXPECT_TRUE(std::equal(header.begin(), header.end(), out.begin())) << c.header;
    }
    struct ObjectCase {
        uint32_t tag;
        const char* hex;
    };
    // The object's tag becomes the value of a 5C element, without leading zero bytes, so its
    // length follows from the tag: 7E takes one byte, 5FC102 three.
    const ObjectCase objects[] = {
        {0x7E, "5C017E"}, {0x7F61, "5C027F61"}, {0x5FC102, "5C035FC102"}, {0x5FFF0001, "5C045FFF0001"}};
    for (const ObjectCase& o : objects) {
        KyWipedBytes out;
        PivTlvPutObjectTag(out, o.tag);
        EXPECT_EQ(out, Hex(o.hex));
    }
}

class PivBrokenReplies : public ::testing::Test {
protected:
    void SetUp() override
    {
        dev = new ScriptedDevice;
        dev->AddRef();
        cos.SetDevice(dev);
    }
    void TearDown() override
    {
        cos.SetDevice(nullptr);
        dev->Release();
    }
    ScriptedDevice* dev = nullptr;
    CPivCos cos;
};

// Callers are told of kRoom bytes only. The kGuard bytes behind them show a write past that room.
const uint32_t kRoom = 64, kGuard = 32;

struct BrokenCase {
    const char* name;
    // Hex text of the card's answer, spaces allowed.
    std::string reply;
    KyResult expected;
    // out has kRoom bytes of room and kGuard guard bytes behind it.
    std::function<KyResult(CPivCos&, uint8_t* out, uint32_t* len)> call;
};

// Coordinates of the right length for P-256, as hex text. With the 04 in front they make 65 bytes,
// the 41 seen in the answers below.
const std::string kX = Fill("11", 32), kY = Fill("22", 32);

std::vector<BrokenCase> BrokenCases()
{
    auto getData = [](CPivCos& c, uint8_t* out, uint32_t* len) { return piv::GetData(c, 0x5FC105, out, len); };
    // Returns a call for the given algorithm that also checks the output record. The record is
    // filled with 5A first, and after a failure each of its bytes must still be 5A. Otherwise
    // 0xDEAD replaces the real error and the case fails. After a success the record may have
    // changed, so that result is returned at once.
    auto generate = [](uint8_t alg) {
        return [alg](CPivCos& c, uint8_t*, uint32_t*) {
            PivPubKeyRecord r;
            memset(&r, 0x5A, sizeof r);
            KyResult res = piv::GenerateKey(c, 0x9A, alg, &r);
            if (res == KY_OK) return res;
            for (size_t i = 0; i < sizeof r; ++i)
                if (reinterpret_cast<uint8_t*>(&r)[i] != 0x5A) return KyResult(0xDEAD);  // touched on failure
            return res;
        };
    };
    auto keyMeta = [](CPivCos& c, uint8_t*, uint32_t*) {
        PivKeyMetadata m;
        return piv::GetKeyMetadata(c, 0x9A, &m);
    };
    auto pinMeta = [](CPivCos& c, uint8_t*, uint32_t*) {
        PivPinMetadata m;
        return piv::GetPinMetadata(c, 0x80, &m);
    };
    auto sign = [](uint8_t alg, uint32_t size) {
        // alg and size are captured by value because the returned call runs after sign itself has
        // returned.
        return [alg, size](CPivCos& c, uint8_t* out, uint32_t* len) {
            std::vector<uint8_t> in(size);
            return piv::PrivateKeyOperation(c, 0x9A, alg, in.data(), size, out, len);
        };
    };
    // Lengths in an answer must add up, or the case is refused for another reason than its name
    // gives. GenerateRsaExponent3 announces 0107, which is 263: 4 + 256 for the modulus element
    // and 3 for the exponent. GenerateRsaExponentWithZeros needs 6 for its exponent, hence 010A,
    // and is the one answer here that is accepted. GetDataTooLargeForTheBuffer carries 65 bytes,
    // one more than kRoom. In SignEccRTooLong, r still has 37 bytes after its leading zero, too
    // many for a 32-byte curve.
    return {
        {"GetDataTwoTlvs", "5301AA 5301BB", KY_ERR_BAD_DATA, getData},
        {"GetDataLengthBeyondReply", "53 82 0400 0102", KY_ERR_BAD_DATA, getData},
        {"GetDataFiveLengthBytes", "53 85 0000000001 AA", KY_ERR_BAD_DATA, getData},
        {"GetDataEmpty", "", KY_ERR_BAD_DATA, getData},
        {"GetDataTooLargeForTheBuffer", "53 41" + Fill("AA", 65), KY_ERR_BUFFER_TOO_SMALL, getData},
        {"GetWrappedWithout81", "5303 820100", KY_ERR_FILE_NOT_FOUND,
         [](CPivCos& c, uint8_t* out, uint32_t* len) { return piv::GetWrappedObject(c, 0x5FFF10, out, len); }},
        {"GetWrappedDamagedInside", "5303 8105 01", KY_ERR_BAD_DATA,
         [](CPivCos& c, uint8_t* out, uint32_t* len) { return piv::GetWrappedObject(c, 0x5FFF10, out, len); }},
        {"GenerateWithout7F49", "53 02 8100", KY_ERR_BAD_DATA, generate(0x11)},
        {"GenerateRsaExponent3", "7F49 82 0107 81 82 0100" + Fill("C3", 256) + "82 01 03", KY_ERR_BAD_DATA,
         generate(0x07)},
        {"GenerateRsaExponentWithZeros", "7F49 82 010A 81 82 0100" + Fill("C3", 256) + "82 04 00010001",
         KY_OK, generate(0x07)},
        {"GenerateRsaShortModulus", "7F49 82 0106 81 81 FF" + Fill("C3", 255) + "82 03 010001", KY_ERR_BAD_DATA,
         generate(0x07)},
        {"GenerateRsaWithoutExponent", "7F49 82 0104 81 82 0100" + Fill("C3", 256), KY_ERR_BAD_DATA,
         generate(0x07)},
        {"GenerateEccPointTooShort", "7F49 42 86 40" + kX + kY, KY_ERR_BAD_DATA, generate(0x11)},
        {"GenerateEccPointNotUncompressed", "7F49 43 86 41 03" + kX + kY, KY_ERR_BAD_DATA, generate(0x11)},
        {"GenerateEccP256PointForP384", "7F49 43 86 41 04" + kX + kY, KY_ERR_BAD_DATA, generate(0x14)},
        {"Generate7F49BeyondReply", "7F49 43 86 41 04" + kX, KY_ERR_BAD_DATA, generate(0x11)},
        {"KeyMetadataWithoutAlgorithm", "02020102 030102 0443 8641 04" + kX + kY, KY_ERR_FILE_NOT_FOUND, keyMeta},
        {"KeyMetadataWithoutKey", "010111 02020102 030102", KY_ERR_FILE_NOT_FOUND, keyMeta},
        {"KeyMetadataPolicyOfOneByte", "010111 020101 030102 0443 8641 04" + kX + kY, KY_ERR_BAD_DATA, keyMeta},
        {"KeyMetadataWithoutOrigin", "010111 02020102 0443 8641 04" + kX + kY, KY_ERR_BAD_DATA, keyMeta},
        {"KeyMetadataUnknownAlgorithm", "010112 02020102 030102 0443 8641 04" + kX + kY, KY_ERR_BAD_DATA,
         keyMeta},
        {"PinMetadataWithoutTries", "050101", KY_ERR_BAD_DATA, pinMeta},
        {"PinMetadataTriesOfThreeBytes", "050101 0603030303", KY_ERR_BAD_DATA, pinMeta},
        {"PinMetadataDefaultOfTwoBytes", "05020101 06020303", KY_ERR_BAD_DATA, pinMeta},
        {"PinMetadataLengthBeyondReply", "050101 0609", KY_ERR_BAD_DATA, pinMeta},
        {"DeviceInfoOf39Bytes", Fill("00", 39), KY_ERR_BAD_DATA,
         [](CPivCos& c, uint8_t*, uint32_t*) {
             PivDeviceInfo i;
             return piv::GetDeviceInfo(c, &i);
         }},
        {"DeviceInfoSerialOf17", Fill("00", 23) + "11" + Fill("41", 17), KY_ERR_BAD_DATA,
         [](CPivCos& c, uint8_t*, uint32_t*) {
             // The byte 11 announces 17 serial bytes and all 17 follow, so the answer is refused
             // for the length it claims and not for being cut short.
             PivDeviceInfo i;
             return piv::GetDeviceInfo(c, &i);
         }},
        {"WitnessWithout81", "7C02 8200", KY_ERR_BAD_DATA,
         [](CPivCos& c, uint8_t* out, uint32_t* len) { return piv::GetWitness(c, 0x03, out, len); }},
        {"WitnessDamaged", "7C05 8108 01", KY_ERR_BAD_DATA,
         [](CPivCos& c, uint8_t* out, uint32_t* len) { return piv::GetWitness(c, 0x03, out, len); }},
        {"SignRsaResultOfWrongLength", "7C 42 82 40" + Fill("AB", 64), KY_ERR_BAD_DATA, sign(0x06, 128)},
        {"SignRsaWithout82", "7C 02 8100", KY_ERR_BAD_DATA, sign(0x06, 128)},
        {"SignEccNotDer", "7C 06 82 04 01020304", KY_ERR_BAD_DATA, sign(0x11, 32)},
        {"SignEccRTooLong", "7C 2E 82 2C 302A 0226 00" + Fill("01", 37) + "0200", KY_ERR_BAD_DATA, sign(0x11, 32)},
        {"VendorFlagOfTwoBytes", "0101", KY_ERR_BAD_DATA,
         [](CPivCos& c, uint8_t*, uint32_t*) {
             bool f;
             return piv::GetVendorFlag(c, &f);
         }},
        {"ManagementKeyStatusEmpty", "", KY_ERR_BAD_DATA,
         [](CPivCos& c, uint8_t*, uint32_t*) {
             bool v;
             return piv::GetPinStatus(c, 0x9B, &v);
         }},
        {"RandomShort", Fill("00", 15), KY_ERR_BAD_DATA,
         [](CPivCos& c, uint8_t* out, uint32_t*) { return piv::GetRandom(c, out, 16); }},
        {"GuidOf15Bytes", "5313 340F" + Fill("01", 15) + "FE00", KY_ERR_BAD_DATA,
         [](CPivCos& c, uint8_t* out, uint32_t* len) { return piv::ReadCardGuid(c, out, len); }},
        {"GuidMissing", "5304 3000 FE00", KY_ERR_BAD_DATA,
         [](CPivCos& c, uint8_t* out, uint32_t* len) { return piv::ReadCardGuid(c, out, len); }},
        {"ObjectInfoLongerThanAsked", "000102", KY_ERR_BAD_DATA,
         [](CPivCos& c, uint8_t* out, uint32_t* len) { return piv::GetObjectInfo(c, 0x5FFF40, 2, out, len); }},
        {"EcdhWithout7C", "8220" + Fill("01", 32), KY_ERR_BAD_DATA,
         [](CPivCos& c, uint8_t* out, uint32_t* len) {
             // The peer's point is passed as bare X and Y, 32 bytes each, without the 04. The
             // scripted answer has a secret of the right size but lacks the 7C around it, which is
             // the fault under test.
             std::vector<uint8_t> point(64, 1);
             return piv::Ecdh(c, 0x9A, 0x11, point.data(), 64, out, len);
         }},
    };
}

TEST_F(PivBrokenReplies, AreRefusedWithoutWritingPastTheBuffer)
{
    for (const BrokenCase& c : BrokenCases()) {
        SCOPED_TRACE(c.name);
        // One device serves the whole table, so an answer that a case left unread would otherwise
        // be handed to the next case.
        dev->replies.clear();
        dev->Script(c.reply);
        // 96 bytes, of which len offers the first 64. What a refused call leaves inside the room
        // is not checked; the 32 bytes behind it must keep their CD.
        std::vector<uint8_t> out(kRoom + kGuard, 0xCD);
        uint32_t len = kRoom;
        // A wrong result is recorded and the table goes on, whereas a touched guard byte below
        // ends the test.
        EXPECT_EQ(c.call(cos, out.data(), &len), c.expected);
        for (uint32_t i = kRoom; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCD) << "written at " << i;
        if (c.expected == KY_ERR_BUFFER_TOO_SMALL) {
            // The needed length replaces the 64 passed in. The number fits the 65-byte value of
            // the single case that expects this result, so another such case must need 65 bytes
            // too.
            EXPECT_EQ(len, 65u);
        }
    }
}

TEST_F(PivBrokenReplies, ShortOutputBuffersGetTheNeededLength)
{
    // The value has 4 bytes and the buffer offers 3, so the smallest possible shortage must be
    // reported. The 8 bytes behind the offered room show a write past it.
    dev->Script("5304 01020304");
    uint8_t out[3 + 8];
    memset(out, 0xCD, sizeof out);
    uint32_t len = 3;
    EXPECT_EQ(piv::GetData(cos, 0x5FC105, out, &len), KY_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4u);
    for (size_t i = 3; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xCD);
    dev->Script("5304 01020304");
    // A null buffer asks for the size: the call succeeds and sets len to 4, where a real but short
    // buffer gave an error with the same length.
    len = 0;
    EXPECT_EQ(piv::GetData(cos, 0x5FC105, nullptr, &len), KY_OK);
    EXPECT_EQ(len, 4u);
    len = 0;
    // No further answer is scripted before this size query, and the expected length is the fixed
    // 16 bytes of a GUID.
    EXPECT_EQ(piv::ReadCardGuid(cos, nullptr, &len), KY_OK);
    EXPECT_EQ(len, 16u);
}

}  // namespace

// The PIV applet's data objects: the factory CHUID and discovery object, 7E
// and 7F61 in their own TLV, empty values that delete, the 6144 bytes of an
// object against the card's memory, the vendor object information, and the
// objects a RESET brings back.
#include "PivTestHelpers.h"

namespace simkey::test {
namespace {

class PivObjects : public PivFixture {
protected:
    Bytes getData(const std::string& idHex, uint16_t* sw = nullptr) {
        Bytes id = hex(idHex);
        return readAll(*card_, cat({hex("00CB3FFF"), {uint8_t(id.size() + 2), 0x5C, uint8_t(id.size())}, id, {0x00}}),
                       sw);
    }
    uint16_t putData(const std::string& idHex, const Bytes& content) {
        Bytes id = hex(idHex);
        return sendChained(*card_, hex("00DB3FFF"), cat({tlv(0x5C, id), tlv(0x53, content)}));
    }
    uint32_t freeMemory() {
        Bytes info = dataOf(card_->send("005C000000"));
        return info.size() >= 23 ? readU32(info.data() + 19) : 0;
    }
    Bytes objectInfo(const std::string& firstHex, uint8_t count) {
        Bytes first = hex(firstHex);
        Bytes body = cat({tlv(0x5C, first), {0x1D, 0x01, count}});
        Bytes r = card_->send(cat({hex("00E90000"), {uint8_t(body.size())}, body, {0x00}}));
        EXPECT_EQ(swOf(r), 0x9000);
        return dataOf(r);
    }
};

TEST_F(PivObjects, FactoryChuidAndDiscoveryObject) {
    uint16_t sw = 0;
    Bytes chuid = getData("5FC102", &sw);
    ASSERT_EQ(sw, 0x9000);
    auto inner = findTag(chuid, 0x53);
    ASSERT_TRUE(inner);
    EXPECT_EQ(findTag(*inner, 0x34), cfg_.piv.guid);                 // the configured GUID
    EXPECT_EQ(findTag(*inner, 0x30).value_or(Bytes{}).size(), 25u);  // FASC-N
    EXPECT_TRUE(findTag(*inner, 0x3E));                              // signature (empty)

    // 7E answers in its own TLV: the AID and the PIN usage policy.
    EXPECT_EQ(getData("7E", &sw), hex("7E12" "4F0BA0000003080000100001 00" "5F2F024000"));
    EXPECT_EQ(sw, 0x9000);
}

TEST_F(PivObjects, SelfTaggedObjectsAndEmptyValuesThatDelete) {
    ASSERT_EQ(verifyPin(), 0x9000);  // a PIN login is enough to write objects
    EXPECT_EQ(card_->sw("00DB3FFF097F6107030201020304"), 0x6A80);  // 7F61 length past the data
    EXPECT_EQ(card_->sw("00DB3FFF087F6106030201020304"), 0x6A80);    // Lc one short
    EXPECT_EQ(card_->sw("00DB3FFF097F6106030201020304"), 0x9000);
    EXPECT_EQ(getData("7F61"), hex("7F6106030201020304"));
    EXPECT_EQ(card_->sw("00DB3FFF037F6100"), 0x9000);  // empty: deleted
    uint16_t sw = 0;
    getData("7F61", &sw);
    EXPECT_EQ(sw, 0x6A82);

    EXPECT_EQ(putData("5FC109", hex("01020304")), 0x9000);
    EXPECT_EQ(getData("5FC109"), hex("530401020304"));
    EXPECT_EQ(putData("5FC109", {}), 0x9000);
    getData("5FC109", &sw);
    EXPECT_EQ(sw, 0x6A82);
    EXPECT_EQ(putData("5FC109", {}), 0x9000);  // deleting what is not there is no error

    const struct {
        const char* apdu;
        uint16_t sw;
    } cases[] = {
        {"00DB3FFF0A5C045FC1090153020102", 0x6A80},  // a four-byte id
        {"00DB3FFF065C0053020102", 0x6A80},          // an empty id
        {"00DB3FFF0453020102", 0x6A80},              // no id
        {"00DB3FFE095C035FC10953020102", 0x6A86},
        {"00CB3FFF055C035FC1090000", 0x6700},        // an Lc/Le that does not add up
        {"00CB3FFF065C035FC109 0000", 0x6A80},       // trailing byte after 5C
        {"00CB3FFE055C035FC10900", 0x6A86},
    };
    for (const auto& c : cases) EXPECT_EQ(card_->sw(c.apdu), c.sw) << c.apdu;
}

// Objects of up to 6144 bytes fill the configured memory; 6A84 once it is full.
TEST_F(PivObjects, MemoryFillsUpAndFreesAgain) {
    ASSERT_EQ(authenticate(), 0x9000);
    const uint32_t total = readU32(dataOf(card_->send("005C000000")).data() + 15);
    EXPECT_EQ(total, 65536u);
    uint32_t left = freeMemory();
    ASSERT_LT(left, total);  // the factory objects take some
    uint32_t id = 0x5FFF40;
    while (left >= 6144) {
        char name[8];
        std::snprintf(name, sizeof name, "%06X", id++);
        ASSERT_EQ(putData(name, Bytes(6144, 0x6B)), 0x9000);
        EXPECT_EQ(freeMemory(), left - 6144);
        left = freeMemory();
    }
    EXPECT_EQ(putData("5FFF01", Bytes(left + 1, 1)), 0x6A84);
    EXPECT_EQ(putData("5FFF01", Bytes(left, 1)), 0x9000);
    EXPECT_EQ(freeMemory(), 0u);
    EXPECT_EQ(putData("5FFF02", Bytes(1, 1)), 0x6A84);
    // Replacing an object counts only the difference.
    EXPECT_EQ(putData("5FFF01", Bytes(left, 2)), 0x9000);
    EXPECT_EQ(putData("5FFF40", {}), 0x9000);
    EXPECT_EQ(freeMemory(), 6144u);
    EXPECT_EQ(putData("5FFF02", Bytes(6145, 1)), 0x6A84);  // more than one object may hold
}

// 00 E9: the offsets of the objects of a range that exist.
TEST_F(PivObjects, ObjectInformation) {
    ASSERT_EQ(verifyPin(), 0x9000);
    ASSERT_EQ(putData("5FFF40", hex("8100")), 0x9000);
    ASSERT_EQ(putData("5FFF42", hex("8101AA")), 0x9000);
    EXPECT_EQ(objectInfo("5FFF40", 8), hex("0002"));
    EXPECT_EQ(objectInfo("5FFF40", 1), hex("00"));
    EXPECT_EQ(objectInfo("5FFF41", 1), Bytes{});
    EXPECT_EQ(objectInfo("5FFF48", 4), Bytes{});
    EXPECT_EQ(objectInfo("5FFF3F", 0), hex("0103"));  // 0 means 256
    EXPECT_EQ(card_->sw("00E90000055C035FFF40"), 0x6A80);  // no count
    EXPECT_EQ(card_->sw("00E90100085C035FFF401D0101"), 0x6A86);
}

// The vendor objects of private PKCS#11 objects (private-key attributes
// 5FFF50-67, private data 5FFF68-6F, private secret keys 5FFF70-73) are read
// with the PIN only; the management key writes them but does not read them.
TEST_F(PivObjects, PrivateObjectsNeedThePin) {
    const struct {
        const char* id;
        bool isPrivate;
    } cases[] = {
        {"5FFF10", false}, {"5FFF28", false}, {"5FFF40", false}, {"5FFF4B", false}, {"5FFF4F", false},
        {"5FFF50", true},  {"5FFF67", true},  {"5FFF68", true},  {"5FFF6F", true},  {"5FFF70", true},
        {"5FFF73", true},  {"5FFF74", false},
    };
    ASSERT_EQ(authenticate(), 0x9000);
    for (const auto& c : cases) ASSERT_EQ(putData(c.id, cat({hex("8102AB"), {uint8_t(c.id[5])}})), 0x9000) << c.id;
    for (const auto& c : cases) {
        uint16_t sw = 0;
        const Bytes got = getData(c.id, &sw);
        EXPECT_EQ(sw, c.isPrivate ? 0x6982 : 0x9000) << c.id;
        if (c.isPrivate) {
            EXPECT_EQ(got, Bytes{}) << c.id;
        }
    }
    uint16_t sw = 0;
    getData("5FFF71", &sw);  // absent, and private: nothing is told
    EXPECT_EQ(sw, 0x6982);
    ASSERT_EQ(verifyPin(), 0x9000);
    for (const auto& c : cases) {
        EXPECT_EQ(getData(c.id, &sw), cat({hex("53048102AB"), {uint8_t(c.id[5])}})) << c.id;
        EXPECT_EQ(sw, 0x9000) << c.id;
    }
    getData("5FFF71", &sw);
    EXPECT_EQ(sw, 0x6A82);
}

// RESET brings back the factory objects and drops every other.
TEST_F(PivObjects, ResetRestoresFactoryObjects) {
    ASSERT_EQ(authenticate(), 0x9000);
    const Bytes chuid = getData("5FC102");
    ASSERT_EQ(putData("5FC102", hex("3410" "00112233445566778899AABBCCDDEEFF")), 0x9000);
    ASSERT_EQ(putData("5FC105", hex("7003010203")), 0x9000);
    ASSERT_EQ(card_->sw("00DB3FFF037E0100"), 0x9000);  // a discovery object of one byte
    ASSERT_EQ(card_->sw("00FB000000"), 0x9000);
    EXPECT_EQ(getData("5FC102"), chuid);
    uint16_t sw = 0;
    getData("5FC105", &sw);
    EXPECT_EQ(sw, 0x6A82);
    EXPECT_EQ(getData("7E", &sw).size(), 20u);
}

}  // namespace
}  // namespace simkey::test

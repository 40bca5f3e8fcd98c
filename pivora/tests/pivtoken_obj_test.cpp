// PKCS#11 objects of the PIV token against the simulated key over a private
// pcscd: free objects of each pool and container objects through their
// whole life, the pools' limits, the lists' short-array answers, and the
// parsing of object ids. Ids and tags are written from the object-id layout.
#include <gtest/gtest.h>

#include <algorithm>

#include "SimkeyPivToken.h"

using namespace ViZevuDorera;
using pivtest::Bytes;

namespace {

const uint32_t kInvalidArg = 0xE0603004u;
const uint32_t kNoDevice = 0xE0603005u;
const uint32_t kNoKeySlot = 0xE0603108u;
const uint32_t kMoreData = 0xE060300Cu;
const uint32_t kNoContainer = 0xE0603105u;

class PivTokenObjTest : public pivtest::SimkeyPivToken {
protected:
    void SetUp() override { Start({}); }

    std::vector<uint32_t> ListFree(bool withPrivate)
    {
        uint32_t ids[32];
        uint32_t n = 32;
        EXPECT_EQ(Token()->Pkcs11ListNonCntObject(withPrivate, ids, &n), 0u);
        return std::vector<uint32_t>(ids, ids + n);
    }
    std::vector<uint32_t> ListCnt(bool withPrivate)
    {
        uint32_t ids[64];
        uint32_t n = 64;
        EXPECT_EQ(Token()->Pkcs11ListCntObject(withPrivate, ids, &n), 0u);
        return std::vector<uint32_t>(ids, ids + n);
    }
    Bytes Read(uint32_t id, uint32_t* result)
    {
        uint32_t len = 0;
        *result = Token()->Pkcs11ReadObject(id, nullptr, &len);
        if (*result != 0) return {};
        Bytes out(len);
        *result = Token()->Pkcs11ReadObject(id, out.data(), &len);
        out.resize(len);
        return out;
    }
    static bool Has(const std::vector<uint32_t>& ids, uint32_t id)
    {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
};

// Each pool: create, list (private pools only when asked), write, read back,
// delete, and the object is gone from the list and the card.
TEST_F(PivTokenObjTest, FreeObjectLifecycleOfEachType)
{
    struct Case {
        uint8_t type;
        uint32_t firstTag;
        bool isPrivate;
    };
    const Case cases[] = {{1, 0x5FFF40, false}, {2, 0x5FFF68, true}, {6, 0x5FFF48, false}, {7, 0x5FFF70, true}};
    UserLogin();
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        uint32_t id = 0;
        ASSERT_EQ(Token()->Pkcs11CreateObject(c.type, 5, &id), 0u);
        EXPECT_EQ(id, uint32_t(c.type) << 24 | c.firstTag);
        EXPECT_TRUE(Has(ListFree(true), id));
        EXPECT_EQ(Has(ListFree(false), id), !c.isPrivate);
        uint32_t r = 1;
        EXPECT_EQ(Read(id, &r), Bytes{});
        EXPECT_EQ(r, 0u) << "a new object exists, empty";

        const Bytes attrs = {0x01, 0x02, 0x03, c.type, 0xAA, 0x55};
        ASSERT_EQ(Token()->Pkcs11WriteObject(id, attrs.data(), uint32_t(attrs.size())), 0u);
        EXPECT_EQ(Read(id, &r), attrs);
        EXPECT_EQ(r, 0u);
        // The card holds it (not only a cache): the object's tag in its 81 wrapper.
        Bytes onCard(64);
        uint32_t len = uint32_t(onCard.size());
        ASSERT_EQ(piv::GetWrappedObject(setup_, c.firstTag, onCard.data(), &len), KY_OK);
        onCard.resize(len);
        EXPECT_EQ(onCard, attrs);

        ASSERT_EQ(Token()->Pkcs11DeleteObject(id), 0u);
        EXPECT_FALSE(Has(ListFree(true), id));
        Read(id, &r);
        EXPECT_NE(r, 0u) << "read after delete";
    }
}

// A pool that is full answers 0xE0603108; the lowest free tag is taken next.
TEST_F(PivTokenObjTest, FullPoolAndLowestFreeTag)
{
    UserLogin();
    uint32_t id = 0;
    ASSERT_EQ(Token()->Pkcs11CreateObject(6, 1, &id), 0u);
    EXPECT_EQ(id, 0x065FFF48u);
    ASSERT_EQ(Token()->Pkcs11CreateObject(6, 1, &id), 0u);
    EXPECT_EQ(id, 0x065FFF49u) << "with only 5FFF48 present";
    ASSERT_EQ(Token()->Pkcs11CreateObject(6, 1, &id), 0u);
    ASSERT_EQ(Token()->Pkcs11CreateObject(6, 1, &id), 0u);
    EXPECT_EQ(id, 0x065FFF4Bu);
    EXPECT_EQ(Token()->Pkcs11CreateObject(6, 1, &id), kNoKeySlot);
    ASSERT_EQ(Token()->Pkcs11DeleteObject(0x065FFF49u), 0u);
    ASSERT_EQ(Token()->Pkcs11CreateObject(6, 1, &id), 0u);
    EXPECT_EQ(id, 0x065FFF49u);
    for (uint8_t type : {uint8_t(0), uint8_t(3), uint8_t(5), uint8_t(8)})
        EXPECT_EQ(Token()->Pkcs11CreateObject(type, 1, &id), kInvalidArg) << int(type);
}

TEST_F(PivTokenObjTest, FreeListAnswersAShortArrayWithTheCount)
{
    UserLogin();
    uint32_t id = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Token()->Pkcs11CreateObject(1, 1, &id), 0u);
    ASSERT_EQ(Token()->Pkcs11DeleteObject(0x015FFF41u), 0u);
    EXPECT_EQ(ListFree(false), (std::vector<uint32_t>{0x015FFF40u, 0x015FFF42u}));
    uint32_t ids[1];
    uint32_t n = 1;
    EXPECT_EQ(Token()->Pkcs11ListNonCntObject(false, ids, &n), kMoreData);
    EXPECT_EQ(n, 2u);
}

// The container objects of a key in 9A with its certificate (the exchange
// key of the container of 9A).
TEST_F(PivTokenObjTest, ContainerObjectLifecycle)
{
    AdminAuth();
    GenKey(0x9A);
    PutCert(0x5FC105, {0x30, 0x03, 0x02, 0x01, 0x0A});
    UserLogin();
    uint8_t index = 0xFF;
    ASSERT_EQ(Token()->GetCntIndexBySlot(0x9A, &index), 0u);
    EXPECT_EQ(Token()->GetCntIndexBySlot(0x9D, &index), kNoContainer);
    ASSERT_EQ(Token()->GetCntIndexBySlot(0x9A, &index), 0u);
    const uint32_t pub = 0x04000100u | index, priv = 0x05000100u | index, cert = 0x03000100u | index;
    EXPECT_EQ(ListCnt(false), (std::vector<uint32_t>{pub, cert}));
    EXPECT_EQ(ListCnt(true), (std::vector<uint32_t>{pub, priv, cert}));
    uint32_t ids[2];
    uint32_t n = 2;
    EXPECT_EQ(Token()->Pkcs11ListCntObject(true, ids, &n), 0xE0600005u);
    EXPECT_EQ(n, 3u);

    for (uint8_t type : {uint8_t(3), uint8_t(4), uint8_t(5)}) {
        SCOPED_TRACE(int(type));
        bool keyPresent = false, objectPresent = true;
        ASSERT_EQ(Token()->Pkcs11CheckCntObject(index, 1, type, &keyPresent, &objectPresent), 0u);
        EXPECT_TRUE(keyPresent);
        EXPECT_FALSE(objectPresent);
        uint32_t id = 0;
        EXPECT_EQ(Token()->Pkcs11CreateObject(index, 1, type, 0, &id), kInvalidArg) << "attribute length 0";
        ASSERT_EQ(Token()->Pkcs11CreateObject(index, 1, type, 8, &id), 0u);
        EXPECT_EQ(id, uint32_t(type) << 24 | 1u << 8 | index);
        ASSERT_EQ(Token()->Pkcs11CheckCntObject(id, &keyPresent, &objectPresent), 0u);
        EXPECT_TRUE(objectPresent);
        const Bytes attrs = {0x11, type, 0x22, 0x33};
        ASSERT_EQ(Token()->Pkcs11WriteObject(id, attrs.data(), uint32_t(attrs.size())), 0u);
        uint32_t r = 1;
        EXPECT_EQ(Read(id, &r), attrs);
        EXPECT_EQ(r, 0u);
        ASSERT_EQ(Token()->Pkcs11DeleteObject(id), 0u);
        ASSERT_EQ(Token()->Pkcs11CheckCntObject(id, &keyPresent, &objectPresent), 0u);
        EXPECT_FALSE(objectPresent);
    }
    // The other key spec of the container holds no key, so no data object either.
    bool keyPresent = true, objectPresent = true;
    EXPECT_EQ(Token()->Pkcs11CheckCntObject(index, 2, 4, &keyPresent, &objectPresent), kNoContainer);
    EXPECT_FALSE(keyPresent);
    // No container at that index.
    EXPECT_EQ(Token()->Pkcs11CheckCntObject(uint8_t(index + 5), 1, 4, &keyPresent, &objectPresent), kNoContainer);
    EXPECT_EQ(Token()->Pkcs11CheckCntObject(32, 1, 4, &keyPresent, &objectPresent), kInvalidArg);
}

TEST_F(PivTokenObjTest, ParseObjectId)
{
    struct Case {
        uint32_t id;
        uint32_t result;
        uint8_t index;
        uint32_t keySpec;
        uint8_t type;
        bool container;
    };
    const Case cases[] = {
        {0x015FFF50u, kNoDevice, 0, 0, 1, false},    // a private-key object is no public data object
        {0x04000201u, 0, 1, 2, 4, true},
        {0x03000117u, 0, 0x17, 1, 3, true},
        {0x05000301u, kNoDevice, 1, 3, 5, false},    // key spec 3
        {0x015FFF47u, 0, 0, 0, 1, false},
        {0x025FFF6Fu, 0, 0, 0, 2, false},
        {0x065FFF4Cu, kNoDevice, 0, 0, 6, false},    // past the pool
        {0x075FFF73u, 0, 0, 0, 7, false},
        {0x005FFF40u, kInvalidArg, 0, 0, 0, false},
        {0x085FFF40u, kInvalidArg, 0, 0, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        uint8_t index = 0xEE, type = 0xEE;
        uint32_t keySpec = 0xEE;
        bool container = true;
        EXPECT_EQ(Token()->Pkcs11ParseObjectId(c.id, &index, &keySpec, &type, &container), c.result);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(keySpec, c.keySpec);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(container, c.container);
    }
}

// Ids outside their pool never reach the card: a data-object id of type 1
// naming a PIV certificate is refused before any command.
TEST_F(PivTokenObjTest, IdsOutsideThePoolsAreRefusedWithoutCardTraffic)
{
    CPivToken* t = Token();
    Sent();
    const Bytes attrs = {1, 2, 3};
    EXPECT_EQ(t->Pkcs11WriteObject(0x015FC105u, attrs.data(), 3), kInvalidArg);
    uint32_t len = 0;
    EXPECT_EQ(t->Pkcs11ReadObject(0x075FFF40u, nullptr, &len), kInvalidArg);
    EXPECT_EQ(t->Pkcs11DeleteObject(0x025FFF00u), kInvalidArg);
    EXPECT_EQ(t->Pkcs11WriteObject(0x015FFF40u, nullptr, 3), kInvalidArg);
    EXPECT_EQ(t->Pkcs11WriteObject(0x015FFF40u, attrs.data(), 0), kInvalidArg);
    EXPECT_EQ(t->Pkcs11ReadObject(0x095FFF40u, nullptr, &len), kInvalidArg);
    for (const std::string& apdu : Sent()) EXPECT_EQ(apdu.find("DB3FFF"), std::string::npos) << apdu;
}

}  // namespace

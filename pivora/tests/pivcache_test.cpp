// The shared file cache in front of the PIV files: what it keeps, that the
// card is asked once, and that private objects never enter the shared region
// and are read from the card each time.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KyCommon.h"
#include "MiniResult.h"
#include "PivToken/PivCache.h"
#include "ScriptedDevice.h"

using namespace ViZevuDorera;
using pivtest::Hex;
using pivtest::ScriptedDevice;

namespace {

// Runs CPivCache over a CPivVFile whose device plays back scripted answers and records the APDUs
// it is sent, so the count of sent commands shows whether the card or the region answered a read.
// The region is a plain vector, zeroed for each test, whose raw bytes can be searched for a value.
// The rule tests need no fixture: they check the static predicates and the refusal of calls on an
// unattached cache. The fixture tests script one answer per expected card read, call the cache,
// then look at the APDU count and the region.
class PivCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dev = new ScriptedDevice;
        dev->AddRef();
        vfile.SetDevice(dev);
        region.assign(PIV_CACHE_REGION_SIZE, 0);
        ASSERT_TRUE(cache.Attach(region.data(), &vfile));
    }
    void TearDown() override
    {
        // The cache lets go of the region and of vfile first. Members are destroyed in reverse
        // order, so region goes before cache, and a cache still attached would be left with a
        // pointer to freed memory.
        cache.FileCache().Detach();
        vfile.SetDevice(nullptr);
        dev->Release();
    }
    bool RegionHolds(const std::vector<uint8_t>& bytes) const
    {
        return std::search(region.begin(), region.end(), bytes.begin(), bytes.end()) != region.end();
    }

    ScriptedDevice* dev = nullptr;
    CPivVFile vfile;
    CPivCache cache;
    std::vector<uint8_t> region;
};

TEST(PivCacheRules, WhatMayEnterTheCache)
{
    struct Case {
        const char* dir;
        const char* name;
        bool cacheable;
    };
    // ksp and kxp names pass under this directory and ksc00 does not, although mscp/ksc00 passes:
    // directory and name are judged together.
    const char* pub = "\x3C\xBB\xBA\xB4\xE6\x3E";
    // The near misses: kxc0g ends in a character that is no hex digit, and 5FFF40 lacks the
    // leading zeros of the eight-digit 005FFF40.
    const Case cases[] = {
        {"mscp", "ksc00", true},  {"mscp", "kxc1f", true},     {"mscp", "kxc0g", false},
        {"mscp", "cmapfile", false}, {"mscp", "msroots", false}, {pub, "ksp00", true},
        {pub, "kxp0a", true},     {pub, "ksc00", false},       {"pkcs11", "005FFF40", true},
        {"pkcs11", "5FFF40", false}, {nullptr, "cardcf", true}, {"", "cardapps", false},
        {nullptr, "cardid", false}, {"other", "ksc00", false},
    };
    for (const Case& c : cases) EXPECT_EQ(CPivCache::IsCacheableFile(c.dir, c.name), c.cacheable) << c.name;
    // The private range runs from 5FFF50 to 5FFF73. Both ends are tried here, and their outer
    // neighbours 5FFF4F and 5FFF74 below.
    for (uint32_t id : {0x5FFF50u, 0x5FFF67u, 0x5FFF68u, 0x5FFF6Fu, 0x5FFF70u, 0x5FFF73u})
        EXPECT_TRUE(CPivCache::IsPrivateObject(id)) << std::hex << id;
    for (uint32_t id : {0x5FFF4Fu, 0x5FFF74u, 0x5FFF40u, 0x5FFF10u})
        EXPECT_FALSE(CPivCache::IsPrivateObject(id)) << std::hex << id;
}

TEST(PivCacheRules, EveryOperationNeedsAnAttachedFile)
{
    CPivCache cache;
    uint8_t out[8];
    uint32_t len = sizeof out;
    bool present;
    EXPECT_EQ(cache.ReadFile("mscp", "ksc00", out, &len), KY_ERR_INVALID_ARG);
    EXPECT_EQ(cache.ReadP11Object(out, 0x5FFF40, &len), KY_ERR_INVALID_ARG);
    EXPECT_EQ(cache.IsObjectPresent(0x5FFF40, &present), KY_ERR_INVALID_ARG);
    EXPECT_EQ(cache.DeleteCntCert(0x5FC105, 0, 1), KY_ERR_INVALID_ARG);
    std::vector<uint8_t> region(PIV_CACHE_REGION_SIZE);
    EXPECT_FALSE(cache.Attach(region.data(), nullptr));
}

TEST_F(PivCacheTest, PublicObjectsAreReadFromTheCardOnce)
{
    // Tag 53 holds 6 bytes: tag 81, length 4 and the value. Only one answer is scripted, so the
    // second read has to come from the region.
    dev->Script("5306 8104 C0FFEE01");
    uint8_t out[8];
    uint32_t len = sizeof out;
    ASSERT_EQ(cache.ReadP11Object(out, 0x5FFF40, &len), KY_OK);
    len = sizeof out;
    ASSERT_EQ(cache.ReadP11Object(out, 0x5FFF40, &len), KY_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + len), Hex("C0FFEE01"));
    EXPECT_EQ(dev->sent.size(), 1u);
    EXPECT_TRUE(RegionHolds(Hex("C0FFEE01")));
    ASSERT_EQ(cache.DeleteP11Object(0x5FFF40), KY_OK);
    // Deleting writes an empty object: 5C 03 with the id is 5 bytes and 53 00 is 2, which gives
    // the length 07.
    EXPECT_EQ(dev->sent.back(), Hex("00DB3FFF07 5C035FFF40 5300"));
    EXPECT_FALSE(RegionHolds(Hex("C0FFEE01")));
}

TEST_F(PivCacheTest, PrivateObjectsNeverEnterTheSharedRegion)
{
    for (uint32_t id : {0x5FFF50u, 0x5FFF6Au, 0x5FFF73u}) {
        SCOPED_TRACE(id);
        // Each id starts counting from zero, so the total of 3 below holds for every round.
        dev->sent.clear();
        ASSERT_EQ(cache.WriteP11Object(id, Hex("5EC2E7AA").data(), 4), KY_OK);
        EXPECT_FALSE(RegionHolds(Hex("5EC2E7AA")));
        for (int i = 0; i < 2; ++i) {
            dev->Script("5306 8104 5EC2E7AA");
            uint8_t out[8];
            uint32_t len = sizeof out;
            ASSERT_EQ(cache.ReadP11Object(out, id, &len), KY_OK);
            EXPECT_EQ(std::vector<uint8_t>(out, out + len), Hex("5EC2E7AA"));
        }
        EXPECT_EQ(dev->sent.size(), 3u);  // the write, then both reads from the card
        EXPECT_FALSE(RegionHolds(Hex("5EC2E7AA")));
        // Public objects are filed under eight hex digits, so 5FFF50 is looked up as 005FFF50.
        char name[12];
        snprintf(name, sizeof name, "%08X", id);
        uint8_t* hit = nullptr;
        uint32_t hitLen = 0;
        EXPECT_FALSE(cache.FileCache().Find("pkcs11", name, &hit, &hitLen));
    }
}

TEST_F(PivCacheTest, ContainerCertificatesAndPublicKeysAreCached)
{
    // The 12 bytes (0C) are a 70 field with the 5-byte certificate, 71 01 00 and FE 00. Only the
    // content of the 70 field is returned.
    dev->Script("530C 7005 3003020105 710100 FE00");
    uint8_t out[16];
    uint32_t len = sizeof out;
    ASSERT_EQ(cache.ReadCntCert("kxc00", 0x5FC105, out, &len), KY_OK);
    len = sizeof out;
    ASSERT_EQ(cache.ReadCntCert("kxc00", 0x5FC105, out, &len), KY_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + len), Hex("3003020105"));
    EXPECT_EQ(dev->sent.size(), 1u);
    // A buffer that is too small still learns the size it needs through len.
    len = 2;
    EXPECT_EQ(cache.ReadCntCert("kxc00", 0x5FC105, out, &len), KY_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);

    dev->Script("010111 02020102 030101 0443 8641 04" + std::string(128, 'C'));
    uint8_t record[527];
    ASSERT_EQ(cache.ReadPubKey(0x9A, 0, 1, record), KY_OK);
    ASSERT_EQ(cache.ReadPubKey(0x9A, 0, 1, record), KY_OK);
    // One command for the certificate and one for the key: the second ReadPubKey sent nothing.
    EXPECT_EQ(dev->sent.size(), 2u);
    EXPECT_EQ(record[0], 0x11);

    ASSERT_EQ(cache.DeleteCntCert(0x5FC105, 0, 1), KY_OK);
    EXPECT_EQ(dev->sent.back(), Hex("00DB3FFF07 5C035FC105 5300"));
    // The card now reports the object as not found, which reads as success with length 0. A stale
    // cache entry would have returned the 5 old bytes.
    dev->Script("", 0x6A82);
    len = sizeof out;
    ASSERT_EQ(cache.ReadCntCert("kxc00", 0x5FC105, out, &len), KY_OK);
    EXPECT_EQ(len, 0u);
}

TEST_F(PivCacheTest, ADamagedPublicKeyEntryIsDroppedAndReadAgain)
{
    const char* dir = "\x3C\xBB\xBA\xB4\xE6\x3E";
    // Two bytes stand in for the 527-byte record that ReadPubKey stores, so the entry is found but
    // cannot be used.
    ASSERT_TRUE(cache.FileCache().Write(dir, "ksp01", Hex("0102").data(), 2));
    dev->Script("010111 02020102 030101 0443 8641 04" + std::string(128, 'D'));
    uint8_t record[527];
    ASSERT_EQ(cache.ReadPubKey(0x9C, 1, 2, record), KY_OK);
    EXPECT_EQ(dev->sent.size(), 1u);
    uint8_t* hit = nullptr;
    uint32_t len = 0;
    ASSERT_TRUE(cache.FileCache().Find(dir, "ksp01", &hit, &len));
    EXPECT_EQ(len, 527u);
    // Find hands the caller a buffer of its own, which has to be freed.
    KyBufFree(&hit);
}

}  // namespace

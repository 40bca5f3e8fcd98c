// The smart-card cache files: freshness, missing items, modes, and what a
// link or a damaged item reads as.
#include <gtest/gtest.h>

#include <PCSC/winscard.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ScardCache.h"
#include "TestFiles.h"

using namespace ViZevuDorera;

namespace {

const uint8_t kCard[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                           0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
// Lower-case hex of kCard, two digits a byte. The cache names a card's folder this way, so the two
// constants must change together.
const char kCardHex[] = "0102030405060708090a0b0c0d0e0f10";

class ScardCacheTest : public ::testing::Test {
protected:
    // The cache builds its tree below this variable's folder, so it has to be set before the first
    // cache call.
    void SetUp() override { setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
    std::string CardDir() const { return dir_.path() + "/pivora/scard-cache/" + kCardHex; }
    // len goes in as the room in buf and comes back as the item's size. A stale or missing item is
    // a success with length 0, so pass r where an empty string must be told from an error.
    std::string Read(uint32_t freshness, const char* name, KyResult* r = nullptr)
    {
        uint8_t buf[64];
        uint32_t len = sizeof buf;
        KyResult rr = ScardReadCache(kCard, freshness, name, buf, &len);
        if (r) *r = rr;
        return std::string(reinterpret_cast<char*>(buf), len);
    }
    pivtest::TempDir dir_;
};

mode_t ModeOf(const std::string& path)
{
    // Zeroed so that a path lstat can't read gives mode 0, which matches none of the expected
    // modes.
    struct stat st{};
    lstat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST_F(ScardCacheTest, ItemsKeepTheirFreshness)
{
    ASSERT_EQ(ScardWriteCache(kCard, 7, "kymdvfilelist", reinterpret_cast<const uint8_t*>("abc"), 3), 0u);
    KyResult r = 1;
    EXPECT_EQ(Read(7, "kymdvfilelist", &r), "abc");
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(Read(8, "kymdvfilelist", &r), "");  // stale
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(Read(7, "other", &r), "");  // missing
    EXPECT_EQ(r, 0u);
    // Writing under the same name replaces the item. Freshness must match exactly: afterwards 7
    // reads as empty, just as 8 did before.
    ASSERT_EQ(ScardWriteCache(kCard, 8, "kymdvfilelist", reinterpret_cast<const uint8_t*>("de"), 2), 0u);
    EXPECT_EQ(Read(8, "kymdvfilelist"), "de");
    EXPECT_EQ(Read(7, "kymdvfilelist"), "");
    // A null buffer asks for the size alone; a buffer that is too small fails but still reports
    // the 2 bytes needed.
    uint32_t len = 0;
    EXPECT_EQ(ScardReadCache(kCard, 8, "kymdvfilelist", nullptr, &len), 0u);
    EXPECT_EQ(len, 2u);
    uint8_t one[1];
    len = 1;
    EXPECT_EQ(ScardReadCache(kCard, 8, "kymdvfilelist", one, &len), KyResult(SCARD_E_INSUFFICIENT_BUFFER));
    EXPECT_EQ(len, 2u);
}

TEST_F(ScardCacheTest, FoldersAndFilesAreOwnerOnlyAndNamesHexEncoded)
{
    ASSERT_EQ(ScardWriteCache(kCard, 1, "mscp/cmapfile", reinterpret_cast<const uint8_t*>("x"), 1), 0u);
    EXPECT_EQ(ModeOf(dir_.path() + "/pivora"), 0700u);
    EXPECT_EQ(ModeOf(dir_.path() + "/pivora/scard-cache"), 0700u);
    EXPECT_EQ(ModeOf(CardDir()), 0700u);
    // The slash becomes 2f, so a name containing one stays a single file and makes no subfolder.
    std::string item = CardDir() + "/6d7363702f636d617066696c65";  // "mscp/cmapfile"
    EXPECT_EQ(ModeOf(item), 0600u);
    // The freshness word comes first, little-endian in four bytes, then the data. The explicit 5
    // keeps the embedded zero bytes in the string.
    EXPECT_EQ(pivtest::ReadFile(item), std::string("\x01\x00\x00\x00x", 5));
}

TEST_F(ScardCacheTest, LinksAndDamagedItemsReadAsMissing)
{
    ASSERT_EQ(ScardWriteCache(kCard, 1, "a", reinterpret_cast<const uint8_t*>("secret"), 6), 0u);
    std::string item = CardDir() + "/61";  // "a"
    std::string target = dir_.path() + "/elsewhere";
    // A well-formed item with the freshness asked for below, so only the link itself can make the
    // read come back empty.
    pivtest::WriteFile(target, std::string("\x01\x00\x00\x00linked", 10));
    ASSERT_EQ(unlink(item.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), item.c_str()), 0);
    EXPECT_EQ(Read(1, "a"), "");
    pivtest::WriteFile(CardDir() + "/62", "\x01\x00");  // "b": shorter than its freshness word
    EXPECT_EQ(Read(1, "b"), "");
    // A card folder that is a link is not used.
    std::string card2 = dir_.path() + "/pivora/scard-cache/" + std::string(32, '0');
    ASSERT_EQ(symlink(CardDir().c_str(), card2.c_str()), 0);
    uint8_t zero[16] = {};
    uint8_t buf[8];
    uint32_t len = sizeof buf;
    EXPECT_EQ(ScardReadCache(zero, 1, "b", buf, &len), 0u);
    EXPECT_EQ(len, 0u);
    EXPECT_NE(ScardWriteCache(zero, 1, "c", buf, 1), 0u);
}

TEST_F(ScardCacheTest, BadArguments)
{
    uint32_t len = 4;
    EXPECT_NE(ScardReadCache(nullptr, 1, "a", nullptr, &len), 0u);
    EXPECT_NE(ScardReadCache(kCard, 1, "", nullptr, &len), 0u);
    // 200 characters become 400 hex digits, beyond the 255 bytes Linux file systems usually allow
    // for a name.
    EXPECT_NE(ScardWriteCache(kCard, 1, std::string(200, 'n').c_str(), nullptr, 0), 0u);
    EXPECT_NE(ScardWriteCache(kCard, 1, "a", nullptr, 3), 0u);
}

}  // namespace

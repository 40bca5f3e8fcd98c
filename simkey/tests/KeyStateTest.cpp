/*
 * Checks that the key's state survives being saved to a file and loaded again, that damaged files
 * yield no state, and that the configuration parser keeps to its syntax. The state tests share one
 * filled-in sample and write it to a temporary directory.
 */
#include "core/KeyState.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "TestKey.h"

namespace simkey {
namespace {

// Builds on the factory state, which must exist for the test configuration because it is
// dereferenced unchecked.
PersistentState sample() {
    PersistentState s = *factoryState(test::testConfig());
    s.pinSet = true;
    s.pinHash = Bytes(16, 0xAB);
    s.pinCodePoints = 6;
    s.pinRetries = 5;
    s.alwaysUv = true;
    s.signCount = 42;
    ResidentCredential c;
    c.credentialId = {1, 2, 3};
    c.rpId = "example.org";
    c.userId = {9};
    c.userName = "alice";
    c.publicX = Bytes(32, 1);
    c.publicY = Bytes(32, 2);
    s.credentials.push_back(c);
    s.fingers.push_back({3, "thumb"});
    return s;
}

TEST(KeyState, FileRoundTripKeepsEverything) {
    test::TempDir dir;
    std::string path = dir.path() + "/state";
    PersistentState s = sample();
    ASSERT_TRUE(saveStateFile(path, s));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits; only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = loadStateFile(path);
    ASSERT_TRUE(back);
    // Comparing encodings covers whatever stateToCbor writes, without listing the fields here.
    EXPECT_EQ(cborEncode(stateToCbor(*back)), cborEncode(stateToCbor(s)));
    EXPECT_EQ(back->credentials.at(0).userName, "alice");
    EXPECT_EQ(back->fingers.at(0).name, "thumb");
}

TEST(KeyState, DamagedFilesAreRefused) {
    test::TempDir dir;
    std::string path = dir.path() + "/state";
    ASSERT_TRUE(saveStateFile(path, sample()));
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    // Nothing, one byte, half, and all but the last byte.
    for (size_t cut : {size_t(0), size_t(1), data.size() / 2, data.size() - 1}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data.substr(0, cut);
        EXPECT_FALSE(loadStateFile(path)) << cut;
    }
    // Well-formed CBOR of the wrong shape.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string("\xA1\x61\x61\x01", 4);
    // The four bytes are a map with the single pair "a": 1.
    EXPECT_FALSE(loadStateFile(path));
    EXPECT_FALSE(loadStateFile(dir.path() + "/missing"));
}

TEST(Config, ParsesTheSharedFileAndRejectsBadLines) {
    DeviceConfig cfg = test::testConfig();
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(cfg.keyReaderName().rfind("Kyvantis FIDO2 Security Key(", 0), 0u);
    EXPECT_EQ(cfg.keyReaderName().size(), std::string("Kyvantis FIDO2 Security Key(").size() + 5);
    EXPECT_EQ(cfg.aaguid.size(), 16u);
    EXPECT_NE(cfg.nfcReaderName.find("Reader"), std::string::npos);
    // The ATRs carry a correct check byte: the XOR of T0..TCK is zero.
    for (const Bytes& atr : {cfg.keyAtr, cfg.nfcAtr}) {
        uint8_t x = 0;
        // Starts at 1 because TS, the first byte, is outside the checksum.
        for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
        EXPECT_EQ(x, 0) << toHex(atr);
    }
    ConfigEntries e;
    std::string error;
    EXPECT_FALSE(parseConfigText("name = 1\n", e, &error));      // outside a section
    EXPECT_FALSE(parseConfigText("[key]\nnovalue\n", e, &error));
    EXPECT_FALSE(parseConfigText("[key\n", e, &error));
    ASSERT_TRUE(parseConfigText("# c\n[a]\n x = Hello( # note\n", e, &error));
    // Entries are keyed "section.name"; blanks and the trailing comment are dropped, the bracket
    // stays.
    EXPECT_EQ(e.at("a.x"), "Hello(");
}

}  // namespace
}  // namespace simkey

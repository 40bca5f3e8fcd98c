// The key's private values live in its own file, never in the device file
// that is installed beside the libraries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestKey.h"
#include "core/Config.h"

namespace simkey::test {
namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string toLower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The private values of the key's own file, as lower-case hex.
std::vector<std::string> privateValues() {
    ConfigEntries entries;
    std::string error;
    EXPECT_TRUE(parseConfigText(readText(SIMKEY_TEST_KEY_CONF), entries, &error)) << error;
    std::vector<std::string> out;
    for (const char* name : {"secrets.signing_key", "secrets.otp_signing_key"}) {
        auto it = entries.find(name);
        EXPECT_NE(it, entries.end()) << name;
        if (it != entries.end()) out.push_back(toLower(it->second));
    }
    return out;
}

TEST(KeyConfig, PrivateKeysComeFromTheKeysOwnFile) {
    DeviceConfig cfg = testConfig();
    EXPECT_EQ(cfg.signingKey.size(), 32u);
    EXPECT_EQ(cfg.otpSigningKey.size(), 66u);
    // The host's half of the OTP trust anchor is in the device file.
    EXPECT_EQ(cfg.otpVerificationKey.size(), 132u);
    EXPECT_EQ(cfg.otpKeyId, 0xB785);
}

TEST(KeyConfig, WithoutItsOwnFileTheKeyDoesNotStart) {
    TempDir dir;
    DeviceConfig cfg;
    std::string error;
    EXPECT_FALSE(loadDeviceConfig(SIMKEY_TEST_CONF, dir.path() + "/missing.conf", cfg, &error));
    EXPECT_NE(error.find("missing.conf"), std::string::npos) << error;

    // A file of its own without the private keys is refused as well.
    const std::string empty = dir.path() + "/empty.conf";
    std::ofstream(empty) << "[secrets]\n";
    error.clear();
    EXPECT_FALSE(loadDeviceConfig(SIMKEY_TEST_CONF, empty, cfg, &error));
    EXPECT_NE(error.find("empty.conf"), std::string::npos) << error;
}

// What the build puts beside the libraries holds none of the key's private keys.
TEST(KeyConfig, NoPrivateKeyBesideTheDeliverables) {
    const std::vector<std::string> secrets = privateValues();
    ASSERT_EQ(secrets.size(), 2u);
    std::vector<std::string> files = {SIMKEY_TEST_CONF};
    for (const auto& entry : std::filesystem::directory_iterator(SIMKEY_DELIVERABLES_DIR)) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".conf" || ext == ".cfg" || ext == ".ini")) {
            files.push_back(entry.path().string());
        }
    }
    ASSERT_GE(files.size(), 2u) << "the build's ky-device.conf is missing";
    for (const std::string& file : files) {
        const std::string text = toLower(readText(file));
        for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << file;
    }
}

}  // namespace
}  // namespace simkey::test

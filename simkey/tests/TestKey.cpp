/*
 * Builds configurations, keys and temporary folders for tests; a failed load or mkdtemp marks the
 * test as failed but lets it run on.
 */
#include "TestKey.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace simkey::test {

DeviceConfig testConfig() {
    DeviceConfig cfg;
    std::string error;
    if (!loadDeviceConfig(SIMKEY_TEST_CONF, SIMKEY_TEST_KEY_CONF, cfg, &error)) ADD_FAILURE() << error;
    return cfg;
}

std::unique_ptr<SimKey> makeKey(const DeviceConfig& cfg) { return std::make_unique<SimKey>(cfg); }

TempDir::TempDir() {
    char tmpl[] = "/tmp/simkey-test-XXXXXX";
    const char* p = mkdtemp(tmpl);
    if (!p) ADD_FAILURE() << "mkdtemp failed";
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    // The shared /tmp fallback must not be deleted; the error_code overload reports file errors
    // without throwing.
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

}  // namespace simkey::test

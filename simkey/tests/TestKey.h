// Test helpers: the configuration of the source tree and a key built on it.
#pragma once

#include <memory>
#include <string>

#include "core/SimKey.h"

namespace simkey::test {

// The shared device file and the key's own file of the source tree, read as
// the daemon reads them.
DeviceConfig testConfig();

std::unique_ptr<SimKey> makeKey(const DeviceConfig& cfg = testConfig());

// A private temporary folder removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace simkey::test

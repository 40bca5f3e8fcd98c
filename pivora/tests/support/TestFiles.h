// Small file helpers of pivora's tests: temporary folders, config archives,
// the simulated key's configuration file.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "Driver.h"

namespace pivtest {

// A private folder removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Packs the document into a new KYAR archive in dir; returns its path.
std::string MakeArchive(const std::string& dir, const std::string& xml, const char* member = "KyConfig.xml");
// A complete customer configuration whose PIV ATR list holds these ATRs
// (hexadecimal, exact masks).
std::string ConfigXml(const std::vector<std::string>& pivAtrs);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

std::string BuildBinDir();      // build/bin
std::string SimkeyConfPath();   // the key's configuration the build read
// Where the build took a PIV value from ("ATR_KEY", "PIN_KEY", "PUK_KEY",
// "SO_KEY_KEY"), as section.name.
std::string SimkeyConfKey(const std::string& which);
// "section.name" -> value of a "[section]" / "name = value" file.
std::map<std::string, std::string> ReadKeyConf(const std::string& path);

// Opens a driver context that accepts only the card with this ATR (hex).
KyResult OpenDriverForAtr(const std::string& atrHex, ViZevuDorera::DriverContext** driver);

std::string Hex(const uint8_t* data, uint32_t len);
std::string Upper(std::string s);

}  // namespace pivtest

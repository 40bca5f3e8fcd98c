// ExtConfig.ini: the external passkey program's name and the devices that
// the program leaves to it.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

struct ExternalDeviceId {
    uint16_t vendorId;
    uint16_t productId;
};

struct ExternalConfig {
    QString appName;
    std::vector<ExternalDeviceId> devices; // in file order
};

namespace ExternalConfigFile {

inline const char* const kFileName = "ExtConfig.ini";
inline const char* const kDefaultAppName = "brimholt";

// Reads the file with its log lines; a missing file gives the defaults.
ExternalConfig load(const QString& path);

// "0x" hexadecimal, a leading "0" octal, else decimal; failing that,
// hexadecimal without prefix. At most 0xFFFF.
bool parseId(const QString& text, uint16_t* value);

// The external program is named by a plain file name: no path separator and
// no "..", so it can only be a file of the program folder.
bool isPlainProgramName(const QString& name);

} // namespace ExternalConfigFile

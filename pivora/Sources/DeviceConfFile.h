// The shared device configuration file (ky-device.conf) as the middleware
// reads it: where it is, and its name = value lines section by section. The
// section readers (the PIV fallback credentials, the file-system applet's
// values) each parse their own section over this.
//
// The file is $KY_DEVICE_CONF when that is set, else the copy beside the
// library, else the source tree's copy.
#pragma once
#include <functional>
#include <string>

namespace ViZevuDorera {

// Reads the first candidate file that exists into *text (its path in *path);
// false when none exists. *text is empty when the file cannot be read.
bool ReadDeviceConfFile(std::string* path, std::string* text, bool* readable);

// Calls take(name, value) for each line of [section]; comments (#) and blanks
// are skipped. A line without '=', a malformed section header or a false from
// take stops the walk: false, with *error naming the line (never the value).
bool ForEachDeviceConfValue(const std::string& text, const char* section,
                            const std::function<bool(const std::string&, const std::string&)>& take,
                            std::string* error);

// Reads the file and hands its text to parse(text, error) for one section's
// values. No file leaves the built-in values silently; a file that cannot be
// read, or that parse refuses, leaves them too and is logged (the section and
// the reason, never a value).
void LoadDeviceConfSection(const char* section,
                           const std::function<bool(const std::string& text, std::string* error)>& parse);

}  // namespace ViZevuDorera

// Maps the library names the program asks for ("fidolane.dll") to the file
// names the build produces on this platform ("libfidolane.so").
#pragma once

#include <QString>

namespace LibraryNames {

// "name.dll" -> "libname.so"; a name that is not a .dll name is returned as is.
QString fileName(const QString& libraryName);

inline const char* const kFidolane = "fidolane.dll";
inline const char* const kPivora = "pivora.dll";
inline const char* const kFidoprobe = "fidoprobe.dll";

} // namespace LibraryNames

/*
 * Swaps the .dll suffix for the lib prefix and .so suffix, leaving names with a slash alone.
 */
#include "librarynames.h"

namespace LibraryNames {

QString fileName(const QString& libraryName)
{
    static const QString kDllSuffix = QStringLiteral(".dll");
    if (!libraryName.endsWith(kDllSuffix, Qt::CaseInsensitive) || libraryName.contains(QLatin1Char('/')))
        return libraryName;
    const QString base = libraryName.left(libraryName.size() - kDllSuffix.size());
    // A bare ".dll" would otherwise become "lib.so".
    if (base.isEmpty())
        return libraryName;
    return QStringLiteral("lib") + base + QStringLiteral(".so");
}

} // namespace LibraryNames

// Keeps the common library's start code in the library image until the
// library entry lands; nothing here is exported.
#include "KyCommon.h"

namespace {
[[maybe_unused]] const char* const kLibraryVersion = KyCommonVersionText();
}

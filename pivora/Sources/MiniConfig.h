// The customer configuration reader: the "KyConfig.xml" document inside a
// KYAR archive, parsed once into entries keyed by (name, language, index).
#pragma once
#include <stdint.h>

#include "KyResult.h"

namespace ViZevuDorera {

// Value types of MiniConfigRead.
enum : uint32_t {
    MCFG_U1 = 1,
    MCFG_U2 = 2,
    MCFG_U4 = 3,
    MCFG_BINARY = 4,
    MCFG_STRING_ANSI = 5,
    MCFG_STRING_WIDE = 6,
    MCFG_FILE_ANSI = 7,
    MCFG_FILE_WIDE = 8,
};

// Types 1-3 carry the number in `number`; the others point into the loaded
// configuration (valid until MiniConfigFree) with their length in bytes.
struct MiniConfigValue {
    uint32_t type;
    uint32_t number;
    const void* data;
    uint32_t length;
};

struct MiniConfig;

KyResult MiniConfigLoad(const char* path, MiniConfig** out);
// Parses a document held in memory (the archive's member); used by MiniConfigLoad.
KyResult MiniConfigLoadDocument(const void* xml, uint32_t len, MiniConfig** out);
KyResult MiniConfigRead(const char* name, MiniConfig* cfg, uint32_t type, MiniConfigValue* out,
                        uint32_t index);
void MiniConfigFree(MiniConfig** cfg);

}  // namespace ViZevuDorera

// The token's block of named shared memory, shared by every process that
// holds the same card: device name, access stamp, event counters, and the
// parts each token class keeps there. Little-endian, no pointers.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "SecureMessaging.h"

namespace ViZevuDorera {

#define KY_TOKEN_SHM_SIZE        0x81000u
#define KY_FILE_CACHE_SIZE       0x80000u
#define KY_SHM_ACCESS_WINDOW_MS  3000u
#define KY_EVENT_COUNTERS        5
#define KY_SHM_READERS           4
#define PIV_LOGIN_HOLDERS        32

#pragma pack(push, 1)
// The event area: it survives a re-initialisation of the block.
struct TokenShmEvents {
    uint64_t accessStamp;  // KyGetTickCount64 of the last access
    uint32_t processId;    // process of the last access
    // The reader's card event count at the last connect (readerEventsKnown
    // 1): a connect that finds another count knows the card left its reader
    // since, and what the block holds may belong to another card.
    uint32_t readerEvents;
    uint32_t readerEventsKnown;
    uint32_t counters[KY_EVENT_COUNTERS];  // 0x10, 0x20, 0x40, 0x80, 0x100
};

// One reader's card-event count as the block last saw it.
struct TokenShmReader {
    uint64_t nameHash;  // of the reader's name; 0: unused
    uint32_t events;
    uint32_t reserved;
};

// A token of a process that verified a PIN or the management key.
struct PivLoginHolder {
    uint32_t processId;  // 0: unused
    uint32_t tokenId;    // the token object's id in that process
    uint64_t started;    // the process's start time, against a reused process id
    uint32_t pins;       // KY_PIN_ID_* bits
};

struct TokenShmHeader {
    uint32_t totalSize;
    char deviceName[260];
    TokenShmEvents events;
};

struct PivTokenShm {
    TokenShmHeader header;
    uint8_t containerMap[24 * 112];
    uint32_t containerCount;
    uint8_t fileCache[KY_FILE_CACHE_SIZE];
    // Moved on by every command of any process that may change the card
    // (CPivCos::NoteCommand); answers a process keeps are checked against it.
    uint64_t changeStamp;
    // Digest of the stored map (5FFF04) as this block last read or wrote it;
    // mapDigestSet 0: unknown.
    uint64_t mapDigest;
    uint32_t mapDigestSet;
    // The change stamp at which the file cache was last formatted or kept:
    // while the two are equal no command changed the card since, and a
    // connect keeps the cache.
    uint64_t fileCacheStamp;
    // Moved on by the commands that end a verification (logouts): answers
    // read under a login are checked against it, the others are not.
    uint64_t authStamp;
    // 1 once the container map was read into the copy above (which may then
    // hold no record at all); 0: not read yet.
    uint32_t mapLoaded;
    // The card-event count of each reader the card was seen on (one card, one
    // block, whichever reader shows it).
    TokenShmReader readers[KY_SHM_READERS];
    // Who holds a login on the card: the card-wide logout waits for the last.
    PivLoginHolder logins[PIV_LOGIN_HOLDERS];
    // PIV_BLOCK_LAYOUT: the block outlives its processes, so a build that
    // lays it out otherwise must know it for a stranger's.
    uint32_t layout;
};

struct XTokenShm {
    TokenShmHeader header;
    uint32_t flags;                  // bit 0: device authentication done
    uint32_t defaultAppConnects;     // kept across a re-initialisation
    uint16_t defaultAppHandle;       // kept across a re-initialisation
    SmContext smContext;             // the secure channel's session, shared by every process
    uint8_t reserved[144];
    uint8_t containerMap[32 * 86];
    uint32_t containerCount;
    uint8_t fileCache[KY_FILE_CACHE_SIZE];
    // As in the PIV block: moved on by every command that may change the card.
    uint64_t changeStamp;
    // Digest of the information record the last connect read, and the change
    // stamp then (set when cardPrintSet is 1).
    uint64_t cardPrint;
    uint64_t cardPrintStamp;
    uint32_t cardPrintSet;
};
#pragma pack(pop)

static_assert(sizeof(TokenShmEvents) == 40, "token block event area");
static_assert(offsetof(TokenShmHeader, deviceName) == 4, "token block layout");
static_assert(offsetof(TokenShmHeader, events) == 264, "token block layout");
static_assert(offsetof(TokenShmHeader, events) + offsetof(TokenShmEvents, processId) == 272, "token block layout");
static_assert(offsetof(TokenShmHeader, events) + offsetof(TokenShmEvents, readerEvents) == 276, "token block layout");
static_assert(offsetof(TokenShmHeader, events) + offsetof(TokenShmEvents, counters) == 284, "token block layout");
static_assert(sizeof(TokenShmHeader) == 304, "token block layout");
static_assert(offsetof(PivTokenShm, containerMap) == 304, "PIV token block layout");
static_assert(offsetof(PivTokenShm, containerCount) == 2992, "PIV token block layout");
static_assert(offsetof(PivTokenShm, fileCache) == 2996, "PIV token block layout");
static_assert(sizeof(PivTokenShm) <= KY_TOKEN_SHM_SIZE, "PIV token block layout");
// Follows the block's size; the number above it moves when a field changes
// while the size stays.
#define PIV_BLOCK_LAYOUT (0x10000000u | uint32_t(sizeof(PivTokenShm)))
static_assert(offsetof(XTokenShm, flags) == 304, "file-system token block layout");
static_assert(offsetof(XTokenShm, defaultAppConnects) == 308, "file-system token block layout");
static_assert(offsetof(XTokenShm, defaultAppHandle) == 312, "file-system token block layout");
static_assert(offsetof(XTokenShm, smContext) == 314, "file-system token block layout");
static_assert(offsetof(XTokenShm, containerMap) == 524, "file-system token block layout");
static_assert(offsetof(XTokenShm, containerCount) == 3276, "file-system token block layout");
static_assert(offsetof(XTokenShm, fileCache) == 3280, "file-system token block layout");
static_assert(sizeof(XTokenShm) <= KY_TOKEN_SHM_SIZE, "file-system token block layout");

}  // namespace ViZevuDorera

// The open archive's item table: 1024 buckets keyed by the stored name, the
// newest item at the head of its bucket, a found item moved to the head.
#pragma once
#include <functional>
#include "KyArchiveEditor.h"

namespace KyCommonArchive {

// A zeroed record with its LZ4 context; NULL when out of memory.
ArchiveRecord* NewArchiveRecord();
void FreeArchiveRecord(ArchiveRecord* archive);

ArchiveItemRecord* NewItem(uint32_t type, const char* stored);
void FreeItem(ArchiveItemRecord* item);

ArchiveItemRecord* FindItem(ArchiveRecord* archive, const char* stored);
// Takes the item over; 0xE0600012 (item not taken) when the name is present.
KyResult InsertItem(ArchiveRecord* archive, ArchiveItemRecord* item);
// Visits items in table order: buckets from the last to the first, each from
// its head. The visit stops when visit returns false.
void ForEachItem(ArchiveRecord* archive, const std::function<bool(ArchiveItemRecord*)>& visit);

// Reads and checks an archive file into a new record (*out stays NULL on failure).
KyResult ReadArchive(const char* path, const char* password, ArchiveRecord** out);
// Writes the archive to path through a temporary file renamed over it.
KyResult WriteArchive(ArchiveRecord* archive, const char* path);

} // namespace KyCommonArchive

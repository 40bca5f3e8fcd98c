/*
 * Keeps an open archive's items in chained hash buckets and manages their memory. NewItem makes a
 * detached item, InsertItem hands it to a record, and FreeArchiveRecord releases the items still
 * linked there. Lookups are not read-only: FindItem relinks the item it finds, and InsertItem
 * searches through it, so either call can change the order in which ForEachItem visits items.
 */
#include "KyArchiveTable.h"

#include <stdlib.h>
#include <string.h>

namespace KyCommonArchive {

ArchiveRecord* NewArchiveRecord()
{
    auto* archive = static_cast<ArchiveRecord*>(calloc(1, sizeof(ArchiveRecord)));
    if (!archive) return nullptr;
    if (KyLz4CreateContext(&archive->lz4) != KY_OK) {
        free(archive);
        return nullptr;
    }
    return archive;
}

void FreeArchiveRecord(ArchiveRecord* archive)
{
    if (!archive) return;
    for (ArchiveItemRecord*& head : archive->buckets) {
        while (head) {
            ArchiveItemRecord* next = head->next;
            FreeItem(head);
            head = next;
        }
    }
    if (archive->lz4) KyLz4FreeContext(&archive->lz4);
    memset(archive, 0, sizeof *archive);
    free(archive);
}

ArchiveItemRecord* NewItem(uint32_t type, const char* stored)
{
    auto* item = static_cast<ArchiveItemRecord*>(calloc(1, sizeof(ArchiveItemRecord)));
    if (!item) return nullptr;
    item->entry.type = type;
    memcpy(item->name, stored, strlen(stored) + 1);
    return item;
}

void FreeItem(ArchiveItemRecord* item)
{
    if (!item) return;
    free(item->data);
    free(item);
}

ArchiveItemRecord* FindItem(ArchiveRecord* archive, const char* stored)
{
    ArchiveItemRecord** head = &archive->buckets[NameBucket(stored)];
    for (ArchiveItemRecord** link = head; *link; link = &(*link)->next) {
        ArchiveItemRecord* item = *link;
        if (strcmp(item->name, stored) != 0) continue;
        *link = item->next;
        // When the match is already the head, link and head are the same pointer, and these steps
        // put the item back where it was.
        item->next = *head;
        *head = item;
        return item;
    }
    return nullptr;
}

KyResult InsertItem(ArchiveRecord* archive, ArchiveItemRecord* item)
{
    if (FindItem(archive, item->name)) return KYR_ALREADY_PRESENT;
    ArchiveItemRecord** head = &archive->buckets[NameBucket(item->name)];
    item->next = *head;
    *head = item;
    ++archive->itemCount;
    return KY_OK;
}

void ForEachItem(ArchiveRecord* archive, const std::function<bool(ArchiveItemRecord*)>& visit)
{
    for (uint32_t b = kBucketCount; b-- > 0;) {
        // The next pointer is read after visit returns, so visit must neither free the item nor
        // call FindItem, which would relink the chain under the loop.
        for (ArchiveItemRecord* item = archive->buckets[b]; item; item = item->next) {
            if (!visit(item)) return;
        }
    }
}

} // namespace KyCommonArchive

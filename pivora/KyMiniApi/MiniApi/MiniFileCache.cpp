// The file cache of a token's shared block.
#include "MiniFileCache.h"

#include <string.h>

#include "KyCommon.h"

namespace ViZevuDorera {

#pragma pack(push, 1)
// Takes 12 bytes at the start of the region. With dataSize at size - 13, a size of 1037 gives 1024
// data bytes at offsets 12 to 1035, and the last byte, 1036, stays outside the data area.
struct CMiniFileCache::Header {
    uint32_t magic;
    uint32_t dataSize;  // D = region size - 13
    uint32_t freeSize;  // F
};
#pragma pack(pop)

namespace {

#pragma pack(push, 1)
// Stands before each file's bytes. capacity is the space reserved behind the head and decides
// where the next record starts; length is the part in use and may be smaller after a shorter
// rewrite.
struct RecordHead {
    char key[KY_FILE_CACHE_KEY_LEN];
    uint32_t capacity;
    uint32_t length;
};
#pragma pack(pop)
static_assert(sizeof(RecordHead) == 26, "file cache record layout");

// A null dir and an empty one both give "/name". An empty name is refused.
bool MakeKey(const char* dir, const char* name, char* key)
{
    if (!name || !*name) return false;
    return dir ? KySprintf(key, KY_FILE_CACHE_KEY_LEN, "%s/%s", dir, name)
               : KySprintf(key, KY_FILE_CACHE_KEY_LEN, "/%s", name);
}

}  // namespace

CMiniFileCache::~CMiniFileCache()
{
    Detach();
}

CMiniFileCache::Header* CMiniFileCache::header() const
{
    return reinterpret_cast<Header*>(m_region);
}

uint8_t* CMiniFileCache::dataArea() const
{
    return m_region + sizeof(Header);
}

// The header lies in shared memory, so each operation checks it again instead of relying on
// Attach. The comparison with m_size keeps the area inside the region, and freeSize <= dataSize
// keeps the used size from wrapping below zero.
bool CMiniFileCache::HeaderValid() const
{
    if (!m_region) return false;
    const Header* h = header();
    if (h->magic != KY_FILE_CACHE_MAGIC || h->dataSize != m_size - 13 || h->freeSize > h->dataSize) {
        if (h->freeSize > h->dataSize)
            KY_LOG(KY_LOG_REFUSAL, "The cache data is invalid!!! free = 0x%08x, size = 0x%08x", h->freeSize, h->dataSize);
        return false;
    }
    return true;
}

bool CMiniFileCache::Attach(uint8_t* region, uint32_t size, bool bExisting)
{
    if (!region || size < KY_FILE_CACHE_MIN || m_region) return false;
    Header* h = reinterpret_cast<Header*>(region);
    if (bExisting) {
        if (h->magic != KY_FILE_CACHE_MAGIC || h->dataSize == 0 || h->dataSize < h->freeSize ||
            size != h->dataSize + 13)
            return false;
    } else {
        // The zeroed area matters to the walks, which take an empty key as the end.
        memset(region, 0, size);
        h->magic = KY_FILE_CACHE_MAGIC;
        h->dataSize = h->freeSize = size - 13;
    }
    m_region = region;
    m_size = size;
    return true;
}

// Only forgets the region: its content stays for a later Attach with bExisting, and freeing the
// memory is left to its owner.
bool CMiniFileCache::Detach()
{
    m_region = nullptr;
    m_size = 0;
    return true;
}

// Walks the packed records from offset 0 and returns the offset of the matching head, or -1.
// HeaderValid must have passed. The 64-bit sums keep a huge capacity from wrapping round to an
// offset that looks valid.
int64_t CMiniFileCache::Locate(const char* key) const
{
    const uint32_t used = header()->dataSize - header()->freeSize;
    const uint8_t* area = dataArea();
    uint64_t at = 0;
    while (at + sizeof(RecordHead) <= used) {
        RecordHead head;
        memcpy(&head, area + at, sizeof head);
        uint64_t end = at + sizeof head + uint64_t(head.capacity);
        if (head.key[0] == '\0' || end > used) break;
        if (strncmp(head.key, key, KY_FILE_CACHE_KEY_LEN) == 0 && head.length <= head.capacity) return int64_t(at);
        at = end;
    }
    return -1;
}

// Closes the gap so records stay contiguous. With records of 36 and 46 bytes, removing offset 0
// moves 46 bytes down, clears bytes 46 to 81 and adds 36 to freeSize. The offset must come from a
// walk that checked the record's bounds.
void CMiniFileCache::RemoveAt(uint32_t offset)
{
    Header* h = header();
    uint8_t* area = dataArea();
    RecordHead head;
    memcpy(&head, area + offset, sizeof head);
    uint32_t size = head.capacity + uint32_t(sizeof head);
    uint32_t used = h->dataSize - h->freeSize;
    uint32_t end = offset + size;
    memmove(area + offset, area + end, used - end);
    memset(area + used - size, 0, size);
    h->freeSize += size;
}

bool CMiniFileCache::Write(const char* dir, const char* name, const uint8_t* data, uint32_t len)
{
    char key[KY_FILE_CACHE_KEY_LEN];
    if (!HeaderValid() || !MakeKey(dir, name, key) || (!data && len)) return false;
    uint8_t* area = dataArea();
    int64_t at = Locate(key);
    if (at >= 0) {
        RecordHead head;
        memcpy(&head, area + at, sizeof head);
        // A file that fits is rewritten in place and keeps its capacity, so it can grow back later
        // without moving.
        if (head.capacity >= len) {
            memset(area + at + sizeof head, 0, head.capacity);
            if (len) memcpy(area + at + sizeof head, data, len);
            head.length = len;
            memcpy(area + at, &head, sizeof head);
            return true;
        }
        // The old record goes before the space check, so its space counts for the new one. If that
        // still doesn't fit, the file is no longer cached at all.
        RemoveAt(uint32_t(at));
    }
    Header* h = header();
    if (uint64_t(h->freeSize) < uint64_t(len) + sizeof(RecordHead)) return false;
    uint32_t offset = h->dataSize - h->freeSize;
    RecordHead head{};
    memcpy(head.key, key, sizeof head.key);
    head.capacity = head.length = len;
    memcpy(area + offset, &head, sizeof head);
    if (len) memcpy(area + offset + sizeof head, data, len);
    h->freeSize -= len + uint32_t(sizeof head);
    return true;
}

bool CMiniFileCache::Remove(const char* dir, const char* name)
{
    char key[KY_FILE_CACHE_KEY_LEN];
    if (!HeaderValid() || !MakeKey(dir, name, key)) return false;
    int64_t at = Locate(key);
    // A file that isn't cached counts as removed.
    if (at >= 0) RemoveAt(uint32_t(at));
    return true;
}

bool CMiniFileCache::RemoveByPrefix(const char* prefix)
{
    if (!HeaderValid()) return false;
    // Without a prefix, the files stored without a directory are removed, not the whole cache.
    if (!prefix || !*prefix) prefix = "/";
    size_t prefixLen = strlen(prefix);
    uint8_t* area = dataArea();
    uint64_t at = 0;
    for (;;) {
        // Computed anew on each round because RemoveAt shrinks the used part.
        uint32_t used = header()->dataSize - header()->freeSize;
        if (at + sizeof(RecordHead) > used) break;
        RecordHead head;
        memcpy(&head, area + at, sizeof head);
        uint64_t end = at + sizeof head + uint64_t(head.capacity);
        if (head.key[0] == '\0' || end > used) break;
        if (prefixLen < KY_FILE_CACHE_KEY_LEN && strncmp(head.key, prefix, prefixLen) == 0) {
            RemoveAt(uint32_t(at));  // the next record moved to `at`
            continue;
        }
        at = end;
    }
    return true;
}

bool CMiniFileCache::Clear()
{
    if (!HeaderValid()) return false;
    header()->freeSize = header()->dataSize;
    memset(dataArea(), 0, header()->dataSize);
    return true;
}

// Returns a copy the caller owns, so later writes to the cache don't affect it. Both outputs are
// reset first and stay empty on failure.
bool CMiniFileCache::Find(const char* dir, const char* name, uint8_t** data, uint32_t* len)
{
    if (data) *data = nullptr;
    if (len) *len = 0;
    char key[KY_FILE_CACHE_KEY_LEN];
    if (!data || !len || !HeaderValid() || !MakeKey(dir, name, key)) return false;
    int64_t at = Locate(key);
    if (at < 0) return false;
    RecordHead head;
    memcpy(&head, dataArea() + at, sizeof head);
    // An empty file still asks for one byte, so success always gives a buffer. Even for a record
    // at the very end of a full area that byte lies inside the region, in the one left over by the
    // 13.
    if (KyBufAlloc(data, dataArea() + at + sizeof head, head.length ? head.length : 1) != KY_OK) return false;
    *len = head.length;
    return true;
}

}  // namespace ViZevuDorera

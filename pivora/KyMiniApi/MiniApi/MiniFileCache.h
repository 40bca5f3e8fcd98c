// The file cache kept inside a token's shared block: packed records
// {key[18], capacity, length, data}, found by a linear walk. Callers hold the
// token lock around every call; the cache takes no lock of its own. The
// region is shared with other processes, so every walk stays inside it
// whatever its header and records say.
#pragma once
#include <stdint.h>

namespace ViZevuDorera {

#define KY_FILE_CACHE_MAGIC   0x01010001u
#define KY_FILE_CACHE_MIN     32781u
#define KY_FILE_CACHE_KEY_LEN 18u

class CMiniFileCache {
public:
    virtual ~CMiniFileCache();
    virtual bool Attach(uint8_t* region, uint32_t size, bool bExisting);
    virtual bool Detach();
    virtual bool Write(const char* dir, const char* name, const uint8_t* data, uint32_t len);
    virtual bool RemoveByPrefix(const char* prefix);
    virtual bool Remove(const char* dir, const char* name);
    virtual bool Clear();
    // On a hit *data is a copy of the cached bytes (free it with KyBufFree).
    virtual bool Find(const char* dir, const char* name, uint8_t** data, uint32_t* len);

private:
    struct Header;
    Header* header() const;
    uint8_t* dataArea() const;
    bool HeaderValid() const;
    // Offset of the record with this key in the data area, or -1.
    int64_t Locate(const char* key) const;
    void RemoveAt(uint32_t offset);

    uint8_t* m_region = nullptr;
    uint32_t m_size = 0;
};

}  // namespace ViZevuDorera

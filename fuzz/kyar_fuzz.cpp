// The KYAR reader over a file holding the input, with the password "pw".
// Built a second time with KY_FUZZ_FIX_CHECKSUMS: the header, entry, name and
// data checksums are set right before reading, so mutated sizes, offsets,
// names and data reach the decoder instead of stopping at a checksum.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "FuzzCheck.h"
#include "FuzzInit.h"
#include "KyArchive/KyArchive.h"
#include "KyArchive/KyArchiveUtility.h"

using namespace KyCommonArchive;

namespace {

#if KY_FUZZ_FIX_CHECKSUMS
void FixEntries(std::vector<uint8_t>& file, const ArchiveHeader& header)
{
    uint64_t start = uint64_t(kHeaderSize) + header.gap;
    uint64_t table = start + header.dataSize;
    uint64_t end = table + header.tableSize;
    if (end > file.size()) return;
    uint8_t* area = file.data() + start;
    for (uint64_t pos = table; pos + kEntrySize <= end;) {
        ArchiveEntry e;
        memcpy(&e, file.data() + pos, kEntrySize);
        if (uint64_t(e.offset) + e.storedSize <= header.dataSize)
            e.dataChecksum = ArchiveChecksum16(area + e.offset, e.storedSize);
        e.entryChecksum = EntryChecksum(e);
        uint64_t name = pos + kEntrySize;
        if (name + e.storedNameLen <= end)
            e.nameChecksum = ArchiveChecksum16(file.data() + name, e.storedNameLen);
        memcpy(file.data() + pos, &e, kEntrySize);
        pos = name + e.storedNameLen;
    }
}

void FixChecksums(std::vector<uint8_t>& file)
{
    if (file.size() < kHeaderSize) return;
    ArchiveHeader header;
    memcpy(&header, file.data(), kHeaderSize);
    header.checksum = HeaderChecksum(header);
    memcpy(file.data(), &header, kHeaderSize);
    FixEntries(file, header);
}
#endif

// One in-memory file for the whole run, named through /proc.
int InputFile(char* path, size_t pathSize)
{
    static int fd = memfd_create("kyar-fuzz", 0);
    KY_FUZZ_CHECK(fd >= 0);
    snprintf(path, pathSize, "/proc/self/fd/%d", fd);
    return fd;
}

void ReadAll(IKyArchiveEditor* editor)
{
    uint32_t count = 0;
    if (editor->ListItems(nullptr, &count) != KY_OK || count == 0) return;
    std::vector<KyArchiveItem> items(count);
    KY_FUZZ_CHECK(editor->ListItems(items.data(), &count) == KY_OK);
    for (const KyArchiveItem& listed : items) {
        if (listed.type != KY_ARCHIVE_TYPE_FILE) continue;
        KyArchiveItem item;
        memset(&item, 0, sizeof item);
        KyResult r = editor->GetItem(listed.name, &item);
        // The reader takes any convertible stored name, while GetItem asks a
        // name that follows the naming rules and reads "\" as "/": an item
        // whose stored name is not in that form is listed only.
        char stored[KY_ARCHIVE_NAME_MAX + 1];
        if (r != KY_OK && (NameToStored(listed.name, stored) != KY_OK || strchr(listed.name, '\\')))
            continue;
        KY_FUZZ_CHECK(r == KY_OK);
        KY_FUZZ_CHECK(item.size == listed.size);
        // Touch every byte so a short allocation shows.
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; item.data && i < item.size; ++i) sum = uint8_t(sum + item.data[i]);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> file(data, data + size);
#if KY_FUZZ_FIX_CHECKSUMS
    FixChecksums(file);
#endif
    char path[64];
    int fd = InputFile(path, sizeof path);
    KY_FUZZ_CHECK(ftruncate(fd, 0) == 0);
    KY_FUZZ_CHECK(pwrite(fd, file.data(), file.size(), 0) == ssize_t(file.size()));

    IKyArchiveEditor* editor = KyArchiveEditorCreate();
    KY_FUZZ_CHECK(editor);
    if (editor->Open(path, "pw") == KY_OK) {
        ReadAll(editor);
        editor->Close();
    }
    editor->Release();
    return 0;
}

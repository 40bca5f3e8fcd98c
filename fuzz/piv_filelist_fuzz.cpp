// The virtual file list ("kymdvfilelist") as the smart-card cache hands it
// over: read, repaired, walked by every list operation. Whatever it holds,
// the repaired list keeps each directory's files inside the list, holds
// "mscp", and the listings fit what they report.
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "PivFuzzCard.h"
#include "PivToken/PivVFile.h"

using namespace ViZevuDorera;

namespace {

// The device information that gives the card its identifier: "PIV", version,
// device code, memory, then a serial of twelve characters.
const uint8_t kDeviceInfo[] = {0x00, 0x00, 0x28, 0x50, 0x49, 0x56, 0x02, 0x01, 0x20, 0x25, 0x09, 0x04, 0x00, 0x00,
                               0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0C, 'S',  'K',  '0',  '0',
                               '0',  '0',  '0',  '0',  '0',  '0',  '0',  '1',  0x00, 0x00, 0x00, 0x00};

void CheckList(const std::vector<VirtualFileEntry>& list)
{
    KY_FUZZ_CHECK(list.size() <= PIV_VFILE_MAX_ENTRIES);
    bool mscp = false;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].isDirectory && strncasecmp(list[i].name, "mscp", sizeof list[i].name) == 0) mscp = true;
        if (!mscp && list[i].isDirectory) KY_FUZZ_CHECK(i + list[i].childCount < list.size());
    }
    KY_FUZZ_CHECK(mscp);
}

void CheckListing(CPivVFile& vfile, const char* directory)
{
    uint32_t len = 0;
    if (vfile.VFEnumFiles(directory, nullptr, &len) != KY_OK) return;
    std::vector<char> names(len);
    uint32_t got = len;
    if (vfile.VFEnumFiles(directory, names.data(), &got) != KY_OK) return;
    KY_FUZZ_CHECK(got <= len);
    if (got) KY_FUZZ_CHECK(names[got - 1] == '\0');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The card answers the device information; the list is the input.
    std::vector<uint8_t> card;
    card.push_back(0);
    card.push_back(0);
    card.push_back(sizeof kDeviceInfo);
    card.insert(card.end(), kDeviceInfo, kDeviceInfo + sizeof kDeviceInfo);
    PivFuzzCard* device = new PivFuzzCard(card.data(), card.size());
    device->AddRef();
    device->cache["kymdvfilelist"].assign(data, data + size);
    CPivVFile vfile;
    vfile.SetDevice(device);

    std::vector<VirtualFileEntry> list;
    if (vfile.ReadFileList(&list) == KY_OK) {
        CheckList(list);
        CheckListing(vfile, nullptr);
        CheckListing(vfile, "mscp");
        for (const VirtualFileEntry& e : list) {
            char name[sizeof e.name + 1] = {};
            memcpy(name, e.name, sizeof e.name);
            if (e.isDirectory) {
                CheckListing(vfile, name);
                continue;
            }
            uint32_t fileSize = 0, condition = 0;
            vfile.VFGetFileInfo(nullptr, name, &fileSize, &condition);
            vfile.VFGetFileInfo("mscp", name, &fileSize, &condition);
        }
    }
    vfile.SetDevice(nullptr);
    device->Release();
    return 0;
}

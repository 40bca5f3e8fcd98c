// The container map: the key metadata and certificate objects of 9C, 9A, 9D
// and 9E and the stored map 5FFF04, all as the card answers them (the
// input), merged into records. An accepted map fits the capacity; one that
// does not reports a count beyond it.
#include <string.h>

#include "FuzzCheck.h"
#include "PivFuzzCard.h"
#include "PivToken/PivVFile.h"

using namespace ViZevuDorera;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint32_t capacity = data[0] % 26;  // around the 24 of every caller
    PivFuzzCard* card = new PivFuzzCard(data + 1, size - 1);
    card->AddRef();
    CPivVFile vfile;
    vfile.SetDevice(card);
    ContainerRecord* records = new ContainerRecord[capacity ? capacity : 1];
    uint32_t count = capacity;
    KyResult r = vfile.ReadCntMapFile(capacity ? records : nullptr, &count);
    if (r == KY_OK) {
        KY_FUZZ_CHECK(count <= capacity);
    }
    if (r == KY_ERR_MORE_DATA) KY_FUZZ_CHECK(count > capacity);
    delete[] records;
    vfile.SetDevice(nullptr);
    card->Release();
    return 0;
}

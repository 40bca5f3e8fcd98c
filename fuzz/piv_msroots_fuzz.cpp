// The root-certificate file "msroots" over up to five data objects: the card's
// GET DATA answers are the input, answered afresh for each read. A size query
// and a read into a buffer of exactly that size agree; one byte less is never
// filled.
#include <vector>

#include "FuzzCheck.h"
#include "PivFuzzCard.h"
#include "PivToken/PivVFile.h"

using namespace ViZevuDorera;

namespace {

KyResult ReadRoots(const uint8_t* data, size_t size, uint8_t* out, uint32_t* length)
{
    PivFuzzCard* card = new PivFuzzCard(data, size);
    card->AddRef();
    CPivVFile vfile;
    vfile.SetDevice(card);
    KyResult r = vfile.ReadRoots(out, length);
    vfile.SetDevice(nullptr);
    card->Release();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint32_t total = 0;
    if (ReadRoots(data, size, nullptr, &total) != KY_OK) return 0;
    if (total > 4 * PIV_ROOTS_MAX_TOTAL) return 0;  // a header no buffer is made for

    std::vector<uint8_t> file(total);
    uint32_t len = total;
    if (ReadRoots(data, size, file.data(), &len) == KY_OK) KY_FUZZ_CHECK(len == total);
    if (total) {
        std::vector<uint8_t> shorter(total);  // never empty: a null buffer asks the size
        len = total - 1;
        KY_FUZZ_CHECK(ReadRoots(data, size, shorter.data(), &len) == KY_ERR_MORE_DATA);
        KY_FUZZ_CHECK(len == total);
    }
    return 0;
}

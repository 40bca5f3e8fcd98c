// fidolane's Base32: the decoder must stay inside the room it is given (the
// first input byte) whatever the text, and a seed it encoded must decode back
// whole.
#include <string.h>

#include <vector>

#include "Base32.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    uint32_t capacity = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    uint32_t textLen = uint32_t(size - 1);
    // Exactly the room the decoder may use: count bytes and the NUL.
    std::vector<uint8_t> out(capacity + 1, 0xEE);
    uint32_t count = capacity;
    Base32Decode(text, textLen, out.data(), &count);
    KY_FUZZ_CHECK(count <= capacity && out[count] == 0);

    if (textLen >= 32) {
        char encoded[57];
        Base32Encode(data + 1, encoded);
        KY_FUZZ_CHECK(strlen(encoded) == 56);
        uint8_t back[33];
        uint32_t backLen = 32;
        KY_FUZZ_CHECK(Base32Decode(encoded, 56, back, &backLen));
        KY_FUZZ_CHECK(backLen == 32 && memcmp(back, data + 1, 32) == 0);
    }
    return 0;
}

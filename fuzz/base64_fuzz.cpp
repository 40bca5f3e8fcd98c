// Base64 encoding: the text must decode (with OpenSSL) back to the input, its
// length must follow from the input's, and a room one byte short must give 0
// without a byte written.
#include <string.h>

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "FuzzCheck.h"
#include "KyBase64.h"

namespace {

const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::vector<uint8_t> OpenSslDecode(std::string text)
{
    size_t pad = 0;
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
        ++pad;
    }
    // OpenSSL's block decoder wants whole groups; complete them with "A" and
    // drop the bytes they stand for.
    size_t fill = (4 - text.size() % 4) % 4;
    size_t extra = pad ? pad : fill;
    text.append(fill, 'A');
    std::vector<uint8_t> out(text.size() / 4 * 3 + 1);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    KY_FUZZ_CHECK(n >= 0 && size_t(n) >= extra);
    out.resize(size_t(n) - extra);
    return out;
}

void CheckEncoding(const uint8_t* data, uint32_t size, const char* alphabet, int pad)
{
    uint32_t room = (size + 2) / 3 * 4 + 1;
    std::vector<char> text(room, '#');
    uint32_t len = KyBase64EncodeEx(data, size, alphabet, pad, text.data(), room);
    uint32_t expected = pad ? room - 1 : (size * 4 + 2) / 3;
    KY_FUZZ_CHECK(len == expected && text[len] == '\0');

    std::string standard(text.data(), len);
    if (alphabet == kUrl) {
        for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    std::vector<uint8_t> back = OpenSslDecode(standard);
    KY_FUZZ_CHECK(back.size() == size && memcmp(back.data(), data, size) == 0);

    std::vector<char> shortRoom(room - 1, '#');
    KY_FUZZ_CHECK(KyBase64EncodeEx(data, size, alphabet, pad, shortRoom.data(), room - 1) == 0);
    for (char c : shortRoom) KY_FUZZ_CHECK(c == '#');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20)) return 0;
    const char* standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint32_t room = uint32_t(size + 2) / 3 * 4 + 1;
    std::vector<char> text(room);
    KY_FUZZ_CHECK(KyBase64Encode(data, uint32_t(size), text.data(), room) == room - 1);
    CheckEncoding(data, uint32_t(size), standard, 1);
    CheckEncoding(data, uint32_t(size), kUrl, 0);
    return 0;
}
